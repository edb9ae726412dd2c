/*
 * Stores log lines in a bounded queue and translates between shown rows and numbers that survive
 * dropping. Text enters through append, which splits it, adds each piece and then trims the front.
 * The hit count is kept up to date along the way: add raises it, dropOverflow lowers it, and
 * setSearchText counts afresh, so all three must count with hitsIn.
 */
#include "ui/common/LogLines.h"

#include <QCoreApplication>

#include <algorithm>

namespace Quillon {

LogLines::LogLines(int maximum) : m_maximum(std::max(1, maximum)) {}

void LogLines::append(const QString& message, MessageCategory category)
{
    // The same line breaks as a text document's: CR LF, LF, CR and the paragraph separator.
    int start = 0;
    const int length = message.size();
    for (int i = 0; i < length; ++i) {
        const QChar c = message.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator) {
            add(message.mid(start, i - start), category);
            // CR LF is one break: in "a\r\nb" the CR at 1 adds "a", the LF at 2 is skipped and the
            // next line starts at 3.
            if (c == QLatin1Char('\r') && i + 1 < length && message.at(i + 1) == QLatin1Char('\n')) {
                ++i;
            }
            start = i + 1;
        }
    }
    // The rest after the last break is added even when empty, so an empty message gives one empty
    // line and "a\n" gives two lines.
    add(message.mid(start), category);
    dropOverflow();
}

void LogLines::add(const QString& line, MessageCategory category)
{
    // Most lines are ASCII, whose UTF-8 is its Latin-1: converted so, they take their length at once. The
    // conversion to UTF-8 makes room for three bytes a character, which a line gives back.
    const bool ascii = std::all_of(line.cbegin(), line.cend(), [](QChar c) { return c.unicode() < 0x80; });
    QByteArray text = ascii ? line.toLatin1() : line.toUtf8();
    text.squeeze();
    m_lines.push_back({std::move(text), category});
    m_longestLine = std::max(m_longestLine, static_cast<int>(line.size()));
    m_hits += hitsIn(line);
}

void LogLines::setMaximum(int maximum)
{
    m_maximum = std::max(1, maximum);
    dropOverflow();
}

void LogLines::dropOverflow()
{
    while (m_lines.size() > static_cast<std::size_t>(m_maximum)) {
        if (!m_searchText.isEmpty()) {
            // The hits must be taken off while the line is still there; without a search text the
            // costly conversion is skipped.
            m_hits -= hitsIn(QString::fromUtf8(m_lines.front().text));
        }
        m_lines.pop_front();
        ++m_dropped;
    }
}

int LogLines::rows() const
{
    return static_cast<int>(m_lines.size()) + (m_dropped > 0 ? 1 : 0);
}

QString LogLines::countText() const
{
    return QCoreApplication::translate("Quillon::LogViewer", "[%L1 earlier lines dropped from this view]")
        .arg(m_dropped);
}

QString LogLines::text(int row) const
{
    if (isCountLine(row)) {
        return countText();
    }
    // The count line takes row 0, so with dropped lines row 3 is index 2 of the queue.
    const int index = row - (m_dropped > 0 ? 1 : 0);
    if (index < 0 || index >= static_cast<int>(m_lines.size())) {
        return {};
    }
    return QString::fromUtf8(m_lines[static_cast<std::size_t>(index)].text);
}

MessageCategory LogLines::category(int row) const
{
    const int index = row - (m_dropped > 0 ? 1 : 0);
    if (isCountLine(row) || index < 0 || index >= static_cast<int>(m_lines.size())) {
        return MessageCategory::Info;
    }
    return m_lines[static_cast<std::size_t>(index)].category;
}

int LogLines::rowOf(qint64 number) const
{
    // With 40 lines dropped, row 0 has number 39, so number 100 is row 61, and number 10 gives
    // -29, which is clamped to row 0.
    const qint64 row = number - numberOf(0);
    return static_cast<int>(std::clamp<qint64>(row, 0, std::max(0, rows() - 1)));
}

void LogLines::setSearchText(const QString& text)
{
    m_searchText = text;
    m_hits = 0;
    if (m_searchText.isEmpty()) {
        return;
    }
    for (const Line& line : m_lines) {
        m_hits += hitsIn(QString::fromUtf8(line.text));
    }
}

int LogLines::hits() const
{
    // The count line's text changes with each drop, so its hits are counted on demand and not kept
    // in m_hits.
    return m_hits + (m_dropped > 0 ? hitsIn(countText()) : 0);
}

int LogLines::hitsIn(const QString& line) const
{
    if (m_searchText.isEmpty()) {
        return 0;
    }
    int hits = 0;
    // Going on behind the whole hit avoids overlaps: "aa" is found twice in "aaaa", not three
    // times.
    for (int index = line.indexOf(m_searchText, 0, Qt::CaseInsensitive); index >= 0;
         index = line.indexOf(m_searchText, index + m_searchText.size(), Qt::CaseInsensitive)) {
        ++hits;
    }
    return hits;
}

} // namespace Quillon
