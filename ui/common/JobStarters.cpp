#include "ui/common/JobStarters.h"

#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "tasks/Task.h"

#include "ui/common/InfiniteProgressDialog.h"
#include "ui/common/JobStatus.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFutureWatcher>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace Quillon {

namespace {

// Owns a logged job's task, reporter and future watcher, and the dialog once it has closed. They all go when
// the dialog has gone away and the task's run() has returned, whichever is later. The dialog goes away when
// the user closes it, or when it is destroyed with its page while still open (the window quits): in both
// cases a job still running is asked to stop. A dialog closed early stays, hidden, until the job ends, so
// that it takes every message the job sends.
class LoggedJob : public QObject
{
public:
    LoggedJob(Task* task, Reporter* reporter, QDialog* dialog)
        : m_reporter(reporter), m_task(task), m_dialog(dialog)
    {
        connect(dialog, &QDialog::finished, this, &LoggedJob::dialogFinished);
        connect(dialog, &QObject::destroyed, this, &LoggedJob::dialogDestroyed);
        connect(&m_watcher, &QFutureWatcher<void>::finished, this, &LoggedJob::jobEnded);
    }

    QFutureWatcher<void>& watcher() { return m_watcher; }

private:
    void dialogFinished()
    {
        m_dialogClosed = true;
        if (m_watcher.isRunning()) {
            m_task->cancel();
            return;
        }
        m_dialog->deleteLater();
        deleteLater();
    }

    // No event loop may run after this (the page went with the window at exit): what is done goes now.
    void dialogDestroyed()
    {
        m_dialogClosed = true;
        if (m_watcher.isRunning()) {
            m_task->cancel();
            return;
        }
        delete this;
    }

    void jobEnded()
    {
        if (!m_dialogClosed) {
            return;
        }
        if (m_dialog) {
            m_dialog->deleteLater();
        }
        deleteLater();
    }

    // Destroyed from the last up: the task goes before the reporter it talks to.
    QFutureWatcher<void> m_watcher;
    std::unique_ptr<Reporter> m_reporter;
    std::unique_ptr<Task> m_task;
    QPointer<QDialog> m_dialog;
    bool m_dialogClosed = false;
};

} // namespace

void startLoggedJob(Task* task, Reporter* reporter, QDialog* dialog)
{
    // Everything that takes the job's messages here lives on the window's thread.
    reporter->deliverInBatches();
    auto* job = new LoggedJob(task, reporter, dialog);
    // The outcome line at the top, and a Stop button where the dialog has none of its own.
    auto* status = new JobStatus(reporter, !dialog->findChild<QPushButton*>("pushButtonStop"), dialog);
    status->placeAtTopOf(dialog);
    QObject::connect(status, &JobStatus::stopRequested, task, [task] { task->cancel(); });
    QObject::connect(&job->watcher(), &QFutureWatcher<void>::finished, status, &JobStatus::jobEnded);
    job->watcher().setFuture(startJob(*task));
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void runUnderBusyDialog(QWidget* parent, Task& task, const QString& label)
{
    InfiniteProgressDialog busyDialog(parent);
    busyDialog.setLabelText(label);
    QFutureWatcher<void> watcher;
    // The watcher's end reaches this thread after every signal that run() sent, since all of them travel as
    // posted events in the order they were sent.
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &busyDialog, &QWidget::close);
    watcher.setFuture(startJob(task));
    busyDialog.exec();
    // The dialog may have closed before the job ended: wait for it, then deliver what it sent meanwhile.
    watcher.waitForFinished();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

} // namespace Quillon
