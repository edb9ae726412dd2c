#pragma once

// Datasets and files for the store tests, built in code.

#include "j2ktestsupport.h"

#include "config/TransferSyntax.h"
#include "dicom/ElementText.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace StoreTest {

// The sources of a conversion: uncompressed images, compressed ones, and a dataset without pixel data.
enum class Source
{
    Mono8,
    Signed16,
    Rgb8,
    Jpeg,     // 8-bit grey, JPEG baseline (lossy)
    Jpeg2000, // 16-bit signed, JPEG 2000 lossless
    Rle,      // 8-bit RGB, RLE
    NoPixels
};

QString sourceName(Source source);

// A new dataset of the source with a SOP Instance UID of its own.
std::unique_ptr<DcmDataset> makeSource(Source source);

// A Secondary Capture dataset without pixel data, with the given SOP class.
std::unique_ptr<DcmDataset> makeDatasetWithoutPixels(const std::string& sopClassUid);

// The pixel bytes of the dataset decoded to Explicit VR Little Endian; empty when it has no pixel data.
J2kTest::Bytes decodedPixels(const DcmDataset& dataset);

// Writes the dataset as a DICOM file with a meta header, in its current transfer syntax.
bool writeDicomFile(DcmDataset& dataset, const QString& path);

// The value of a string attribute, empty when missing.
using Quillon::Dicom::stringOf;

// The dataset of a DICOM file (a copy); null when it cannot be read.
std::unique_ptr<DcmDataset> readDataset(const QString& path);

} // namespace StoreTest
