#pragma once

#include "tasks/Task.h"

#include <QHash>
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
    // Each notice names the values of that side's file that could not be decoded; empty when all could.
    void diffSucceeded(QString leftNotice, QString rightNotice);
    void diffFailed(QString msg);

private slots:
    void diff(std::vector<std::pair<QString, QString>> dumps);

private:
    const QString m_leftFilePath;
    QTextDocument* const m_leftDocument;
    const QString m_rightFilePath;
    QTextDocument* const m_rightDocument;
    QHash<QString, QString> m_notices; // by file path
};

} // namespace Quillon
