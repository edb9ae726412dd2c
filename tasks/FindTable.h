#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dctag.h>

#include "dicom/Retrieve.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quillon {

// The keys that name what one response stands for, as far as the peer sent them: enough to query one level
// down or to retrieve it.
struct ResponseKeys
{
    std::string patientId;
    std::string studyInstanceUid;
    std::string seriesInstanceUid;
    std::string sopInstanceUid;
    std::string sopClassUid;
};

// The level at which the rows of a query at queryLevel (a QueryLevel) are retrieved: none for the worklist.
std::optional<Dicom::RetrieveLevel> retrieveLevelOf(int queryLevel);

// The identifier that retrieves what a response stands for at level: its unique keys down to the level
// (PatientID at the patient level; StudyInstanceUID, then SeriesInstanceUID and SOPInstanceUID below it).
// Null when the response lacks one of them.
std::unique_ptr<DcmDataset> retrieveIdentifier(Dicom::RetrieveLevel level, const ResponseKeys& keys);

// How a column's cells compare when the table is sorted.
enum class CellOrder
{
    Text,
    Number, // the first value as a number; cells that are no number come last
    Date    // dates, times and date-times in their digits
};

// One response as the table shows it.
struct FindTableRow
{
    // One cell per column.
    std::vector<std::string> cells;
    ResponseKeys keys;
    // The identifier as one object of the DICOM JSON model.
    std::string json;
    // The identifier as the text dump shows it, with the empty line after it.
    std::string text;
};

// The table of a query's responses: one column per top-level attribute of the query identifier, in its order,
// headed by the keyword. A cell holds the attribute's values as text (backslash between values); a sequence
// holds the values of its items, depth first, the empty ones left out, joined by " | ".
class FindTable
{
public:
    // A table without columns.
    FindTable() = default;
    explicit FindTable(DcmDataset& query);

    // The keywords of the columns.
    const std::vector<std::string>& header() const { return m_header; }
    CellOrder order(int column) const { return m_orders.at(column); }
    int columnCount() const { return int(m_tags.size()); }
    // The column of an attribute; -1 when the query has none.
    int columnOf(const DcmTagKey& tag) const;

    // The row of one response identifier, whose texts are UTF-8 already. Safe to call from any thread.
    FindTableRow makeRow(DcmDataset& identifier) const;

private:
    std::vector<DcmTagKey> m_tags;
    std::vector<bool> m_sequences;
    std::vector<std::string> m_header;
    std::vector<CellOrder> m_orders;
};

// The rows as CSV: the UTF-8 byte order mark, the header, then the rows at the given indexes in that order.
std::string findTableCsv(const std::vector<std::string>& header, const std::vector<FindTableRow>& rows,
                         const std::vector<int>& order);
// The identifiers of the rows at the given indexes as one JSON array, ended by a line break.
std::string findTableJson(const std::vector<FindTableRow>& rows, const std::vector<int>& order);
// 0, 1, ..., count - 1: every row in arrival order.
std::vector<int> allRows(int count);

} // namespace Quillon
