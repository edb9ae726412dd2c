#include "ui/common/JobStarters.h"

#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "tasks/Task.h"

#include "ui/common/InfiniteProgressDialog.h"
#include "ui/common/JobStatus.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFutureWatcher>
#include <QPushButton>

namespace Quillon {

void startLoggedJob(QWidget* page, Task* task, Reporter* reporter, QDialog* dialog)
{
    // Everything that takes the job's messages here lives on the window's thread.
    reporter->deliverInBatches();
    auto* watcher = new QFutureWatcher<void>();
    QObject::connect(dialog, &QDialog::finished, page, [watcher, reporter, task, dialog](int) {
        if (!watcher->isRunning()) {
            task->deleteLater();
            reporter->deleteLater();
            dialog->deleteLater();
            watcher->deleteLater();
            return;
        }
        QObject::connect(watcher, &QFutureWatcher<void>::finished, dialog, &QObject::deleteLater);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, reporter, &QObject::deleteLater);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, task, &QObject::deleteLater);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, &QObject::deleteLater);
        task->cancel();
    });
    // The outcome line at the top, and a Stop button where the dialog has none of its own.
    auto* status = new JobStatus(reporter, !dialog->findChild<QPushButton*>("pushButtonStop"), dialog);
    status->placeAtTopOf(dialog);
    QObject::connect(status, &JobStatus::stopRequested, task, [task] { task->cancel(); });
    QObject::connect(watcher, &QFutureWatcher<void>::finished, status, &JobStatus::jobEnded);
    watcher->setFuture(startJob(*task));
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
