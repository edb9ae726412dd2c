#pragma once

#include <dcmtk/ofstd/ofcond.h>

#include <filesystem>
#include <string>

namespace Quillon::Dicom {

// Throws Dicom::Exception when the path names something that exists but is not a regular file (a folder, a
// named pipe, a socket, a device), saying in words what it is: opening a pipe or a device would wait for a
// writer or read for ever. A regular file, a link to one, and a path whose status cannot be read pass, so
// that the toolkit's own reason is given when the file is then loaded.
void requireRegularFile(const std::filesystem::path& path);

// Why the toolkit could not load the file at `path` (with `condition`), in words that name the file: it does
// not exist, is a folder, cannot be read (the system's reason), is empty, is truncated at byte N (a DICOM
// file, with or without preamble, that ends inside its data set), is damaged, or is not a DICOM file at all.
// Every front end reports a failed load with this text.
std::string loadFailureText(const std::filesystem::path& path, const OFCondition& condition);

} // namespace Quillon::Dicom
