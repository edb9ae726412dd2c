#pragma once

#include "tasks/Task.h"

#include <QString>

#include <utility>
#include <vector>

class QTextDocument;

namespace Quillon {

// Dumps two DICOM files on the worker thread, then, back on the GUI thread, puts the texts into the two
// documents and marks every line that differs from the line at the same position on the other side.
class DiffTask : public Task
{
    Q_OBJECT

public:
    DiffTask(QString leftFilePath, QTextDocument* leftDocument, QString rightFilePath,
             QTextDocument* rightDocument);

    void run() override;

signals:
    void diffSucceeded();
    void diffFailed(QString msg);

private slots:
    void diff(std::vector<std::pair<QString, QString>> dumps);

private:
    const QString m_leftFilePath;
    QTextDocument* const m_leftDocument;
    const QString m_rightFilePath;
    QTextDocument* const m_rightDocument;
};

} // namespace Quillon
