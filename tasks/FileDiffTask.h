#pragma once

#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"
#include "tasks/Task.h"

#include <QMetaType>
#include <QString>

#include <memory>

namespace Quillon {

// Compares two files as a job (compareFiles, tasks/FileDiff.h), with the aligned dumps when asked for them.
// Emits diffSucceeded or diffFailed once; the comparison itself is not interrupted by a stop (it reads a
// large value in pieces and takes well under a second for files of 100 MB).
class FileDiffTask : public Task
{
    Q_OBJECT

public:
    FileDiffTask(QString leftPath, QString rightPath, DiffIgnoreList ignore, bool alignedDumps = true);

    void run() override;

signals:
    void diffSucceeded(std::shared_ptr<const Quillon::FileDiff> diff);
    // Why a file could not be compared, in words that name it (loadFailureText).
    void diffFailed(QString message);

private:
    const QString m_leftPath;
    const QString m_rightPath;
    const DiffIgnoreList m_ignore;
    const bool m_alignedDumps;
};

} // namespace Quillon

Q_DECLARE_METATYPE(std::shared_ptr<const Quillon::FileDiff>)
