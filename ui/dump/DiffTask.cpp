/*
 * Runs a file comparison on a worker thread and displays its result in two text documents on the
 * GUI thread. run() passes the paths and ignore list to a FileDiffTask and forwards its outcome: a
 * failure goes straight out as a signal, a success goes through show(), which fills and colours
 * the documents before it reports. The documents are not owned and must still exist when show()
 * runs.
 */
#include "ui/dump/DiffTask.h"

#include "tasks/FileDiffTask.h"

#include <QBrush>
#include <QColor>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace Quillon {

namespace {

const QColor onlyLeftColor(240, 85, 85);
const QColor onlyRightColor(108, 242, 87);
const QColor changedColor(255, 196, 70);

// Colours the whole width of the line and keeps the block's other format properties.
void markBlock(const QTextBlock& block, const QColor& color)
{
    QTextBlockFormat mark;
    mark.setBackground(QBrush(color));
    mark.setProperty(QTextFormat::FullWidthSelection, true);
    QTextCursor(block).mergeBlockFormat(mark);
}

// Relies on block n of both documents standing for entry n of dumps.lines, so both sides step
// forward on every entry, marked or not. For None, OnlyLeft, Changed, the second left block turns
// red while the second right block is passed over unmarked, and the third blocks turn amber
// together.
void markLines(const AlignedDumps& dumps, QTextDocument& left, QTextDocument& right)
{
    QTextBlock leftBlock = left.firstBlock();
    QTextBlock rightBlock = right.firstBlock();
    for (const AlignedDumps::Line& line : dumps.lines) {
        switch (line.mark) {
        case LineMark::OnlyLeft:
            markBlock(leftBlock, onlyLeftColor);
            break;
        case LineMark::OnlyRight:
            markBlock(rightBlock, onlyRightColor);
            break;
        case LineMark::Changed:
            markBlock(leftBlock, changedColor);
            markBlock(rightBlock, changedColor);
            break;
        case LineMark::None:
            break;
        }
        leftBlock = leftBlock.next();
        rightBlock = rightBlock.next();
    }
}

} // namespace

DiffTask::DiffTask(QString leftFilePath, QTextDocument* leftDocument, QString rightFilePath,
                   QTextDocument* rightDocument, DiffIgnoreList ignore)
    : m_leftFilePath(std::move(leftFilePath)), m_leftDocument(leftDocument),
      m_rightFilePath(std::move(rightFilePath)), m_rightDocument(rightDocument), m_ignore(std::move(ignore))
{
}

void DiffTask::run()
{
    // The comparing job lives on this worker thread; its signals reach this job, which lives on the GUI
    // thread, queued, so the documents are only ever touched there.
    FileDiffTask task(m_leftFilePath, m_rightFilePath, m_ignore, true);
    connect(&task, &FileDiffTask::diffSucceeded, this, &DiffTask::show);
    connect(&task, &FileDiffTask::diffFailed, this, &DiffTask::diffFailed);
    task.run();
}

void DiffTask::show(std::shared_ptr<const FileDiff> diff)
{
    // Stored before the signal goes out, so a receiver of diffSucceeded can already call result().
    m_result = std::move(diff);
    m_leftDocument->setPlainText(m_result->dumps.leftText());
    m_rightDocument->setPlainText(m_result->dumps.rightText());
    markLines(m_result->dumps, *m_leftDocument, *m_rightDocument);
    emit diffSucceeded(m_result->leftNotice, m_result->rightNotice);
}

} // namespace Quillon
