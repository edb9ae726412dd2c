/*
 * Runs one comparison and reports its end by a signal; the result travels as a shared pointer to
 * const, so receivers share one FileDiff instead of copying it.
 */
#include "tasks/FileDiffTask.h"

#include <QFile>

#include <exception>

namespace Quillon {

FileDiffTask::FileDiffTask(QString leftPath, QString rightPath, DiffIgnoreList ignore, bool alignedDumps)
    : m_leftPath(std::move(leftPath)), m_rightPath(std::move(rightPath)), m_ignore(std::move(ignore)),
      m_alignedDumps(alignedDumps)
{
    // A queued connection needs the type registered under the spelling the signal uses, namespace
    // included.
    qRegisterMetaType<std::shared_ptr<const FileDiff>>("std::shared_ptr<const Quillon::FileDiff>");
}

void FileDiffTask::run()
{
    std::shared_ptr<const FileDiff> diff;
    try {
        diff = std::make_shared<const FileDiff>(compareFiles(QFile::encodeName(m_leftPath).toStdString(),
                                                             QFile::encodeName(m_rightPath).toStdString(),
                                                             m_ignore, m_alignedDumps));
    } catch (const std::exception& e) {
        emit diffFailed(QString::fromUtf8(e.what()));
        return;
    }
    // Emitted outside the try block, so an exception from a directly connected slot is not
    // reported as a failed comparison.
    emit diffSucceeded(std::move(diff));
}

} // namespace Quillon
