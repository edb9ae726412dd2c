#include "tasks/StoreTask.h"

#include "dicom/Convert.h"
#include "dicom/Store.h"
#include "tasks/FileWalk.h"
#include "tasks/Reporter.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace Quillon {

namespace {

using Clock = std::chrono::steady_clock;

// Values longer than this stay in the file until they are written to the network.
const Uint32 maxReadLength = 4096;

std::string text(const fs::path& path)
{
    return path.u8string();
}

std::string stringOf(DcmItem& item, const DcmTagKey& tag)
{
    OFString value;
    if (item.findAndGetOFString(tag, value).bad()) {
        return {};
    }
    return value.c_str();
}

// A file handed out by the walk, numbered in walk order.
struct WalkedFile
{
    fs::path path;
    WalkedKind kind = WalkedKind::File;
    std::size_t index = 0;
};

// A record and its place in walk order.
using NumberedRecord = std::pair<std::size_t, StoreRecord>;

using HeldMessage = std::pair<MessageCategory, std::string>;

// Keeps what is reported through its reporter, to be reported later in the right place of the log.
class HeldMessages
{
public:
    HeldMessages()
    {
        // Without a context object the functor runs at once, in the thread that reports.
        QObject::connect(&m_reporter, &Reporter::newMessage,
                         [this](const QString& text, MessageCategory category) {
                             m_messages.emplace_back(category, text.toStdString());
                         });
    }

    Reporter& reporter() { return m_reporter; }
    std::vector<HeldMessage> take() { return std::move(m_messages); }

private:
    Reporter m_reporter;
    std::vector<HeldMessage> m_messages;
};

void report(const std::vector<HeldMessage>& messages, Reporter& to)
{
    for (const auto& [category, text] : messages) {
        switch (category) {
        case MessageCategory::Info:
            to.info(text);
            break;
        case MessageCategory::Warning:
            to.warning(text);
            break;
        case MessageCategory::Error:
            to.error(text);
            break;
        case MessageCategory::Debug:
            to.debug(text);
            break;
        }
    }
}

// A file loaded and converted, ready to go; when file is empty, record says why it does not go.
struct PreparedFile
{
    std::unique_ptr<DcmFileFormat> file;
    StoreRecord record;
    std::uint64_t bytes = 0;
    // What preparing it reported, when that happened ahead of its turn.
    std::vector<HeldMessage> messages;

    DcmDataset& dataset() { return *file->getDataset(); }
};

// What the negotiation of the single association needs of a file, read from its start.
struct FileHeader
{
    WalkedFile walked;
    Dicom::StoreKey key;
};

class StoreRun
{
public:
    StoreRun(const StoreTaskConfig& config, Reporter* reporter, std::function<bool()> canceled,
             std::function<void(const StoreProgress&)> onProgress)
        : m_config(config), m_reporter(reporter), m_ownAet(config.ownAet.toStdString()),
          m_address(fmt::format("{}:{}", config.remote.host, config.remote.port)),
          m_canceled(std::move(canceled)), m_onProgress(std::move(onProgress))
    {
    }

    StoreReport run();

private:
    void sendOneAtATime();
    void sendOnSingleAssociation();
    void sendInParallel();

    // Loads and converts one file as the store needs it, reporting skips and failures to out.
    PreparedFile prepare(const WalkedFile& walked, Reporter& out) const;
    // Prepares the files ahead of the one being sent (as many at once as there are cores when they are
    // converted), so that reading and converting overlap the network exchange; send gets every file in order,
    // with its messages reported first. Stops early when the store is stopped or send returns false; returns
    // the index of the first file that send did not get.
    std::size_t sendPrepared(const std::vector<WalkedFile>& files,
                             const std::function<bool(PreparedFile&, const WalkedFile&)>& send);
    // Reads what the negotiation needs; false (with the file recorded) when the file cannot go.
    bool readHeader(const WalkedFile& walked, FileHeader& header, std::vector<NumberedRecord>& sink);
    // prepare, with any exception turned into a failed file.
    PreparedFile prepareCaught(const WalkedFile& walked, Reporter& out) const;
    // One file on its own association.
    void sendFile(const WalkedFile& walked, std::vector<NumberedRecord>& sink);
    // One prepared file on its own association; records the result.
    void sendAlone(PreparedFile& prepared, std::size_t index, std::vector<NumberedRecord>& sink);
    // One prepared file on an open association; records the result.
    void sendOn(Dicom::StoreAssociation& association, PreparedFile& prepared, std::size_t index,
                std::vector<NumberedRecord>& sink);

    bool skippedByName(const WalkedFile& walked, StoreRecord& record, Reporter& out) const;
    void finish(std::size_t index, StoreRecord&& record, std::uint64_t bytes,
                std::vector<NumberedRecord>& sink);
    void emitProgress();
    bool canceled();
    unsigned workerCount() const;

    const StoreTaskConfig& m_config;
    Reporter* m_reporter;
    const std::string m_ownAet;
    const std::string m_address;
    std::function<bool()> m_canceled;
    std::function<void(const StoreProgress&)> m_onProgress;

    Clock::time_point m_start = Clock::now();
    std::size_t m_total = 0;
    std::atomic<std::size_t> m_filesDone{0};
    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<bool> m_stopReported{false};
    std::vector<NumberedRecord> m_records;
};

StoreReport StoreRun::run()
{
    m_reporter->info("Checking how many files need to be sent...");
    m_total = countFiles(m_config.paths);
    m_reporter->info(fmt::format("Total files to sent: {}", m_total));
    StoreReport report;
    report.summary.total = m_total;
    if (m_total == 0) {
        m_reporter->error("Store failed: No files to store");
        return report;
    }
    emitProgress();

    try {
        if (m_config.parallel) {
            sendInParallel();
        } else if (m_config.useSingleAssociation) {
            sendOnSingleAssociation();
        } else {
            sendOneAtATime();
        }
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
    }

    std::sort(m_records.begin(), m_records.end(),
              [](const NumberedRecord& a, const NumberedRecord& b) { return a.first < b.first; });
    StoreSummary& summary = report.summary;
    for (NumberedRecord& numbered : m_records) {
        switch (numbered.second.outcome) {
        case StoreOutcome::Sent:
            ++summary.sent;
            break;
        case StoreOutcome::SentWithWarning:
            ++summary.sentWithWarning;
            break;
        case StoreOutcome::Failed:
            ++summary.failed;
            break;
        case StoreOutcome::Skipped:
            ++summary.skipped;
            break;
        case StoreOutcome::NotSent:
            ++summary.notSent;
            break;
        }
        report.records.push_back(std::move(numbered.second));
    }
    // Files of the count that the store never reached: it was stopped, or the folders changed meanwhile.
    if (report.records.size() < m_total) {
        summary.notSent += m_total - report.records.size();
    }
    summary.elapsedSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();

    m_reporter->info("Store finished");
    m_reporter->info(summaryText(summary));
    return report;
}

bool StoreRun::canceled()
{
    if (!m_canceled()) {
        return false;
    }
    if (!m_stopReported.exchange(true)) {
        m_reporter->warning("Store stopped: the files not sent yet are left out");
    }
    return true;
}

void StoreRun::emitProgress()
{
    StoreProgress progress;
    progress.filesDone = m_filesDone.load();
    progress.filesTotal = m_total;
    progress.bytesSent = m_bytesSent.load();
    progress.elapsedSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    m_onProgress(progress);
}

void StoreRun::finish(std::size_t index, StoreRecord&& record, std::uint64_t bytes,
                      std::vector<NumberedRecord>& sink)
{
    if (record.outcome == StoreOutcome::Sent || record.outcome == StoreOutcome::SentWithWarning) {
        m_bytesSent += bytes;
    }
    sink.emplace_back(index, std::move(record));
    ++m_filesDone;
    emitProgress();
}

bool StoreRun::skippedByName(const WalkedFile& walked, StoreRecord& record, Reporter& out) const
{
    record.path = text(walked.path);
    record.outcome = StoreOutcome::Skipped;
    switch (walked.kind) {
    case WalkedKind::Special:
        record.error = "neither a regular file nor a folder";
        out.warning(
            fmt::format("Skipping '{}' since it is neither a regular file nor a folder", record.path));
        return true;
    case WalkedKind::Missing:
        record.error = "no such file";
        out.warning(fmt::format("Skipping file '{}' since it is not a valid DICOM file", record.path));
        return true;
    case WalkedKind::File:
        break;
    }
    if (walked.path.filename() == "DICOMDIR") {
        record.error = "DICOMDIR";
        out.warning(fmt::format("Skipping file '{}' since it is a DICOMDIR file", record.path));
        return true;
    }
    record.outcome = StoreOutcome::NotSent;
    return false;
}

PreparedFile StoreRun::prepare(const WalkedFile& walked, Reporter& out) const
{
    PreparedFile prepared;
    StoreRecord& record = prepared.record;
    if (skippedByName(walked, record, out)) {
        return prepared;
    }

    auto file = std::make_unique<DcmFileFormat>();
    const OFCondition cond = file->loadFile(OFFilename(record.path.c_str()), EXS_Unknown, EGL_noChange,
                                            maxReadLength, ERM_autoDetect);
    if (cond.bad()) {
        record.outcome = StoreOutcome::Skipped;
        record.error = cond.text();
        out.warning(fmt::format("Skipping file '{}' since it is not a valid DICOM file", record.path));
        return prepared;
    }
    DcmDataset& dataset = *file->getDataset();
    record.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);

    // A file without these would spoil the proposal of every file that shares its association.
    for (const auto& [tag, name] : {std::pair<DcmTagKey, const char*>{DCM_SOPClassUID, "SOPClassUID"},
                                    {DCM_SOPInstanceUID, "SOPInstanceUID"}}) {
        if (stringOf(dataset, tag).empty()) {
            record.outcome = StoreOutcome::Failed;
            record.error = fmt::format("Mandatory attribute {} is empty or does not exist", name);
            out.error(fmt::format("Store failed: {}", record.error));
            return prepared;
        }
    }

    if (m_config.target) {
        try {
            const std::string current = DcmXfer(dataset.getCurrentXfer()).getXferID();
            if (transferSyntaxFromUid(current) != *m_config.target) {
                out.info(fmt::format("Converting dataset from {} to {}", current,
                                     transferSyntaxUid(*m_config.target)));
                Dicom::convertDataset(dataset, *m_config.target, out);
            }
        } catch (const std::exception& e) {
            record.outcome = StoreOutcome::Failed;
            record.error = e.what();
            out.error(fmt::format("Failed to convert dataset: {}", e.what()));
            return prepared;
        }
        record.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);
    }

    std::error_code error;
    prepared.bytes = fs::file_size(walked.path, error);
    prepared.file = std::move(file);
    return prepared;
}

void StoreRun::sendOn(Dicom::StoreAssociation& association, PreparedFile& prepared, std::size_t index,
                      std::vector<NumberedRecord>& sink)
{
    StoreRecord& record = prepared.record;
    DcmDataset& dataset = prepared.dataset();
    try {
        const Dicom::StoreContext context = association.contextFor(dataset);
        if (context.alternative) {
            m_reporter->warning(fmt::format(
                "Sending file '{}' as {} since the peer does not accept its transfer "
                "syntax {}",
                record.path, context.transferSyntaxUid, DcmXfer(dataset.getCurrentXfer()).getXferID()));
        }
        record.transferSyntaxUid = context.transferSyntaxUid;
        const unsigned short status = association.store(dataset, context);
        record.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);
        record.status = status;
        record.statusMeaning = Dicom::storeStatusMeaning(status);
        record.outcome = status == STATUS_Success          ? StoreOutcome::Sent
                         : Dicom::isAcceptedStatus(status) ? StoreOutcome::SentWithWarning
                                                           : StoreOutcome::Failed;
        Dicom::checkStoreStatus(status);
    } catch (const std::exception& e) {
        record.outcome = StoreOutcome::Failed;
        record.error = e.what();
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
    }
    finish(index, std::move(record), prepared.bytes, sink);
}

void StoreRun::sendFile(const WalkedFile& walked, std::vector<NumberedRecord>& sink)
{
    PreparedFile prepared = prepareCaught(walked, *m_reporter);
    sendAlone(prepared, walked.index, sink);
}

PreparedFile StoreRun::prepareCaught(const WalkedFile& walked, Reporter& out) const
{
    try {
        return prepare(walked, out);
    } catch (const std::exception& e) {
        PreparedFile failed;
        failed.record.path = text(walked.path);
        failed.record.outcome = StoreOutcome::Failed;
        failed.record.error = e.what();
        out.error(fmt::format("Store failed: {}", e.what()));
        return failed;
    }
}

void StoreRun::sendAlone(PreparedFile& prepared, std::size_t index, std::vector<NumberedRecord>& sink)
{
    if (!prepared.file) {
        finish(index, std::move(prepared.record), 0, sink);
        return;
    }
    m_reporter->info(fmt::format("Sending file '{}' from '{}' to '{}' at '{}'", prepared.record.path,
                                 m_ownAet, m_config.remote.aet, m_address));
    std::unique_ptr<Dicom::StoreAssociation> association;
    try {
        const std::vector<Dicom::PresentationContext> contexts =
            Dicom::storeContexts({Dicom::storeKeyOf(prepared.dataset())}, !m_config.target);
        association =
            std::make_unique<Dicom::StoreAssociation>(m_ownAet, m_config.remote, contexts, m_reporter);
    } catch (const std::exception& e) {
        prepared.record.outcome = StoreOutcome::Failed;
        prepared.record.error = e.what();
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
        finish(index, std::move(prepared.record), 0, sink);
        return;
    }
    sendOn(*association, prepared, index, sink);
}

std::size_t StoreRun::sendPrepared(const std::vector<WalkedFile>& files,
                                   const std::function<bool(PreparedFile&, const WalkedFile&)>& send)
{
    // Converting is the slow part: as many files as there are cores are converted side by side ahead of the
    // one being sent, so the cores stay busy while the files still go in order. Without a conversion,
    // preparing a file is only a short read: a thread of its own would cost more in hand-overs than the
    // overlap gains, so the file is then prepared in its turn.
    const bool converting = m_config.target.has_value();
    const std::size_t ahead = converting ? std::max(2u, std::thread::hardware_concurrency()) : 1;
    const std::launch policy = converting ? std::launch::async : std::launch::deferred;
    auto prepareAhead = [this, policy](const WalkedFile& walked) {
        return std::async(policy, [this, walked] {
            HeldMessages held;
            PreparedFile prepared = prepareCaught(walked, held.reporter());
            prepared.messages = held.take();
            return prepared;
        });
    };
    // Futures of std::async wait for their work when they go, so no preparation outlives this function.
    std::deque<std::future<PreparedFile>> pending;
    std::size_t queued = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        while (queued < files.size() && pending.size() < ahead && !canceled()) {
            pending.push_back(prepareAhead(files[queued++]));
        }
        if (pending.empty()) {
            return i;
        }
        PreparedFile current = pending.front().get();
        pending.pop_front();
        if (canceled()) {
            return i;
        }
        report(current.messages, *m_reporter);
        if (!send(current, files[i])) {
            return i + 1;
        }
    }
    return files.size();
}

void StoreRun::sendOneAtATime()
{
    std::vector<WalkedFile> files;
    walkFiles(
        m_config.paths,
        [&](const fs::path& path, WalkedKind kind) {
            files.push_back({path, kind, files.size()});
            return !canceled();
        },
        [this](const std::string& warning) { m_reporter->warning(warning); });
    sendPrepared(files, [this](PreparedFile& prepared, const WalkedFile& walked) {
        sendAlone(prepared, walked.index, m_records);
        return true;
    });
}

bool StoreRun::readHeader(const WalkedFile& walked, FileHeader& header, std::vector<NumberedRecord>& sink)
{
    StoreRecord record;
    if (skippedByName(walked, record, *m_reporter)) {
        finish(walked.index, std::move(record), 0, sink);
        return false;
    }
    // The meta header says all that the negotiation needs; a file without one is read up to the SOP Instance
    // UID.
    DcmFileFormat file;
    OFCondition cond = file.loadFile(OFFilename(record.path.c_str()), EXS_Unknown, EGL_noChange,
                                     maxReadLength, ERM_metaOnly);
    Dicom::StoreKey key;
    if (cond.good()) {
        DcmItem& meta = *file.getMetaInfo();
        key.sopClassUid = stringOf(meta, DCM_MediaStorageSOPClassUID);
        key.transferSyntaxUid = stringOf(meta, DCM_TransferSyntaxUID);
        record.sopInstanceUid = stringOf(meta, DCM_MediaStorageSOPInstanceUID);
    }
    if (cond.bad() || key.sopClassUid.empty() || key.transferSyntaxUid.empty() ||
        record.sopInstanceUid.empty()) {
        cond = file.loadFileUntilTag(OFFilename(record.path.c_str()), EXS_Unknown, EGL_noChange,
                                     maxReadLength, ERM_autoDetect, DcmTagKey(0x0008, 0x0019));
        if (cond.bad()) {
            record.outcome = StoreOutcome::Skipped;
            record.error = cond.text();
            m_reporter->warning(
                fmt::format("Skipping file '{}' since it is not a valid DICOM file", record.path));
            finish(walked.index, std::move(record), 0, sink);
            return false;
        }
        DcmDataset& dataset = *file.getDataset();
        record.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);
        for (const auto& [tag, name] : {std::pair<DcmTagKey, const char*>{DCM_SOPClassUID, "SOPClassUID"},
                                        {DCM_SOPInstanceUID, "SOPInstanceUID"}}) {
            if (stringOf(dataset, tag).empty()) {
                record.outcome = StoreOutcome::Failed;
                record.error = fmt::format("Mandatory attribute {} is empty or does not exist", name);
                m_reporter->error(fmt::format("Store failed: {}", record.error));
                finish(walked.index, std::move(record), 0, sink);
                return false;
            }
        }
        key = Dicom::storeKeyOf(dataset);
    }
    header.walked = walked;
    header.key = key;
    if (m_config.target) {
        header.key.transferSyntaxUid = transferSyntaxUid(*m_config.target);
    }
    return true;
}

void StoreRun::sendOnSingleAssociation()
{
    // First only what the negotiation needs; each file is loaded when its turn comes, so memory stays
    // bounded.
    std::vector<FileHeader> headers;
    std::size_t index = 0;
    walkFiles(
        m_config.paths,
        [&](const fs::path& path, WalkedKind kind) {
            if (canceled()) {
                return false;
            }
            FileHeader header;
            if (readHeader({path, kind, index++}, header, m_records)) {
                headers.push_back(std::move(header));
            }
            return true;
        },
        [this](const std::string& warning) { m_reporter->warning(warning); });

    std::vector<Dicom::StoreKey> keys;
    keys.reserve(headers.size());
    for (const FileHeader& header : headers) {
        keys.push_back(header.key);
    }
    std::size_t groupCount = 0;
    const std::vector<std::size_t> groups = Dicom::planAssociations(keys, !m_config.target, groupCount);

    for (std::size_t group = 0; group < groupCount; ++group) {
        std::vector<const FileHeader*> files;
        std::vector<Dicom::StoreKey> groupKeys;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (groups[i] == group) {
                files.push_back(&headers[i]);
                groupKeys.push_back(headers[i].key);
            }
        }
        auto notSent = [&](std::size_t from, const std::string& why) {
            for (std::size_t i = from; i < files.size(); ++i) {
                StoreRecord record;
                record.path = text(files[i]->walked.path);
                record.outcome = StoreOutcome::NotSent;
                record.error = why;
                finish(files[i]->walked.index, std::move(record), 0, m_records);
            }
        };
        if (canceled()) {
            notSent(0, "stopped");
            continue;
        }

        m_reporter->info(
            fmt::format("Sending files from '{}' to '{}' at '{}'", m_ownAet, m_config.remote.aet, m_address));
        std::unique_ptr<Dicom::StoreAssociation> association;
        try {
            association = std::make_unique<Dicom::StoreAssociation>(
                m_ownAet, m_config.remote, Dicom::storeContexts(groupKeys, !m_config.target), m_reporter);
        } catch (const std::exception& e) {
            m_reporter->error(fmt::format("Store failed: {}", e.what()));
            for (const FileHeader* file : files) {
                StoreRecord record;
                record.path = text(file->walked.path);
                record.outcome = StoreOutcome::Failed;
                record.error = e.what();
                finish(file->walked.index, std::move(record), 0, m_records);
            }
            continue;
        }

        std::vector<WalkedFile> walked;
        walked.reserve(files.size());
        for (const FileHeader* file : files) {
            walked.push_back(file->walked);
        }
        const std::size_t given = sendPrepared(walked, [&](PreparedFile& prepared, const WalkedFile& file) {
            if (!prepared.file) {
                finish(file.index, std::move(prepared.record), 0, m_records);
                return true;
            }
            m_reporter->info(fmt::format("Sending file '{}'", prepared.record.path));
            sendOn(*association, prepared, file.index, m_records);
            return association->usable();
        });
        notSent(given, association->usable() ? "stopped" : "the association had failed");
    }
}

unsigned StoreRun::workerCount() const
{
    const unsigned wanted = m_config.workers ? *m_config.workers : std::thread::hardware_concurrency();
    const std::size_t bounded = std::min<std::size_t>(std::max(wanted, 1u), m_total);
    return static_cast<unsigned>(std::max<std::size_t>(bounded, 1));
}

void StoreRun::sendInParallel()
{
    moodycamel::BlockingConcurrentQueue<WalkedFile> queue;
    std::atomic<std::size_t> handedOut{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> walkDone{false};
    std::atomic<bool> abandon{false};

    const unsigned count = workerCount();
    std::vector<std::vector<NumberedRecord>> sinks(count);
    std::vector<std::thread> workers;

    // Ends the walk as far as the workers are concerned and joins them, on every way out of this function.
    struct Joiner
    {
        std::vector<std::thread>& workers;
        std::atomic<bool>& walkDone;
        std::atomic<bool>& abandon;
        bool normalEnd = false;
        ~Joiner()
        {
            if (!normalEnd) {
                abandon = true;
            }
            walkDone = true;
            for (std::thread& worker : workers) {
                if (worker.joinable()) {
                    worker.join();
                }
            }
        }
    } joiner{workers, walkDone, abandon};

    for (unsigned w = 0; w < count; ++w) {
        workers.emplace_back([&, w] {
            // Every path handed out is taken by exactly one worker; the work ends when all have been taken.
            while (!abandon && !canceled()) {
                if (walkDone && taken == handedOut) {
                    break;
                }
                WalkedFile file;
                if (!queue.wait_dequeue_timed(file, std::chrono::milliseconds(100))) {
                    continue;
                }
                ++taken;
                try {
                    sendFile(file, sinks[w]);
                } catch (...) {
                    // sendFile reports its own failures; nothing may end the worker.
                }
            }
        });
    }

    std::size_t index = 0;
    walkFiles(
        m_config.paths,
        [&](const fs::path& path, WalkedKind kind) {
            if (canceled()) {
                return false;
            }
            ++handedOut;
            queue.enqueue(WalkedFile{path, kind, index++});
            return true;
        },
        [this](const std::string& warning) { m_reporter->warning(warning); });
    walkDone = true;
    joiner.normalEnd = true;
    for (std::thread& worker : workers) {
        worker.join();
    }

    // Paths handed out but never taken: the store was stopped.
    WalkedFile left;
    while (taken < handedOut && queue.try_dequeue(left)) {
        ++taken;
        StoreRecord record;
        record.path = text(left.path);
        record.outcome = StoreOutcome::NotSent;
        record.error = "stopped";
        finish(left.index, std::move(record), 0, m_records);
    }
    for (std::vector<NumberedRecord>& sink : sinks) {
        std::move(sink.begin(), sink.end(), std::back_inserter(m_records));
    }
}

} // namespace

StoreTask::StoreTask(StoreTaskConfig&& config, Reporter* reporter)
    : m_config(std::move(config)), m_reporter(reporter)
{
    qRegisterMetaType<StoreProgress>("Quillon::StoreProgress");
    qRegisterMetaType<StoreReport>("Quillon::StoreReport");
}

void StoreTask::run()
{
    StoreReport report;
    try {
        StoreRun run(
            m_config, m_reporter, [this] { return isCanceled(); },
            [this](const StoreProgress& progress) { emit this->progress(progress); });
        report = run.run();
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
    }
    emit storeFinished(report);
}

} // namespace Quillon
