#pragma once

#include "config/TransferSyntax.h"

class DcmDataset;

namespace Quillon {

class Reporter;

namespace Dicom {

// Re-encodes the dataset in place into the target transfer syntax with the toolkit's codecs and the JPEG 2000
// codec. Does nothing when the dataset already has that syntax; otherwise reports the time taken at Debug,
// after an Info line when the image's values had to be scaled into fewer bits (lossy JPEG codes 8 or 12; a
// grey image's values keep their meaning through a new Rescale Slope and Intercept).
// Throws Dicom::Exception when the toolkit cannot convert; the dataset is then not fit for sending.
//
// The conversion codes on up to codecThreads threads (0: as many as the machine has), the calling thread
// among them. Conversions on several threads at once share the machine's hardware threads: together they
// never code on more, and a conversion waits for a thread while all are in use.
void convertDataset(DcmDataset& dataset, TransferSyntax target, Reporter& reporter,
                    unsigned codecThreads = 0);

// Registers every codec that conversion needs with the toolkit, once per process and thread-safely; the
// codecs are removed again at exit. convertDataset calls it before its first real conversion.
void registerCodecsOnce();

// Whether the codecs have been registered in this process.
bool codecsRegistered();

} // namespace Dicom
} // namespace Quillon
