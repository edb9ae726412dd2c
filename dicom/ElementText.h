#pragma once

#include <string>

class DcmItem;
class DcmTagKey;

namespace Quillon::Dicom {

// The text of an element of the item as the toolkit renders it (every value, separated by backslashes);
// empty when the element is missing, empty or cannot be read as text.
std::string stringOf(DcmItem& item, const DcmTagKey& tag);

} // namespace Quillon::Dicom
