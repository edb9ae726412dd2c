#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <string>
#include <vector>

class DcmDataset;

namespace Quillon::Dicom {

// Puts into `dataset` the top-level elements with the given tags (and the Specific Character Set) of the
// received file open at `descriptor` (our meta header, then the data set as it arrived), without the
// toolkit's reader: the file is scanned (DataSetScan) and the toolkit parses only the bytes of the wanted
// elements. The whole data set is walked, so that its nesting is measured, except a deflated one, which is
// inflated only up to the last wanted element. Throws KeepFailure (cannot understand) when the data set nests
// sequences deeper than maxSequenceDepth or cannot be read: the reason for the log, a comment without paths
// for the caller.
void readReceivedElements(int descriptor, const std::string& transferSyntaxUid,
                          const std::vector<DcmTagKey>& tags, DcmDataset& dataset);

} // namespace Quillon::Dicom
