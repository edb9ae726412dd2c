#include "ui/common/LogViewer.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <limits>

namespace Quillon {

namespace {

// How long one batch may hold the GUI thread.
constexpr qint64 batchBudgetMs = 20;

QColor categoryColor(MessageCategory category)
{
    switch (category) {
    case MessageCategory::Warning:
        return QColor(Qt::darkYellow);
    case MessageCategory::Error:
        return QColor(Qt::red);
    default:
        return QColor(Qt::black);
    }
}

// The lines a message takes in the document: the text cursor starts a new line at every line break.
int lineCount(const QString& text)
{
    int lines = 1;
    const int length = text.size();
    for (int i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') && i + 1 < length && text.at(i + 1) == QLatin1Char('\n')) {
            continue;
        }
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator) {
            ++lines;
        }
    }
    return lines;
}

} // namespace

LogViewer::LogViewer(QWidget* parent) : TextViewer(parent)
{
    // Nothing is ever undone in a log; an undo history would also keep every dropped line in memory.
    document()->setUndoRedoEnabled(false);
    m_batchTimer.setSingleShot(true);
    m_batchTimer.setInterval(0);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] { appendBatch(batchBudgetMs); });
}

void LogViewer::setMaximumLines(int lines)
{
    m_maximumLines = std::max(1, lines);
    dropQueuedOverflow();
    dropShownOverflow();
}

void LogViewer::appendMessage(const QString& msg, MessageCategory category)
{
    const int lines = lineCount(msg);
    m_pending.push_back({msg, category, lines});
    m_pendingLines += lines;
    dropQueuedOverflow();
    // Nothing is drawn while the viewer is hidden (its dialog closed before the job ended): no need to wait.
    if (!isVisible()) {
        flush();
    } else if (!m_batchTimer.isActive()) {
        m_batchTimer.start();
    }
}

void LogViewer::flush()
{
    m_batchTimer.stop();
    appendBatch(std::numeric_limits<qint64>::max());
}

void LogViewer::dropQueuedOverflow()
{
    // A flood faster than the batches would otherwise pile up here without bound. The shown lines, older
    // still, go when the queued ones are appended.
    while (m_pending.size() > 1 && m_pendingLines - m_pending.front().lines >= m_maximumLines) {
        m_pendingLines -= m_pending.front().lines;
        m_droppedLines += m_pending.front().lines;
        m_pending.pop_front();
    }
}

void LogViewer::appendBatch(qint64 budgetMs)
{
    if (m_pending.empty()) {
        return;
    }
    const bool atEnd = textCursor().atEnd();
    QElapsedTimer clock;
    clock.start();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // Messages carry texts from peers and files: they go in as plain text, never read as markup.
    QTextCharFormat format;
    while (!m_pending.empty() && clock.elapsed() < budgetMs) {
        const Message& message = m_pending.front();
        if (m_hasLines) {
            cursor.insertBlock();
        }
        m_hasLines = true;
        format.setForeground(categoryColor(message.category));
        cursor.insertText(message.text, format);
        m_pendingLines -= message.lines;
        m_pending.pop_front();
    }
    cursor.endEditBlock();
    dropShownOverflow();
    if (atEnd) {
        moveCursor(QTextCursor::End);
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    }
    if (!m_pending.empty()) {
        m_batchTimer.start();
    }
}

void LogViewer::dropShownOverflow()
{
    if (!m_hasLines) {
        return;
    }
    QTextDocument* doc = document();
    if (!m_hasDroppedLine) {
        if (doc->blockCount() > m_maximumLines) {
            // The oldest line itself becomes the count.
            ++m_droppedLines;
        } else if (m_droppedLines > 0) {
            // Lines were dropped before they were shown: the count goes above the first shown one.
            QTextCursor(doc).insertBlock();
        } else {
            return;
        }
        m_hasDroppedLine = true;
    }
    const int excess = doc->blockCount() - 1 - m_maximumLines;
    if (excess > 0) {
        removeLines(1, excess);
        m_droppedLines += excess;
    }
    QTextCharFormat format;
    format.setForeground(QColor(Qt::gray));
    format.setFontItalic(true);
    QTextCursor countLine(doc->firstBlock());
    countLine.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    countLine.insertText(tr("[%L1 earlier lines dropped from this view]").arg(m_droppedLines), format);
}

} // namespace Quillon
