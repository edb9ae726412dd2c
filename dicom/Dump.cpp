#include "dicom/Dump.h"

#include "dicom/Exception.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sstream>

namespace Quillon::Dicom {

std::string dumpDicomFile(const std::filesystem::path& path)
{
    // The toolkit takes UTF-8 names; where it opens files with wide names it converts them itself.
    const std::string utf8Path = path.u8string();
    const OFFilename fileName(utf8Path.c_str(), OFTrue);

    // The default maximum read length leaves values over 4096 bytes on disk, so a large file loads quickly.
    DcmFileFormat file;
    const OFCondition loaded = file.loadFile(fileName);
    if (loaded.bad()) {
        throw Exception(loaded.text());
    }

    DcmDataset& dataset = *file.getDataset();
    const bool hadCharacterSet = dataset.tagExists(DCM_SpecificCharacterSet);
    OFString characterSet;
    if (hadCharacterSet) {
        dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, characterSet);
    }

    // A value that cannot be converted is shown as it stands, so the outcome does not matter.
    file.convertToUTF8();

    // The conversion rewrote (0008,0005); show what the file itself declares.
    if (hadCharacterSet) {
        dataset.putAndInsertOFStringArray(DCM_SpecificCharacterSet, characterSet);
    } else {
        dataset.findAndDeleteElement(DCM_SpecificCharacterSet);
    }

    std::ostringstream text;
    file.print(text, 0, 0);
    return text.str();
}

} // namespace Quillon::Dicom
