#pragma once

#include "config/Tool.h"
#include "dicom/QueryModel.h"

#include <memory>
#include <vector>

namespace Quillon {

// The built-in query identifier of a level, as a tree of query model items: the accession number, patient ID
// and patient name, with the scheduled procedure step sequence (start date and time, description, modality)
// for the worklist and the query/retrieve level for the patient and study levels. The Find page's "Reset" and
// the command line's find start from it.
std::vector<std::unique_ptr<QueryModelItem>> defaultQueryLayout(QueryLevel level);

} // namespace Quillon
