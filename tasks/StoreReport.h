#pragma once

#include <QMetaType>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Quillon {

// What became of one file of a store.
enum class StoreOutcome : std::uint8_t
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

// Every file's record of a store. A store may have a great many files, so the records are kept compactly:
// the texts of a record in one string, the transfer syntaxes and status meanings that all records share once
// each. A record is handed out as a StoreRecord built when it is asked for.
class StoreRecords
{
public:
    StoreRecords() = default;
    StoreRecords(std::initializer_list<StoreRecord> records);
    // Records gathered one by one elsewhere, e.g. those of a job that had not finished.
    StoreRecords(const std::vector<StoreRecord>& records);

    void reserve(std::size_t count) { m_rows.reserve(count); }
    void push_back(const StoreRecord& record);
    // Moves every record of other to the end of these.
    void append(StoreRecords&& other);
    // Orders the records by their place in the walk.
    void sortByOrder();

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    StoreRecord operator[](std::size_t index) const;
    StoreRecord front() const { return (*this)[0]; }
    StoreRecord back() const { return (*this)[m_rows.size() - 1]; }
    // Parts of the record at index, without building it.
    StoreOutcome outcome(std::size_t index) const { return m_rows[index].outcome; }
    const std::string& transferSyntaxUid(std::size_t index) const
    {
        return m_shared[m_rows[index].transferSyntax];
    }

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = StoreRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = StoreRecord;

        const_iterator(const StoreRecords* records, std::size_t index) : m_records(records), m_index(index) {}
        StoreRecord operator*() const { return (*m_records)[m_index]; }
        const_iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }

    private:
        const StoreRecords* m_records;
        std::size_t m_index;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_rows.size()}; }

private:
    struct Row
    {
        // The path, the SOP Instance UID and the error, one after the other.
        std::string texts;
        std::size_t order = 0;
        std::uint32_t pathLength = 0;
        std::uint32_t uidLength = 0;
        // Numbers of texts in m_shared.
        std::uint16_t transferSyntax = 0;
        std::uint16_t statusMeaning = 0;
        std::uint16_t status = 0;
        bool hasStatus = false;
        StoreOutcome outcome = StoreOutcome::NotSent;
    };

    std::uint16_t share(const std::string& text);

    std::vector<Row> m_rows;
    // The texts that records share; the first is the empty text.
    std::vector<std::string> m_shared{std::string()};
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
    StoreRecords records;
};

// A finished store's report, shared by whoever shows or saves it: a store of many files has many records.
using StoreReportPtr = std::shared_ptr<const StoreReport>;

// The summary line that ends a store's log; files sent in another syntax than the chosen one are counted at
// its end ("; 10 sent as Explicit VR Little Endian: the peer refused JPEG 2000 Lossless").
std::string summaryText(const StoreSummary& summary);

// Writes the records as CSV (RFC 4180: comma separated, CRLF line ends, fields quoted where they hold a
// comma, a quote or a line break, quotes doubled), with a header line, in UTF-8.
void writeStoreReportCsv(const StoreRecords& records, std::ostream& out);

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::StoreProgress)
Q_DECLARE_METATYPE(Quillon::StoreReport)
Q_DECLARE_METATYPE(Quillon::StoreReportPtr)
