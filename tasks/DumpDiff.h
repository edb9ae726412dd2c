#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace Quillon {

// The lines of a dump text: split at each line break, where a final line break ends the last line rather
// than starting an empty one. An empty text is one empty line.
QStringList dumpLines(const QString& text);

// Compares two texts line by line by position, with no search for moved, inserted or deleted lines: line i of
// the left is compared with line i of the right, exactly (case and spaces count). Returns, in ascending
// order, every position whose lines differ or that only one side has. Empty when the texts have the same
// lines.
std::vector<int> differingLines(const QStringList& left, const QStringList& right);

} // namespace Quillon
