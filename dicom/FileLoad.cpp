#include "dicom/FileLoad.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <cerrno>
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

} // namespace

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
