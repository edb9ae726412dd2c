#include "dicom/QueryLayouts.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace Quillon {

std::vector<std::unique_ptr<QueryModelItem>> defaultQueryLayout(QueryLevel level)
{
    std::vector<std::unique_ptr<QueryModelItem>> nodes;
    nodes.push_back(makeTagItem(DCM_AccessionNumber));
    nodes.push_back(makeTagItem(DCM_PatientID));
    nodes.push_back(makeTagItem(DCM_PatientName));
    switch (level) {
    case QueryLevel::Worklist: {
        auto item = std::make_unique<SequenceItemModelItem>();
        for (const DcmTagKey& key : {DCM_ScheduledProcedureStepStartDate, DCM_ScheduledProcedureStepStartTime,
                                     DCM_ScheduledProcedureStepDescription, DCM_Modality}) {
            item->appendChild(makeTagItem(key));
        }
        auto sequence = std::make_unique<SequenceModelItem>(DcmTag(DCM_ScheduledProcedureStepSequence));
        sequence->appendChild(std::move(item));
        nodes.push_back(std::move(sequence));
        break;
    }
    case QueryLevel::Patient:
        nodes.push_back(std::make_unique<TagModelItem>(DcmTag(DCM_QueryRetrieveLevel), "PATIENT"));
        break;
    case QueryLevel::Study:
        nodes.push_back(std::make_unique<TagModelItem>(DcmTag(DCM_QueryRetrieveLevel), "STUDY"));
        break;
    }
    return nodes;
}

} // namespace Quillon
