#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;
class DcmFileFormat;

namespace Quillon::Dicom {

struct DataSetScan;

// Why a file must not go to the toolkit's reader, in words that name it: its sequences nest deeper than
// maxSequenceDepth (the toolkit's reader recurses for each level and would overflow the stack), or it is
// deflated and inflates past maxInflatedSize (the toolkit inflates it into memory whole). Nothing when it may
// go, and when it cannot be opened (the toolkit then says why). Only what the toolkit reads up to the stop
// tag is looked at. Every load of a file from outside asks this first (loadFileUntilTag does).
std::optional<std::string> readingRefusal(const std::filesystem::path& path,
                                          const DcmTagKey& stopTag = DCM_UndefinedTagKey);
// The same for a scan made of the file's bytes.
std::optional<std::string> readingRefusal(const std::filesystem::path& path, const DataSetScan& scan);
// Whether a load's condition is the refusal of readingRefusal, whose text is the words to show as they are.
bool isReadingRefusal(const OFCondition& condition);

// Loads a DICOM file into `file` as file.loadFileUntilTag(path, EXS_Unknown, EGL_noChange, maxReadLength,
// ERM_autoDetect, stopTag) does, with the same data and the same condition, at less cost for small files: the
// toolkit's file stream opens, measures and seeks the file several times, which costs more than parsing a
// small file. The start of the file is read with one call to the system and parsed in memory when it holds
// the whole file or, with a stop tag, everything before the stop tag. Anything else, and a file whose parse
// in memory fails (so that the condition is the toolkit's own), is loaded from disk, which leaves long values
// there until they are needed. A file that readingRefusal refuses is not given to the toolkit: the condition
// then carries the refusal's words (isReadingRefusal). wholeSize, when given, takes the file's size when the
// one read held all of it (and is left alone otherwise), so that the caller need not ask the file system.
OFCondition loadFileUntilTag(DcmFileFormat& file, const std::filesystem::path& path, Uint32 maxReadLength,
                             const DcmTagKey& stopTag = DCM_UndefinedTagKey,
                             std::optional<std::uint64_t>* wholeSize = nullptr);

// Loads a DICOM file with the toolkit's own file load, as file.loadFile(path, EXS_Unknown, EGL_noChange,
// maxReadLength) does: values longer than maxReadLength stay on disk (the toolkit prints them as "(not
// loaded)"). A file that readingRefusal refuses is not given to the toolkit, as with loadFileUntilTag.
OFCondition loadFileFromDisk(DcmFileFormat& file, const std::filesystem::path& path, Uint32 maxReadLength);

// What the meta header says of a file: its SOP Class and Instance UIDs and its transfer syntax.
struct MetaKey
{
    std::string sopClassUid;
    std::string sopInstanceUid;
    std::string transferSyntaxUid;
};

// Reads (0002,0002), (0002,0003) and (0002,0010) from the file's meta header with one read and without the
// toolkit's parser, for a pass over many files before any is sent. Gives nothing unless the header is of the
// plain kind (a preamble, "DICM", explicit VR little endian elements within the first read) and the three
// values are plain UIDs (digits and dots, a single padding byte at most): the caller then asks the toolkit,
// which reads the same values from every file that this accepts.
std::optional<MetaKey> readMetaKey(const std::filesystem::path& path);

// Puts into `dataset` the top-level elements of the file with the given tags (and its Specific Character
// Set), found by a scan of the file's start that parses nothing else: the toolkit parses the wanted elements
// from their own bytes, so that they are what its load of the file would give. Only for a plain file: a meta
// header as readMetaKey takes it, a data set in little endian (explicit VR with known VRs, or implicit VR)
// whose elements up to the last wanted one all have a defined length and lie within the first read, and no
// wanted tag in the meta header. False for any other file, which the caller then loads as it would.
// wholeFile: the elements after the last wanted one are walked as well, and the file is taken only when they
// all have a defined length, none is a sequence or item, and together they end where the file ends within
// the first read: a data set whose every element the toolkit's load would find where it is.
bool loadElements(DcmDataset& dataset, const std::filesystem::path& path, const std::vector<DcmTagKey>& tags,
                  Uint32 maxReadLength, bool wholeFile = false);

} // namespace Quillon::Dicom
