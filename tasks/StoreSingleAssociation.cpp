#include "tasks/StoreSingleAssociation.h"

#include "dicom/ElementText.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"
#include "dicom/Store.h"
#include "tasks/StoreJob.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <fmt/format.h>

#include <exception>
#include <map>
#include <utility>

namespace Quillon {

namespace {

using Dicom::stringOf;

// What the negotiation of the single association needs of a file, read from its start.
struct FileHeader
{
    WalkedFile walked;
    Dicom::StoreKey key;
};

// What the negotiation needs of a file whose meta header is not of the plain kind, read by the toolkit: from
// its meta header, or, where that lacks a UID, from the data set up to the SOP Instance UID. False (with the
// record's outcome given and said) when the file cannot go.
bool readKeyByToolkit(StoreRecord& record, Dicom::StoreKey& key, Reporter& reporter)
{
    DcmFileFormat file;
    // The meta header alone, after the same check as any load (a meta header may hold sequences too); a
    // refused one goes on to the load below, which says why.
    const std::filesystem::path path = std::filesystem::u8path(record.path);
    OFCondition cond = EC_IllegalCall;
    if (!Dicom::readingRefusal(path, DcmTagKey(0x0003, 0x0000))) {
        cond = file.loadFile(OFFilename(record.path.c_str()), EXS_Unknown, EGL_noChange, maxReadLength,
                             ERM_metaOnly);
    }
    if (cond.good()) {
        DcmItem& meta = *file.getMetaInfo();
        key.sopClassUid = stringOf(meta, DCM_MediaStorageSOPClassUID);
        key.transferSyntaxUid = stringOf(meta, DCM_TransferSyntaxUID);
        record.sopInstanceUid = stringOf(meta, DCM_MediaStorageSOPInstanceUID);
        if (!key.sopClassUid.empty() && !key.transferSyntaxUid.empty() && !record.sopInstanceUid.empty()) {
            return true;
        }
    }
    cond = Dicom::loadFileUntilTag(file, path, maxReadLength, DcmTagKey(0x0008, 0x0019));
    Dicom::StoreUids uids;
    if (!acceptLoadedFile(cond, file.getDataset(), record, reporter, uids)) {
        return false;
    }
    key = Dicom::storeKeyOf(*file.getDataset());
    return true;
}

// Reads what the negotiation needs; false (with the file recorded) when the file cannot go.
bool readHeader(StoreJob& job, const WalkedFile& walked, FileHeader& header)
{
    Reporter& reporter = job.reporter();
    StoreRecord record;
    if (job.skippedByName(walked, record, reporter)) {
        job.finish(walked.index, std::move(record), 0, job.records());
        return false;
    }
    // The meta header says all that the negotiation needs; a file without one is read up to the SOP Instance
    // UID. A plain header is read without the toolkit's parser, at a fraction of the cost.
    Dicom::StoreKey key;
    if (const std::optional<Dicom::MetaKey> plain =
            Dicom::readMetaKey(std::filesystem::u8path(record.path))) {
        key.sopClassUid = plain->sopClassUid;
        key.transferSyntaxUid = plain->transferSyntaxUid;
    } else if (!readKeyByToolkit(record, key, reporter)) {
        job.finish(walked.index, std::move(record), 0, job.records());
        return false;
    }
    header.walked = walked;
    header.key = key;
    if (job.config().target) {
        header.key.transferSyntaxUid = transferSyntaxUid(*job.config().target);
    }
    return true;
}

// Sends the files of one group on one association.
void sendGroup(StoreJob& job, const std::vector<WalkedFile>& files, const std::vector<Dicom::StoreKey>& keys)
{
    const StoreTaskConfig& config = job.config();
    Reporter& reporter = job.reporter();
    if (job.canceled()) {
        job.finishNotSent(files, "stopped", job.records());
        return;
    }

    reporter.info(fmt::format("Sending files from '{}' to '{}' at '{}'", job.ownAet(), config.remote.aet,
                              job.address()));
    std::unique_ptr<Dicom::StoreAssociation> association;
    try {
        association = std::make_unique<Dicom::StoreAssociation>(job.ownAet(), config.remote,
                                                                Dicom::storeContexts(keys, true), &reporter,
                                                                [&job] { return job.stopRequested(); });
    } catch (const std::exception& e) {
        reporter.error(fmt::format("Store failed: {}", e.what()));
        for (const WalkedFile& file : files) {
            StoreRecord record;
            record.path = file.path;
            record.outcome = StoreOutcome::Failed;
            record.error = e.what();
            job.finish(file.index, std::move(record), 0, job.records());
        }
        return;
    }

    const std::size_t given = job.sendPrepared(files, [&](PreparedFile& prepared, const WalkedFile& file,
                                                          const std::function<void()>& whilePeerWorks) {
        if (!prepared.file) {
            job.finish(file.index, std::move(prepared.record), 0, job.records());
            return true;
        }
        reporter.info(fmt::format("Sending file '{}'", prepared.record.path));
        job.sendOn(*association, prepared, file.index, job.records(), whilePeerWorks);
        return association->usable();
    });
    job.finishNotSent(
        std::vector<WalkedFile>(files.begin() + static_cast<std::ptrdiff_t>(given), files.end()),
        association->usable() ? "stopped" : "the association had failed", job.records());
}

} // namespace

void sendOnSingleAssociation(StoreJob& job)
{
    // Files are many, their keys few: each file keeps the number of its key among the distinct ones.
    std::vector<Dicom::StoreKey> keys;
    std::map<std::pair<std::string, std::string>, std::size_t> keyNumbers;
    std::vector<std::pair<WalkedFile, std::size_t>> headers;
    // The count is right unless the folders change meanwhile: room for all at once, never a second array.
    headers.reserve(job.total());
    std::size_t index = 0;
    job.walk([&](const std::filesystem::path& path, WalkedKind kind) {
        if (job.canceled()) {
            return false;
        }
        FileHeader header;
        if (readHeader(job, walkedFile(path, kind, index++), header)) {
            const auto number = keyNumbers.emplace(
                std::make_pair(header.key.sopClassUid, header.key.transferSyntaxUid), keys.size());
            if (number.second) {
                keys.push_back(header.key);
            }
            headers.emplace_back(std::move(header.walked), number.first->second);
        }
        return true;
    });

    // Equal keys share a group, so the groups of the distinct keys are those of the files.
    std::size_t groupCount = 0;
    const std::vector<std::size_t> groups = Dicom::planAssociations(keys, true, groupCount);
    for (std::size_t group = 0; group < groupCount; ++group) {
        std::vector<WalkedFile> files;
        if (groupCount == 1) {
            files.reserve(headers.size());
        }
        for (auto& [walked, key] : headers) {
            if (groups[key] == group) {
                files.push_back(std::move(walked));
            }
        }
        std::vector<Dicom::StoreKey> groupKeys;
        for (std::size_t key = 0; key < keys.size(); ++key) {
            if (groups[key] == group) {
                groupKeys.push_back(keys[key]);
            }
        }
        if (groupCount == 1) {
            // Every file is in the group now.
            std::vector<std::pair<WalkedFile, std::size_t>>().swap(headers);
        }
        sendGroup(job, files, groupKeys);
    }
}

} // namespace Quillon
