#pragma once

#include "ui/common/SearchControl.h"

#include <QPlainTextEdit>

namespace Quillon {

class SearchHighlighter;

// The width of a line-number column for a text of the given number of lines.
int lineNumberColumnWidth(int lines, const QFontMetrics& metrics);

// Read-only text with a line-number column, a highlighted current line and a search bar (Ctrl+F).
class TextViewer : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TextViewer(QWidget* parent = nullptr);

    int lineNumberAreaWidth() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void search(Quillon::SearchControl::Direction direction);
    void closeSearch();
    void updateLineNumberAreaWidth();
    void updateLineNumberArea(const QRect& rect, int dy);
    void highlightCurrentLine();

private:
    void placeSearchControl();
    void paintLineNumbers(QPaintEvent* event);

    SearchHighlighter* m_highlighter;
    SearchControl* m_searchControl;
    QWidget* m_lineNumberArea;
};

} // namespace Quillon
