#pragma once

#include "tasks/Reporter.h"
#include "ui/common/LogLines.h"
#include "ui/common/SearchControl.h"

#include <QAbstractScrollArea>
#include <QTimer>

namespace Quillon {

// A job's messages as coloured lines, with a line-number column, a highlighted current line, selection and
// copy, and a search bar (Ctrl+F) that marks and counts every hit.
//
// A busy job sends hundreds of thousands of lines and may run for days. The view keeps only the most recent
// lines (the earlier ones are dropped, and a grey line at top says how many; the whole log is in the job's
// log file) and holds them as bare text: a text document would cost several times the text for every line
// and copies all of it now and then. A message is added at once; the view is brought up to date a moment
// later, once for all the messages that arrived meanwhile, so that the window keeps answering while a flood
// arrives. Lines are not wrapped: a long one scrolls sideways.
class LogViewer : public QAbstractScrollArea
{
    Q_OBJECT

public:
    static constexpr int defaultMaximumLines = 100000;

    explicit LogViewer(QWidget* parent = nullptr);

    // Adds one message (of one or more lines); the view shows it with its next update, or at once while the
    // viewer is hidden.
    void appendMessage(const QString& msg, MessageCategory category);

    // Brings the view up to date with every message added.
    void flush();

    // How many of the most recent lines the view keeps (at least 1); lines past it are dropped at once.
    void setMaximumLines(int lines);
    int maximumLines() const { return m_lines.maximum(); }
    // How many lines have been dropped from the top so far.
    qint64 droppedLines() const { return m_lines.dropped(); }

    // The shown lines, the line that counts the dropped ones included; the colour a line is drawn in.
    int lineCount() const { return m_lines.rows(); }
    QString lineText(int line) const { return m_lines.text(line); }
    QColor lineColor(int line) const;
    // Every shown line, each but the last followed by a line break.
    QString toPlainText() const;

    // The line of the text cursor, and the selected text (lines joined by line breaks).
    int cursorLine() const;
    QString selectedText() const;
    // The part of a shown line that the search marks: every hit's start and length.
    QVector<QPair<int, int>> searchHits(int line) const;

public slots:
    void copy() const;
    void selectAll();

signals:
    // After an update of the view that showed new lines.
    void textChanged();
    void lineCountChanged(int lines);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A place in the log: the line's number in the whole log (see LogLines) and a column in it, so that it
    // stays with its text while older lines are dropped.
    struct Position
    {
        qint64 line = 0;
        int column = 0;
        bool operator<(const Position& other) const
        {
            return line < other.line || (line == other.line && column < other.column);
        }
        bool operator==(const Position& other) const { return line == other.line && column == other.column; }
    };

    void updateView();
    // Sets the scroll ranges and keeps the top line in view, or the last line when following.
    void updateScrollBars(bool follow);
    void search(SearchControl::Direction direction);
    void closeSearch();
    void placeSearchControl();
    void paintLineNumbers(QPaintEvent* event);

    int lineHeight() const;
    int visibleRows() const;
    int textLeft() const;
    int xOf(const QString& text, int column) const;
    // The position under a point of the viewport.
    Position positionAt(const QPoint& point) const;
    // The row of a position still shown and its column within the line; a dropped line gives the first row.
    int rowOf(const Position& position) const { return m_lines.rowOf(position.line); }
    int columnOf(const Position& position) const;
    Position endPosition() const;
    void moveCursor(Position to, bool select);
    void ensureVisible(const Position& position);

    LogLines m_lines;
    QTimer m_updateTimer;
    SearchControl* m_searchControl;
    QWidget* m_lineNumberArea;
    Position m_cursor;
    Position m_anchor;
    // The number of the top shown line, so that it stays in view while older lines are dropped.
    qint64 m_topLine = 0;
    // Whether the cursor stays at the end of the newest line as lines arrive.
    bool m_cursorAtEnd = true;
    // Whether lines arrived since the last update of the view.
    bool m_changed = false;
    int m_shownRows = 0;
    bool m_settingScrollBar = false;
};

} // namespace Quillon
