#pragma once

#include "dicom/CharacterSet.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Quillon::Dicom {

// The text of a whole DICOM file (meta header and data set) as the toolkit prints it, in UTF-8. Text values
// are converted to UTF-8, while (0008,0005) still shows the file's own declaration. Long values (pixel data)
// stay on disk and print as "(not loaded)". Throws Dicom::Exception with the toolkit's reason when the file
// cannot be loaded, and without opening it when the path is a folder, a pipe or a device
// (requireRegularFile). The values that could not be wholly decoded (shown with U+FFFD) go to undecoded when
// it is given.
std::string dumpDicomFile(const std::filesystem::path& path,
                          std::vector<UndecodedValue>* undecoded = nullptr);

} // namespace Quillon::Dicom
