#pragma once

#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"
#include "tasks/Task.h"

#include <QString>

#include <memory>

class QTextDocument;

namespace Quillon {

// Compares two DICOM files element by element on the worker thread (tasks/FileDiffTask.h), then, back on the
// GUI thread, puts their aligned dumps into the two documents and marks each line: an element on the left
// only red, on the right only green, a changed element amber on both sides.
class DiffTask : public Task
{
    Q_OBJECT

public:
    DiffTask(QString leftFilePath, QTextDocument* leftDocument, QString rightFilePath,
             QTextDocument* rightDocument, DiffIgnoreList ignore = {});

    void run() override;

    // The comparison shown, once diffSucceeded has been emitted; empty before.
    const FileDiff& result() const { return *m_result; }

signals:
    // Each notice names the values of that side's file that could not be decoded; empty when all could.
    void diffSucceeded(QString leftNotice, QString rightNotice);
    void diffFailed(QString msg);

private slots:
    void show(std::shared_ptr<const Quillon::FileDiff> diff);

private:
    const QString m_leftFilePath;
    QTextDocument* const m_leftDocument;
    const QString m_rightFilePath;
    QTextDocument* const m_rightDocument;
    const DiffIgnoreList m_ignore;
    std::shared_ptr<const FileDiff> m_result = std::make_shared<const FileDiff>();
};

} // namespace Quillon
