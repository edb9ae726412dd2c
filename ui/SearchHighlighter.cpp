/*
 * Marks the hits of the search text block by block, ignoring case, and keeps one running total
 * over the blocks. The total only grows until resetNumberOfResults() sets it to 0, so that call
 * belongs before a new pass over the document.
 */
#include "ui/SearchHighlighter.h"

namespace Quillon {

SearchHighlighter::SearchHighlighter(QTextDocument* document) : QSyntaxHighlighter(document)
{
    m_hitFormat.setBackground(QBrush(Qt::yellow));
}

void SearchHighlighter::resetNumberOfResults()
{
    if (m_numberOfResults != 0) {
        m_numberOfResults = 0;
        emit numberOfResultsChanged(0);
    }
}

void SearchHighlighter::highlightBlock(const QString& text)
{
    // An empty search text would match with length 0, and the loop below would never move on.
    if (m_searchText.isEmpty()) {
        return;
    }
    int index = text.indexOf(m_searchText, 0, Qt::CaseInsensitive);
    while (index >= 0) {
        setFormat(index, m_searchText.length(), m_hitFormat);
        ++m_numberOfResults;
        // Searching goes on behind the hit, so hits do not overlap: "aa" in "aaaa" counts 2, not
        // 3.
        index = text.indexOf(m_searchText, index + m_searchText.length(), Qt::CaseInsensitive);
    }
    emit numberOfResultsChanged(m_numberOfResults);
}

} // namespace Quillon
