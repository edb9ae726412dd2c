#pragma once

class QDialog;
class QString;
class QWidget;

namespace Quillon {

class Reporter;
class Task;

// Runs a job whose conversation goes to a log dialog. The frame takes over the task, the reporter and the
// dialog (whose parent is the page): it starts the task, shows the dialog without modality and returns.
// When the user closes the dialog, the objects are deleted at once if the task has ended, otherwise the
// task is asked to stop and the objects go when its run() returns. A dialog destroyed while open, with its
// page when the window quits, counts as closed. At the top of the dialog a JobStatus line shows the outcome
// once the job has ended, with a Stop button unless the dialog has a "pushButtonStop".
void startLoggedJob(Task* task, Reporter* reporter, QDialog* dialog);

// Runs a file job under a modal busy dialog that shows the label, and returns once the job's run() has
// returned and every signal it sent on the way has been delivered, so the caller may then act on the result
// and destroy the job. The busy dialog closes when the job ends, or earlier if something else closes it.
void runUnderBusyDialog(QWidget* parent, Task& task, const QString& label);

} // namespace Quillon
