#include "tasks/StoreReport.h"

#include "tasks/Csv.h"

#include <fmt/format.h>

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

void writeStoreReportCsv(const std::vector<StoreRecord>& records, std::ostream& out)
{
    writeCsvRecord(out, {"Path", "Result", "SOP Instance UID", "Transfer Syntax UID", "Status",
                         "Status Meaning", "Error"});
    for (const StoreRecord& record : records) {
        writeCsvRecord(out,
                       {record.path, storeOutcomeText(record.outcome), record.sopInstanceUid,
                        record.transferSyntaxUid, record.status ? fmt::format("{:#06x}", *record.status) : "",
                        record.statusMeaning, record.error});
    }
}

} // namespace Quillon
