/*
 * Reads one element's text through the toolkit.
 */
#include "dicom/ElementText.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace Quillon::Dicom {

std::string stringOf(DcmItem& item, const DcmTagKey& tag)
{
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad()) {
        return {};
    }
    // Copying from c_str() ends the text at its first NUL.
    return value.c_str();
}

} // namespace Quillon::Dicom
