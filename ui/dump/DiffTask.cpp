#include "ui/dump/DiffTask.h"

#include "tasks/DumpDiff.h"
#include "tasks/DumpTask.h"

#include <QBrush>
#include <QColor>
#include <QCoreApplication>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace Quillon {

namespace {

const QColor leftMarkColor(240, 85, 85);
const QColor rightMarkColor(108, 242, 87);

// Colours the whole width of the line and keeps the block's other format properties.
void markBlock(const QTextBlock& block, const QColor& color)
{
    QTextBlockFormat mark;
    mark.setBackground(QBrush(color));
    mark.setProperty(QTextFormat::FullWidthSelection, true);
    QTextCursor(block).mergeBlockFormat(mark);
}

// The lines of a document are its blocks, except the empty block that follows a final line break: it ends
// the last line rather than adding one, so it is neither compared nor marked.
QStringList documentLines(const QTextDocument& document)
{
    QStringList lines;
    for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next()) {
        lines << block.text();
    }
    if (lines.size() > 1 && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Marks, on each side, the lines that differ from the line at the same position on the other side or that
// have no counterpart there.
void markDifferentLines(QTextDocument& left, QTextDocument& right)
{
    const QStringList leftLines = documentLines(left);
    const QStringList rightLines = documentLines(right);
    for (const int position : differingLines(leftLines, rightLines)) {
        if (position < leftLines.size()) {
            markBlock(left.findBlockByNumber(position), leftMarkColor);
        }
        if (position < rightLines.size()) {
            markBlock(right.findBlockByNumber(position), rightMarkColor);
        }
    }
}

} // namespace

DiffTask::DiffTask(QString leftFilePath, QTextDocument* leftDocument, QString rightFilePath,
                   QTextDocument* rightDocument)
    : m_leftFilePath(std::move(leftFilePath)), m_leftDocument(leftDocument),
      m_rightFilePath(std::move(rightFilePath)), m_rightDocument(rightDocument)
{
}

void DiffTask::run()
{
    // The dump job lives on this worker thread; its signals reach this job, which lives on the GUI thread,
    // queued, so the documents are only ever touched there.
    auto* dumpTask = new DumpTask(std::vector<QString>{m_leftFilePath, m_rightFilePath});
    connect(dumpTask, &DumpTask::dumpSucceeded, this,
            [this](const QString&, const QString& filePath, const QString& notice) {
                m_notices[filePath] = notice;
            });
    connect(dumpTask, &DumpTask::dumpsSucceeded, this, &DiffTask::diff);
    connect(dumpTask, &DumpTask::dumpsSucceeded, dumpTask, &QObject::deleteLater);
    connect(dumpTask, &DumpTask::dumpFailed, this, &DiffTask::diffFailed);
    connect(dumpTask, &DumpTask::dumpFailed, dumpTask, &QObject::deleteLater);
    dumpTask->run();
    // A pool thread runs no event loop: carry out the dump job's deferred deletion here, now that its run
    // has returned, rather than when the thread expires.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void DiffTask::diff(std::vector<std::pair<QString, QString>> dumps)
{
    if (dumps.size() != 2) {
        emit diffFailed(QStringLiteral("Dumping files failed"));
        return;
    }
    m_leftDocument->setPlainText(dumps[0].second);
    m_rightDocument->setPlainText(dumps[1].second);
    markDifferentLines(*m_leftDocument, *m_rightDocument);
    emit diffSucceeded(m_notices.value(dumps[0].first), m_notices.value(dumps[1].first));
}

} // namespace Quillon
