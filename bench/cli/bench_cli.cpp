// orvane as a whole process against the toolkit's tools as whole processes, in the same run:
// - "orvane store" against "storescu +sd +r" sending 1,000 small files over one association to storescp,
//   each run checked to leave every file at the peer;
// - "orvane tags -t PatientName -t Modality -t SOPInstanceUID" against
//   "dcmdump -q +sd +r +P PatientName +P Modality +P SOPInstanceUID" over 10,000 files, each run checked to
//   print every file's values.
// Each tool warmed up once, then three rounds of one run of each by turns, medians of three; the load average
// is printed with them, and for the store the processor time each process took, as a figure. The goal lines
// come in every outcome.

#include "BenchGoals.h"
#include "BenchImages.h"
#include "StoreScp.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int storeFiles = 1000;
constexpr int tagFiles = 10000;
constexpr int runDeadlineMs = 300000;
const std::string uidRoot = "1.2.826.0.1.3680043.2.1125.77.";

// A small CT image: 32 x 32 pixels of 16 bits.
bool writeFile(const QString& path, int number)
{
    return Bench::writeSmallCtFile(path, number, uidRoot);
}

bool makeTree(const QString& root, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString folder = QString("%1/%2").arg(root).arg(i / 100, 3, 10, QChar('0'));
        if (i % 100 == 0 && !QDir().mkpath(folder)) {
            return false;
        }
        if (!writeFile(QString("%1/%2.dcm").arg(folder).arg(i, 5, 10, QChar('0')), i)) {
            return false;
        }
    }
    return true;
}

struct Timed
{
    double seconds = 0;
    // The processor time of the process and its threads, in user space and in the system together.
    double cpuSeconds = 0;
    QByteArray out;
};

// The processor time of the children that have ended and been waited for, so far.
double childrenCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor times of one tool's runs, of which the last three are the measured ones.
struct CpuTimes
{
    std::vector<double> runs;

    void add(const Timed& timed) { runs.push_back(timed.cpuSeconds); }
    // The median of the last three runs; zero before three.
    double median() const
    {
        return runs.size() < 3 ? 0.0 : Bench::median(std::vector<double>(runs.end() - 3, runs.end()));
    }
};

// Runs a program to its end with its output in a file; nothing when it does not end well in time.
std::optional<Timed>
runTimed(const QString& program, const QStringList& arguments, const QString& outFile, const char* name,
         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(outFile);
    process.setStandardErrorFile(QProcess::nullDevice());
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(runDeadlineMs)) {
        process.kill();
        process.waitForFinished(5000);
        std::printf("%s did not end within %d s\n", name, runDeadlineMs / 1000);
        return std::nullopt;
    }
    Timed timed{timer.nsecsElapsed() / 1e9, childrenCpuSeconds() - cpuBefore, {}};
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("%s failed with exit code %d\n", name, process.exitCode());
        return std::nullopt;
    }
    QFile out(outFile);
    if (out.open(QIODevice::ReadOnly)) {
        timed.out = out.readAll();
    }
    return timed;
}

// The machine's load average over the last minute: other work on the same cores slows both sides.
double loadAverage()
{
    QFile file("/proc/loadavg");
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : 0.0;
}

// Empties the peer's folder before a run and checks after it that it holds every file.
bool peerHoldsAll(const StoreScp& peer, const char* name)
{
    const int held = QDir(peer.folder()).entryList(QDir::Files).size();
    if (held != storeFiles) {
        std::printf("%s: the peer holds %d files, not %d\n", name, held, storeFiles);
        return false;
    }
    return true;
}

void emptyPeer(const StoreScp& peer)
{
    QDir folder(peer.folder());
    for (const QString& name : folder.entryList(QDir::Files)) {
        folder.remove(name);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Bench::Goals goals;
    Bench::Goal& storeGoal = goals.add("orvane store against storescu, 1,000 files, one association",
                                       Bench::Goal::Kind::AtLeast, 1.05, "x");
    Bench::Goal& tagsGoal =
        goals.add("orvane tags against dcmdump, 10,000 files", Bench::Goal::Kind::AtLeast, 1.5, "x");

    QTemporaryDir work;
    const QString storeTree = work.filePath("store");
    const QString tagsTree = work.filePath("tags");
    if (!work.isValid() || !makeTree(storeTree, storeFiles) || !makeTree(tagsTree, tagFiles)) {
        goals.failRest("the test files could not be written");
        return goals.finish();
    }
    const QString outFile = work.filePath("out.txt");

    // The toolkit's tools leave Nagle's algorithm on unless told otherwise; orvane switches it off itself.
    QProcessEnvironment noDelay = QProcessEnvironment::systemEnvironment();
    noDelay.insert("TCP_NODELAY", "1");
    StoreScp peer("STORESCP", noDelay);
    if (peer.port() == 0) {
        storeGoal.notMeasured("storescp did not start");
    } else {
        const QString port = QString::number(peer.port());
        CpuTimes storescuCpu;
        CpuTimes orvaneCpu;
        const auto storescu = [&]() -> std::optional<double> {
            emptyPeer(peer);
            const auto timed =
                runTimed("storescu", {"-aec", "STORESCP", "+sd", "+r", "127.0.0.1", port, storeTree}, outFile,
                         "storescu", noDelay);
            if (timed) {
                storescuCpu.add(*timed);
            }
            return timed && peerHoldsAll(peer, "storescu") ? std::optional<double>(timed->seconds)
                                                           : std::nullopt;
        };
        const auto orvane = [&]() -> std::optional<double> {
            emptyPeer(peer);
            const auto timed = runTimed(ORVANE_EXECUTABLE, {"store", "STORESCP@127.0.0.1:" + port, storeTree},
                                        outFile, "orvane store");
            if (timed) {
                orvaneCpu.add(*timed);
            }
            return timed && peerHoldsAll(peer, "orvane store") ? std::optional<double>(timed->seconds)
                                                               : std::nullopt;
        };
        const double loadBefore = loadAverage();
        const auto medians = Bench::warmedMediansOfThreeByTurns(storescu, orvane);
        if (medians) {
            std::printf("store: storescu %.2f s, orvane %.2f s (median of three, run by turns; load average "
                        "%.2f before, %.2f after)\n",
                        medians->first, medians->second, loadBefore, loadAverage());
            // On a machine busy with other work the times of the whole processes vary by tens of per cent
            // from one run to the next; what each process itself takes of the processor varies less.
            std::printf(
                "figure (not a goal), processor time of the whole process (user and system): storescu "
                "%.2f ms, orvane %.2f ms (median of three)\n",
                storescuCpu.median() * 1000, orvaneCpu.median() * 1000);
            storeGoal.measured(medians->first / medians->second);
        } else {
            storeGoal.notMeasured("a store run failed");
        }
    }

    const auto dcmdump = [&]() -> std::optional<double> {
        const auto timed = runTimed(
            "dcmdump",
            {"-q", "+sd", "+r", "+P", "PatientName", "+P", "Modality", "+P", "SOPInstanceUID", tagsTree},
            outFile, "dcmdump");
        if (!timed || timed->out.count("SOPInstanceUID") != tagFiles ||
            timed->out.count("PatientName") != tagFiles) {
            std::printf("dcmdump did not print every file's values\n");
            return std::nullopt;
        }
        return timed->seconds;
    };
    const auto orvaneTags = [&]() -> std::optional<double> {
        const auto timed =
            runTimed(ORVANE_EXECUTABLE,
                     {"tags", "-t", "PatientName", "-t", "Modality", "-t", "SOPInstanceUID", tagsTree},
                     outFile, "orvane tags");
        if (!timed || timed->out.count('\n') != tagFiles + 1 || timed->out.count(" CT ") != tagFiles) {
            std::printf("orvane tags did not print every file's row\n");
            return std::nullopt;
        }
        return timed->seconds;
    };
    const double loadBefore = loadAverage();
    const auto medians = Bench::warmedMediansOfThreeByTurns(dcmdump, orvaneTags);
    if (medians) {
        std::printf("tags: dcmdump %.2f s, orvane %.2f s (median of three, run by turns; load average %.2f "
                    "before, %.2f after)\n",
                    medians->first, medians->second, loadBefore, loadAverage());
        tagsGoal.measured(medians->first / medians->second);
    } else {
        tagsGoal.notMeasured("a tags run failed");
    }
    return goals.finish();
}
