#pragma once

#include "tasks/DumpTagsTask.h"

#include <dcmtk/dcmdata/dctag.h>

#include <string>
#include <vector>

namespace Quillon {

// The tag table as CSV (RFC 4180, UTF-8 after a byte order mark): a header of "Path" and each tag's title
// ("PatientName (0010,0010)"), then one record per row in the given order, led by the file's path.
std::string dumpTagsCsv(const std::vector<DcmTag>& tags, const std::vector<const DumpTagsResult*>& rows);

} // namespace Quillon
