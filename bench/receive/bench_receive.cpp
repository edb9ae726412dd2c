// The receiver as a whole process ("orvane receive") against the toolkit's storescp, in the same run, every
// process with TCP_NODELAY=1:
// - 1,000 small files by one storescu over one association, to "orvane receive --layout flat" and to
//   "storescp -B -fe .dcm" (bit-preserving, flat);
// - the same 1,000 files by four storescu at once (250 each), to "orvane receive" and to "storescp --fork";
// - the peak resident memory (VmHWM) of "orvane receive" while it receives one object of 1 GB.
// Each run is checked to leave every file at the receiver. Warm-up and median of three; the goal lines come
// in every outcome. The goals are measured with the receivers writing to the disk of the temporary folder;
// the same two comparisons with both writing to tmpfs (/dev/shm) are printed beside them as a figure, the
// cost of receiving apart from the disk's flushes.

#include "BenchGoals.h"
#include "BenchImages.h"
#include "DcmtkServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int fileCount = 1000;
constexpr int senders = 4;
constexpr qint64 bigObjectBytes = 1024LL * 1024 * 1024;
constexpr int runDeadlineMs = 600000;
const std::string uidRoot = "1.2.826.0.1.3680043.2.1125.78.";

// A small CT image: 32 x 32 pixels of 16 bits.
bool writeSmallFile(const QString& path, int number)
{
    return Bench::writeSmallCtFile(path, number, uidRoot);
}

// The files in senders folders of equal share.
bool makeSmallFiles(const QString& root)
{
    for (int i = 0; i < fileCount; ++i) {
        const QString folder = QString("%1/%2").arg(root).arg(i % senders);
        if (i < senders && !QDir().mkpath(folder)) {
            return false;
        }
        if (!writeSmallFile(QString("%1/%2.dcm").arg(folder).arg(i, 5, 10, QChar('0')), i)) {
            return false;
        }
    }
    return true;
}

// One Secondary Capture object of 1 GB: a 32768 x 32768 8-bit image in Explicit VR Little Endian. The header
// is written by the toolkit, the pixel data element is appended in pieces, so this process stays small too.
bool makeBigFile(const QString& path)
{
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    d.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, (uidRoot + "9.1").c_str());
    d.putAndInsertString(DCM_StudyInstanceUID, (uidRoot + "9").c_str());
    d.putAndInsertString(DCM_SeriesInstanceUID, (uidRoot + "9.2").c_str());
    d.putAndInsertString(DCM_Modality, "OT");
    d.putAndInsertString(DCM_PatientName, "Bench^Big");
    d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d.putAndInsertUint16(DCM_Rows, 32768);
    d.putAndInsertUint16(DCM_Columns, 32768);
    d.putAndInsertUint16(DCM_BitsAllocated, 8);
    d.putAndInsertUint16(DCM_BitsStored, 8);
    d.putAndInsertUint16(DCM_HighBit, 7);
    d.putAndInsertUint16(DCM_PixelRepresentation, 0);
    if (file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).bad()) {
        return false;
    }
    QFile out(path);
    if (!out.open(QIODevice::Append)) {
        return false;
    }
    // (7FE0,0010) OB, two reserved bytes, a 32-bit length.
    const quint32 length = static_cast<quint32>(bigObjectBytes);
    const char header[] = {'\xE0',
                           '\x7F',
                           '\x10',
                           '\x00',
                           'O',
                           'B',
                           0,
                           0,
                           static_cast<char>(length & 0xff),
                           static_cast<char>((length >> 8) & 0xff),
                           static_cast<char>((length >> 16) & 0xff),
                           static_cast<char>((length >> 24) & 0xff)};
    if (out.write(header, sizeof(header)) != sizeof(header)) {
        return false;
    }
    QByteArray piece(4 * 1024 * 1024, '\0');
    for (int i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<char>(i * 31);
    }
    for (qint64 written = 0; written < bigObjectBytes; written += piece.size()) {
        if (out.write(piece) != piece.size()) {
            return false;
        }
    }
    return out.flush();
}

QProcessEnvironment noDelayEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    return environment;
}

// The .dcm files directly in folder (the receivers' flat layouts), hidden ones left out.
int keptFiles(const QString& folder)
{
    return QDir(folder).entryList({"*.dcm"}, QDir::Files).size();
}

void emptyFolder(const QString& folder)
{
    QDir dir(folder);
    for (const QString& name : dir.entryList({"*.dcm"}, QDir::Files)) {
        dir.remove(name);
    }
}

// A receiver process on a loopback port while the object lives.
class ReceiverProcess
{
public:
    ReceiverProcess(const QString& program, const QStringList& options, const QString& folder)
        : m_folder(folder),
          m_server(
              program, [options](int port) { return options + QStringList{QString::number(port)}; },
              noDelayEnvironment())
    {
    }
    int port() const { return m_server.port(); }
    const QString& folder() const { return m_folder; }

private:
    QString m_folder;
    DcmtkServer m_server;
};

// storescu processes, one per folder, all started at once; the seconds until the last has ended, or nothing
// when one failed or did not end in time.
std::optional<double> sendAtOnce(const QStringList& folders, const QString& calledAet, int port,
                                 const char* name)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    QElapsedTimer timer;
    timer.start();
    for (const QString& folder : folders) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(noDelayEnvironment());
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start("storescu",
                       {"-aec", calledAet, "+sd", "+r", "127.0.0.1", QString::number(port), folder});
        processes.push_back(std::move(process));
    }
    bool good = true;
    for (const auto& process : processes) {
        const qint64 left = std::max<qint64>(1, runDeadlineMs - timer.elapsed());
        if (!process->waitForFinished(static_cast<int>(left))) {
            process->kill();
            process->waitForFinished(5000);
            std::printf("%s: a storescu did not end within %d s\n", name, runDeadlineMs / 1000);
            good = false;
        } else if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
            std::printf("%s: a storescu failed with exit code %d\n", name, process->exitCode());
            good = false;
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    return good ? std::optional<double>(seconds) : std::nullopt;
}

// Files per second of one run of the senders against a receiver, checked to leave every file there.
std::optional<double> filesPerSecond(const ReceiverProcess& receiver, const QStringList& folders,
                                     const QString& calledAet, const char* name)
{
    emptyFolder(receiver.folder());
    const std::optional<double> seconds = sendAtOnce(folders, calledAet, receiver.port(), name);
    if (!seconds) {
        return std::nullopt;
    }
    const int kept = keptFiles(receiver.folder());
    if (kept != fileCount) {
        std::printf("%s: the receiver holds %d files, not %d\n", name, kept, fileCount);
        return std::nullopt;
    }
    return fileCount / *seconds;
}

// Orvane's receiver against storescp for one folder to write in: with one storescu, and with four at once.
struct Comparison
{
    std::optional<double> one;
    std::optional<double> four;
};

std::string ratioText(const std::optional<double>& ratio)
{
    return ratio ? QString::number(*ratio, 'f', 2).toStdString() + "x" : std::string("not measured");
}

// Starts orvane receive, storescp -B and storescp --fork writing into folders below root, and measures
// each against its reference (warm-up, median of three); where names the folder's kind in what is printed.
std::optional<Comparison> compareReceivers(const QString& root, const QStringList& all,
                                           const QStringList& shares, const char* where)
{
    const QString orvaneFolder = root + "/orvane";
    const ReceiverProcess orvane(
        ORVANE_EXECUTABLE, {"receive", "--folder", orvaneFolder, "--layout", "flat", "--port"}, orvaneFolder);
    QDir().mkpath(root + "/storescp");
    const ReceiverProcess storescp("storescp", {"-B", "-fe", ".dcm", "-od", root + "/storescp"},
                                   root + "/storescp");
    QDir().mkpath(root + "/fork");
    const ReceiverProcess fork("storescp", {"--fork", "-B", "-fe", ".dcm", "-od", root + "/fork"},
                               root + "/fork");
    if (orvane.port() == 0 || storescp.port() == 0 || fork.port() == 0) {
        std::printf("%s: a receiver did not start listening\n", where);
        return std::nullopt;
    }
    Comparison comparison;
    const auto reference = Bench::warmedMedianOfThree(
        [&] { return filesPerSecond(storescp, all, "STORESCP", "storescp, one storescu"); });
    const auto measured = reference ? Bench::warmedMedianOfThree([&] {
        return filesPerSecond(orvane, all, "ORVANE", "orvane receive, one storescu");
    })
                                    : std::nullopt;
    if (reference && measured) {
        std::printf(
            "%s, one storescu: storescp %.2f files/s, orvane receive %.2f files/s (median of three)\n", where,
            *reference, *measured);
        comparison.one = *measured / *reference;
    }
    const auto forkReference = Bench::warmedMedianOfThree(
        [&] { return filesPerSecond(fork, shares, "STORESCP", "storescp --fork, four storescu"); });
    const auto forkMeasured = forkReference ? Bench::warmedMedianOfThree([&] {
        return filesPerSecond(orvane, shares, "ORVANE", "orvane receive, four storescu");
    })
                                            : std::nullopt;
    if (forkReference && forkMeasured) {
        std::printf("%s, four storescu: storescp --fork %.2f files/s, orvane receive %.2f files/s (median of "
                    "three)\n",
                    where, *forkReference, *forkMeasured);
        comparison.four = *forkMeasured / *forkReference;
    }
    return comparison;
}

// The peak resident memory of a process in MB, from VmHWM; nothing when it cannot be read.
std::optional<double> peakResidentMb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
        }
    }
    return std::nullopt;
}

// One run of the big object: a fresh "orvane receive", one storescu with the 1 GB file, the receiver's
// peak resident memory while the object is kept.
std::optional<double> bigObjectPeak(const QString& bigFile, const QString& folder)
{
    QDir(folder).removeRecursively();
    QProcess receiver;
    receiver.setProcessEnvironment(noDelayEnvironment());
    receiver.setStandardOutputFile(QProcess::nullDevice());
    receiver.setStandardErrorFile(QProcess::nullDevice());
    // The port is found as DcmtkServer finds its ports, for this one process of its own.
    int port = 0;
    for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
        const int candidate = ClosedLoopbackPort().port();
        receiver.start(ORVANE_EXECUTABLE, {"receive", "--port", QString::number(candidate), "--folder",
                                           folder, "--layout", "flat"});
        if (!receiver.waitForStarted(20000)) {
            break;
        }
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (processListensOn(receiver.processId(), candidate)) {
                port = candidate;
                break;
            }
            if (receiver.waitForFinished(20)) {
                break;
            }
        }
    }
    if (port == 0) {
        std::printf("big object: orvane receive did not start listening\n");
        return std::nullopt;
    }
    QElapsedTimer timer;
    timer.start();
    const std::optional<double> seconds = sendAtOnce({bigFile}, "ORVANE", port, "big object");
    const std::optional<double> peak = peakResidentMb(receiver.processId());
    ::kill(static_cast<pid_t>(receiver.processId()), SIGTERM);
    if (!receiver.waitForFinished(30000)) {
        receiver.kill();
        receiver.waitForFinished(5000);
    }
    const QString kept = folder + "/" + QString::fromStdString(uidRoot) + "9.1.dcm";
    if (!seconds || !QFileInfo::exists(kept) || QFileInfo(kept).size() < bigObjectBytes) {
        std::printf("big object: the receiver does not hold the object\n");
        return std::nullopt;
    }
    std::printf("big object: received in %.2f s, peak resident memory %.2f MB\n", *seconds,
                peak ? *peak : 0.0);
    QFile::remove(kept);
    return peak;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Bench::Goals goals;
    Bench::Goal& oneGoal = goals.add("orvane receive against storescp -B, 1,000 files, one storescu",
                                     Bench::Goal::Kind::AtLeast, 1.0, "x");
    Bench::Goal& fourGoal =
        goals.add("orvane receive against storescp --fork, 1,000 files, four storescu at once",
                  Bench::Goal::Kind::AtLeast, 1.0, "x");
    Bench::Goal& memoryGoal = goals.add("peak resident memory of orvane receive, one 1 GB object",
                                        Bench::Goal::Kind::Under, 100, "MB");

    QTemporaryDir work;
    const QString files = work.filePath("files");
    if (!work.isValid() || !makeSmallFiles(files)) {
        goals.failRest("the test files could not be written");
        return goals.finish();
    }
    const QStringList all{files};
    QStringList shares;
    for (int s = 0; s < senders; ++s) {
        shares << QString("%1/%2").arg(files).arg(s);
    }

    const std::optional<Comparison> onDisk = compareReceivers(work.path(), all, shares, "disk");
    if (onDisk && onDisk->one) {
        oneGoal.measured(*onDisk->one);
    } else {
        oneGoal.notMeasured("a run with one storescu failed");
    }
    if (onDisk && onDisk->four) {
        fourGoal.measured(*onDisk->four);
    } else {
        fourGoal.notMeasured("a run with four storescu failed");
    }

    // The same comparison with both receivers writing to memory, where flushing to disk costs nothing: what
    // the receivers cost apart from the disk. A figure, not a goal.
    QTemporaryDir memory("/dev/shm/bench_receive-XXXXXX");
    if (!memory.isValid()) {
        std::printf("tmpfs figure: not measured, no folder in /dev/shm\n");
    } else {
        const std::optional<Comparison> inMemory = compareReceivers(memory.path(), all, shares, "tmpfs");
        std::printf(
            "figure (not a goal), both receivers writing to tmpfs: one storescu %s, four storescu %s\n",
            ratioText(inMemory ? inMemory->one : std::nullopt).c_str(),
            ratioText(inMemory ? inMemory->four : std::nullopt).c_str());
    }

    const QString big = work.filePath("big.dcm");
    if (!makeBigFile(big)) {
        memoryGoal.notMeasured("the 1 GB file could not be written");
        return goals.finish();
    }
    const auto peak = Bench::warmedMedianOfThree([&] { return bigObjectPeak(big, work.filePath("big")); });
    if (peak) {
        memoryGoal.measured(*peak);
    } else {
        memoryGoal.notMeasured("a run with the 1 GB object failed");
    }
    return goals.finish();
}
