#include "dicom/Dump.h"

#include "dicom/CharacterSet.h"
#include "dicom/Exception.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"
#include "dicom/TextCodec.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <sstream>

namespace Quillon::Dicom {

std::string dumpDicomFile(const std::filesystem::path& path, std::vector<UndecodedValue>* undecoded)
{
    // A folder gives the toolkit's puzzling "premature end of stream"; a pipe or a device would be waited on
    // for ever. Neither is opened.
    requireRegularFile(path);

    // The default maximum read length leaves values over 4096 bytes on disk, so a large file loads quickly.
    DcmFileFormat file;
    const OFCondition loaded = loadFileFromDisk(file, path, DCM_MaxReadLength);
    if (loaded.bad()) {
        throw Exception(loadFailureText(path, loaded));
    }

    std::vector<UndecodedValue> notDecoded = convertToUtf8KeepingDeclaration(*file.getDataset());
    if (undecoded) {
        *undecoded = std::move(notDecoded);
    }

    std::ostringstream text;
    file.print(text, 0, 0);
    // The values outside the character set's rule (code strings, dates, private bytes) are printed as they
    // are stored; whatever they hold, the text is UTF-8.
    return decodeUtf8(text.str()).utf8;
}

} // namespace Quillon::Dicom
