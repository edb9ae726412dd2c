#pragma once

#include "config/Tool.h"
#include "dicom/QueryModel.h"

#include <memory>
#include <vector>

namespace Quillon {

// The built-in query identifier of a level, as a tree of query model items. The worklist, patient and study
// levels ask for the accession number, patient ID and patient name, with the scheduled procedure step
// sequence (start date and time, description, modality) for the worklist, the study instance UID for the
// study; the series level asks for the study and series instance UIDs, modality, series number, description
// and number of instances, the image level for the study, series and SOP instance UIDs, the SOP class and
// the instance number. Every level but the worklist carries its query/retrieve level. Each level holds the
// unique keys that a query one level down needs. The Find page's "Reset" and the command line's find start
// from it.
std::vector<std::unique_ptr<QueryModelItem>> defaultQueryLayout(QueryLevel level);

// Gives the top-level Tag node of key the value, in place of a node of that tag, or as a new last node.
void setTopLevelKey(QueryModelItem& root, const DcmTagKey& key, const QString& value);

} // namespace Quillon
