#pragma once

#include <filesystem>

namespace Quillon::Dicom {

// Throws Dicom::Exception when the path names something that exists but is not a regular file (a folder, a
// named pipe, a socket, a device), saying in words what it is: opening a pipe or a device would wait for a
// writer or read for ever. A regular file, a link to one, and a path whose status cannot be read pass, so
// that the toolkit's own reason is given when the file is then loaded.
void requireRegularFile(const std::filesystem::path& path);

} // namespace Quillon::Dicom
