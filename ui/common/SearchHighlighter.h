#pragma once

#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCharFormat>

namespace Quillon {

// Marks every case-insensitive occurrence of the search text in yellow and counts them. The count is kept per
// block, so a block highlighted again after an edit replaces its share of the total instead of adding to it.
class SearchHighlighter : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    // Highlights no document until one is set (setDocument()).
    explicit SearchHighlighter(QObject* parent);

    void setSearchText(const QString& text) { m_searchText = text; }
    int numberOfResults() const { return m_numberOfResults; }
    // Sets the count to 0, telling the listeners if it was not 0 already.
    void resetNumberOfResults();

signals:
    void numberOfResultsChanged(int results);

protected:
    void highlightBlock(const QString& text) override;

private:
    QTextCharFormat m_hitFormat;
    QString m_searchText;
    int m_numberOfResults = 0;
    // Raised by every reset: hits that blocks remember from an older search no longer count.
    int m_searchGeneration = 0;
};

} // namespace Quillon
