/*
 * Puts a path that cannot be loaded into words a user can act on. requireRegularFile belongs
 * before a load and stops it by throwing; loadFailureText belongs after a failed one and examines
 * the path again from the outside in: its status, whether it opens, its first 132 bytes, its size
 * and last the toolkit's condition. The first finding that explains the failure is returned, so
 * the order of the checks decides the wording.
 */
#include "dicom/RegularFile.h"

#include "dicom/Exception.h"
#include "dicom/FileLoad.h"

#include <dcmtk/dcmdata/dcerror.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Quillon::Dicom {

namespace {

const char* kindText(fs::file_type type)
{
    switch (type) {
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::fifo:
        return "a named pipe (FIFO)";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::character:
        return "a character device";
    case fs::file_type::block:
        return "a block device";
    default:
        return "neither a regular file nor a folder";
    }
}

// The first bytes of a data set written without preamble: a tag of the meta header (group 0002) or of the
// identifying group (0008), little or big endian.
bool startsLikeDataSet(const unsigned char* bytes, std::size_t size)
{
    // A data element starts with a four-byte tag and at least four more bytes of VR and length, so
    // fewer than 8 bytes cannot hold one.
    if (size < 8) {
        return false;
    }
    // Bytes 08 00 give little = 0x0008 and 00 08 give big = 0x0008. Group 0002 counts only as 02
    // 00, because a meta header is written in little endian whatever the data set uses.
    const unsigned little = bytes[0] | (bytes[1] << 8);
    const unsigned big = (bytes[0] << 8) | bytes[1];
    return little == 0x0002 || little == 0x0008 || big == 0x0008;
}

} // namespace

std::string loadFailureText(const fs::path& path, const OFCondition& condition)
{
    if (path.empty()) {
        return "No file was named";
    }
    if (isReadingRefusal(condition)) {
        return condition.text();
    }
    const std::string name = path.u8string();
    std::error_code error;
    const fs::file_type type = fs::status(path, error).type();
    if (type == fs::file_type::not_found) {
        return fmt::format("'{}' does not exist", name);
    }
    // Must come before the open below, which on a FIFO would wait for a writer. When the status
    // itself failed, the open is still tried, since its errno gives the reason.
    if (!error && type != fs::file_type::regular) {
        return fmt::format("'{}' is {}, not a file", name, kindText(type));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int reason = errno;
        return fmt::format("'{}' cannot be read: {}", name,
                           reason ? std::strerror(reason) : condition.text());
    }
    std::array<unsigned char, 132> head{};
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const auto headSize = static_cast<std::size_t>(in.gcount());
    const std::uintmax_t size = fs::file_size(path, error);
    if (headSize == 0 && !error && size == 0) {
        return fmt::format("'{}' is empty, not a DICOM file", name);
    }
    const bool preamble = headSize == head.size() && std::memcmp(head.data() + 128, "DICM", 4) == 0;
    if (!preamble && !startsLikeDataSet(head.data(), headSize)) {
        return fmt::format("'{}' is not a DICOM file (no preamble and no readable data set)", name);
    }
    // The toolkit names the end of the bytes in the middle of the data set in several ways.
    const bool endedEarly =
        condition == EC_StreamNotifyClient || condition == EC_InvalidStream || condition == EC_EndOfStream;
    // By now error is the one file_size set, so the byte number is given only when the size could
    // be read.
    if (endedEarly && !error) {
        return fmt::format("'{}' is truncated at byte {}: its data set goes on past the end of the file",
                           name, size);
    }
    return fmt::format("'{}' is a damaged DICOM file: {}", name, condition.text());
}

void requireRegularFile(const fs::path& path)
{
    std::error_code error;
    const fs::file_type type = fs::status(path, error).type();
    if (error || type == fs::file_type::not_found || type == fs::file_type::regular) {
        return;
    }
    throw Exception(fmt::format("'{}' is {}, not a file", path.u8string(), kindText(type)));
}

} // namespace Quillon::Dicom
