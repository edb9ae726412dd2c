/*
 * Builds the whole tag table in memory, a header and then one record per result, leaving quoting
 * and line ends to writeCsvRecord.
 */
#include "tasks/DumpTagsTable.h"

#include "dicom/TagText.h"
#include "tasks/Csv.h"

#include <sstream>

namespace Quillon {

std::string dumpTagsCsv(const std::vector<DcmTag>& tags, const std::vector<const DumpTagsResult*>& rows)
{
    std::ostringstream csv;
    csv << utf8ByteOrderMark;
    std::vector<std::string> fields{"Path"};
    for (const DcmTag& tag : tags) {
        fields.push_back(tagTitle(tag).toStdString());
    }
    writeCsvRecord(csv, fields);
    for (const DumpTagsResult* result : rows) {
        fields = {result->sourcePath.u8string()};
        // Values are written by position, so they must stand in the order of tags to fall under
        // their titles.
        for (const auto& tagValue : result->tagValues) {
            fields.push_back(tagValue.second.toStdString());
        }
        writeCsvRecord(csv, fields);
    }
    return csv.str();
}

} // namespace Quillon
