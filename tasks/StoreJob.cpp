#include "tasks/StoreJob.h"

#include "dicom/Convert.h"
#include "dicom/ElementText.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"
#include "dicom/Store.h"
#include "tasks/StoreInParallel.h"
#include "tasks/StoreOneAtATime.h"
#include "tasks/StoreSingleAssociation.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace Quillon {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> heldFiles{0};
std::atomic<std::size_t> mostHeldFiles{0};

// A file read for sending, counted while it exists.
class HeldFile : public DcmFileFormat
{
public:
    HeldFile()
    {
        const std::size_t now = ++heldFiles;
        std::size_t most = mostHeldFiles.load();
        while (now > most && !mostHeldFiles.compare_exchange_weak(most, now)) {
        }
    }
    ~HeldFile() override { --heldFiles; }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
};
using Dicom::stringOf;

} // namespace

HeldMessages::HeldMessages()
{
    // Without a context object the functor runs at once, in the thread that reports.
    QObject::connect(&m_reporter, &Reporter::newMessage,
                     [this](const QString& text, MessageCategory category) {
                         m_messages.emplace_back(category, text.toStdString());
                     });
}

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

WalkedFile walkedFile(const fs::path& path, WalkedKind kind, std::size_t index)
{
    return {path.u8string(), kind, index};
}

StoreJob::StoreJob(const StoreTaskConfig& config, Reporter* reporter, std::function<bool()> canceled,
                   std::function<void(const StoreProgress&)> onProgress)
    : m_config(config), m_reporter(reporter), m_ownAet(config.ownAet.toStdString()),
      m_address(fmt::format("{}:{}", config.remote.host, config.remote.port)),
      m_canceled(std::move(canceled)), m_onProgress(std::move(onProgress))
{
}

StoreReport StoreJob::run()
{
    m_reporter->info("Checking how many files need to be sent...");
    m_total = countFiles(m_config.paths);
    m_reporter->info(fmt::format("Total files to sent: {}", m_total));
    if (m_total == 0) {
        m_reporter->error("Store failed: No files to store");
        StoreReport report;
        return report;
    }
    // One record per file: room for all at once, so that the records are never moved to a larger array.
    m_records.reserve(m_total);
    emitProgress();

    try {
        if (m_config.parallel) {
            sendInParallel(*this);
        } else if (m_config.useSingleAssociation) {
            sendOnSingleAssociation(*this);
        } else {
            sendOneAtATime(*this);
        }
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
    }

    StoreReport report = buildReport();
    m_reporter->info(m_stopReported ? "Store stopped" : "Store finished");
    m_reporter->info(summaryText(report.summary));
    return report;
}

StoreReport StoreJob::buildReport()
{
    m_records.sortByOrder();
    StoreReport report;
    StoreSummary& summary = report.summary;
    summary.total = m_total;
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        switch (m_records.outcome(i)) {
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
    }
    // The records go into the report as they are: a store of many files has many.
    report.records = std::move(m_records);
    m_records = {};
    if (m_config.target) {
        const std::string chosen = transferSyntaxUid(*m_config.target);
        std::map<std::string, std::size_t> instead;
        for (std::size_t i = 0; i < report.records.size(); ++i) {
            const StoreOutcome outcome = report.records.outcome(i);
            const bool sent = outcome == StoreOutcome::Sent || outcome == StoreOutcome::SentWithWarning;
            if (sent && report.records.transferSyntaxUid(i) != chosen) {
                ++instead[report.records.transferSyntaxUid(i)];
            }
        }
        if (!instead.empty()) {
            summary.refusedSyntax = Dicom::transferSyntaxText(chosen);
        }
        for (const auto& [uid, count] : instead) {
            summary.sentInstead.emplace_back(Dicom::transferSyntaxText(uid), count);
        }
    }
    // Files of the count that the store never reached: it was stopped, or the folders changed meanwhile.
    if (report.records.size() < m_total) {
        summary.notSent += m_total - report.records.size();
    }
    summary.elapsedSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    return report;
}

std::size_t StoreJob::filesHeld()
{
    return heldFiles.load();
}

std::size_t StoreJob::mostFilesHeld()
{
    return mostHeldFiles.load();
}

void StoreJob::resetMostFilesHeld()
{
    mostHeldFiles.store(heldFiles.load());
}

bool StoreJob::canceled()
{
    if (!m_canceled()) {
        return false;
    }
    if (!m_stopReported.exchange(true)) {
        m_reporter->warning("Store stopped: the files not sent yet are left out");
    }
    return true;
}

void StoreJob::walk(const std::function<bool(const fs::path&, WalkedKind)>& visit)
{
    walkFiles(m_config.paths, visit, [this](const std::string& warning) { m_reporter->warning(warning); });
}

void StoreJob::emitProgress()
{
    StoreProgress progress;
    progress.filesDone = m_filesDone.load();
    progress.filesTotal = m_total;
    progress.bytesSent = m_bytesSent.load();
    progress.elapsedSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    m_onProgress(progress);
}

void StoreJob::finish(std::size_t index, StoreRecord&& record, std::uint64_t bytes, StoreRecords& sink)
{
    if (record.outcome == StoreOutcome::Sent || record.outcome == StoreOutcome::SentWithWarning) {
        m_bytesSent += bytes;
    }
    record.order = index;
    if (m_recordSink) {
        m_recordSink(record);
    }
    sink.push_back(record);
    ++m_filesDone;
    emitProgress();
}

void StoreJob::finishNotSent(const std::vector<WalkedFile>& files, const std::string& why, StoreRecords& sink)
{
    for (const WalkedFile& file : files) {
        StoreRecord record;
        record.path = file.path;
        record.outcome = StoreOutcome::NotSent;
        record.error = why;
        finish(file.index, std::move(record), 0, sink);
    }
}

bool StoreJob::skippedByName(const WalkedFile& walked, StoreRecord& record, Reporter& out) const
{
    record.path = walked.path;
    record.outcome = StoreOutcome::Skipped;
    switch (walked.kind) {
    case WalkedKind::Special:
        record.error = "neither a regular file nor a folder";
        out.warning(
            fmt::format("Skipping '{}' since it is neither a regular file nor a folder", record.path));
        return true;
    case WalkedKind::Missing:
        record.error = Dicom::loadFailureText(walked.path, EC_IllegalCall);
        out.warning(fmt::format("Skipping file '{}' since it is not a valid DICOM file", record.path));
        return true;
    case WalkedKind::File:
        break;
    }
    // The walk's paths are UTF-8 text with "/" between their parts: the name is what follows the last one.
    const std::string::size_type slash = walked.path.rfind('/');
    if (std::string_view(walked.path).substr(slash == std::string::npos ? 0 : slash + 1) == "DICOMDIR") {
        record.error = "DICOMDIR";
        out.warning(fmt::format("Skipping file '{}' since it is a DICOMDIR file", record.path));
        return true;
    }
    record.outcome = StoreOutcome::NotSent;
    return false;
}

PreparedFile StoreJob::prepare(const WalkedFile& walked, Reporter& out) const
{
    try {
        return prepareUncaught(walked, out);
    } catch (const std::exception& e) {
        PreparedFile failed;
        failed.record.path = walked.path;
        failed.record.outcome = StoreOutcome::Failed;
        failed.record.error = e.what();
        out.error(fmt::format("Store failed: {}", e.what()));
        return failed;
    }
}

bool acceptLoadedFile(const OFCondition& loaded, DcmDataset* dataset, StoreRecord& record, Reporter& out,
                      Dicom::StoreUids& uids)
{
    if (Dicom::isReadingRefusal(loaded)) {
        // A DICOM file that is not read for its own sake (nested too deep, inflating too far) is not sent.
        record.outcome = StoreOutcome::Failed;
        record.error = loaded.text();
        out.error(fmt::format("Store failed: {}", record.error));
        return false;
    }
    if (loaded.bad()) {
        record.outcome = StoreOutcome::Skipped;
        record.error = Dicom::loadFailureText(std::filesystem::u8path(record.path), loaded);
        out.warning(fmt::format("Skipping file '{}' since it is not a valid DICOM file", record.path));
        return false;
    }
    uids = Dicom::storeUidsOf(*dataset);
    record.sopInstanceUid = uids.sopInstanceUid;
    // A file without these would spoil the proposal of every file that shares its association.
    if (std::optional<std::string> missing = Dicom::missingUidText(uids)) {
        record.outcome = StoreOutcome::Failed;
        record.error = std::move(*missing);
        out.error(fmt::format("Store failed: {}", record.error));
        return false;
    }
    return true;
}

PreparedFile StoreJob::prepareUncaught(const WalkedFile& walked, Reporter& out) const
{
    PreparedFile prepared;
    prepared.walked = walked;
    StoreRecord& record = prepared.record;
    if (skippedByName(walked, record, out)) {
        return prepared;
    }

    std::unique_ptr<DcmFileFormat> file = std::make_unique<HeldFile>();
    const fs::path path = fs::u8path(record.path);
    std::optional<std::uint64_t> size;
    const OFCondition cond = Dicom::loadFileUntilTag(*file, path, maxReadLength, DCM_UndefinedTagKey, &size);
    if (!acceptLoadedFile(cond, file->getDataset(), record, out, prepared.uids)) {
        return prepared;
    }
    DcmDataset& dataset = *file->getDataset();

    if (const std::optional<TransferSyntax> target = targetFor(prepared.uids.sopClassUid)) {
        try {
            const std::string current = DcmXfer(dataset.getCurrentXfer()).getXferID();
            if (transferSyntaxFromUid(current) != *target) {
                out.info(
                    fmt::format("Converting dataset from {} to {}", current, transferSyntaxUid(*target)));
                // Files are converted side by side. Each conversion codes on the threads of the machine's
                // budget that are free as it starts (at least one, waited for), so that it also takes the
                // cores that the others leave while they send; together they never code on more threads
                // than the machine has.
                Dicom::convertDataset(dataset, *target, out, 0);
            }
        } catch (const std::exception& e) {
            record.outcome = StoreOutcome::Failed;
            record.error = e.what();
            out.error(fmt::format("Failed to convert dataset: {}", e.what()));
            return prepared;
        }
        // The coding may have given the data set a new instance UID.
        prepared.uids.sopInstanceUid = stringOf(dataset, DCM_SOPInstanceUID);
        record.sopInstanceUid = prepared.uids.sopInstanceUid;
    }

    if (!size) {
        std::error_code error;
        size = fs::file_size(path, error);
    }
    prepared.bytes = *size;
    prepared.file = std::move(file);
    return prepared;
}

std::size_t StoreJob::sendPrepared(const std::vector<WalkedFile>& files, const SendStep& send)
{
    // Converting is the slow part: as many files as there are cores are converted side by side ahead of the
    // one being sent, so the cores stay busy while the files still go in order. Without a conversion,
    // preparing a file is only a short read: a thread of its own would cost more in hand-overs than the
    // overlap gains, so the next file is read on this thread while the peer takes the current one.
    const bool converting = m_config.target.has_value();
    const std::size_t ahead = std::max(2u, std::thread::hardware_concurrency());
    // Messages of a preparation are held until the file's turn, so that the log keeps the order of the files.
    HeldMessages held;
    auto prepareHeld = [this](const WalkedFile& walked, HeldMessages& into) {
        PreparedFile prepared = prepare(walked, into.reporter());
        prepared.messages = into.take();
        return prepared;
    };
    // Futures of std::async wait for their work when they go, so no preparation outlives this function.
    std::deque<std::future<PreparedFile>> converted;
    std::optional<PreparedFile> next;
    std::size_t queued = 0;
    // Starts (converting) or does (reading) the preparation of the files after the one being sent.
    auto prepareAhead = [&] {
        if (converting) {
            while (queued < files.size() && converted.size() < ahead && !canceled()) {
                converted.push_back(std::async(std::launch::async, [prepareHeld, walked = files[queued++]] {
                    HeldMessages own;
                    return prepareHeld(walked, own);
                }));
            }
        } else if (!next && queued < files.size() && !canceled()) {
            next = prepareHeld(files[queued++], held);
        }
    };
    auto takeNext = [&]() -> std::optional<PreparedFile> {
        prepareAhead();
        std::optional<PreparedFile> taken;
        if (converting && !converted.empty()) {
            taken = converted.front().get();
            converted.pop_front();
        } else if (!converting) {
            taken.swap(next);
        }
        return taken;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::optional<PreparedFile> current = takeNext();
        if (!current || canceled()) {
            return i;
        }
        report(current->messages, *m_reporter);
        if (!send(*current, files[i], prepareAhead)) {
            return i + 1;
        }
    }
    return files.size();
}

std::optional<TransferSyntax> StoreJob::targetFor(const std::string& sopClassUid) const
{
    if (!m_config.target) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_refusedMutex);
    const auto refused = m_refusedTargets.find(sopClassUid);
    return refused == m_refusedTargets.end() ? *m_config.target : refused->second;
}

void StoreJob::noteRefusedTarget(const std::string& sopClassUid, const std::string& acceptedUid)
{
    {
        std::lock_guard<std::mutex> lock(m_refusedMutex);
        if (!m_refusedTargets.emplace(sopClassUid, transferSyntaxFromUid(acceptedUid)).second) {
            return;
        }
    }
    m_reporter->warning(fmt::format("The peer refused {} for SOP class {}: its files go as {}",
                                    Dicom::transferSyntaxText(transferSyntaxUid(*m_config.target)),
                                    sopClassUid, Dicom::transferSyntaxText(acceptedUid)));
}

void StoreJob::sendOn(Dicom::StoreAssociation& association, PreparedFile& prepared, std::size_t index,
                      StoreRecords& sink, const std::function<void()>& whilePeerWorks)
{
    try {
        Dicom::StoreContext context = association.contextFor(prepared.uids, prepared.dataset());
        if (context.alternative && m_config.target) {
            noteRefusedTarget(prepared.uids.sopClassUid, context.transferSyntaxUid);
            PreparedFile again = prepare(prepared.walked, *m_reporter);
            if (!again.file) {
                finish(index, std::move(again.record), 0, sink);
                return;
            }
            prepared = std::move(again);
            context = association.contextFor(prepared.uids, prepared.dataset());
        }
        send(association, prepared, context, whilePeerWorks);
    } catch (const std::exception& e) {
        prepared.record.outcome = StoreOutcome::Failed;
        prepared.record.error = e.what();
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
    }
    finish(index, std::move(prepared.record), prepared.bytes, sink);
}

void StoreJob::send(Dicom::StoreAssociation& association, PreparedFile& prepared,
                    const Dicom::StoreContext& context, const std::function<void()>& whilePeerWorks)
{
    StoreRecord& record = prepared.record;
    DcmDataset& dataset = prepared.dataset();
    if (context.alternative) {
        m_reporter->warning(fmt::format("Sending file '{}' as {} since the peer does not accept its transfer "
                                        "syntax {}",
                                        record.path, context.transferSyntaxUid,
                                        DcmXfer(dataset.getCurrentXfer()).getXferID()));
    }
    record.transferSyntaxUid = context.transferSyntaxUid;
    association.sendRequest(dataset, context, prepared.uids);
    // As after any decoding on the way, which may have given the dataset a new instance UID.
    record.sopInstanceUid = prepared.uids.sopInstanceUid;
    // Nothing of the file is kept once it has gone.
    prepared.file.reset();
    if (whilePeerWorks) {
        whilePeerWorks();
    }
    const unsigned short status = association.receiveResponse();
    record.status = status;
    record.statusMeaning = Dicom::storeStatusMeaning(status);
    record.outcome = status == STATUS_Success          ? StoreOutcome::Sent
                     : Dicom::isAcceptedStatus(status) ? StoreOutcome::SentWithWarning
                                                       : StoreOutcome::Failed;
    Dicom::checkStoreStatus(status);
}

void StoreJob::sendAlone(PreparedFile& prepared, std::size_t index, StoreRecords& sink,
                         const std::function<void()>& whilePeerWorks)
{
    if (!prepared.file) {
        finish(index, std::move(prepared.record), 0, sink);
        return;
    }
    m_reporter->info(fmt::format("Sending file '{}' from '{}' to '{}' at '{}'", prepared.record.path,
                                 m_ownAet, m_config.remote.aet, m_address));
    std::unique_ptr<Dicom::StoreAssociation> association;
    try {
        // With a chosen syntax, the proposal is the same whatever became of the file: the chosen syntax and
        // the uncompressed ones.
        Dicom::StoreKey key = Dicom::storeKeyOf(prepared.dataset());
        if (m_config.target) {
            key.transferSyntaxUid = transferSyntaxUid(*m_config.target);
        }
        const std::vector<Dicom::PresentationContext> contexts = Dicom::storeContexts({key}, true);
        association = std::make_unique<Dicom::StoreAssociation>(m_ownAet, m_config.remote, contexts,
                                                                m_reporter, m_canceled);
    } catch (const std::exception& e) {
        prepared.record.outcome = StoreOutcome::Failed;
        prepared.record.error = e.what();
        m_reporter->error(fmt::format("Store failed: {}", e.what()));
        finish(index, std::move(prepared.record), 0, sink);
        return;
    }
    sendOn(*association, prepared, index, sink, whilePeerWorks);
}

} // namespace Quillon
