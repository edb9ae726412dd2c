#include "dicom/RegularFile.h"

#include "dicom/Exception.h"

#include <fmt/format.h>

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

} // namespace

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
