#pragma once

#include <QString>

namespace Quillon {
class QueryModelItem;
}

namespace Quillon::Cli {

// Puts "-k Sequence.Key=value" (a key of parseTagPath, "=" and its value; no value without "=") into the
// layout below root: the sequences on the way are found or made (with one item, whose first item takes the
// key), and a key already there gets the value in place of its own. Throws UsageError for a key that names
// no tag.
void addKey(QueryModelItem& root, const QString& argument);

} // namespace Quillon::Cli
