/*
 * Draws a log as plain rows of equal height in a scroll area, with a line number column, a cursor,
 * a selection and a search. New messages go into m_lines at once, while scroll bars, repaint and
 * signals wait for updateView, which a zero timer runs once for a whole burst. The cursor, the
 * anchor and the top line are kept as line numbers of the whole log, not as rows, so they stay
 * with their text when old lines are dropped; rowOf and columnOf turn them into something
 * drawable. Keys, mouse and search all end in moveCursor, which sets the selection and scrolls to
 * it.
 */
#include "ui/common/LogViewer.h"

#include "ui/common/TextViewer.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace Quillon {

namespace {

// Room around the text, as in a text document.
constexpr int textMargin = 4;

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

bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

} // namespace

LogViewer::LogViewer(QWidget* parent)
    : QAbstractScrollArea(parent), m_lines(defaultMaximumLines), m_searchControl(new SearchControl(this)),
      m_lineNumberArea(new QWidget(this))
{
    QFont logFont = font();
    logFont.setFamily("Consolas");
    logFont.setStyleHint(QFont::TypeWriter);
    logFont.setPointSize(8);
    // The font is set on the viewport only, so text has to be measured with viewport()->font();
    // the line number column keeps the viewer's own font, and its width is measured with that.
    viewport()->setFont(logFont);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    setFocusPolicy(Qt::StrongFocus);
    m_searchControl->hide();
    // The column is a bare QWidget with no paint code of its own; eventFilter catches its paint
    // events and draws the numbers.
    m_lineNumberArea->installEventFilter(this);
    setViewportMargins(lineNumberColumnWidth(1, fontMetrics()), 0, 0, 0);

    connect(m_searchControl, &SearchControl::searchRequested, this, &LogViewer::search);
    connect(m_searchControl, &SearchControl::closeRequested, this, &LogViewer::closeSearch);
    m_updateTimer.setSingleShot(true);
    // An interval of 0 fires when control is back in the event loop, so a thousand messages
    // appended in one go cost a single updateView.
    m_updateTimer.setInterval(0);
    connect(&m_updateTimer, &QTimer::timeout, this, &LogViewer::updateView);
}

void LogViewer::appendMessage(const QString& msg, MessageCategory category)
{
    // Messages carry texts from peers and files: they are drawn as plain text, never read as markup.
    m_lines.append(msg, category);
    m_changed = true;
    // Nothing is drawn while the viewer is hidden (its dialog closed before the job ended): no need to wait.
    if (!isVisible()) {
        // This also emits the signals straight away, so listeners to a hidden viewer hear of each
        // message as it comes.
        flush();
    } else if (!m_updateTimer.isActive()) {
        m_updateTimer.start();
    }
}

void LogViewer::flush()
{
    m_updateTimer.stop();
    updateView();
}

void LogViewer::setMaximumLines(int lines)
{
    m_lines.setMaximum(lines);
    // Marks the text as changed even if no line had to go, so textChanged follows in any case.
    m_changed = true;
    flush();
}

QColor LogViewer::lineColor(int line) const
{
    return m_lines.isCountLine(line) ? QColor(Qt::gray) : categoryColor(m_lines.category(line));
}

QString LogViewer::toPlainText() const
{
    QString text;
    for (int row = 0; row < m_lines.rows(); ++row) {
        if (row > 0) {
            text += QLatin1Char('\n');
        }
        text += m_lines.text(row);
    }
    return text;
}

int LogViewer::cursorLine() const
{
    return rowOf(m_cursor);
}

QString LogViewer::selectedText() const
{
    // Equal anchor and cursor mean that nothing is selected, which is different from a selection
    // that covers just a line break and yields "\n".
    if (m_anchor == m_cursor || m_lines.rows() == 0) {
        return {};
    }
    // A selection may have been dragged backwards, so anchor and cursor are put in order first. If
    // its start has been dropped since, rowOf and columnOf move it to the start of the first shown
    // row.
    const Position& start = std::min(m_anchor, m_cursor);
    const Position& end = std::max(m_anchor, m_cursor);
    const int first = rowOf(start);
    const int last = rowOf(end);
    QString text;
    for (int row = first; row <= last; ++row) {
        const QString line = m_lines.text(row);
        const int from = row == first ? columnOf(start) : 0;
        const int to = row == last ? columnOf(end) : line.size();
        if (row > first) {
            text += QLatin1Char('\n');
        }
        text += line.mid(from, to - from);
    }
    return text;
}

QVector<QPair<int, int>> LogViewer::searchHits(int line) const
{
    QVector<QPair<int, int>> hits;
    const QString& needle = m_lines.searchText();
    if (needle.isEmpty()) {
        return hits;
    }
    const QString text = m_lines.text(line);
    // Must step through the text just as LogLines::hitsIn does, or the yellow marks would not
    // agree with the number of results shown.
    for (int index = text.indexOf(needle, 0, Qt::CaseInsensitive); index >= 0;
         index = text.indexOf(needle, index + needle.size(), Qt::CaseInsensitive)) {
        hits.append({index, static_cast<int>(needle.size())});
    }
    return hits;
}

void LogViewer::copy() const
{
    const QString text = selectedText();
    // Copying with nothing selected leaves the clipboard as it was.
    if (!text.isEmpty()) {
        QGuiApplication::clipboard()->setText(text);
    }
}

void LogViewer::selectAll()
{
    if (m_lines.rows() == 0) {
        return;
    }
    // Sets both ends directly instead of through moveCursor, so the view does not scroll to the
    // end of the log.
    m_anchor = {m_lines.numberOf(0), 0};
    m_cursor = endPosition();
    viewport()->update();
}

void LogViewer::updateView()
{
    const int rows = m_lines.rows();
    QScrollBar* bar = verticalScrollBar();
    // A view that shows the last line keeps showing it; one scrolled back keeps its lines in view.
    const bool follow = bar->value() >= bar->maximum();
    // A cursor resting at the end moves along with new lines; a selection is left alone, so that
    // it does not grow by itself.
    if (m_cursorAtEnd && m_anchor == m_cursor) {
        m_cursor = m_anchor = endPosition();
    }
    // The number of digits grows with the rows, so the column may need more room, and the area
    // drawn in that margin is resized with it.
    const int margin = lineNumberColumnWidth(rows, fontMetrics());
    if (margin != viewportMargins().left()) {
        setViewportMargins(margin, 0, 0, 0);
        m_lineNumberArea->setGeometry(
            QRect(contentsRect().left(), contentsRect().top(), margin, contentsRect().height()));
    }
    updateScrollBars(follow);
    if (!m_lines.searchText().isEmpty()) {
        m_searchControl->setNumberOfResults(m_lines.hits());
    }
    viewport()->update();
    m_lineNumberArea->update();
    if (m_changed) {
        // Cleared before the signals, so that a message appended by a connected slot is marked as
        // a new change and not lost.
        m_changed = false;
        // Once the log is full the row count stays the same while lines come and go, so then only
        // textChanged is emitted.
        if (rows != m_shownRows) {
            m_shownRows = rows;
            emit lineCountChanged(rows);
        }
        emit textChanged();
    }
}

void LogViewer::updateScrollBars(bool follow)
{
    // setRange may clamp the value and so call scrollContentsBy, which would overwrite m_topLine
    // before it is used below. The flag keeps it from doing so.
    m_settingScrollBar = true;
    QScrollBar* vertical = verticalScrollBar();
    vertical->setRange(0, std::max(0, m_lines.rows() - visibleRows()));
    vertical->setPageStep(visibleRows());
    vertical->setSingleStep(1);
    vertical->setValue(follow ? vertical->maximum() : m_lines.rowOf(m_topLine));
    m_topLine = m_lines.numberOf(vertical->value());

    const QFontMetrics metrics(viewport()->font());
    // The width is estimated from the longest line's length, without measuring any text: 100
    // characters of 7 pixels and two margins of 4 make 708. As longestLine never shrinks, neither
    // does this range when the long line is dropped.
    const int width = metrics.horizontalAdvance(QLatin1Char('M')) * m_lines.longestLine() + 2 * textMargin;
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setRange(0, std::max(0, width - viewport()->width()));
    horizontal->setPageStep(viewport()->width());
    horizontal->setSingleStep(metrics.horizontalAdvance(QLatin1Char('M')));
    m_settingScrollBar = false;
}

int LogViewer::lineHeight() const
{
    // At least 1, because visibleRows and positionAt divide by it.
    return std::max(1, QFontMetrics(viewport()->font()).lineSpacing());
}

int LogViewer::visibleRows() const
{
    // Counts whole rows only: a viewport 130 pixels high with lines of 12 gives 126 / 12 = 10. The
    // minimum of 1 keeps paging and ensureVisible working in a tiny view.
    return std::max(1, (viewport()->height() - textMargin) / lineHeight());
}

int LogViewer::textLeft() const
{
    // Scrolling right makes this negative, which moves the start of the text out of view to the
    // left.
    return textMargin - horizontalScrollBar()->value();
}

int LogViewer::xOf(const QString& text, int column) const
{
    return QFontMetrics(viewport()->font()).horizontalAdvance(text, column);
}

int LogViewer::columnOf(const Position& position) const
{
    // rowOf clamps a dropped line to row 0, where its old column means nothing, so it becomes
    // column 0. A number past the last line is likewise clamped to the last row and gives that
    // row's end.
    if (m_lines.rows() == 0 || position.line < m_lines.numberOf(0)) {
        return 0;
    }
    const int row = rowOf(position);
    const int length = m_lines.text(row).size();
    return position.line > m_lines.numberOf(row) ? length : std::clamp(position.column, 0, length);
}

LogViewer::Position LogViewer::endPosition() const
{
    const int rows = m_lines.rows();
    if (rows == 0) {
        return {};
    }
    return {m_lines.numberOf(rows - 1), static_cast<int>(m_lines.text(rows - 1).size())};
}

LogViewer::Position LogViewer::positionAt(const QPoint& point) const
{
    const int rows = m_lines.rows();
    if (rows == 0) {
        return {};
    }
    // Above the first shown row is the row before it, so that a selection dragged out of view scrolls on.
    const int offset =
        static_cast<int>(std::floor(static_cast<double>(point.y() - textMargin) / lineHeight()));
    const int row = std::clamp(verticalScrollBar()->value() + offset, 0, rows - 1);
    const QString text = m_lines.text(row);
    const int x = point.x() - textLeft();
    // The last column whose character starts left of the point by more than half its width.
    int low = 0;
    int high = text.size();
    while (low < high) {
        // A binary search that measures only a few prefixes of a long line. With characters 6 wide
        // and x = 10, the middles lie at 3, 9, 15 and 21, so the result is column 2. Rounding
        // middle up is needed: otherwise low = middle would make no progress when high is low + 1.
        const int middle = (low + high + 1) / 2;
        if ((xOf(text, middle - 1) + xOf(text, middle)) / 2 <= x) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return {m_lines.numberOf(row), low};
}

void LogViewer::moveCursor(Position to, bool select)
{
    m_cursor = to;
    if (!select) {
        m_anchor = to;
    }
    // Remembered here because after the next append the cursor can no longer be compared with the
    // old end; updateView uses it to let the cursor follow.
    m_cursorAtEnd = to == endPosition();
    ensureVisible(to);
    viewport()->update();
}

void LogViewer::ensureVisible(const Position& position)
{
    QScrollBar* vertical = verticalScrollBar();
    const int row = rowOf(position);
    if (row < vertical->value()) {
        vertical->setValue(row);
    } else if (row >= vertical->value() + visibleRows()) {
        // Makes the row the last whole one in view: row 30 with 10 visible rows scrolls to 21,
        // which shows 21 to 30.
        vertical->setValue(row - visibleRows() + 1);
    }
    QScrollBar* horizontal = horizontalScrollBar();
    const int x = xOf(m_lines.text(row), columnOf(position)) + textMargin;
    // Some space is kept beside the cursor when scrolling sideways, so that the text next to it
    // can be seen.
    const int room = textMargin * 5;
    if (x < horizontal->value()) {
        horizontal->setValue(std::max(0, x - room));
    } else if (x > horizontal->value() + viewport()->width() - room) {
        horizontal->setValue(x - viewport()->width() + room);
    }
}

void LogViewer::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    const QFontMetrics metrics(viewport()->font());
    QFont countFont = viewport()->font();
    countFont.setItalic(true);
    const int height = lineHeight();
    const int width = viewport()->width();
    const int left = textLeft();
    const int rows = m_lines.rows();
    const bool selecting = !(m_anchor == m_cursor);
    const Position& start = std::min(m_anchor, m_cursor);
    const Position& end = std::max(m_anchor, m_cursor);
    const int cursorRow = rowOf(m_cursor);
    const QColor lineColour = palette().color(QPalette::Base).darker(105);

    int y = textMargin;
    for (int row = verticalScrollBar()->value(); row < rows && y <= event->rect().bottom();
         ++row, y += height) {
        // Rows above the area to repaint are skipped before their text is fetched and measured;
        // the loop header still advances y for them.
        if (y + height < event->rect().top()) {
            continue;
        }
        const QString text = m_lines.text(row);
        // The order of painting is the order of layers: the cursor's row, then the search hits,
        // then the selection, and the text on top. A selected hit therefore shows the selection's
        // colour.
        if (row == cursorRow) {
            painter.fillRect(QRect(0, y, width, height), lineColour);
            painter.setPen(lineColour.darker(110));
            painter.drawRect(QRect(0, y, width - 1, height - 1));
        }
        for (const auto& [hit, length] : searchHits(row)) {
            const int from = xOf(text, hit);
            painter.fillRect(QRect(left + from, y, xOf(text, hit + length) - from, height), Qt::yellow);
        }
        QRect selected;
        if (selecting && row >= rowOf(start) && row <= rowOf(end)) {
            const int from = row == rowOf(start) ? xOf(text, columnOf(start)) : 0;
            // A selection that goes on to the next line takes the line break: a space's width.
            const int to = row == rowOf(end)
                               ? xOf(text, columnOf(end))
                               : xOf(text, text.size()) + metrics.horizontalAdvance(QLatin1Char(' '));
            selected = QRect(left + from, y, to - from, height);
            painter.fillRect(selected, palette().color(QPalette::Highlight));
        }
        painter.setFont(m_lines.isCountLine(row) ? countFont : viewport()->font());
        painter.setPen(lineColor(row));
        painter.drawText(QPoint(left, y + metrics.ascent()), text);
        if (!selected.isEmpty()) {
            painter.save();
            // The row's text is drawn a second time in full, clipped to the selection. Drawing
            // just the selected part from its own start could shift its letters against the first
            // drawing.
            painter.setClipRect(selected);
            painter.setPen(palette().color(QPalette::HighlightedText));
            painter.drawText(QPoint(left, y + metrics.ascent()), text);
            painter.restore();
        }
    }
}

void LogViewer::paintLineNumbers(QPaintEvent* event)
{
    QPainter painter(m_lineNumberArea);
    painter.fillRect(event->rect(), QColor(223, 226, 232));
    painter.setPen(Qt::black);
    const int height = lineHeight();
    const int top = verticalScrollBar()->value();
    int y = textMargin;
    for (int row = top; row < m_lines.rows() && y <= event->rect().bottom(); ++row, y += height) {
        // These are the numbers of shown rows, counted from 1 with the count line included, not
        // the lines' numbers in the whole log.
        painter.drawText(0, y, m_lineNumberArea->width(), height, Qt::AlignCenter, QString::number(row + 1));
    }
}

bool LogViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_lineNumberArea && event->type() == QEvent::Paint) {
        paintLineNumbers(static_cast<QPaintEvent*>(event));
        return true;
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void LogViewer::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    const QRect contents = contentsRect();
    // The column lies in the left viewport margin, which the scroll area does not lay out, so it
    // has to be sized by hand.
    m_lineNumberArea->setGeometry(
        QRect(contents.left(), contents.top(), viewportMargins().left(), contents.height()));
    QScrollBar* bar = verticalScrollBar();
    // A new height changes how many rows fit and thus the maximum, so whether the view was at its
    // end is asked before the update.
    updateScrollBars(bar->value() >= bar->maximum());
    if (m_searchControl->isVisible()) {
        placeSearchControl();
    }
}

void LogViewer::scrollContentsBy(int, int)
{
    // Reached when the user or ensureVisible scrolls: the row now on top becomes the line that
    // later updates hold in place.
    if (!m_settingScrollBar) {
        m_topLine = m_lines.numberOf(verticalScrollBar()->value());
    }
    viewport()->update();
    m_lineNumberArea->update();
}

void LogViewer::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    if (ctrl && event->key() == Qt::Key_F) {
        // Placed before it is shown, since resizeEvent moves the control only while it is visible.
        placeSearchControl();
        m_searchControl->show();
        m_searchControl->setFocus(Qt::ShortcutFocusReason);
        return;
    }
    // Escape is used up here only while the search is open; otherwise it falls through to the
    // default case below.
    if (!ctrl && event->key() == Qt::Key_Escape && m_searchControl->isVisible()) {
        closeSearch();
        return;
    }
    const int rows = m_lines.rows();
    if (rows == 0) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // The stored cursor may point at a line dropped meanwhile, so the move starts from where it is
    // drawn now.
    int row = rowOf(m_cursor);
    int column = columnOf(m_cursor);
    const auto length = [this](int r) { return static_cast<int>(m_lines.text(r).size()); };
    switch (event->key()) {
    case Qt::Key_Up:
        --row;
        break;
    case Qt::Key_Down:
        ++row;
        break;
    case Qt::Key_PageUp:
        row -= visibleRows();
        break;
    case Qt::Key_PageDown:
        row += visibleRows();
        break;
    case Qt::Key_Home:
        row = ctrl ? 0 : row;
        column = 0;
        break;
    case Qt::Key_End:
        row = ctrl ? rows - 1 : row;
        column = length(row);
        break;
    case Qt::Key_Left:
        if (column > 0) {
            --column;
        } else if (row > 0) {
            --row;
            column = length(row);
        }
        break;
    case Qt::Key_Right:
        if (column < length(row)) {
            ++column;
        } else if (row + 1 < rows) {
            ++row;
            column = 0;
        }
        break;
    default:
        // Escape and the rest reach the dialog.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // Up, Down and paging may have left the valid rows, so the row is clamped before length is
    // asked for it. The column is cut to the new line's length and stored so: going from column 40
    // through a line of 10 characters continues at column 10.
    row = std::clamp(row, 0, rows - 1);
    moveCursor({m_lines.numberOf(row), std::min(column, length(row))}, shift);
}

void LogViewer::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        moveCursor(positionAt(event->pos()), event->modifiers() & Qt::ShiftModifier);
    }
}

void LogViewer::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) {
        // Selecting keeps the anchor where the press put it, so dragging moves only the cursor's
        // end.
        moveCursor(positionAt(event->pos()), true);
    }
}

void LogViewer::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_lines.rows() == 0) {
        return;
    }
    const Position at = positionAt(event->pos());
    const QString text = m_lines.text(rowOf(at));
    int from = columnOf(at);
    int to = from;
    // Grows in both directions from the clicked column: in "id=42;" column 4 widens to 3 and 5 and
    // selects "42". Between two characters that are not part of a word nothing is selected.
    while (from > 0 && isWordCharacter(text.at(from - 1))) {
        --from;
    }
    while (to < text.size() && isWordCharacter(text.at(to))) {
        ++to;
    }
    moveCursor({at.line, from}, false);
    moveCursor({at.line, to}, true);
}

void LogViewer::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copyAction = menu.addAction(tr("&Copy"), this, &LogViewer::copy, QKeySequence::Copy);
    copyAction->setEnabled(!(m_anchor == m_cursor));
    menu.addAction(tr("Select &All"), this, &LogViewer::selectAll, QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}

void LogViewer::placeSearchControl()
{
    const QRect contents = contentsRect();
    const QSize size = m_searchControl->sizeHint();
    m_searchControl->setGeometry(contents.right() - size.width() - 45, contents.top(), size.width(),
                                 size.height());
}

void LogViewer::search(SearchControl::Direction direction)
{
    // Brings the scroll range up to date first; with messages still waiting, moveCursor could not
    // scroll to a hit in the newest lines.
    flush();
    const QString needle = m_searchControl->searchText();
    m_lines.setSearchText(needle);
    m_searchControl->setNumberOfResults(m_lines.hits());
    viewport()->update();
    const int rows = m_lines.rows();
    if (m_lines.hits() == 0 || rows == 0) {
        return;
    }
    // From the selection on, past the end round to the start (or back past the start round to the end).
    const bool forward = direction == SearchControl::Direction::Next;
    // After a hit the selection covers it, so searching on starts at its end, and searching back
    // starts before its beginning. This is what makes repeated searches advance.
    const Position from = forward ? std::max(m_anchor, m_cursor) : std::min(m_anchor, m_cursor);
    const int startRow = rowOf(from);
    const int startColumn = columnOf(from);
    // One step more than there are rows, so that the start row comes round again and is then
    // searched whole: a hit on the other side of the start column, even the selected one, is still
    // found.
    for (int step = 0; step <= rows; ++step) {
        // Adding rows keeps the backward result from going negative: from row 1 of 5, step 3 gives
        // (1 - 3 + 5) % 5 = 3.
        const int row = forward ? (startRow + step) % rows : (startRow - step % rows + rows) % rows;
        const QString text = m_lines.text(row);
        int hit = -1;
        if (forward) {
            hit = text.indexOf(needle, step == 0 ? startColumn : 0, Qt::CaseInsensitive);
        } else if (step > 0) {
            hit = text.lastIndexOf(needle, -1, Qt::CaseInsensitive);
        } else if (startColumn > 0) {
            hit = text.lastIndexOf(needle, startColumn - 1, Qt::CaseInsensitive);
        }
        if (hit >= 0) {
            // The first move sets the anchor at the start of the hit, the second stretches the
            // selection to its end.
            moveCursor({m_lines.numberOf(row), hit}, false);
            moveCursor({m_lines.numberOf(row), hit + static_cast<int>(needle.size())}, true);
            return;
        }
    }
}

void LogViewer::closeSearch()
{
    // An empty search text removes the marks and spares later appends the counting.
    m_lines.setSearchText(QString());
    m_searchControl->setNumberOfResults(0);
    m_searchControl->hide();
    viewport()->update();
    // Gives the keyboard back to the log, so that the arrow keys move its cursor again.
    setFocus();
}

} // namespace Quillon
