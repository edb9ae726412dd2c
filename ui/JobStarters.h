#pragma once

class QDialog;
class QProgressDialog;
class QWidget;

namespace Quillon {

class Reporter;
class Task;

// Runs a job whose conversation goes to a log dialog. The frame takes over the task, the reporter and the
// dialog (whose parent is the page): it starts the task, shows the dialog without modality and returns.
// When the user closes the dialog, the objects are deleted at once if the task has ended, otherwise the
// task is asked to stop and the objects go when its run() returns.
void startLoggedJob(QWidget* page, Task* task, Reporter* reporter, QDialog* dialog);

// Runs a file job under a modal busy dialog, which the job's own signals close. Returns once the job's
// run() has returned, so the caller may destroy the job.
void runUnderBusyDialog(Task& task, QProgressDialog& busyDialog);

} // namespace Quillon
