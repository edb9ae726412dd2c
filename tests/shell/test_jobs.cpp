#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "tasks/Task.h"
#include "ui/InfiniteProgressDialog.h"
#include "ui/JobFrame.h"
#include "ui/LogViewer.h"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QSemaphore>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtTest>

using namespace Quillon;

namespace {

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
        gate.acquire();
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

// A log dialog that notes what its viewer held when it was destroyed.
class LogDialog : public QDialog
{
public:
    LogDialog(Reporter* reporter, QString* finalText) : m_finalText(finalText), m_log(new LogViewer(this))
    {
        (new QVBoxLayout(this))->addWidget(m_log);
        connect(reporter, &Reporter::newMessage, m_log, &LogViewer::appendMessage);
    }
    ~LogDialog() override { *m_finalText = m_log->toPlainText(); }

private:
    QString* m_finalText;
    LogViewer* m_log;
};

} // namespace

class JobsTest : public QObject
{
    Q_OBJECT

private slots:
    void closingTheDialogEarlyDefersDeletionUntilRunReturns()
    {
        QWidget page;
        auto* reporter = new Reporter();
        auto* task = new GatedTask(reporter);
        QString finalText;
        auto* dialog = new LogDialog(reporter, &finalText);
        dialog->setParent(&page, Qt::Dialog);
        QPointer<QObject> taskAlive(task), reporterAlive(reporter), dialogAlive(dialog);

        startLoggedJob(&page, task, reporter, dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(task->started.tryAcquire(1, 10000));
        dialog->reject();
        QVERIFY(!dialog->isVisible());
        QVERIFY(task->isCanceled());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(taskAlive && reporterAlive && dialogAlive);

        task->gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(!taskAlive && !reporterAlive && !dialogAlive, 10000);
        // Every message reached the hidden dialog, in order, before it went.
        const QStringList lines = finalText.split('\n');
        QCOMPARE(lines.size(), 51);
        for (int i = 0; i < 50; ++i) {
            QCOMPARE(lines[i], QString("early %1").arg(i));
        }
        QCOMPARE(lines.last(), QString("late, canceled"));
    }

    void closingAfterTheJobDeletesAtOnce()
    {
        QWidget page;
        auto* reporter = new Reporter();
        auto* task = new GatedTask(reporter);
        QString finalText;
        auto* dialog = new LogDialog(reporter, &finalText);
        dialog->setParent(&page, Qt::Dialog);
        QPointer<QObject> taskAlive(task), dialogAlive(dialog);
        task->gate.release();
        startLoggedJob(&page, task, reporter, dialog);
        auto* log = dialog->findChild<LogViewer*>();
        QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().endsWith("late"), 10000);
        dialog->accept();
        QTRY_VERIFY_WITH_TIMEOUT(!taskAlive && !dialogAlive, 10000);
        QVERIFY(finalText.endsWith("\nlate"));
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

    void waitingJobsDoNotStarveALaterJob()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        const int originalMax = pool->maxThreadCount();
        pool->setMaxThreadCount(2); // as on a two-core machine
        GatedTask first, second;
        QFuture<void> a = startJob(first);
        QFuture<void> b = startJob(second);
        QVERIFY(first.started.tryAcquire(1, 10000));
        QVERIFY(second.started.tryAcquire(1, 10000));

        QuickTask quick;
        QFuture<void> c = startJob(quick);
        QTRY_VERIFY_WITH_TIMEOUT(quick.ran.load(), 10000);
        QVERIFY(a.isRunning() && b.isRunning());

        first.gate.release();
        second.gate.release();
        a.waitForFinished();
        b.waitForFinished();
        c.waitForFinished();
        pool->setMaxThreadCount(originalMax);
    }
};

QTEST_MAIN(JobsTest)
#include "test_jobs.moc"
