#pragma once

#include <QString>

#include <dcmtk/dcmdata/dctag.h>

#include <vector>

namespace Quillon::Cli {

// A tag named on the command line: a keyword of the toolkit's dictionary ("PatientName") or "gggg,eeee" in
// hexadecimal. Throws UsageError for anything else.
DcmTag parseTag(const QString& text);

// A tag inside sequences as "Sequence.Key" (any depth), each part as parseTag takes it; every part but the
// last must be a sequence. Throws UsageError.
std::vector<DcmTag> parseTagPath(const QString& text);

} // namespace Quillon::Cli
