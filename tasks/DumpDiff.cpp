/*
 * Splits dump texts into lines and lists the positions at which two such lists differ.
 */
#include "tasks/DumpDiff.h"

#include <algorithm>

namespace Quillon {

QStringList dumpLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped. An empty text keeps its
    // only line.
    if (lines.size() > 1 && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

std::vector<int> differingLines(const QStringList& left, const QStringList& right)
{
    std::vector<int> positions;
    const int common = std::min(left.size(), right.size());
    for (int i = 0; i < common; ++i) {
        if (left[i] != right[i]) {
            positions.push_back(i);
        }
    }
    // With 3 lines against 5, positions 3 and 4 are added here.
    for (int i = common; i < std::max(left.size(), right.size()); ++i) {
        positions.push_back(i);
    }
    return positions;
}

} // namespace Quillon
