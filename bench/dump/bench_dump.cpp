// Dumps a 200 MB multi-frame file and prints how long the dump takes and how much memory the process
// needed at its peak, against DCMTK's "dcmdump -M" (long values left on disk too) on the same file in the
// same run. The file is made in a temporary folder and deleted at the end. Each side runs once to warm up,
// then three times; the medians are compared.
//
// The pixel data is streamed to disk in small pieces, so that making the file does not itself raise the
// peak; the peak is read (getrusage, ru_maxrss) before and after the dumps.

#include "dicom/Dump.h"
#include "dicom/Exception.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "BenchGoals.h"
#include "BenchImages.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <fmt/core.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t frames = 400;
// The longest a run of dcmdump may take.
constexpr int dcmdumpDeadlineMs = 120000;

// One run of dcmdump over the file: its seconds, or nothing (and why) when it failed or did not print the
// file's pixel data element as left on disk and its patient's name.
std::optional<double> runDcmdump(const QString& dcmdump, const fs::path& path, std::string& why)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(dcmdump, {"-M", QString::fromStdString(path.u8string())});
    if (!process.waitForFinished(dcmdumpDeadlineMs)) {
        process.kill();
        process.waitForFinished();
        why = "dcmdump did not end in time";
        return std::nullopt;
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const QByteArray output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        !output.contains("(7fe0,0010) OW (not loaded)") || !output.contains("PatientName")) {
        why = "dcmdump failed or printed no dump of the file";
        return std::nullopt;
    }
    return seconds;
}

} // namespace

int main()
{
    Bench::Goals goals;
    // dcmdump's time includes starting a process, so the dump's own goal is a time of its own; dcmdump shows
    // that the file is what it should be and what the toolkit's own tool takes for it.
    Bench::Goal& speedGoal = goals.add("dump time of a 200 MiB file", Bench::Goal::Kind::Under, 100, "ms");
    Bench::Goal& memoryGoal =
        goals.add("peak memory added by the dumps of a 200 MiB file", Bench::Goal::Kind::Under, 64, "MiB");
    const QString dcmdump = QStandardPaths::findExecutable("dcmdump");
    if (dcmdump.isEmpty()) {
        goals.failRest("dcmdump was not found (tools/setup.sh installs dcmtk)");
        return goals.finish();
    }
    const fs::path folder = fs::temp_directory_path() / fmt::format("orvane-bench-dump-{}", ::getpid());
    fs::create_directories(folder);
    const fs::path path = folder / "multiframe.dcm";
    try {
        Bench::writeLargeMultiFrameFile(path.string(), "1.2.3.4.5.6.7", frames,
                                        [](std::uint32_t i) { return static_cast<char>(i); });
        std::string why;
        const std::optional<double> theirs =
            Bench::warmedMedianOfThree([&] { return runDcmdump(dcmdump, path, why); });
        if (!theirs) {
            goals.failRest(why);
        }
        const long peakBefore = Bench::peakResidentKilobytes();
        std::size_t dumpSize = 0;
        bool notLoaded = true;
        const std::optional<double> ours = Bench::warmedMedianOfThree([&]() -> std::optional<double> {
            const auto start = std::chrono::steady_clock::now();
            const std::string dump = Quillon::Dicom::dumpDicomFile(path);
            const auto end = std::chrono::steady_clock::now();
            dumpSize = dump.size();
            notLoaded = notLoaded && dump.find("(7fe0,0010) OW (not loaded)") != std::string::npos &&
                        dump.find("PatientName") != std::string::npos;
            return std::chrono::duration<double>(end - start).count();
        });
        const long peakAfter = Bench::peakResidentKilobytes();

        fmt::print("file: {} MiB, {} frames of {} x {} x 16 bit\n", fs::file_size(path) >> 20, frames,
                   Bench::largeFrameRows, Bench::largeFrameColumns);
        if (theirs) {
            fmt::print("dcmdump -M, median of three after a warm-up: {:.2f} ms\n", *theirs * 1000);
        }
        fmt::print("dump (load, UTF-8 conversion, print), median of three after a warm-up: {:.2f} ms\n",
                   *ours * 1000);
        fmt::print("dump text: {} bytes; pixel data {}\n", dumpSize,
                   notLoaded ? "left on disk (not loaded)" : "LOADED, or the dump is not what it should be");
        fmt::print("peak memory (ru_maxrss): {} KiB before the dumps, {} KiB after\n", peakBefore, peakAfter);
        if (!notLoaded) {
            goals.failRest("the dump loaded the pixel data or lacks the patient's name");
        } else {
            memoryGoal.measured(static_cast<double>(peakAfter - peakBefore) / 1024.0);
            if (theirs) {
                speedGoal.measured(*ours * 1000);
            }
        }

        // For comparison: the same load with every value read into memory.
        const auto start = std::chrono::steady_clock::now();
        DcmFileFormat whole;
        const OFCondition loaded =
            whole.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, OFnumeric_limits<Uint32>::max());
        const auto end = std::chrono::steady_clock::now();
        fmt::print("for comparison, loading every value: {} in {:.2f} ms, peak memory then {} KiB\n",
                   loaded.text(), std::chrono::duration<double, std::milli>(end - start).count(),
                   Bench::peakResidentKilobytes());
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        goals.failRest(e.what());
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return goals.finish();
}
