/*
 * Colours the hits block by block and keeps a running total from what each block remembers. For a
 * new search, set the text, reset the count and then rehighlight; a reset afterwards would wipe
 * the total.
 */
#include "ui/common/SearchHighlighter.h"

#include <QTextBlockUserData>

namespace Quillon {

namespace {

// The hits of one block in the search of a given generation.
struct BlockHits : QTextBlockUserData
{
    BlockHits(int generation, int hits) : generation(generation), hits(hits) {}
    int generation;
    int hits;
};

} // namespace

SearchHighlighter::SearchHighlighter(QObject* parent) : QSyntaxHighlighter(parent)
{
    m_hitFormat.setBackground(QBrush(Qt::yellow));
}

void SearchHighlighter::resetNumberOfResults()
{
    ++m_searchGeneration;
    if (m_numberOfResults != 0) {
        m_numberOfResults = 0;
        emit numberOfResultsChanged(0);
    }
}

void SearchHighlighter::highlightBlock(const QString& text)
{
    const auto* previous = static_cast<const BlockHits*>(currentBlockUserData());
    // Hits of an older generation were already cleared from the total, so they count as 0 here.
    const int counted = previous && previous->generation == m_searchGeneration ? previous->hits : 0;
    int hits = 0;
    if (!m_searchText.isEmpty()) {
        int index = text.indexOf(m_searchText, 0, Qt::CaseInsensitive);
        while (index >= 0) {
            setFormat(index, m_searchText.length(), m_hitFormat);
            ++hits;
            // Continues behind the hit, so hits never overlap: "aa" occurs once in "aaa".
            index = text.indexOf(m_searchText, index + m_searchText.length(), Qt::CaseInsensitive);
        }
    }
    // The block takes ownership and deletes its former data, so previous must not be used from
    // here on.
    setCurrentBlockUserData(new BlockHits(m_searchGeneration, hits));
    if (m_searchText.isEmpty()) {
        return;
    }
    // A block going from 3 hits to 1 lowers a total of 10 to 8.
    m_numberOfResults += hits - counted;
    emit numberOfResultsChanged(m_numberOfResults);
}

} // namespace Quillon
