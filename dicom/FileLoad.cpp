#include "dicom/FileLoad.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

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
bool parseHead(DcmFileFormat& file, const fs::path& path, Uint32 maxReadLength, const DcmTagKey& stopTag)
{
    // Kept by each thread, so that it is not allocated and cleared for every file.
    thread_local std::vector<char> head;
    std::size_t size = 0;
    bool whole = false;
    if (!readHead(path, head, size, whole) || (!whole && stopTag == DCM_UndefinedTagKey)) {
        return false;
    }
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

std::optional<MetaKey> readMetaKey(const fs::path& path)
{
    unsigned char bytes[metaReadSize];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    ssize_t got = 0;
    do {
        got = ::read(fd, bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (size < preambleSize + 4 || std::memcmp(bytes + preambleSize, "DICM", 4) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> values[3];
    std::size_t at = preambleSize + 4;
    // Where the group length, when the header has one, says the header ends.
    std::optional<std::size_t> end;
    while (at + 8 <= size && little16(bytes + at) == 0x0002) {
        const std::uint16_t element = little16(bytes + at + 2);
        bool longLength = false;
        if (!knownVr(reinterpret_cast<const char*>(bytes + at + 4), longLength)) {
            return std::nullopt;
        }
        std::size_t header = 8;
        std::uint32_t length = little16(bytes + at + 6);
        if (longLength) {
            if (at + 12 > size) {
                return std::nullopt;
            }
            header = 12;
            length = little32(bytes + at + 8);
        }
        if (length == 0xFFFFFFFF || at + header + length > size) {
            return std::nullopt;
        }
        if (element == 0x0000) {
            if (end || length != 4) {
                return std::nullopt;
            }
            end = at + header + length + little32(bytes + at + header);
        }
        const int wanted = element == 0x0002 ? 0 : element == 0x0003 ? 1 : element == 0x0010 ? 2 : -1;
        if (wanted >= 0) {
            if (values[wanted]) {
                return std::nullopt;
            }
            values[wanted] = plainUid(bytes + at + header, length);
            if (!values[wanted]) {
                return std::nullopt;
            }
        }
        at += header + length;
    }
    // The header must end within the read, where the data set's first element begins, and where its group
    // length says.
    if (at + 8 > size || (end && *end != at) || !values[0] || !values[1] || !values[2]) {
        return std::nullopt;
    }
    return MetaKey{*values[0], *values[1], *values[2]};
}

OFCondition loadFileUntilTag(DcmFileFormat& file, const fs::path& path, Uint32 maxReadLength,
                             const DcmTagKey& stopTag)
{
    if (parseHead(file, path, maxReadLength, stopTag)) {
        return EC_Normal;
    }
    file.clear();
    return file.loadFileUntilTag(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, maxReadLength,
                                 ERM_autoDetect, stopTag);
}

} // namespace Quillon::Dicom
