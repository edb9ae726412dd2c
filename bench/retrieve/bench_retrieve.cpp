// orvane retrieve against the toolkit's retrieve tools, in one run, from the toolkit's dcmqrscp holding one
// study of 1,000 small files, every process with TCP_NODELAY=1:
// - C-GET of the study: "orvane retrieve --get" against "getscu +B" (bit-preserving, writing as it receives);
// - C-MOVE of the study: "orvane retrieve --move" to its own receiver against "movescu" to "storescp -B".
// Each run is checked to leave every file in its folder. The reference and orvane run by turns (each warmed
// up once, then three rounds); the goals are the ratios of the medians, files per second.
// orvane syncs each file and its folder before it answers the C-STORE, the toolkit's tools never do: the
// C-GET is measured once more with both writing to tmpfs (/dev/shm), where a sync costs nothing, and printed
// as a figure beside the goals, to tell the cost of the syncs from the rest.

#include "BenchGoals.h"
#include "BenchImages.h"
#include "DcmtkServer.h"

#include <QCoreApplication>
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

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int fileCount = 1000;
constexpr int runDeadlineMs = 600000;
const std::string uidRoot = "1.2.826.0.1.3680043.2.1125.79.";
const std::string studyUid = uidRoot + "2";

QProcessEnvironment noDelayEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    return environment;
}

// A small CT image: 32 x 32 pixels of 16 bits, in one study of ten series.
bool writeSmallFile(const QString& path, int number)
{
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    const std::string n = std::to_string(number);
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, (uidRoot + "1." + n).c_str());
    d.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
    d.putAndInsertString(DCM_SeriesInstanceUID, (uidRoot + "3." + std::to_string(number / 100)).c_str());
    d.putAndInsertString(DCM_Modality, "CT");
    d.putAndInsertString(DCM_PatientName, "Bench^Retrieve");
    d.putAndInsertString(DCM_PatientID, "PR1");
    Bench::putSmallGreyPixels(d, static_cast<Uint16>(number % 4096));
    return file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

// The files below folder (getscu names them without an extension), hidden folders left out.
int keptFiles(const QString& folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

void emptyFolder(const QString& folder)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
}

// Runs a program to its end; false when it failed or did not end within the deadline.
bool runToEnd(const QString& program, const QStringList& arguments, const char* name)
{
    QProcess process;
    process.setProcessEnvironment(noDelayEnvironment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(20000) || !process.waitForFinished(runDeadlineMs)) {
        process.kill();
        process.waitForFinished(5000);
        std::printf("%s: did not end within %d s\n", name, runDeadlineMs / 1000);
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("%s: failed with exit code %d\n", name, process.exitCode());
        return false;
    }
    return true;
}

// Files per second of one retrieve into folder, checked to leave every file there.
std::optional<double> filesPerSecond(const QString& program, const QStringList& arguments,
                                     const QString& folder, const char* name)
{
    emptyFolder(folder);
    QElapsedTimer timer;
    timer.start();
    if (!runToEnd(program, arguments, name)) {
        return std::nullopt;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const int kept = keptFiles(folder);
    if (kept != fileCount) {
        std::printf("%s: the folder holds %d files, not %d\n", name, kept, fileCount);
        return std::nullopt;
    }
    return fileCount / seconds;
}

// dcmqrscp as "QRSCP" (a process per association) over the indexed storage, knowing the destinations.
QStringList archiveArguments(const QString& folder, const QString& storage, int port, int storescpPort,
                             int orvanePort)
{
    const QString config = folder + "/dcmqrscp.cfg";
    QFile file(config);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(
        QString("NetworkTCPPort = %1\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                "HostTable BEGIN\nstorescp = (MOVESCP, 127.0.0.1, %2)\norvane = (ORVANE, 127.0.0.1, %3)\n"
                "HostTable END\nVendorTable BEGIN\nVendorTable END\n"
                "AETable BEGIN\nQRSCP %4 RW (10, 1024mb) ANY\nAETable END\n")
            .arg(port)
            .arg(storescpPort)
            .arg(orvanePort)
            .arg(storage)
            .toUtf8());
    file.close();
    return {"--config", config, QString::number(port)};
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Bench::Goals goals;
    Bench::Goal& getGoal =
        goals.add("orvane retrieve --get against getscu +B, C-GET of a study of 1,000 files",
                  Bench::Goal::Kind::AtLeast, 0.95, "x");
    Bench::Goal& moveGoal =
        goals.add("orvane retrieve --move to its own receiver against movescu to storescp -B, C-MOVE of a "
                  "study of 1,000 files",
                  Bench::Goal::Kind::AtLeast, 0.95, "x");

    QTemporaryDir work;
    const QString sources = work.filePath("sources");
    const QString storage = work.filePath("storage");
    QStringList files;
    bool written = work.isValid() && QDir().mkpath(sources) && QDir().mkpath(storage);
    for (int i = 0; written && i < fileCount; ++i) {
        files << QString("%1/%2.dcm").arg(sources).arg(i, 5, 10, QChar('0'));
        written = writeSmallFile(files.back(), i);
    }
    if (!written || !runToEnd("dcmqridx", QStringList{storage} + files, "dcmqridx")) {
        goals.failRest("the archive could not be filled");
        return goals.finish();
    }

    const QString storescpFolder = work.filePath("storescp");
    QDir().mkpath(storescpFolder);
    DcmtkServer storescp(
        "storescp",
        [&](int port) {
            return QStringList{"-aet", "MOVESCP", "-B",           "-fe",
                               ".dcm", "-od",     storescpFolder, QString::number(port)};
        },
        noDelayEnvironment());
    // The port of orvane's receiver is held until the archive runs; orvane listens on it for each move.
    std::optional<ClosedLoopbackPort> orvanePort(std::in_place);
    const int receiverPort = orvanePort->port();
    DcmtkServer archive(
        "dcmqrscp",
        [&](int port) { return archiveArguments(work.path(), storage, port, storescp.port(), receiverPort); },
        noDelayEnvironment());
    orvanePort.reset();
    if (storescp.port() == 0 || archive.port() == 0 || receiverPort == 0) {
        goals.failRest("a server did not start listening");
        return goals.finish();
    }
    const QString port = QString::number(archive.port());
    const QString study = QString::fromStdString(studyUid);

    const QString getscuFolder = work.filePath("getscu");
    const QString orvaneGetFolder = work.filePath("orvane-get");
    const auto get = Bench::warmedMediansOfThreeByTurns(
        [&] {
            return filesPerSecond("getscu",
                                  {"+B", "-S", "-aec", "QRSCP", "-k", "QueryRetrieveLevel=STUDY", "-k",
                                   "StudyInstanceUID=" + study, "-od", getscuFolder, "127.0.0.1", port},
                                  getscuFolder, "getscu +B");
        },
        [&] {
            return filesPerSecond(ORVANE_EXECUTABLE,
                                  {"retrieve", "QRSCP@127.0.0.1:" + port, "--level", "study", "-k",
                                   "StudyInstanceUID=" + study, "--get", "--folder", orvaneGetFolder},
                                  orvaneGetFolder, "orvane retrieve --get");
        });
    if (get) {
        std::printf("C-GET: getscu +B %.2f files/s, orvane retrieve %.2f files/s (median of three)\n",
                    get->first, get->second);
        getGoal.measured(get->second / get->first);
    } else {
        getGoal.notMeasured("a C-GET run failed");
    }

    QTemporaryDir memory("/dev/shm/bench_retrieve-XXXXXX");
    const auto getInMemory =
        memory.isValid()
            ? Bench::warmedMediansOfThreeByTurns(
                  [&] {
                      return filesPerSecond("getscu",
                                            {"+B", "-S", "-aec", "QRSCP", "-k", "QueryRetrieveLevel=STUDY",
                                             "-k", "StudyInstanceUID=" + study, "-od",
                                             memory.filePath("getscu"), "127.0.0.1", port},
                                            memory.filePath("getscu"), "getscu +B (tmpfs)");
                  },
                  [&] {
                      return filesPerSecond(ORVANE_EXECUTABLE,
                                            {"retrieve", "QRSCP@127.0.0.1:" + port, "--level", "study", "-k",
                                             "StudyInstanceUID=" + study, "--get", "--folder",
                                             memory.filePath("orvane")},
                                            memory.filePath("orvane"), "orvane retrieve (tmpfs)");
                  })
            : std::nullopt;
    if (getInMemory) {
        std::printf(
            "figure (not a goal), both writing to tmpfs: C-GET getscu +B %.2f files/s, orvane retrieve "
            "%.2f files/s, %.2f x\n",
            getInMemory->first, getInMemory->second, getInMemory->second / getInMemory->first);
    } else {
        std::printf("tmpfs figure: not measured\n");
    }

    const QString orvaneMoveFolder = work.filePath("orvane-move");
    const auto move = Bench::warmedMediansOfThreeByTurns(
        [&] {
            return filesPerSecond("movescu",
                                  {"-S", "-aec", "QRSCP", "-aem", "MOVESCP", "-k", "QueryRetrieveLevel=STUDY",
                                   "-k", "StudyInstanceUID=" + study, "127.0.0.1", port},
                                  storescpFolder, "movescu to storescp -B");
        },
        [&] {
            return filesPerSecond(ORVANE_EXECUTABLE,
                                  {"retrieve", "QRSCP@127.0.0.1:" + port, "--level", "study", "-k",
                                   "StudyInstanceUID=" + study, "--move", "ORVANE", "--port",
                                   QString::number(receiverPort), "--folder", orvaneMoveFolder},
                                  orvaneMoveFolder, "orvane retrieve --move");
        });
    if (move) {
        std::printf(
            "C-MOVE: movescu to storescp -B %.2f files/s, orvane retrieve %.2f files/s (median of three)\n",
            move->first, move->second);
        moveGoal.measured(move->second / move->first);
    } else {
        moveGoal.notMeasured("a C-MOVE run failed");
    }
    return goals.finish();
}
