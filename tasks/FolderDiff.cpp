#include "tasks/FolderDiff.h"

#include "dicom/CharacterSet.h"
#include "dicom/ElementText.h"
#include "dicom/Exception.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"
#include "tasks/FileWalk.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace fs = std::filesystem;

namespace Quillon {

namespace {

// The longest the job goes without telling its progress.
constexpr qint64 progressIntervalMs = 100;
// Where a load for the UID alone may stop: right after (0008,0018).
const DcmTagKey afterSopInstanceUid(0x0008, 0x0019);

QString text(const fs::path& path)
{
    return QFile::decodeName(path.c_str());
}

// A file of one tree and what it holds: its instance's UID, or why it could not be read.
struct TreeFile
{
    fs::path path;
    std::string uid;
    QString trouble;
};

// The SOP Instance UID of a file: from its meta header alone where that is of the plain kind, else from the
// start of its data set (and from its meta header when the data set has none).
void readUid(TreeFile& file)
{
    if (const std::optional<Dicom::MetaKey> key = Dicom::readMetaKey(file.path)) {
        file.uid = key->sopInstanceUid;
        return;
    }
    DcmFileFormat format;
    OFCondition loaded = Dicom::loadFileUntilTag(format, file.path, DCM_MaxReadLength, afterSopInstanceUid);
    if (loaded.good() && format.getMetaInfo()->card() == 0) {
        // Without a meta header any file passes for a data set whose first tag lies past the stop; only a
        // complete parse tells them apart.
        loaded = Dicom::loadFileUntilTag(format, file.path, DCM_MaxReadLength);
    }
    if (loaded.bad()) {
        file.trouble = QString::fromStdString(Dicom::loadFailureText(file.path, loaded));
        return;
    }
    file.uid = Dicom::stringOf(*format.getDataset(), DCM_SOPInstanceUID);
    if (file.uid.empty()) {
        file.uid = Dicom::stringOf(*format.getMetaInfo(), DCM_MediaStorageSOPInstanceUID);
    }
    if (file.uid.empty()) {
        file.trouble = QStringLiteral("'%1' holds no SOP Instance UID").arg(text(file.path));
    }
}

// Loads a file for the comparison of a pair, its text values converted to UTF-8. Throws Dicom::Exception with
// the reason.
std::unique_ptr<DcmFileFormat> loadPairFile(const fs::path& path)
{
    auto file = std::make_unique<DcmFileFormat>();
    const OFCondition loaded = Dicom::loadFileUntilTag(*file, path, DCM_MaxReadLength);
    if (loaded.bad()) {
        throw Dicom::Exception(Dicom::loadFailureText(path, loaded));
    }
    Dicom::convertToUtf8KeepingDeclaration(*file->getDataset());
    return file;
}

// Runs work(i) for every i below count on this thread and on a second one, as long as the job is not
// stopped; tick() is called on this thread now and then. Returns false when the job was stopped.
bool forEachOnTwoThreads(std::size_t count, const Task& task, const std::function<void(std::size_t)>& work,
                         const std::function<void(std::size_t done)>& tick)
{
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    const auto loop = [&](bool ticking) {
        QElapsedTimer clock;
        clock.start();
        for (std::size_t i = next++; i < count && !task.isCanceled(); i = next++) {
            work(i);
            ++done;
            if (ticking && clock.elapsed() >= progressIntervalMs) {
                tick(done.load());
                clock.restart();
            }
        }
    };
    std::thread second;
    if (count > 1 && std::thread::hardware_concurrency() > 1) {
        try {
            second = std::thread(loop, false);
        } catch (const std::system_error&) {
            // No second thread to be had: this one does everything.
        }
    }
    loop(true);
    if (second.joinable()) {
        second.join();
    }
    tick(done.load());
    return !task.isCanceled();
}

bool entryBefore(const FolderDiffEntry& a, const FolderDiffEntry& b)
{
    if (a.sopInstanceUid != b.sopInstanceUid) {
        return a.sopInstanceUid < b.sopInstanceUid;
    }
    if (a.kind != b.kind) {
        return a.kind < b.kind;
    }
    return std::tie(a.leftFile, a.rightFile, a.message) < std::tie(b.leftFile, b.rightFile, b.message);
}

} // namespace

QString folderDiffSummary(const FolderDiffCounts& counts, const QString& leftName, const QString& rightName)
{
    QString summary = QStringLiteral("%1 pairs identical, %2 different, %3 only in %4, %5 only in %6")
                          .arg(counts.identical)
                          .arg(counts.different)
                          .arg(counts.onlyLeft)
                          .arg(leftName)
                          .arg(counts.onlyRight)
                          .arg(rightName);
    if (counts.duplicates > 0) {
        summary += counts.duplicates == 1 ? QStringLiteral(", 1 duplicate")
                                          : QStringLiteral(", %1 duplicates").arg(counts.duplicates);
    }
    if (counts.unreadable > 0) {
        summary += QStringLiteral(", %1 unreadable").arg(counts.unreadable);
    }
    return summary;
}

FolderDiffTask::FolderDiffTask(fs::path left, fs::path right, DiffIgnoreList ignore, bool keepDifferences)
    : m_left(std::move(left)), m_right(std::move(right)), m_ignore(std::move(ignore)),
      m_keepDifferences(keepDifferences)
{
    qRegisterMetaType<std::shared_ptr<const FolderDiff>>("std::shared_ptr<const Quillon::FolderDiff>");
}

void FolderDiffTask::run()
{
    try {
        for (const fs::path& path : {m_left, m_right}) {
            std::error_code error;
            if (!fs::is_directory(path, error)) {
                emit diffFailed(fs::exists(path, error)
                                    ? QStringLiteral("'%1' is no folder").arg(text(path))
                                    : QStringLiteral("'%1' does not exist").arg(text(path)));
                return;
            }
        }
        auto diff = std::make_shared<FolderDiff>();

        // The files of both trees, the left first; what the walk cannot read is listed as it is met.
        std::vector<TreeFile> files;
        std::size_t leftCount = 0;
        QElapsedTimer clock;
        clock.start();
        for (const bool left : {true, false}) {
            const fs::path& root = left ? m_left : m_right;
            const auto unreadable = [&](const std::string& message) {
                FolderDiffEntry entry;
                entry.kind = FolderDiffEntry::Kind::Unreadable;
                entry.message = QString::fromStdString(message);
                diff->entries.push_back(std::move(entry));
            };
            const bool walked = walkFiles(
                {root},
                [&](const fs::path& path, WalkedKind kind) {
                    if (kind == WalkedKind::File) {
                        files.push_back(TreeFile{path, {}, {}});
                    }
                    if (clock.elapsed() >= progressIntervalMs) {
                        emit progress(Reading, static_cast<int>(files.size()), 0);
                        clock.restart();
                    }
                    return !isCanceled();
                },
                [](const std::string&) {
                    // Links to folders and special files inside a tree are passed over on purpose.
                },
                unreadable);
            if (!walked || isCanceled()) {
                return;
            }
            if (left) {
                leftCount = files.size();
            }
        }

        if (!forEachOnTwoThreads(
                files.size(), *this,
                [&files](std::size_t i) {
                    // Nothing may leave the second thread: a failure stays with its file.
                    try {
                        readUid(files[i]);
                    } catch (const std::exception& e) {
                        files[i].trouble = QString::fromUtf8(e.what());
                    }
                },
                [&](std::size_t done) {
                    emit progress(Reading, static_cast<int>(done), int(files.size()));
                })) {
            return;
        }

        // Each tree's files by path, so that the first of a UID's files is the same whatever order the file
        // system lists them in.
        const auto byPath = [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; };
        std::sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(leftCount), byPath);
        std::sort(files.begin() + static_cast<std::ptrdiff_t>(leftCount), files.end(), byPath);
        std::unordered_map<std::string, std::size_t> leftFiles;
        std::unordered_map<std::string, std::size_t> rightFiles;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const TreeFile& file = files[i];
            const bool left = i < leftCount;
            FolderDiffEntry entry;
            entry.sopInstanceUid = QString::fromStdString(file.uid);
            (left ? entry.leftFile : entry.rightFile) = text(file.path);
            if (!file.trouble.isEmpty()) {
                entry.kind = FolderDiffEntry::Kind::Unreadable;
                entry.message = file.trouble;
                diff->entries.push_back(std::move(entry));
                continue;
            }
            auto& tree = left ? leftFiles : rightFiles;
            if (!tree.emplace(file.uid, i).second) {
                entry.kind =
                    left ? FolderDiffEntry::Kind::DuplicateLeft : FolderDiffEntry::Kind::DuplicateRight;
                entry.message =
                    QStringLiteral("the same instance as '%1'").arg(text(files[tree[file.uid]].path));
                ++diff->counts.duplicates;
                diff->entries.push_back(std::move(entry));
            }
        }

        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const auto& [uid, index] : leftFiles) {
            const auto match = rightFiles.find(uid);
            if (match != rightFiles.end()) {
                pairs.emplace_back(index, match->second);
                continue;
            }
            FolderDiffEntry entry;
            entry.kind = FolderDiffEntry::Kind::OnlyLeft;
            entry.sopInstanceUid = QString::fromStdString(uid);
            entry.leftFile = text(files[index].path);
            ++diff->counts.onlyLeft;
            diff->entries.push_back(std::move(entry));
        }
        for (const auto& [uid, index] : rightFiles) {
            if (leftFiles.count(uid) == 0) {
                FolderDiffEntry entry;
                entry.kind = FolderDiffEntry::Kind::OnlyRight;
                entry.sopInstanceUid = QString::fromStdString(uid);
                entry.rightFile = text(files[index].path);
                ++diff->counts.onlyRight;
                diff->entries.push_back(std::move(entry));
            }
        }

        // Each pair compared; an identical pair leaves no entry.
        std::vector<std::optional<FolderDiffEntry>> compared(pairs.size());
        const bool comparedAll = forEachOnTwoThreads(
            pairs.size(), *this,
            [&](std::size_t i) {
                const TreeFile& left = files[pairs[i].first];
                const TreeFile& right = files[pairs[i].second];
                FolderDiffEntry entry;
                entry.sopInstanceUid = QString::fromStdString(left.uid);
                entry.leftFile = text(left.path);
                entry.rightFile = text(right.path);
                // Nothing may leave the second thread: a failure stays with its pair.
                try {
                    const std::unique_ptr<DcmFileFormat> leftFile = loadPairFile(left.path);
                    const std::unique_ptr<DcmFileFormat> rightFile = loadPairFile(right.path);
                    FileDiff pairDiff = compareLoadedFiles(*leftFile, *rightFile, m_ignore, false);
                    if (pairDiff.counts.identical()) {
                        return;
                    }
                    entry.kind = FolderDiffEntry::Kind::Changed;
                    entry.counts = pairDiff.counts;
                    if (m_keepDifferences) {
                        entry.differences = std::move(pairDiff.differences);
                    }
                } catch (const std::exception& e) {
                    entry.kind = FolderDiffEntry::Kind::Unreadable;
                    entry.message = QString::fromUtf8(e.what());
                }
                compared[i] = std::move(entry);
            },
            [&](std::size_t done) { emit progress(Comparing, static_cast<int>(done), int(pairs.size())); });
        if (!comparedAll) {
            return;
        }
        int different = 0;
        int unreadablePairs = 0;
        for (std::optional<FolderDiffEntry>& entry : compared) {
            if (entry) {
                ++(entry->kind == FolderDiffEntry::Kind::Changed ? different : unreadablePairs);
                diff->entries.push_back(std::move(*entry));
            }
        }
        diff->counts.different = different;
        diff->counts.identical = static_cast<int>(pairs.size()) - different - unreadablePairs;
        diff->counts.unreadable = static_cast<int>(
            std::count_if(diff->entries.begin(), diff->entries.end(), [](const FolderDiffEntry& entry) {
                return entry.kind == FolderDiffEntry::Kind::Unreadable;
            }));
        std::sort(diff->entries.begin(), diff->entries.end(), entryBefore);
        emit diffSucceeded(std::move(diff));
    } catch (const std::exception& e) {
        emit diffFailed(QStringLiteral("Comparing the folders failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace Quillon
