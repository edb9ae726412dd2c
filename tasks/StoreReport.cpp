#include "tasks/StoreReport.h"

#include <fmt/format.h>

namespace Quillon {

namespace {

std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void writeLine(std::ostream& out, const std::vector<std::string>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) {
            out << ',';
        }
        out << csvField(fields[i]);
    }
    out << "\r\n";
}

} // namespace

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
    return fmt::format(
        "{} sent, {} sent with warning, {} failed, {} skipped, {} not sent; elapsed time {:.1f} s",
        summary.sent, summary.sentWithWarning, summary.failed, summary.skipped, summary.notSent,
        summary.elapsedSeconds);
}

void writeStoreReportCsv(const std::vector<StoreRecord>& records, std::ostream& out)
{
    writeLine(out, {"Path", "Result", "SOP Instance UID", "Transfer Syntax UID", "Status", "Status Meaning",
                    "Error"});
    for (const StoreRecord& record : records) {
        writeLine(out, {record.path, storeOutcomeText(record.outcome), record.sopInstanceUid,
                        record.transferSyntaxUid, record.status ? fmt::format("{:#06x}", *record.status) : "",
                        record.statusMeaning, record.error});
    }
}

} // namespace Quillon
