#pragma once

#include <string>

class DcmDataset;

namespace Quillon {

class Reporter;

namespace Dicom {

// Converts every text value of the dataset to UTF-8, as the toolkit's conversion does, while (0008,0005)
// keeps showing the declaration the dataset came with (or stays absent). Returns an empty text on success,
// else the toolkit's reason; values that could not be converted are left as they stood.
std::string convertToUtf8KeepingDeclaration(DcmDataset& dataset);

// Encodes the text values of a query built from UTF-8 input in the character set that its (0008,0005)
// declares. An identifier whose values are all ASCII is left byte for byte as it is. With non-ASCII values
// and no declaration, ISO_IR 192 is declared and a Warning says so. Throws Dicom::Exception naming the
// attribute whose value the declared set cannot hold.
void encodeQueryValues(DcmDataset& query, Reporter& reporter);

} // namespace Dicom
} // namespace Quillon
