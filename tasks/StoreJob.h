#pragma once

// What the three ways of sending a store share: reading and converting a file (the preparation), preparing
// files ahead of the one being sent, sending a prepared file on an association, and the bookkeeping of
// records, progress and the stop request. Each way of sending has a file of its own: StoreOneAtATime,
// StoreSingleAssociation and StoreInParallel.

#include "dicom/Store.h"
#include "tasks/FileWalk.h"
#include "tasks/Reporter.h"
#include "tasks/StoreTask.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quillon {

// A file handed out by the walk, numbered in walk order. The path is kept as UTF-8 text: a store may hold a
// great many, and a path object costs several times its text.
struct WalkedFile
{
    std::string path;
    WalkedKind kind = WalkedKind::File;
    std::size_t index = 0;
};

using HeldMessage = std::pair<MessageCategory, std::string>;

// Keeps what is reported through its reporter, to be reported later in the right place of the log.
class HeldMessages
{
public:
    HeldMessages();

    Reporter& reporter() { return m_reporter; }
    std::vector<HeldMessage> take() { return std::move(m_messages); }

private:
    Reporter m_reporter;
    std::vector<HeldMessage> m_messages;
};

// Reports the held messages through to, in their order.
void report(const std::vector<HeldMessage>& messages, Reporter& to);

// A file loaded and converted, ready to go; when file is empty, record says why it does not go.
struct PreparedFile
{
    WalkedFile walked;
    std::unique_ptr<DcmFileFormat> file;
    // Its UIDs as the data set gives them, read once (and again only after a conversion).
    Dicom::StoreUids uids;
    StoreRecord record;
    std::uint64_t bytes = 0;
    // What preparing it reported, when that happened ahead of its turn.
    std::vector<HeldMessage> messages;

    DcmDataset& dataset() { return *file->getDataset(); }
};

// Values longer than this stay in the file until they are written to the network.
constexpr Uint32 maxReadLength = 4096;

// Takes the outcome of reading a file to be sent: reads its UIDs into uids and the record's SOP Instance UID
// and returns true, or, when the file could not be read or lacks its SOP Class or Instance UID, gives the
// record its outcome, logs why and returns false.
bool acceptLoadedFile(const OFCondition& loaded, DcmDataset* dataset, StoreRecord& record, Reporter& out,
                      Dicom::StoreUids& uids);

// A file as the walk found it.
WalkedFile walkedFile(const std::filesystem::path& path, WalkedKind kind, std::size_t index);

// One store from the count to the summary. A way of sending walks the files and hands each to the shared
// steps below; every file ends in exactly one record through finish().
class StoreJob
{
public:
    StoreJob(const StoreTaskConfig& config, Reporter* reporter, std::function<bool()> canceled,
             std::function<void(const StoreProgress&)> onProgress);

    // Hands each file's record to sink as soon as the file is finished, on the thread that finished it: in
    // the parallel mode from several threads at once. May be empty.
    void setRecordSink(std::function<void(const StoreRecord&)> sink) { m_recordSink = std::move(sink); }

    // Counts, sends in the configured way and builds the report.
    StoreReport run();

    const StoreTaskConfig& config() const { return m_config; }
    Reporter& reporter() const { return *m_reporter; }
    const std::string& ownAet() const { return m_ownAet; }
    // "host:port" of the peer, for the log.
    const std::string& address() const { return m_address; }
    std::size_t total() const { return m_total; }
    StoreRecords& records() { return m_records; }

    // The files read for sending that exist in this process now, and the most that existed at once since
    // resetMostFilesHeld(): a store holds a file only from its reading until its request has gone.
    static std::size_t filesHeld();
    static std::size_t mostFilesHeld();
    static void resetMostFilesHeld();

    // Whether the store was asked to stop; says so in the log the first time.
    bool canceled();
    // Whether the store was asked to stop, without a word in the log.
    bool stopRequested() const { return m_canceled(); }

    // Walks the configured paths, reporting what the walk passes over; visit returns false to end the walk.
    void walk(const std::function<bool(const std::filesystem::path&, WalkedKind)>& visit);

    // Loads and converts one file as the store needs it, reporting skips and failures to out; never throws.
    // The file is converted to the chosen syntax or, where the peer has refused that for its SOP class, to
    // the uncompressed syntax that the peer took instead.
    PreparedFile prepare(const WalkedFile& walked, Reporter& out) const;

    // Records the file as skipped when its kind or name rules it out (saying so to out); otherwise leaves
    // record with its path, not sent, and returns false.
    bool skippedByName(const WalkedFile& walked, StoreRecord& record, Reporter& out) const;

    // Sends one prepared file; calls whilePeerWorks once its request has gone and before it waits for the
    // answer. Returns false when no more files can go.
    using SendStep = std::function<bool(PreparedFile& prepared, const WalkedFile& walked,
                                        const std::function<void()>& whilePeerWorks)>;

    // Prepares the files ahead of the one being sent, so that reading and converting overlap the network
    // exchange: files to convert as many at once as there are cores, on threads of their own; files that are
    // only read, one, while the peer takes the one before (in whilePeerWorks). send gets every file in order,
    // with its messages reported first. Stops early when the store is stopped or send returns false; returns
    // the index of the first file that send did not get.
    std::size_t sendPrepared(const std::vector<WalkedFile>& files, const SendStep& send);

    // One prepared file on its own association; records the result in sink.
    void sendAlone(PreparedFile& prepared, std::size_t index, StoreRecords& sink,
                   const std::function<void()>& whilePeerWorks = {});

    // One prepared file on an open association; records the result in sink. When the peer refused the chosen
    // syntax for the file's SOP class but took an uncompressed one, the file is converted anew from what is
    // on disk into that one (never decoded from the converted data) and goes so.
    void sendOn(Dicom::StoreAssociation& association, PreparedFile& prepared, std::size_t index,
                StoreRecords& sink, const std::function<void()>& whilePeerWorks = {});

    // Ends the file: counts its bytes when it was sent, adds the record to sink and signals the progress.
    void finish(std::size_t index, StoreRecord&& record, std::uint64_t bytes, StoreRecords& sink);

    // Records each file as not sent, for the reason why.
    void finishNotSent(const std::vector<WalkedFile>& files, const std::string& why, StoreRecords& sink);

private:
    // Sends the file on the context; fills in its record, lets go of the file once it has gone, calls
    // whilePeerWorks (when given) before waiting for the answer, and throws on every failure.
    void send(Dicom::StoreAssociation& association, PreparedFile& prepared,
              const Dicom::StoreContext& context, const std::function<void()>& whilePeerWorks);
    PreparedFile prepareUncaught(const WalkedFile& walked, Reporter& out) const;
    // The syntax to convert a file of the SOP class to; empty when files go as they are.
    std::optional<TransferSyntax> targetFor(const std::string& sopClassUid) const;
    // Notes that the peer refused the chosen syntax for the SOP class and took the uncompressed one instead;
    // warns once per SOP class.
    void noteRefusedTarget(const std::string& sopClassUid, const std::string& acceptedUid);
    void emitProgress();
    StoreReport buildReport();

    const StoreTaskConfig& m_config;
    Reporter* m_reporter;
    const std::string m_ownAet;
    const std::string m_address;
    std::function<bool()> m_canceled;
    std::function<void(const StoreProgress&)> m_onProgress;
    std::function<void(const StoreRecord&)> m_recordSink;

    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::size_t m_total = 0;
    std::atomic<std::size_t> m_filesDone{0};
    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<bool> m_stopReported{false};
    StoreRecords m_records;
    // SOP classes for which the peer refused the chosen syntax, and the uncompressed syntax it took.
    mutable std::mutex m_refusedMutex;
    std::map<std::string, TransferSyntax> m_refusedTargets;
};

} // namespace Quillon
