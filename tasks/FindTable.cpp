/*
 * Turns query responses into table rows and rows into CSV, JSON or a retrieve identifier. The
 * constructor fixes the columns from the query's top-level elements; makeRow then reads from each
 * response a cell per column and, beside them, the keys, the JSON and the dump, so the exports
 * need no data set. The exports take a list of row indexes, which lets the caller choose and order
 * the rows. For a retrieve, retrieveLevelOf gives the level and retrieveIdentifier builds the data
 * set from a row's keys.
 */
#include "tasks/FindTable.h"

#include "config/Tool.h"
#include "dicom/Association.h"
#include "dicom/ElementText.h"
#include "tasks/Csv.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <numeric>
#include <sstream>

namespace Quillon {

namespace {

// Decides by the value representation alone. Sequences and all types not listed compare as text.
CellOrder orderOf(DcmEVR vr)
{
    switch (vr) {
    case EVR_IS:
    case EVR_DS:
    case EVR_US:
    case EVR_UL:
    case EVR_SS:
    case EVR_SL:
    case EVR_FL:
    case EVR_FD:
    case EVR_UV:
    case EVR_SV:
        return CellOrder::Number;
    case EVR_DA:
    case EVR_TM:
    case EVR_DT:
        return CellOrder::Date;
    default:
        return CellOrder::Text;
    }
}

// Every non-empty value below the sequence's items, depth first.
void collectValues(DcmSequenceOfItems& sequence, std::vector<std::string>& values)
{
    for (unsigned long i = 0; i < sequence.card(); ++i) {
        DcmItem* item = sequence.getItem(i);
        for (unsigned long e = 0; e < item->card(); ++e) {
            DcmElement* element = item->getElement(e);
            // A nested sequence is entered where it stands, so its values come before those of the
            // elements that follow it.
            if (element->ident() == EVR_SQ) {
                collectValues(*static_cast<DcmSequenceOfItems*>(element), values);
                continue;
            }
            std::string value = Dicom::stringOf(*item, element->getTag());
            if (!value.empty()) {
                values.push_back(std::move(value));
            }
        }
    }
}

std::string sequenceText(DcmDataset& identifier, const DcmTagKey& tag)
{
    DcmSequenceOfItems* sequence = nullptr;
    // The lookup fails when the response lacks the attribute or holds it as something other than a
    // sequence; it is then read like a plain attribute. A sequence that is found still belongs to
    // identifier and must not be deleted here.
    if (identifier.findAndGetSequence(tag, sequence).bad() || !sequence) {
        return Dicom::stringOf(identifier, tag);
    }
    std::vector<std::string> values;
    collectValues(*sequence, values);
    std::string text;
    for (const std::string& value : values) {
        // An empty text marks the first value, which works because collectValues leaves out empty
        // ones: "CT" and "20" give "CT | 20".
        text += (text.empty() ? "" : " | ") + value;
    }
    return text;
}

} // namespace

FindTable::FindTable(DcmDataset& query)
{
    // The four vectors grow together, so one index means the same column in each of them.
    for (unsigned long i = 0; i < query.card(); ++i) {
        DcmElement* element = query.getElement(i);
        DcmTag tag = element->getTag();
        m_tags.push_back(tag);
        m_sequences.push_back(element->ident() == EVR_SQ);
        m_header.emplace_back(tag.getTagName());
        // DCMTK gives some attributes an internal type, such as one for US or SS; getValidEVR maps
        // it to a standard one that orderOf can sort into a group.
        m_orders.push_back(orderOf(DcmVR(tag.getEVR()).getValidEVR()));
    }
}

int FindTable::columnOf(const DcmTagKey& tag) const
{
    for (std::size_t i = 0; i < m_tags.size(); ++i) {
        if (m_tags[i] == tag) {
            return int(i);
        }
    }
    return -1;
}

FindTableRow FindTable::makeRow(DcmDataset& identifier) const
{
    FindTableRow row;
    row.cells.reserve(m_tags.size());
    for (std::size_t i = 0; i < m_tags.size(); ++i) {
        row.cells.push_back(m_sequences[i] ? sequenceText(identifier, m_tags[i])
                                           : Dicom::stringOf(identifier, m_tags[i]));
    }
    // The keys are read from the response itself, not from the cells, so they are filled even when
    // the query has no column for them.
    row.keys.patientId = Dicom::stringOf(identifier, DCM_PatientID);
    row.keys.studyInstanceUid = Dicom::stringOf(identifier, DCM_StudyInstanceUID);
    row.keys.seriesInstanceUid = Dicom::stringOf(identifier, DCM_SeriesInstanceUID);
    row.keys.sopInstanceUid = Dicom::stringOf(identifier, DCM_SOPInstanceUID);
    row.keys.sopClassUid = Dicom::stringOf(identifier, DCM_SOPClassUID);
    std::ostringstream json;
    // The data set's writer gives its attributes; the object around them is ours.
    DcmJsonFormatCompact format(OFFalse);
    json << '{';
    identifier.writeJson(json, format);
    json << '}';
    row.json = json.str();
    row.text = Dicom::printDataset(identifier) + '\n';
    return row;
}

std::string findTableCsv(const std::vector<std::string>& header, const std::vector<FindTableRow>& rows,
                         const std::vector<int>& order)
{
    std::ostringstream out;
    out << utf8ByteOrderMark;
    writeCsvRecord(out, header);
    for (int index : order) {
        // An index outside the rows throws std::out_of_range; a negative one does too, as it
        // converts to a huge unsigned value.
        writeCsvRecord(out, rows.at(index).cells);
    }
    return out.str();
}

std::string findTableJson(const std::vector<FindTableRow>& rows, const std::vector<int>& order)
{
    std::string out = "[";
    bool first = true;
    for (int index : order) {
        // The comma goes before each object but the first, so no rows give "[]" and two rows give
        // "[a,b]".
        out += first ? "" : ",";
        first = false;
        out += rows.at(index).json;
    }
    out += "]\n";
    return out;
}

std::vector<int> allRows(int count)
{
    // A negative count would convert to a huge vector size, so it counts as zero.
    std::vector<int> indexes(std::max(count, 0));
    std::iota(indexes.begin(), indexes.end(), 0);
    return indexes;
}

std::optional<Dicom::RetrieveLevel> retrieveLevelOf(int queryLevel)
{
    // A number that is no QueryLevel matches no case and ends at nullopt, like the worklist.
    switch (QueryLevel(queryLevel)) {
    case QueryLevel::Patient:
        return Dicom::RetrieveLevel::Patient;
    case QueryLevel::Study:
        return Dicom::RetrieveLevel::Study;
    case QueryLevel::Series:
        return Dicom::RetrieveLevel::Series;
    case QueryLevel::Image:
        return Dicom::RetrieveLevel::Image;
    case QueryLevel::Worklist:
        break;
    }
    return std::nullopt;
}

std::unique_ptr<DcmDataset> retrieveIdentifier(Dicom::RetrieveLevel level, const ResponseKeys& keys)
{
    // Holds pointers into keys, which outlives this list.
    std::vector<std::pair<DcmTagKey, const std::string*>> unique;
    if (level == Dicom::RetrieveLevel::Patient) {
        unique.emplace_back(DCM_PatientID, &keys.patientId);
    } else {
        unique.emplace_back(DCM_StudyInstanceUID, &keys.studyInstanceUid);
        if (level != Dicom::RetrieveLevel::Study) {
            unique.emplace_back(DCM_SeriesInstanceUID, &keys.seriesInstanceUid);
        }
        if (level == Dicom::RetrieveLevel::Image) {
            unique.emplace_back(DCM_SOPInstanceUID, &keys.sopInstanceUid);
        }
    }
    auto identifier = std::make_unique<DcmDataset>();
    bool ascii = true;
    for (const auto& [tag, value] : unique) {
        // One empty or rejected key gives up the whole identifier: at the image level, an empty
        // seriesInstanceUid returns null even when the other two are set. Emptiness is tested
        // separately because DCMTK accepts an empty value.
        if (value->empty() || identifier->putAndInsertString(tag, value->c_str()).bad()) {
            return nullptr;
        }
        for (const char c : *value) {
            // Where char is signed, a byte such as 0xC3 is negative and would pass as below 0x80
            // without the cast.
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        }
    }
    // A patient ID is a text: the row holds it in UTF-8.
    if (!ascii) {
        // Without this attribute a receiver assumes the default character set and would misread
        // the bytes above 0x7F; a plain ASCII key needs no declaration.
        identifier->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    }
    return identifier;
}

} // namespace Quillon
