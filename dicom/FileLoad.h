#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <filesystem>

class DcmFileFormat;

namespace Quillon::Dicom {

// Loads a DICOM file into `file` as file.loadFileUntilTag(path, EXS_Unknown, EGL_noChange, maxReadLength,
// ERM_autoDetect, stopTag) does, with the same data and the same condition, at less cost for small files: the
// toolkit's file stream opens, measures and seeks the file several times, which costs more than parsing a
// small file. The start of the file is read with one call to the system and parsed in memory when it holds
// the whole file or, with a stop tag, everything before the stop tag. Anything else, and a file whose parse
// in memory fails (so that the condition is the toolkit's own), is loaded from disk, which leaves long values
// there until they are needed.
OFCondition loadFileUntilTag(DcmFileFormat& file, const std::filesystem::path& path, Uint32 maxReadLength,
                             const DcmTagKey& stopTag = DCM_UndefinedTagKey);

} // namespace Quillon::Dicom
