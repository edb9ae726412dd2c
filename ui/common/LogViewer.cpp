#include "ui/common/LogViewer.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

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

} // namespace

LogViewer::LogViewer(QWidget* parent) : TextViewer(parent)
{
    m_batchTimer.setSingleShot(true);
    m_batchTimer.setInterval(0);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] { appendBatch(batchBudgetMs); });
}

void LogViewer::appendMessage(const QString& msg, MessageCategory category)
{
    m_pending.emplace_back(msg, category);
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
        const auto& [msg, category] = m_pending.front();
        if (m_hasLines) {
            cursor.insertBlock();
        }
        m_hasLines = true;
        format.setForeground(categoryColor(category));
        cursor.insertText(msg, format);
        m_pending.pop_front();
    }
    cursor.endEditBlock();
    if (atEnd) {
        moveCursor(QTextCursor::End);
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    }
    if (!m_pending.empty()) {
        m_batchTimer.start();
    }
}

} // namespace Quillon
