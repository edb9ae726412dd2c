#include "ModalWait.h"
#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "tasks/Task.h"
#include "ui/common/InfiniteProgressDialog.h"
#include "ui/common/JobStarters.h"
#include "ui/common/LogViewer.h"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <thread>

using namespace Quillon;

namespace {

// Counts the events of one type that reach the objects it watches.
class EventCounter : public QObject
{
public:
    EventCounter(QEvent::Type type, int& count) : m_type(type), m_count(count) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        m_count += event->type() == m_type ? 1 : 0;
        return false;
    }

private:
    QEvent::Type m_type;
    int& m_count;
};

// Reports, then waits until the test lets it go, then reports again.
class GatedTask : public Task
{
public:
    explicit GatedTask(Reporter* reporter = nullptr) : m_reporter(reporter) {}

    void run() override
    {
        for (int i = 0; m_reporter && i < 50; ++i) {
            m_reporter->info("early " + std::to_string(i));
        }
        started.release();
        // The test opens the gate; should it fail before that, the gate opens by itself, so that the pool
        // never holds the process past the test's time limit.
        gate.tryAcquire(1, 30000);
        if (m_reporter) {
            m_reporter->warning(isCanceled() ? "late, canceled" : "late");
        }
    }

    QSemaphore started;
    QSemaphore gate;

private:
    Reporter* m_reporter;
};

class QuickTask : public Task
{
public:
    void run() override { ran.store(true); }
    std::atomic<bool> ran{false};
};

// Runs until it is asked to stop.
class StoppableTask : public Task
{
public:
    void run() override
    {
        started.release();
        QDeadlineTimer deadline(30000);
        while (!isCanceled() && !deadline.hasExpired()) {
            QThread::msleep(5);
        }
    }
    QSemaphore started;
};

// A log dialog that notes what its viewer held when it was destroyed.
class LogDialog : public QDialog
{
public:
    LogDialog(Reporter* reporter, QString* finalText) : m_finalText(finalText), m_log(new LogViewer(this))
    {
        (new QVBoxLayout(this))->addWidget(m_log);
        connect(reporter, &Reporter::newMessage, m_log, &LogViewer::appendMessage);
    }
    ~LogDialog() override
    {
        m_log->flush();
        *m_finalText = m_log->toPlainText();
    }

private:
    QString* m_finalText;
    LogViewer* m_log;
};

// A gated job started through the frame from a page, with its log dialog, and a watch on its objects.
struct LoggedJob
{
    enum class Gate
    {
        Closed,
        Open
    };

    explicit LoggedJob(Gate gate = Gate::Closed)
        : reporter(new Reporter()), task(new GatedTask(reporter)),
          dialog(new LogDialog(reporter, &finalText)), taskAlive(task), reporterAlive(reporter),
          dialogAlive(dialog)
    {
        dialog->setParent(page.get(), Qt::Dialog);
        if (gate == Gate::Open) {
            task->gate.release();
        }
        startLoggedJob(task, reporter, dialog);
    }

    // A test that failed before opening the gate must not leave the job waiting behind it.
    ~LoggedJob()
    {
        if (taskAlive && task->gate.available() == 0) {
            task->gate.release();
        }
    }

    bool allDeleted() const { return !taskAlive && !reporterAlive && !dialogAlive; }

    std::unique_ptr<QWidget> page = std::make_unique<QWidget>();
    QString finalText;
    Reporter* reporter;
    GatedTask* task;
    LogDialog* dialog;
    QPointer<QObject> taskAlive, reporterAlive, dialogAlive;
};

} // namespace

class JobsTest : public QObject
{
    Q_OBJECT

private slots:
    void closingTheDialogEarlyDefersDeletionUntilRunReturns()
    {
        LoggedJob job;
        QVERIFY(job.dialog->isVisible());
        QVERIFY(job.task->started.tryAcquire(1, 10000));
        job.dialog->reject();
        QVERIFY(!job.dialog->isVisible());
        QVERIFY(job.task->isCanceled());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(job.taskAlive && job.reporterAlive && job.dialogAlive);

        job.task->gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(job.allDeleted(), 10000);
        // Every message reached the hidden dialog, in order, before it went.
        const QStringList lines = job.finalText.split('\n');
        QCOMPARE(lines.size(), 51);
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(lines[i], QString("early %1").arg(i));
        }
        QCOMPARE(lines.last(), QString("late, canceled"));
    }

    void closingAfterTheJobDeletesAtOnce()
    {
        LoggedJob job(LoggedJob::Gate::Open);
        auto* log = job.dialog->findChild<LogViewer*>();
        QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().endsWith("late"), 10000);
        job.dialog->accept();
        QTRY_VERIFY_WITH_TIMEOUT(job.allDeleted(), 10000);
        QVERIFY(job.finalText.endsWith("\nlate"));
    }

    // The window quits with a job's dialog open: the dialog goes with its page, without closing. The job's
    // objects go with it when the job has ended, at once, as no event loop may run any more; a job still
    // running is asked to stop and its objects go when its run() returns.
    void aDialogDestroyedOpenFreesTheJob_data()
    {
        QTest::addColumn<bool>("ended");
        QTest::newRow("job ended") << true;
        QTest::newRow("job running") << false;
    }

    void aDialogDestroyedOpenFreesTheJob()
    {
        QFETCH(bool, ended);
        LoggedJob job(ended ? LoggedJob::Gate::Open : LoggedJob::Gate::Closed);
        QVERIFY(job.task->started.tryAcquire(1, 10000));
        if (ended) {
            QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        }
        QVERIFY(job.dialog->isVisible());
        job.page.reset();
        QVERIFY(!job.dialogAlive);
        if (ended) {
            QVERIFY(job.allDeleted());
            return;
        }
        QVERIFY(job.taskAlive && job.reporterAlive);
        QVERIFY(job.task->isCanceled());
        job.task->gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(job.allDeleted(), 10000);
    }

    void busyDialogOffersNoWayOut()
    {
        InfiniteProgressDialog busy(nullptr);
        busy.show();
        QVERIFY(QTest::qWaitForWindowExposed(&busy));
        QVERIFY(busy.findChildren<QPushButton*>().isEmpty());
        QVERIFY(!(busy.windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(!(busy.windowFlags() & Qt::WindowCloseButtonHint));
        QTest::keyClick(&busy, Qt::Key_Escape);
        QVERIFY(busy.isVisible());
        busy.close(); // the job's end closes it
        QVERIFY(!busy.isVisible());
    }

    // The busy dialog ends with the job, whether or not the job said anything, and what it said has
    // arrived when the call returns.
    void busyDialogEndsWithTheJob()
    {
        const ModalDeadline deadline(10000);
        QuickTask silent;
        runUnderBusyDialog(nullptr, silent, "Working...");
        QVERIFY(silent.ran.load());

        Reporter reporter;
        GatedTask talking(&reporter);
        talking.gate.release();
        QStringList heard;
        connect(&reporter, &Reporter::newMessage, this, [&heard](const QString& msg) { heard << msg; });
        runUnderBusyDialog(nullptr, talking, "Working...");
        QVERIFY(!deadline.expired());
        QCOMPARE(heard.size(), 51);
        QCOMPARE(heard.last(), QString("late"));
        QVERIFY(!QApplication::activeModalWidget());
    }

    void waitingJobsDoNotStarveALaterJob()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        const int originalMax = pool->maxThreadCount();
        pool->setMaxThreadCount(2); // as on a two-core machine
        GatedTask first, second;
        QFuture<void> a = startJob(first);
        QFuture<void> b = startJob(second);
        auto release = qScopeGuard([&] {
            first.gate.release();
            second.gate.release();
            a.waitForFinished();
            b.waitForFinished();
            pool->setMaxThreadCount(originalMax);
        });
        QVERIFY(first.started.tryAcquire(1, 10000));
        QVERIFY(second.started.tryAcquire(1, 10000));

        QuickTask quick;
        QFuture<void> c = startJob(quick);
        QTRY_VERIFY_WITH_TIMEOUT(quick.ran.load(), 10000);
        QVERIFY(a.isRunning() && b.isRunning());

        c.waitForFinished();
    }

    // At exit every job is asked to stop; one that cannot stop at once (inside a blocking call) is given
    // up on after the wait, so the process can leave.
    void stopAllJobsAsksEveryJobAndWaitsBounded()
    {
        StoppableTask stoppable;
        GatedTask stuck;
        QFuture<void> a = startJob(stoppable);
        QFuture<void> b = startJob(stuck);
        auto release = qScopeGuard([&] {
            stuck.gate.release();
            a.waitForFinished();
            b.waitForFinished();
        });
        QVERIFY(stoppable.started.tryAcquire(1, 10000));
        QVERIFY(stuck.started.tryAcquire(1, 10000));

        QVERIFY(!stopAllJobs(300));
        // It gave up on the stuck job instead of waiting for it: that one runs until its gate opens below.
        QVERIFY(b.isRunning());
        QVERIFY(stoppable.isCanceled() && stuck.isCanceled());
        QTRY_VERIFY_WITH_TIMEOUT(a.isFinished(), 10000);

        stuck.gate.release();
        QVERIFY(stopAllJobs(10000));
        QVERIFY(b.isFinished());
    }

    // A reporter whose receiver shows no Info or Debug lines sends neither; the latest Info line is kept for
    // the receiver while no Warning or Error came after it, as that line may be the job's last word.
    void reporterHoldsBackWhatIsNotShown_data()
    {
        QTest::addColumn<bool>("holdInfo");
        QTest::addColumn<bool>("dropDebug");
        QTest::addColumn<QStringList>("said"); // category letter and text
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("held");
        const QStringList said{"I:one", "D:protocol", "W:careful", "I:two", "I:three"};
        QTest::newRow("nothing held") << false << false << said << said << QString();
        QTest::newRow("Debug dropped")
            << false << true << said << QStringList{"I:one", "W:careful", "I:two", "I:three"} << QString();
        QTest::newRow("Info held, the latest kept")
            << true << true << said << QStringList{"W:careful"} << QString("three");
        QTest::newRow("Info held, an Error after it")
            << true << false << QStringList{"I:one", "E:failed"} << QStringList{"E:failed"} << QString();
    }

    void reporterHoldsBackWhatIsNotShown()
    {
        QFETCH(bool, holdInfo);
        QFETCH(bool, dropDebug);
        QFETCH(QStringList, said);
        QFETCH(QStringList, sent);
        QFETCH(QString, held);
        Reporter reporter;
        reporter.holdBack(holdInfo, dropDebug);
        QStringList received;
        const QString letters = "IWED";
        connect(&reporter, &Reporter::newMessage, [&](const QString& text, MessageCategory category) {
            received << letters[int(category)] + QString(":") + text;
        });
        for (const QString& line : said) {
            const std::string text = line.mid(2).toStdString();
            switch (letters.indexOf(line[0])) {
            case 0:
                reporter.info(text);
                break;
            case 1:
                reporter.warning(text);
                break;
            case 2:
                reporter.error(text);
                break;
            default:
                reporter.debug(text);
                break;
            }
        }
        QCOMPARE(received, sent);
        const std::optional<std::string> taken = reporter.takeHeldInfo();
        QCOMPARE(taken ? QString::fromStdString(*taken) : QString(), held);
        QVERIFY(!reporter.takeHeldInfo());
    }

    // A reporter that delivers in batches hands a worker's messages over in one event, on its own thread,
    // whole and in order; a message said on its own thread comes after those that wait.
    void reporterDeliversAWorkersMessagesInOneBatch()
    {
        Reporter reporter;
        reporter.deliverInBatches();
        int metaCalls = 0;
        EventCounter counter(QEvent::MetaCall, metaCalls);
        reporter.installEventFilter(&counter);
        QStringList received;
        bool elsewhere = false;
        connect(&reporter, &Reporter::newMessage, [&](const QString& text, MessageCategory category) {
            elsewhere = elsewhere || QThread::currentThread() != reporter.thread();
            received << QString::number(int(category)) + text;
        });
        QStringList said;
        std::thread worker([&reporter] {
            for (int i = 0; i < 1000; ++i) {
                const std::string text = "M\xC3\xBCller \xE6\x97\xA5\xE6\x9C\xAC " + std::to_string(i);
                i % 2 ? reporter.warning(text) : reporter.info(text);
            }
        });
        worker.join();
        for (int i = 0; i < 1000; ++i) {
            said << QString::number(i % 2) + QString::fromUtf8("M\xC3\xBCller \xE6\x97\xA5\xE6\x9C\xAC ") +
                        QString::number(i);
        }
        QVERIFY(received.isEmpty());
        reporter.error("own");
        QCOMPARE(received.size(), 1001);
        QCOMPARE(received.mid(0, 1000), said);
        QCOMPARE(received.last(), QString("2own"));
        QVERIFY(!elsewhere);
        QCoreApplication::processEvents();
        QCOMPARE(received.size(), 1001);
        QCOMPARE(metaCalls, 1);
    }
};

QTEST_MAIN(JobsTest)
#include "test_jobs.moc"
