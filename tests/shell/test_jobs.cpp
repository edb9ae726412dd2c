/*
 * Checks how long the objects of a background job live and how jobs share the thread pool. A task
 * that stops at a semaphore lets the test decide when run() returns, so the dialog can be closed
 * before or after that moment. Messages travel from the task through the reporter to a log dialog,
 * whose destructor saves its text for the test to read once everything is gone. Further tests
 * cover the busy dialog and a third job started while two others wait.
 */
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
    // Without a reporter the task only waits at its gate, which is all the pool test needs.
    explicit GatedTask(Reporter* reporter = nullptr) : m_reporter(reporter) {}

    void run() override
    {
        for (int i = 0; m_reporter && i < 50; ++i) {
            m_reporter->info("early " + std::to_string(i));
        }
        // Released after the early messages, so a test that has acquired it knows that all 50 were
        // emitted and that run() is at the gate or about to reach it.
        started.release();
        gate.acquire();
        if (m_reporter) {
            // Cancelling does not end the wait. The flag is read only after the gate opens, so the
            // text records whether the cancel came before that.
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
    // Atomic because the job's thread writes it while the test's thread polls it.
    std::atomic<bool> ran{false};
};

// A log dialog that notes what its viewer held when it was destroyed.
class LogDialog : public QDialog
{
public:
    LogDialog(Reporter* reporter, QString* finalText) : m_finalText(finalText), m_log(new LogViewer(this))
    {
        (new QVBoxLayout(this))->addWidget(m_log);
        // The task emits on another thread, so these calls are queued and reach the viewer only
        // when the test's thread handles events.
        connect(reporter, &Reporter::newMessage, m_log, &LogViewer::appendMessage);
    }
    // The viewer is a child widget, deleted only after this body has run, so its text can still be
    // read here.
    ~LogDialog() override { *m_finalText = m_log->toPlainText(); }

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
        dialog->setParent(&page, Qt::Dialog);
        if (gate == Gate::Open) {
            // The semaphore keeps the permit, so a gate opened before the start lets run() pass
            // without waiting.
            task->gate.release();
        }
        startLoggedJob(&page, task, reporter, dialog);
    }

    bool allDeleted() const { return !taskAlive && !reporterAlive && !dialogAlive; }

    // The declaration order is the construction order: the dialog needs the reporter and
    // finalText, and the QPointers need all three objects. The raw pointers dangle after deletion;
    // only the QPointers may be tested then.
    QWidget page;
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
        // Forces through any deletion already requested, so one made too early would show in the
        // next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(job.taskAlive && job.reporterAlive && job.dialogAlive);

        job.task->gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(job.allDeleted(), 10000);
        // Every message reached the hidden dialog, in order, before it went.
        const QStringList lines = job.finalText.split('\n');
        // 50 early messages and the late one.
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
        // With two threads, the two gated jobs would take up the whole pool if their waiting
        // counted against it.
        pool->setMaxThreadCount(2); // as on a two-core machine
        GatedTask first, second;
        QFuture<void> a = startJob(first);
        QFuture<void> b = startJob(second);
        QVERIFY(first.started.tryAcquire(1, 10000));
        QVERIFY(second.started.tryAcquire(1, 10000));

        QuickTask quick;
        QFuture<void> c = startJob(quick);
        QTRY_VERIFY_WITH_TIMEOUT(quick.ran.load(), 10000);
        // Both are still waiting, so the quick job did not merely get a thread that one of them
        // had given up.
        QVERIFY(a.isRunning() && b.isRunning());

        // The gates must open before the waits below, which would otherwise never return, and the
        // tasks on the stack must not go while their jobs run.
        first.gate.release();
        second.gate.release();
        a.waitForFinished();
        b.waitForFinished();
        c.waitForFinished();
        // The pool is shared by the whole process, so the limit is put back for other tests.
        pool->setMaxThreadCount(originalMax);
    }
};

QTEST_MAIN(JobsTest)
#include "test_jobs.moc"
