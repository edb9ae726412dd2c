// The diff's speed, in two parts, with files made in a temporary folder and deleted at the end.
//
// 1. Two multi-frame files of 100 MiB each whose pixel data differs only in the last frame: the comparison
//    with the aligned dumps, as the window asks for it, must take under a second and the process's peak
//    resident memory must stay under 300 MB (getrusage, ru_maxrss, read after this part, which runs first).
//    The result is checked: exactly the pixel data changed, and the pixel data left on disk in the dumps.
// 2. Two folders of 10,000 small files each, in different layouts (flat against study/series folders), 1 %
//    of the right ones changed: the folder diff against DCMTK's "dcmdump -q +sd +r" over both trees, which
//    reads every file once as a diff must. Each side runs once to warm the page cache, then three times by
//    turns; the medians are compared (dcmdump's seconds over the diff's). dcmdump's output is checked to hold
//    the dump of every file, the diff's to find every changed pair and nothing else.
//
// Usage: bench_diff [files per folder, default 10000]

#include "BenchGoals.h"
#include "BenchImages.h"

#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"
#include "tasks/FolderDiff.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fmt/core.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quillon;

namespace {

constexpr std::uint32_t frames = 200;
constexpr std::uint32_t pixelBytes = Bench::largeFrameBytes * frames; // 100 MiB
// The longest one run of dcmdump or of the folder diff may take.
constexpr int runDeadlineMs = 600000;
const std::string uidRoot = "1.2.826.0.1.5550199.98.";

// The large file of part 1: the last frame holds `lastFrame`, every other its number.
void makeMultiFrameFile(const QString& path, char lastFrame)
{
    Bench::writeLargeMultiFrameFile(
        QFile::encodeName(path).toStdString(), uidRoot + "9", frames,
        [lastFrame](std::uint32_t i) { return i + 1 == frames ? lastFrame : static_cast<char>(i); });
}

// The small files: the left flat, the right in a folder per hundred; every hundredth right file has another
// patient name.
void makeTrees(const QString& left, const QString& right, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString leftPath = QDir(left).filePath(QString("%1.dcm").arg(i));
        const QString folder = QDir(right).filePath(QString("study%1/series").arg(i / 100));
        QDir().mkpath(folder);
        const QString rightPath = QDir(folder).filePath(QString("IM%1").arg(i, 6, 10, QChar('0')));
        if (!Bench::writeSmallCtFile(leftPath, i, uidRoot) ||
            !Bench::writeSmallCtFile(rightPath, i, uidRoot)) {
            throw std::runtime_error("Writing the small files failed");
        }
        if (i % 100 == 50) {
            DcmFileFormat file;
            if (file.loadFile(QFile::encodeName(rightPath).constData()).bad() ||
                file.getDataset()->putAndInsertString(DCM_PatientName, "Changed^Name").bad() ||
                file.saveFile(QFile::encodeName(rightPath).constData(), EXS_LittleEndianExplicit).bad()) {
                throw std::runtime_error("Changing a small file failed");
            }
        }
    }
}

// One run of dcmdump over both trees: its seconds, or nothing (and why) when it failed or did not print the
// dump of every file.
std::optional<double> runDcmdump(const QString& dcmdump, const QStringList& trees, int files,
                                 std::string& why)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(dcmdump, QStringList{"-q", "+sd", "+r"} + trees);
    // Counted as it streams in, so that the output need not be kept.
    const QByteArray marker("# Dicom-File-Format");
    int dumps = 0;
    QByteArray tail;
    while (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0) {
        if (clock.elapsed() > runDeadlineMs) {
            process.kill();
            process.waitForFinished(5000);
            why = "dcmdump did not end in time";
            return std::nullopt;
        }
        process.waitForReadyRead(1000);
        const QByteArray chunk = tail + process.readAllStandardOutput();
        if (chunk.isEmpty()) {
            continue;
        }
        for (int at = chunk.indexOf(marker); at >= 0; at = chunk.indexOf(marker, at + marker.size())) {
            ++dumps;
        }
        // A marker cut by the chunk's end is found with the next one; one counted already is too long to be
        // found again in what is kept.
        tail = chunk.right(marker.size() - 1);
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || dumps != files) {
        why = fmt::format("dcmdump failed or did not dump every file ({} of {})", dumps, files);
        return std::nullopt;
    }
    return seconds;
}

// One run of the folder diff: its seconds, or nothing (and why) when it failed or found something other than
// the changed pairs.
std::optional<double> runFolderDiff(const QString& left, const QString& right, int files, std::string& why)
{
    FolderDiffTask task(QFile::encodeName(left).toStdString(), QFile::encodeName(right).toStdString(),
                        DiffIgnoreList(), false);
    std::shared_ptr<const FolderDiff> result;
    QObject::connect(&task, &FolderDiffTask::diffSucceeded,
                     [&result](const std::shared_ptr<const FolderDiff>& diff) { result = diff; });
    const auto start = std::chrono::steady_clock::now();
    task.run();
    const auto end = std::chrono::steady_clock::now();
    const int changed = files / 100;
    if (!result || result->counts.different != changed || result->counts.identical != files - changed ||
        result->counts.onlyLeft != 0 || result->counts.onlyRight != 0 || result->counts.unreadable != 0 ||
        int(result->entries.size()) != changed) {
        why = "the folder diff failed or did not find the changed pairs alone";
        return std::nullopt;
    }
    return std::chrono::duration<double>(end - start).count();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const int files = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
    Bench::Goals goals;
    Bench::Goal& largeTime = goals.add("diff of two 100 MiB multi-frame files with the aligned dumps",
                                       Bench::Goal::Kind::Under, 1, "s");
    Bench::Goal& largeMemory =
        goals.add("peak resident memory of that diff", Bench::Goal::Kind::Under, 300, "MB");
    Bench::Goal& folderSpeed = goals.add(
        fmt::format("folder diff of 2 x {} small files against dcmdump -q +sd +r (its time over ours)",
                    files),
        Bench::Goal::Kind::AtLeast, 1.0, "x");

    QTemporaryDir dir(QDir::temp().filePath("orvane-bench-diff-XXXXXX"));
    if (!dir.isValid()) {
        goals.failRest("no temporary folder");
        return goals.finish();
    }
    try {
        // 1. Two large files.
        const QString leftLarge = dir.filePath("left-large.dcm");
        const QString rightLarge = dir.filePath("right-large.dcm");
        makeMultiFrameFile(leftLarge, 1);
        makeMultiFrameFile(rightLarge, 2);
        const long peakBefore = Bench::peakResidentKilobytes();
        std::string largeWhy;
        const std::optional<double> largeSeconds = Bench::warmedMedianOfThree([&]() -> std::optional<double> {
            const auto start = std::chrono::steady_clock::now();
            const FileDiff diff =
                compareFiles(QFile::encodeName(leftLarge).toStdString(),
                             QFile::encodeName(rightLarge).toStdString(), DiffIgnoreList(), true);
            const auto end = std::chrono::steady_clock::now();
            const bool pixelsOnly = diff.counts.changed == 1 && diff.counts.total() == 1 &&
                                    diff.differences.front().path == "(7fe0,0010) PixelData";
            if (!pixelsOnly || !diff.dumps.leftText().contains("(7fe0,0010) OW (not loaded)")) {
                largeWhy = "the diff did not find the pixel data alone changed, or loaded it";
                return std::nullopt;
            }
            return std::chrono::duration<double>(end - start).count();
        });
        const long peakAfter = Bench::peakResidentKilobytes();
        fmt::print("two files of {} MiB, {} frames of {} x {} x 16 bit, the last frame differs\n",
                   (pixelBytes >> 20), frames, Bench::largeFrameRows, Bench::largeFrameColumns);
        fmt::print("peak resident memory (ru_maxrss): {} KiB before the diffs, {} KiB after\n", peakBefore,
                   peakAfter);
        if (largeSeconds) {
            fmt::print("diff with aligned dumps, median of three after a warm-up: {:.2f} ms\n",
                       *largeSeconds * 1000);
            largeTime.measured(*largeSeconds);
            largeMemory.measured(static_cast<double>(peakAfter) * 1024.0 / 1e6);
        } else {
            largeTime.notMeasured(largeWhy);
            largeMemory.notMeasured(largeWhy);
        }
        QFile::remove(leftLarge);
        QFile::remove(rightLarge);

        // 2. Two folders of small files.
        const QString dcmdump = QStandardPaths::findExecutable("dcmdump");
        if (dcmdump.isEmpty()) {
            folderSpeed.notMeasured("dcmdump was not found (tools/setup.sh installs dcmtk)");
            return goals.finish();
        }
        const QString left = dir.filePath("left");
        const QString right = dir.filePath("right");
        QDir().mkpath(left);
        QDir().mkpath(right);
        QElapsedTimer making;
        making.start();
        makeTrees(left, right, files);
        fmt::print("made 2 x {} small files in {:.2f} s\n", files, making.elapsed() / 1000.0);
        std::string why;
        const auto medians = Bench::warmedMediansOfThreeByTurns(
            [&] {
                return runDcmdump(dcmdump, {left, right}, 2 * files, why);
            },
            [&] { return runFolderDiff(left, right, files, why); });
        if (!medians) {
            folderSpeed.notMeasured(why);
        } else {
            fmt::print("dcmdump -q +sd +r over both trees, median of three after a warm-up: {:.2f} s\n",
                       medians->first);
            fmt::print("folder diff, median of three after a warm-up: {:.2f} s ({:.0f} files/s)\n",
                       medians->second, 2.0 * files / medians->second);
            folderSpeed.measured(medians->first / medians->second);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        goals.failRest(e.what());
    }
    return goals.finish();
}
