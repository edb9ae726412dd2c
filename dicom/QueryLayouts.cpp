/*
 * Builds the starting query tree of each level and sets single keys in such a tree.
 * defaultQueryLayout makes detached nodes, whose only preset value is the query level, for a
 * caller to hang under a root; setTopLevelKey works on the direct children of a root. Neither goes
 * through a QueryModel, so no view is told of the changes.
 */
#include "dicom/QueryLayouts.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace Quillon {

namespace {

// The one kind of node here that carries a value from the start; the other tags are empty keys
// that ask the peer to fill them in.
std::unique_ptr<QueryModelItem> levelItem(const char* level)
{
    return std::make_unique<TagModelItem>(DcmTag(DCM_QueryRetrieveLevel), QString::fromLatin1(level));
}

} // namespace

std::vector<std::unique_ptr<QueryModelItem>> defaultQueryLayout(QueryLevel level)
{
    std::vector<std::unique_ptr<QueryModelItem>> nodes;
    // Below the study only the unique keys of the levels above may be asked for.
    if (level == QueryLevel::Series || level == QueryLevel::Image) {
        nodes.push_back(makeTagItem(DCM_StudyInstanceUID));
        nodes.push_back(makeTagItem(DCM_SeriesInstanceUID));
        if (level == QueryLevel::Series) {
            for (const DcmTagKey& key : {DCM_Modality, DCM_SeriesNumber, DCM_SeriesDescription,
                                         DCM_NumberOfSeriesRelatedInstances}) {
                nodes.push_back(makeTagItem(key));
            }
            nodes.push_back(levelItem("SERIES"));
        } else {
            for (const DcmTagKey& key : {DCM_SOPInstanceUID, DCM_SOPClassUID, DCM_InstanceNumber}) {
                nodes.push_back(makeTagItem(key));
            }
            nodes.push_back(levelItem("IMAGE"));
        }
        return nodes;
    }
    nodes.push_back(makeTagItem(DCM_AccessionNumber));
    nodes.push_back(makeTagItem(DCM_PatientID));
    nodes.push_back(makeTagItem(DCM_PatientName));
    switch (level) {
    case QueryLevel::Worklist: {
        // The step's keys belong inside an item of the sequence, so the tree is built from the
        // inside out: keys into the item, the item into the sequence, the sequence into the list.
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
        nodes.push_back(levelItem("PATIENT"));
        break;
    case QueryLevel::Study:
        nodes.push_back(makeTagItem(DCM_StudyInstanceUID));
        nodes.push_back(levelItem("STUDY"));
        break;
    default:
        break;
    }
    return nodes;
}

void setTopLevelKey(QueryModelItem& root, const DcmTagKey& key, const QString& value)
{
    auto item = std::make_unique<TagModelItem>(DcmTag(key), value);
    for (int row = 0; row < root.childCount(); ++row) {
        const QueryModelItem* child = root.child(row);
        // The type is tested before each cast, because only these two node classes have a tag. A
        // sequence with the key's tag is replaced as well, together with its items.
        const bool same =
            (child->type() == QueryModelItem::Tag && static_cast<const TagModelItem*>(child)->tag() == key) ||
            (child->type() == QueryModelItem::Sequence &&
             static_cast<const SequenceModelItem*>(child)->tag() == key);
        if (same) {
            root.replaceChild(row, std::move(item));
            return;
        }
    }
    root.appendChild(std::move(item));
}

} // namespace Quillon
