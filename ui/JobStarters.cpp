/*
 * Runs a task in the background in one of two ways: beside a log dialog that leaves the page
 * usable, or under a busy dialog that holds the caller until the task has returned. In the logged
 * case the closing of the dialog decides when the objects are deleted.
 */
#include "ui/JobFrame.h"

#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "tasks/Task.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QProgressDialog>

namespace Quillon {

void startLoggedJob(QWidget* page, Task* task, Reporter* reporter, QDialog* dialog)
{
    auto* watcher = new QFutureWatcher<void>();
    QObject::connect(dialog, &QDialog::finished, page, [watcher, reporter, task, dialog](int) {
        if (!watcher->isRunning()) {
            task->deleteLater();
            reporter->deleteLater();
            dialog->deleteLater();
            watcher->deleteLater();
            return;
        }
        // Connected before cancel(), so that the end of the run finds the deletions in place;
        // until then the closed dialog stays alive but hidden.
        QObject::connect(watcher, &QFutureWatcher<void>::finished, dialog, &QObject::deleteLater);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, reporter, &QObject::deleteLater);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, task, &QObject::deleteLater);
        QObject::connect(watcher, &QFutureWatcher<void>::finished, watcher, &QObject::deleteLater);
        task->cancel();
    });
    watcher->setFuture(startJob(*task));
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
}

void runUnderBusyDialog(Task& task, QProgressDialog& busyDialog)
{
    QFuture<void> future = startJob(task);
    busyDialog.exec();
    // exec() can return while the task still runs, and the caller may destroy the task after this
    // function.
    future.waitForFinished();
}

} // namespace Quillon
