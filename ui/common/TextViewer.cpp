/*
 * Shows read-only text with a line-number column, a tinted current line and a search bar. The
 * column is a plain child widget in the left viewport margin: signals of the text edit keep its
 * width and scrolling in step, and an event filter paints it. Ctrl+F opens the bar, whose requests
 * run search(); this attaches the highlighter to the document, counts the hits and moves the
 * cursor to one of them. closeSearch() detaches the highlighter again.
 */
#include "ui/common/TextViewer.h"

#include "ui/common/SearchHighlighter.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>

namespace Quillon {

TextViewer::TextViewer(QWidget* parent)
    : QPlainTextEdit(parent), m_highlighter(new SearchHighlighter(this)),
      m_searchControl(new SearchControl(this)), m_lineNumberArea(new QWidget(this))
{
    setReadOnly(true);
    QFont font = document()->defaultFont();
    font.setFamily("Consolas");
    font.setPointSize(8);
    document()->setDefaultFont(font);
    m_searchControl->hide();

    connect(m_searchControl, &SearchControl::searchRequested, this, &TextViewer::search);
    connect(m_searchControl, &SearchControl::closeRequested, this, &TextViewer::closeSearch);
    connect(m_highlighter, &SearchHighlighter::numberOfResultsChanged, m_searchControl,
            &SearchControl::setNumberOfResults);
    connect(this, &QPlainTextEdit::blockCountChanged, this, &TextViewer::updateLineNumberAreaWidth);
    connect(this, &QPlainTextEdit::updateRequest, this, &TextViewer::updateLineNumberArea);
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &TextViewer::highlightCurrentLine);
    // A plain QWidget has no paint code of its own, so eventFilter() draws the numbers for it.
    m_lineNumberArea->installEventFilter(this);

    // The signals above fire only on changes, so the first margin and the first tinted line are
    // set by hand.
    setViewportMargins(lineNumberAreaWidth(), 0, 0, 0);
    highlightCurrentLine();
}

int lineNumberColumnWidth(int lines, const QFontMetrics& metrics)
{
    int digits = 1;
    // Counts decimal digits: 1234 goes through 123 and 12 down to 1, which gives 4.
    for (int count = lines; count >= 10; count /= 10) {
        ++digits;
    }
    return std::max(1, digits - 1) * metrics.horizontalAdvance(QLatin1Char('9')) + 10;
}

int TextViewer::lineNumberAreaWidth() const
{
    return lineNumberColumnWidth(document()->blockCount(), fontMetrics());
}

void TextViewer::updateLineNumberAreaWidth()
{
    setViewportMargins(lineNumberAreaWidth(), 0, 0, 0);
}

void TextViewer::updateLineNumberArea(const QRect& rect, int dy)
{
    if (dy != 0) {
        // Moves the painted numbers along with the text, so only the uncovered strip needs
        // painting.
        m_lineNumberArea->scroll(0, dy);
    } else {
        m_lineNumberArea->update(0, rect.y(), m_lineNumberArea->width(), rect.height());
    }
    if (rect.contains(viewport()->rect())) {
        updateLineNumberAreaWidth();
    }
}

void TextViewer::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    const QRect contents = contentsRect();
    // A changed margin resizes the viewport, which also leads here, so the column follows a new
    // width.
    m_lineNumberArea->setGeometry(
        QRect(contents.left(), contents.top(), lineNumberAreaWidth(), contents.height()));
    // A hidden bar needs no care, since Ctrl+F places it before showing it.
    if (m_searchControl->isVisible()) {
        placeSearchControl();
    }
}

bool TextViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_lineNumberArea && event->type() == QEvent::Paint) {
        paintLineNumbers(static_cast<QPaintEvent*>(event));
        // Consumes the paint event; other events of the column take the normal path.
        return true;
    }
    return QPlainTextEdit::eventFilter(watched, event);
}

void TextViewer::paintLineNumbers(QPaintEvent* event)
{
    QPainter painter(m_lineNumberArea);
    painter.fillRect(event->rect(), QColor(223, 226, 232));

    QTextBlock block = firstVisibleBlock();
    int number = block.blockNumber();
    // The block's geometry is in document coordinates; the content offset turns it into viewport
    // ones. These fit the column too, as both widgets start at the same top.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    painter.setPen(Qt::black);
    while (block.isValid() && top <= event->rect().bottom()) {
        // Blocks above the area to repaint are not drawn, but the loop still steps through them to
        // keep position and number right.
        if (block.isVisible() && bottom >= event->rect().top()) {
            // Block numbers start at 0, shown numbers at 1. The height is one text line, so a
            // block of several rows has its number at the first.
            painter.drawText(0, top, m_lineNumberArea->width(), fontMetrics().height(), Qt::AlignCenter,
                             QString::number(number + 1));
        }
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
        ++number;
    }
}

void TextViewer::highlightCurrentLine()
{
    const QTextBlock current = textCursor().block();
    // A block with its own background is tinted from that colour, so its colour still shows on the
    // current line.
    const QColor base = current.blockFormat().hasProperty(QTextFormat::BackgroundBrush)
                            ? current.blockFormat().background().color()
                            : palette().color(QPalette::Base);
    const QColor lineColor = base.darker(105);

    QTextEdit::ExtraSelection selection;
    selection.format.setBackground(lineColor);
    selection.format.setProperty(QTextFormat::OutlinePen, QPen(lineColor.darker(110)));
    selection.format.setProperty(QTextFormat::FullWidthSelection, true);
    selection.cursor = textCursor();
    // Otherwise the tint would cover all the selected text. The cursor is a copy, so the user's
    // selection stays.
    selection.cursor.clearSelection();
    // Replaces the former list, which removes the tint from the line the cursor left.
    setExtraSelections({selection});
}

void TextViewer::keyPressEvent(QKeyEvent* event)
{
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    if (ctrl && event->key() == Qt::Key_F) {
        placeSearchControl();
        m_searchControl->show();
        // The bar passes the focus on to its text field.
        m_searchControl->setFocus(Qt::ShortcutFocusReason);
    } else if (ctrl && event->key() == Qt::Key_Home) {
        moveCursor(QTextCursor::Start);
    } else if (ctrl && event->key() == Qt::Key_End) {
        moveCursor(QTextCursor::End);
    } else if (!ctrl && event->key() == Qt::Key_Escape && m_searchControl->isVisible()) {
        closeSearch();
        // Escape is used up here; passed on, it could reach a dialog around the viewer and close
        // it. Escape typed in the bar arrives through closeRequested() instead.
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TextViewer::placeSearchControl()
{
    const QRect contents = contentsRect();
    const QSize size = m_searchControl->sizeHint();
    // The 45 pixels at the right keep the bar clear of a vertical scroll bar of usual width.
    m_searchControl->setGeometry(contents.right() - size.width() - 45, contents.top(), size.width(),
                                 size.height());
}

// The highlighter follows the text only while the search bar is open: every block added to the text would
// otherwise go through it, which made adding a long text several times slower.
void TextViewer::search(SearchControl::Direction direction)
{
    if (!m_highlighter->document()) {
        m_highlighter->setDocument(document());
    }
    m_highlighter->setSearchText(m_searchControl->searchText());
    m_highlighter->resetNumberOfResults();
    // Runs through the whole document before returning, so the count read next is complete.
    m_highlighter->rehighlight();
    // Also the way out for an empty search text, which never has hits; the cursor stays where it
    // was.
    if (m_highlighter->numberOfResults() == 0) {
        return;
    }
    const QString text = m_searchControl->searchText();
    const QTextDocument::FindFlags flags = direction == SearchControl::Direction::Previous
                                               ? QTextDocument::FindBackward
                                               : QTextDocument::FindFlags();
    // Searching starts from the end of the current selection, or from its start when going back.
    // As the last hit is selected, repeated requests step from hit to hit. Case is ignored, as in
    // the highlighter.
    QTextCursor found = document()->find(text, textCursor(), flags);
    // Nothing left in this direction: wraps around and tries once more from the other end of the
    // text.
    if (found.isNull()) {
        QTextCursor from(document());
        from.movePosition(direction == SearchControl::Direction::Previous ? QTextCursor::End
                                                                          : QTextCursor::Start);
        found = document()->find(text, from, flags);
    }
    if (!found.isNull()) {
        // Selects the hit, scrolls it into view and, through cursorPositionChanged, tints its
        // line.
        setTextCursor(found);
    }
}

void TextViewer::closeSearch()
{
    m_highlighter->setSearchText(QString());
    // Sets the bar's label back to no results, so the next opening does not show an old count.
    m_highlighter->resetNumberOfResults();
    // Leaving the text takes the marks away.
    m_highlighter->setDocument(nullptr);
    // The field keeps its text, so the next Ctrl+F can repeat the search.
    m_searchControl->hide();
}

} // namespace Quillon
