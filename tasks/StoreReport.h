#pragma once

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Quillon {

// What became of one file of a store.
enum class StoreOutcome
{
    Sent,            // the peer answered success
    SentWithWarning, // the peer answered with a warning status
    Failed,          // it could not be sent, or the peer answered with a failure status
    Skipped,         // not a DICOM file to send: DICOMDIR, not DICOM, missing, neither file nor folder
    NotSent          // never tried: the store was stopped or its association broke down before
};

// The outcome's word in the report: "sent", "sent with warning", "failed", "skipped", "not sent".
std::string storeOutcomeText(StoreOutcome outcome);

// One line of the report of a store. Texts are UTF-8.
struct StoreRecord
{
    std::string path;
    StoreOutcome outcome = StoreOutcome::NotSent;
    std::string sopInstanceUid;    // as sent; empty when unknown
    std::string transferSyntaxUid; // as sent; empty when nothing was sent
    std::optional<std::uint16_t> status;
    std::string statusMeaning; // the toolkit's words for the status
    std::string error;         // why the file failed or was skipped; empty otherwise
    std::size_t order = 0;     // the file's place in the walk
};

// The counts of a store. Every file of the announced total is in exactly one count.
struct StoreSummary
{
    std::size_t total = 0;
    std::size_t sent = 0;
    std::size_t sentWithWarning = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t notSent = 0;
    double elapsedSeconds = 0.0;
    // With a chosen syntax that the peer refused for some SOP classes: its name, and the files sent in an
    // uncompressed syntax instead, counted by that syntax's name.
    std::string refusedSyntax;
    std::vector<std::pair<std::string, std::size_t>> sentInstead;
};

// How far a store has come: files finished (in any way) of the total, and the bytes of the files sent.
struct StoreProgress
{
    std::size_t filesDone = 0;
    std::size_t filesTotal = 0;
    std::uint64_t bytesSent = 0;
    double elapsedSeconds = 0.0;
};

// What a store leaves behind when it ends.
struct StoreReport
{
    StoreSummary summary;
    std::vector<StoreRecord> records;
};

// A finished store's report, shared by whoever shows or saves it: a store of many files has many records.
using StoreReportPtr = std::shared_ptr<const StoreReport>;

// The summary line that ends a store's log; files sent in another syntax than the chosen one are counted at
// its end ("; 10 sent as Explicit VR Little Endian: the peer refused JPEG 2000 Lossless").
std::string summaryText(const StoreSummary& summary);

// Writes the records as CSV (RFC 4180: comma separated, CRLF line ends, fields quoted where they hold a
// comma, a quote or a line break, quotes doubled), with a header line, in UTF-8.
void writeStoreReportCsv(const std::vector<StoreRecord>& records, std::ostream& out);

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::StoreProgress)
Q_DECLARE_METATYPE(Quillon::StoreReport)
Q_DECLARE_METATYPE(Quillon::StoreReportPtr)
