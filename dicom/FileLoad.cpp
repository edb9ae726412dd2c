#include "dicom/FileLoad.h"

#include "dicom/DataSetScan.h"
#include "dicom/Exception.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Quillon::Dicom {

namespace {

// The start of a file read at once: a small file whole, of a larger one what usually holds the meta header
// and the attributes before the pixel data.
constexpr std::size_t headSize = 64 * 1024;

// Reads the start of the file, up to headSize bytes, into head; false when the file cannot be read. whole:
// the file ended within the head (a regular file gives fewer bytes than asked for only at its end).
bool readHead(const fs::path& path, std::vector<char>& head, std::size_t& size, bool& whole)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    head.resize(headSize);
    ssize_t got = 0;
    do {
        got = ::read(fd, head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    size = got > 0 ? static_cast<std::size_t>(got) : 0;
    whole = size < head.size();
    return got >= 0;
}

// Parses the head in memory: all of it when it is the whole file, otherwise up to the stop tag. False when
// the head does not reach the stop tag or the parse fails.
bool parseHead(DcmFileFormat& file, const std::vector<char>& head, std::size_t size, bool whole,
               Uint32 maxReadLength, const DcmTagKey& stopTag)
{
    DcmInputBufferStream stream;
    stream.setBuffer(head.data(), static_cast<offile_off_t>(size));
    if (whole) {
        stream.setEos();
    }
    file.transferInit();
    // Where the head ends before the stop tag, the parse asks for more: that is no success.
    const OFCondition parsed = file.readUntilTag(stream, EXS_Unknown, EGL_noChange, maxReadLength, stopTag);
    file.transferEnd();
    return parsed.good();
}

// The module number of the conditions that refuse a file before the toolkit reads it.
constexpr unsigned short refusalModule = 0x4F52;
constexpr unsigned short refusalCode = 1;

OFCondition refusalCondition(const std::string& text)
{
    return OFCondition(refusalModule, refusalCode, OF_error, text.c_str());
}

// The first read of a meta header: one page, which holds the header of any common file.
constexpr std::size_t metaReadSize = 4096;

constexpr std::size_t preambleSize = 128;

std::uint16_t little16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t little32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Explicit VRs whose length takes four bytes after two reserved ones; false for an unknown VR.
bool knownVr(const char* vr, bool& longLength)
{
    static const char* const shortVrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                           "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    static const char* const longVrs[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                          "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* known : shortVrs) {
        if (vr[0] == known[0] && vr[1] == known[1]) {
            longLength = false;
            return true;
        }
    }
    for (const char* known : longVrs) {
        if (vr[0] == known[0] && vr[1] == known[1]) {
            longLength = true;
            return true;
        }
    }
    return false;
}

// A UID as written: digits and dots, with a single padding byte at most. Nothing for anything else.
std::optional<std::string> plainUid(const unsigned char* value, std::uint32_t length)
{
    std::string uid(reinterpret_cast<const char*>(value), length);
    if (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) {
        uid.pop_back();
    }
    if (uid.empty() || uid.size() > 64 || uid.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    return uid;
}

} // namespace

namespace {

// An element's place in a buffer: where it starts, where its value starts, and its length.
struct Element
{
    std::size_t start = 0;
    std::size_t value = 0;
    std::uint32_t length = 0;
};

// Reads the header of the element at `at`: explicit VR little endian (the VR is known) or implicit VR little
// endian. False when it does not lie within the buffer whole, or its VR is unknown.
bool readElement(const unsigned char* bytes, std::size_t size, std::size_t at, bool explicitVr,
                 Element& element)
{
    if (at + 8 > size) {
        return false;
    }
    element.start = at;
    if (!explicitVr) {
        element.value = at + 8;
        element.length = little32(bytes + at + 4);
        return true;
    }
    bool longLength = false;
    if (!knownVr(reinterpret_cast<const char*>(bytes + at + 4), longLength)) {
        return false;
    }
    element.value = at + 8;
    element.length = little16(bytes + at + 6);
    if (longLength) {
        if (at + 12 > size) {
            return false;
        }
        element.value = at + 12;
        element.length = little32(bytes + at + 8);
    }
    return true;
}

// A meta header of the plain kind at the start of a buffer: a preamble, "DICM", explicit VR little endian
// elements of group 0002 of defined length, all within the buffer, ending where its group length (if any)
// says and followed by the data set's first element header.
struct PlainHeader
{
    std::optional<std::string> sopClassUid;
    std::optional<std::string> sopInstanceUid;
    std::optional<std::string> transferSyntaxUid;
    std::size_t end = 0; // where the data set begins
};

// Nothing when the header is of another kind, or one of the three UIDs is there but no plain UID.
std::optional<PlainHeader> plainHeader(const unsigned char* bytes, std::size_t size)
{
    if (size < preambleSize + 4 || std::memcmp(bytes + preambleSize, "DICM", 4) != 0) {
        return std::nullopt;
    }
    PlainHeader header;
    std::size_t at = preambleSize + 4;
    // Where the group length, when the header has one, says the header ends.
    std::optional<std::size_t> end;
    Element element;
    while (at + 8 <= size && little16(bytes + at) == 0x0002) {
        if (!readElement(bytes, size, at, true, element) || element.length == 0xFFFFFFFF ||
            element.value + element.length > size) {
            return std::nullopt;
        }
        const std::uint16_t number = little16(bytes + at + 2);
        if (number == 0x0000) {
            if (end || element.length != 4) {
                return std::nullopt;
            }
            end = element.value + element.length + little32(bytes + element.value);
        }
        std::optional<std::string>* wanted = number == 0x0002   ? &header.sopClassUid
                                             : number == 0x0003 ? &header.sopInstanceUid
                                             : number == 0x0010 ? &header.transferSyntaxUid
                                                                : nullptr;
        if (wanted) {
            if (*wanted) {
                return std::nullopt;
            }
            *wanted = plainUid(bytes + element.value, element.length);
            if (!*wanted) {
                return std::nullopt;
            }
        }
        at = element.value + element.length;
    }
    if (at + 8 > size || (end && *end != at)) {
        return std::nullopt;
    }
    header.end = at;
    return header;
}

// Reads up to `capacity` bytes of the start of the file into `bytes`; the number read, or nothing.
std::optional<std::size_t> readStart(const fs::path& path, unsigned char* bytes, std::size_t capacity)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    ssize_t got = 0;
    do {
        got = ::read(fd, bytes, capacity);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

} // namespace

std::optional<MetaKey> readMetaKey(const fs::path& path)
{
    unsigned char bytes[metaReadSize];
    const std::optional<std::size_t> size = readStart(path, bytes, sizeof bytes);
    const std::optional<PlainHeader> header = size ? plainHeader(bytes, *size) : std::nullopt;
    if (!header || !header->sopClassUid || !header->sopInstanceUid || !header->transferSyntaxUid) {
        return std::nullopt;
    }
    return MetaKey{*header->sopClassUid, *header->sopInstanceUid, *header->transferSyntaxUid};
}

namespace {

// Whether the element at bytes is a sequence: by its VR when explicit, else by the dictionary.
bool isSequence(const unsigned char* bytes, const DcmTagKey& tag, bool explicitVr)
{
    if (explicitVr) {
        return bytes[4] == 'S' && bytes[5] == 'Q';
    }
    return DcmTag(tag).getEVR() == EVR_SQ;
}

} // namespace

bool loadElements(DcmDataset& dataset, const fs::path& path, const std::vector<DcmTagKey>& tags,
                  Uint32 maxReadLength, bool wholeFile)
{
    DcmTagKey last(0x0000, 0x0000);
    for (const DcmTagKey& tag : tags) {
        if (tag.getGroup() <= 0x0002) {
            return false;
        }
        last = last < tag ? tag : last;
    }
    // Kept by each thread, so that it is not allocated and cleared for every file.
    thread_local std::vector<unsigned char> head;
    thread_local std::vector<unsigned char> chosen;
    head.resize(headSize);
    const std::optional<std::size_t> read = readStart(path, head.data(), head.size());
    if (!read || last == DcmTagKey(0x0000, 0x0000)) {
        return false;
    }
    const std::size_t size = *read;
    const std::optional<PlainHeader> header = plainHeader(head.data(), size);
    if (!header || !header->transferSyntaxUid) {
        return false;
    }
    const DcmXfer syntax(header->transferSyntaxUid->c_str());
    if (syntax.getXfer() == EXS_Unknown || !syntax.isLittleEndian() ||
        syntax.getStreamCompression() != ESC_none) {
        return false;
    }
    const bool explicitVr = syntax.isExplicitVR();
    const auto wanted = [&tags](const DcmTagKey& tag) {
        return tag == DCM_SpecificCharacterSet || std::find(tags.begin(), tags.end(), tag) != tags.end();
    };
    // The wanted elements, each as written, one after the other: a data set of its own for the toolkit.
    chosen.clear();
    std::size_t at = header->end;
    Element element;
    for (;;) {
        if (at == size) {
            if (size == head.size()) {
                // The first read ends here, the file may not.
                return false;
            }
            // The file ends before any element after the last wanted one.
            break;
        }
        if (!readElement(head.data(), size, at, explicitVr, element)) {
            return false;
        }
        const DcmTagKey tag(little16(head.data() + at), little16(head.data() + at + 2));
        if (last < tag && !wholeFile) {
            break;
        }
        if (tag.getGroup() == 0xFFFE || element.length == 0xFFFFFFFF ||
            element.value + element.length > size) {
            return false;
        }
        if (wholeFile && isSequence(head.data() + at, tag, explicitVr)) {
            return false;
        }
        at = element.value + element.length;
        if (wanted(tag)) {
            chosen.insert(chosen.end(), head.begin() + static_cast<std::ptrdiff_t>(element.start),
                          head.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    // A wanted sequence goes to the toolkit only when it nests no deeper than it may; a deeper one is left to
    // the caller's load, which refuses it in words.
    MemoryInput chosenInput(chosen.data(), chosen.size());
    const DataSetScan scan = scanDataSet(chosenInput, syntax.getXfer());
    if (!scan.error.empty() || scan.depth > maxSequenceDepth) {
        return false;
    }
    DcmInputBufferStream stream;
    stream.setBuffer(chosen.data(), static_cast<offile_off_t>(chosen.size()));
    stream.setEos();
    dataset.clear();
    dataset.transferInit();
    const OFCondition parsed = dataset.read(stream, syntax.getXfer(), EGL_noChange, maxReadLength);
    dataset.transferEnd();
    if (parsed.bad()) {
        dataset.clear();
        return false;
    }
    return true;
}

std::optional<std::string> readingRefusal(const fs::path& path, const DataSetScan& scan)
{
    if (scan.depth > maxSequenceDepth) {
        return fmt::format("'{}' nests sequences {} levels deep; Orvane reads at most {}", path.u8string(),
                           scan.depth, maxSequenceDepth);
    }
    if (scan.inflatedPastLimit) {
        return fmt::format("'{}' is deflated and inflates past {} bytes ({} MiB reached); Orvane inflates at "
                           "most {} MiB",
                           path.u8string(), maxInflatedSize, scan.inflatedSize >> 20, maxInflatedSize >> 20);
    }
    return std::nullopt;
}

std::optional<std::string> readingRefusal(const fs::path& path, const DcmTagKey& stopTag)
{
    ScanRequest request;
    request.stopTag = stopTag;
    try {
        FileInput input(path);
        return readingRefusal(path, scanFile(input, request));
    } catch (const Exception&) {
        // A file that cannot be opened is left to the toolkit, which says why.
        return std::nullopt;
    }
}

bool isReadingRefusal(const OFCondition& condition)
{
    return condition.module() == refusalModule && condition.code() == refusalCode;
}

OFCondition loadFileFromDisk(DcmFileFormat& file, const fs::path& path, Uint32 maxReadLength)
{
    if (const std::optional<std::string> refusal = readingRefusal(path)) {
        return refusalCondition(*refusal);
    }
    return file.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, maxReadLength);
}

OFCondition loadFileUntilTag(DcmFileFormat& file, const fs::path& path, Uint32 maxReadLength,
                             const DcmTagKey& stopTag, std::optional<std::uint64_t>* wholeSize)
{
    // Kept by each thread, so that it is not allocated and cleared for every file.
    thread_local std::vector<char> head;
    std::size_t size = 0;
    bool whole = false;
    // Whether the bytes that the toolkit reads have been scanned and found fit for it.
    bool scanned = false;
    if (readHead(path, head, size, whole)) {
        if (whole && wholeSize) {
            *wholeSize = size;
        }
        if (whole || stopTag != DCM_UndefinedTagKey) {
            MemoryInput input(head.data(), size);
            ScanRequest request;
            request.stopTag = stopTag;
            const DataSetScan scan = scanFile(input, request);
            // A head that ends before the stop tag says nothing of the rest of the file.
            if (whole || !scan.inputEnded) {
                if (const std::optional<std::string> refusal = readingRefusal(path, scan)) {
                    return refusalCondition(*refusal);
                }
                scanned = true;
                // Only a plain file whose bytes the scan walked to their end is parsed in memory: from a
                // buffer the toolkit allocates a value's whole length before it finds that the bytes end
                // sooner, while its load from disk knows the file's size; and where the toolkit guesses the
                // encoding (no preamble, a damaged meta header) it may not guess as the scan did.
                if (scan.error.empty() && scan.plainFile &&
                    parseHead(file, head, size, whole, maxReadLength, stopTag)) {
                    return EC_Normal;
                }
            }
        }
    }
    if (!scanned) {
        if (const std::optional<std::string> refusal = readingRefusal(path, stopTag)) {
            return refusalCondition(*refusal);
        }
    }
    file.clear();
    return file.loadFileUntilTag(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, maxReadLength,
                                 ERM_autoDetect, stopTag);
}

} // namespace Quillon::Dicom
