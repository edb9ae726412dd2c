/*
 * Packs each file's outcome into a compact row and turns rows back into records, a summary line
 * and a CSV table. Adding a record joins its own three texts and replaces the two recurring ones
 * by numbers in a shared table; reading reverses both. A row thus makes sense only with the table
 * of the container that holds it.
 */
#include "tasks/StoreReport.h"

#include "tasks/Csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Quillon {

std::string storeOutcomeText(StoreOutcome outcome)
{
    switch (outcome) {
    case StoreOutcome::Sent:
        return "sent";
    case StoreOutcome::SentWithWarning:
        return "sent with warning";
    case StoreOutcome::Failed:
        return "failed";
    case StoreOutcome::Skipped:
        return "skipped";
    case StoreOutcome::NotSent:
        return "not sent";
    }
    return {};
}

StoreRecords::StoreRecords(std::initializer_list<StoreRecord> records)
    : StoreRecords(std::vector<StoreRecord>(records))
{
}

StoreRecords::StoreRecords(const std::vector<StoreRecord>& records)
{
    m_rows.reserve(records.size());
    for (const StoreRecord& record : records) {
        push_back(record);
    }
}

std::uint16_t StoreRecords::share(const std::string& text)
{
    // Few texts are shared (the syntaxes and status meanings of one store): a look through them is enough.
    const auto found = std::find(m_shared.begin(), m_shared.end(), text);
    if (found != m_shared.end()) {
        return static_cast<std::uint16_t>(found - m_shared.begin());
    }
    // The new text's number is the present size: 65535 is the last that fits, so a table of 65536
    // texts takes no more.
    if (m_shared.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("too many different transfer syntaxes and status meanings in one store");
    }
    m_shared.push_back(text);
    return static_cast<std::uint16_t>(m_shared.size() - 1);
}

void StoreRecords::push_back(const StoreRecord& record)
{
    Row row;
    row.texts.reserve(record.path.size() + record.sopInstanceUid.size() + record.error.size());
    // Only two lengths are kept, as the error is the rest: "a.dcm", "1.2" and "bad" become
    // "a.dcm1.2bad" with lengths 5 and 3, and reading cuts at 5 and 8.
    row.texts.append(record.path).append(record.sopInstanceUid).append(record.error);
    row.order = record.order;
    row.pathLength = static_cast<std::uint32_t>(record.path.size());
    row.uidLength = static_cast<std::uint32_t>(record.sopInstanceUid.size());
    row.transferSyntax = share(record.transferSyntaxUid);
    row.statusMeaning = share(record.statusMeaning);
    // 0 is a real status, success, so a missing one needs its own flag.
    row.hasStatus = record.status.has_value();
    row.status = record.status.value_or(0);
    row.outcome = record.outcome;
    // Comes last because share() may throw: a refused record then leaves no row behind.
    m_rows.push_back(std::move(row));
}

void StoreRecords::append(StoreRecords&& other)
{
    m_rows.reserve(m_rows.size() + other.size());
    for (std::size_t i = 0; i < other.size(); ++i) {
        // Rebuilt rather than moved, since numbers differ between tables: a syntax that is 1 in
        // other may be 3 here.
        push_back(other[i]);
    }
    // Leaves other empty but usable, its table holding just the empty text again.
    other = StoreRecords();
}

void StoreRecords::sortByOrder()
{
    // Not a stable sort: rows of equal order may change places.
    std::sort(m_rows.begin(), m_rows.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
}

StoreRecord StoreRecords::operator[](std::size_t index) const
{
    // There is no range check: index must be below size().
    const Row& row = m_rows[index];
    StoreRecord record;
    record.path = row.texts.substr(0, row.pathLength);
    record.sopInstanceUid = row.texts.substr(row.pathLength, row.uidLength);
    record.error = row.texts.substr(row.pathLength + row.uidLength);
    record.outcome = row.outcome;
    record.transferSyntaxUid = m_shared[row.transferSyntax];
    record.statusMeaning = m_shared[row.statusMeaning];
    if (row.hasStatus) {
        record.status = row.status;
    }
    record.order = row.order;
    return record;
}

std::string summaryText(const StoreSummary& summary)
{
    std::string text = fmt::format(
        "{} sent, {} sent with warning, {} failed, {} skipped, {} not sent; elapsed time {:.1f} s",
        summary.sent, summary.sentWithWarning, summary.failed, summary.skipped, summary.notSent,
        summary.elapsedSeconds);
    for (const auto& [syntax, count] : summary.sentInstead) {
        text += fmt::format("; {} sent as {}: the peer refused {}", count, syntax, summary.refusedSyntax);
    }
    return text;
}

void writeStoreReportCsv(const StoreRecords& records, std::ostream& out)
{
    writeCsvRecord(out, {"Path", "Result", "SOP Instance UID", "Transfer Syntax UID", "Status",
                         "Status Meaning", "Error"});
    for (const StoreRecord& record : records) {
        // The width of 6 counts the 0x: status 0 gives "0x0000", while a missing status gives an
        // empty field.
        writeCsvRecord(out,
                       {record.path, storeOutcomeText(record.outcome), record.sopInstanceUid,
                        record.transferSyntaxUid, record.status ? fmt::format("{:#06x}", *record.status) : "",
                        record.statusMeaning, record.error});
    }
}

} // namespace Quillon
