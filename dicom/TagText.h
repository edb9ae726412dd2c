#pragma once

#include <QString>
#include <QStringList>

#include <dcmtk/dcmdata/dctag.h>

#include <optional>

namespace Quillon {

// "0010,0010": group and element of a tag as four upper-case hexadecimal digits each.
QString groupElementText(const DcmTagKey& tag);
// The tag written as groupElementText writes it; nothing for any other text.
std::optional<DcmTagKey> tagFromGroupElementText(const QString& text);
// The tag of a keyword of the data dictionary ("PatientName"), in the dictionary's spelling or in any other
// case; nothing for a word the dictionary does not know.
std::optional<DcmTagKey> tagFromKeyword(const QString& keyword);
// Every keyword of the data dictionary's public tags, sorted.
QStringList dictionaryKeywords();
// The tag's name in the data dictionary; "Unknown Tag & Data" for a tag the dictionary does not know.
QString tagName(const DcmTag& tag);
// "PatientName (0010,0010)": the name and the group and element, as lists and table headers show a tag.
QString tagTitle(const DcmTag& tag);

} // namespace Quillon
