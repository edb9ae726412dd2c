#pragma once

#include "tasks/Reporter.h"

#include <QWidget>

class QDialog;
class QLabel;
class QPushButton;

namespace Quillon {

// The line at the top of a job's dialog: while the job runs it says so, and once the job has ended it shows
// the job's outcome (its last Info, Warning or Error line) coloured by the result: green when nothing went
// wrong, dark yellow after a warning, red after an error.
// Beside it, unless the dialog has a Stop button of its own, the button that asks the job to stop.
class JobStatus : public QWidget
{
    Q_OBJECT

public:
    JobStatus(Reporter* reporter, bool withStopButton, QWidget* parent);

    // Puts the line above everything else of the dialog (whose layout is a grid).
    void placeAtTopOf(QDialog* dialog);

    QString outcome() const;
    bool hasEnded() const { return m_ended; }

public slots:
    void jobEnded();

signals:
    void stopRequested();

private:
    void remember(const QString& message, Reporter::MessageCategory category);

    QLabel* m_label;
    QPushButton* m_stop = nullptr;
    bool m_ended = false;
    QString m_lastLine;
    Reporter::MessageCategory m_worstCategory = Reporter::MessageCategory::Info;
};

} // namespace Quillon
