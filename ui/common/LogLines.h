#pragma once

#include "tasks/Reporter.h"

#include <QByteArray>
#include <QString>

#include <deque>

namespace Quillon {

// The newest lines of a log, at most a given number, each with the category of its message, and how many
// older lines were dropped. When lines were dropped, a line that counts them comes first.
//
// Lines are addressed in two ways: by their row as shown (0 is the first shown line, the count line when
// there is one) and by their number in the whole log (0 is the first line ever added), which stays with a
// line while older ones are dropped. The count line has the number of the newest dropped line.
//
// A log of a great many lines is kept at about the size of its text: each line is its UTF-8 text and a
// category, nothing more. The hits of a search text are counted as lines come and go.
class LogLines
{
public:
    explicit LogLines(int maximum);

    // Adds each line of the message (it is split at every line break), dropping the oldest lines beyond
    // the maximum.
    void append(const QString& message, MessageCategory category);

    // How many of the newest lines are kept (at least 1); lines beyond it are dropped at once.
    void setMaximum(int maximum);
    int maximum() const { return m_maximum; }
    qint64 dropped() const { return m_dropped; }

    // The shown lines, the count line included.
    int rows() const;
    QString text(int row) const;
    // The category of the line's message; Info for the count line.
    MessageCategory category(int row) const;
    bool isCountLine(int row) const { return m_dropped > 0 && row == 0; }
    // The length of the longest line ever added, in UTF-16 units.
    int longestLine() const { return m_longestLine; }

    // A line's number in the whole log, and back; a number of a dropped line gives the count line's row.
    qint64 numberOf(int row) const { return m_dropped - (m_dropped > 0 ? 1 : 0) + row; }
    int rowOf(qint64 number) const;

    // Case-insensitive hits of the search text in the shown lines, without overlaps; none for an empty text.
    void setSearchText(const QString& text);
    const QString& searchText() const { return m_searchText; }
    int hits() const;
    int hitsIn(const QString& line) const;

private:
    struct Line
    {
        QByteArray text;
        MessageCategory category;
    };

    void add(const QString& line, MessageCategory category);
    void dropOverflow();
    QString countText() const;

    std::deque<Line> m_lines;
    int m_maximum;
    qint64 m_dropped = 0;
    int m_longestLine = 0;
    QString m_searchText;
    // Hits in the kept lines, the count line left out.
    int m_hits = 0;
};

} // namespace Quillon
