#pragma once

#include "config/TransferSyntax.h"

class DcmDataset;

namespace Quillon {

class Reporter;

namespace Dicom {

// Re-encodes the dataset in place into the target transfer syntax with the toolkit's codecs and the JPEG 2000
// codec. Does nothing when the dataset already has that syntax; otherwise reports the time taken at Debug.
// Throws Dicom::Exception when the toolkit cannot convert; the dataset is then not fit for sending.
void convertDataset(DcmDataset& dataset, TransferSyntax target, Reporter& reporter);

// Registers every codec that conversion needs with the toolkit, once per process and thread-safely; the
// codecs are removed again at exit. convertDataset calls it before its first real conversion.
void registerCodecsOnce();

// Whether the codecs have been registered in this process.
bool codecsRegistered();

} // namespace Dicom
} // namespace Quillon
