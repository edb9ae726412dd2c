/*
 * Turns the chosen files and folders into a list of SOP Class and Instance UID pairs, asks the
 * remote node to commit them and reports what became of each. The work runs in one pass: the walk
 * collects the pairs and, in step with them, the path of each file; the exchange gives an outcome;
 * the outcome is matched with the pairs again and becomes log lines, counts and report rows. The
 * position in the list is the only link between an instance and its file, so the two lists must
 * grow together. Files that cannot be used cost a warning, not the job.
 */
#include "tasks/StorageCommitmentTask.h"

#include "dicom/Exception.h"
#include "dicom/FileLoad.h"
#include "tasks/Csv.h"
#include "tasks/FileWalk.h"
#include "tasks/Reporter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

namespace Quillon {

namespace {

// Longer values stay on disk: only the two UIDs are needed.
const Uint32 maxReadLength = 4096;

// The lookup's condition is not checked: a missing element leaves the text empty, which
// readInstance treats as a reason to skip the file.
std::string uidOf(DcmDataset& dataset, const DcmTagKey& tag)
{
    OFString value;
    dataset.findAndGetOFString(tag, value);
    return value.c_str();
}

std::string notDicom(const std::string& path)
{
    return fmt::format("Skipping file '{}' since it is not a valid DICOM File", path);
}

// The instance of one regular file, or nothing (with a Warning) when it cannot be committed.
std::optional<Dicom::SopReference> readInstance(const std::filesystem::path& file, Reporter& reporter)
{
    const std::string utf8Path = file.u8string();
    // Decided by the exact file name, before the file is opened.
    if (file.filename() == "DICOMDIR") {
        reporter.warning(fmt::format("Skipping file '{}' since it is a DICOMDIR file", utf8Path));
        return std::nullopt;
    }
    DcmFileFormat fileFormat;
    const OFCondition loaded = Dicom::loadFileUntilTag(fileFormat, file, maxReadLength);
    // Tested ahead of the general failure so that a refusal is logged with its own text instead of
    // as a file that is not DICOM.
    if (Dicom::isReadingRefusal(loaded)) {
        reporter.warning(fmt::format("Skipping file: {}", loaded.text()));
        return std::nullopt;
    }
    if (loaded.bad()) {
        reporter.warning(notDicom(utf8Path));
        return std::nullopt;
    }
    DcmDataset& dataset = *fileFormat.getDataset();
    Dicom::SopReference instance{uidOf(dataset, DCM_SOPClassUID), uidOf(dataset, DCM_SOPInstanceUID)};
    if (instance.sopClassUid.empty() || instance.sopInstanceUid.empty()) {
        reporter.warning(
            fmt::format("Skipping file '{}' since it has no SOP Class UID or no SOP Instance UID", utf8Path));
        return std::nullopt;
    }
    return instance;
}

} // namespace

StorageCommitmentTask::StorageCommitmentTask(QString ownAet, Dicom::RemoteNode remote, QStringList files,
                                             StorageCommitmentResultSettings resultSettings,
                                             Reporter* reporter)
    : m_ownAet(std::move(ownAet)), m_remote(std::move(remote)), m_files(std::move(files)),
      m_resultSettings(resultSettings), m_reporter(reporter)
{
    // Qt needs the type registered at run time to carry the rows through a queued connection, as
    // when the receiver lives in another thread.
    qRegisterMetaType<CommitmentRows>();
}

void writeCommitmentReportCsv(const CommitmentRows& rows, std::ostream& out)
{
    // The mark must be the very first output, ahead of the header. The fields of each record below
    // follow the order of the header's columns.
    out << utf8ByteOrderMark;
    writeCsvRecord(out, {"Path", "SOP Class UID", "SOP Instance UID", "Result", "Failure Reason"});
    for (const CommitmentRow& row : rows) {
        writeCsvRecord(out, {row.path, row.sopClassUid, row.sopInstanceUid, row.result, row.failureReason});
    }
}

// Stopping and failing share one signal; the log tells them apart, with a warning for a stop and
// an error for a failure.
void StorageCommitmentTask::run()
{
    try {
        const std::vector<Dicom::SopReference> instances = readInstances();
        // Must come before the test for an empty list: a walk cut short returns what it had, so a
        // partial list would be sent, or an early stop would be logged as a lack of DICOM files.
        if (isCanceled()) {
            m_reporter->warning("Storage Commitment stopped before the request was sent");
            emit storageCommitmentFailed();
            return;
        }
        if (instances.empty()) {
            throw Dicom::Exception("None of the chosen files is a DICOM file with an instance to commit");
        }
        const Dicom::StorageCommitmentOutcome outcome =
            Dicom::storageCommitment(m_ownAet.toStdString(), m_remote, instances, m_resultSettings,
                                     m_reporter, [this] { return isCanceled(); });
        if (outcome.stopped) {
            m_reporter->warning("Storage Commitment stopped before its result arrived");
            emit storageCommitmentFailed();
            return;
        }
        reportResult(instances, outcome);
        emit storageCommitmentSucceeded();
    } catch (const std::exception& e) {
        m_reporter->error(fmt::format("Storage Commitment failed: {}", e.what()));
        emit storageCommitmentFailed();
    }
}

std::vector<Dicom::SopReference> StorageCommitmentTask::readInstances()
{
    std::vector<std::filesystem::path> paths;
    for (const QString& path : m_files) {
        // Going through UTF-8 keeps names outside the local code page intact on Windows.
        paths.push_back(std::filesystem::u8path(path.toStdString()));
    }
    std::vector<Dicom::SopReference> instances;
    // Only regular files are opened, so a named pipe or a device among the chosen entries cannot block the
    // job; folders are walked as the Store tool walks them.
    walkFiles(
        paths,
        [&](const std::filesystem::path& path, WalkedKind kind) {
            if (isCanceled()) {
                return false;
            }
            if (kind != WalkedKind::File) {
                m_reporter->warning(notDicom(path.u8string()));
            } else if (std::optional<Dicom::SopReference> instance = readInstance(path, *m_reporter)) {
                // Both lists grow here and nowhere else, so entry i of one belongs to entry i of
                // the other; a skipped file adds to neither.
                instances.push_back(std::move(*instance));
                m_instancePaths.push_back(path.u8string());
            }
            return true;
        },
        [this](const std::string& warning) { m_reporter->warning(warning); });
    return instances;
}

void StorageCommitmentTask::reportResult(const std::vector<Dicom::SopReference>& instances,
                                         const Dicom::StorageCommitmentOutcome& outcome)
{
    using State = Dicom::InstanceCommitment::State;
    std::size_t committed = 0;
    std::size_t failed = 0;
    std::size_t missing = 0;
    CommitmentRows rows;
    // The loop finds each file by index, so it relies on the commitments coming back in the order
    // of the instances.
    const std::vector<Dicom::InstanceCommitment> commitments =
        Dicom::commitmentOfInstances(instances, outcome.reports);
    for (std::size_t i = 0; i < commitments.size(); ++i) {
        const Dicom::InstanceCommitment& instance = commitments[i];
        const std::string& uid = instance.reference.sopInstanceUid;
        CommitmentRow row{i < m_instancePaths.size() ? m_instancePaths[i] : std::string(),
                          instance.reference.sopClassUid, uid, std::string(), std::string()};
        switch (instance.state) {
        case State::Committed:
            ++committed;
            row.result = "committed";
            break;
        case State::Failed:
            ++failed;
            row.result = "failed";
            if (instance.failureReason) {
                // The number is written in hexadecimal: a reason of 274 gives "0x112", then a
                // colon and its meaning.
                row.failureReason = fmt::format("{:#x}: {}", *instance.failureReason,
                                                Dicom::failureReasonMeaning(*instance.failureReason));
                m_reporter->warning(fmt::format("Not committed: {} (Failure Reason {}), file '{}'", uid,
                                                row.failureReason, row.path));
            } else {
                m_reporter->warning(
                    fmt::format("Not committed: {} (no Failure Reason given), file '{}'", uid, row.path));
            }
            break;
        // An instance that the reports leave out is counted apart from the failed ones, and the
        // run still ends as succeeded.
        case State::NotReported:
            ++missing;
            row.result = "not reported";
            m_reporter->warning(fmt::format("Not reported: {}, file '{}'", uid, row.path));
            break;
        }
        rows.push_back(std::move(row));
    }
    m_reporter->info(fmt::format("Storage Commitment result: {} of {} committed, {} failed, {} not reported",
                                 committed, instances.size(), failed, missing));
    // With five instances, three committed, one failed and one not reported, this sends 3 and 5.
    // The rows go last because they are moved away.
    emit storageCommitmentResult(static_cast<int>(committed), static_cast<int>(instances.size()));
    emit storageCommitmentReport(std::move(rows));
}

} // namespace Quillon
