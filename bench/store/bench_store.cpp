// Store speed and memory, printed as figures and one goal line per goal.
//
// 1. One association, no conversion: files of about 40 KB to storescp (writing to a temporary folder), sent
// by
//    StoreTask on a single association and by DCMTK's storescu in the same run, both with TCP_NODELAY. Every
//    run of either must leave storescp holding every file, and storescu must end with exit code 0.
// 2. Conversion on the machine's cores: CT slices of 512 x 512 x 16 bits to JPEG 2000 lossless in each mode
//    against the test peer, compared with the same store done one file after the other on one codec thread
//    (read, convert, send), run by turns with the modes.
// 3. Memory: many small files on one association to the test peer, with the Store dialog (its log view and
//    log file) taking the log offscreen; the peak resident memory of the process that sends them. Each run
//    is a child process of its own (bench_store --memory <files>), so that its peak is its own; every run
//    must send every file, the peer must store them all and the log file must name each.
//
// Each figure is the median of three runs after one to warm up. Every wait has a deadline.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_store [files, default 500] [slices, default 40] [memory files,
// default 100000]

#include "BenchGoals.h"
#include "StoreScp.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "dcmj2k/j2kparallel.h"
#include "dicom/Convert.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"
#include "tasks/StoreTask.h"
#include "ui/store/StoreDialog.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <random>
#include <thread>

using namespace Quillon;

namespace {

// No store or storescu run of this benchmark may take longer.
constexpr int runDeadlineSeconds = 600;

// A CT-like slice of columns x rows 16-bit pixels with a smooth pattern and some noise; without pixels when
// columns is 0.
std::unique_ptr<DcmDataset> makeSlice(Uint16 columns, Uint16 rows, unsigned seed)
{
    auto dataset = std::make_unique<DcmDataset>();
    char uid[100];
    dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    dataset->putAndInsertString(DCM_PatientName, "Bench^Store");
    dataset->putAndInsertString(DCM_Modality, "CT");
    if (columns == 0) {
        return dataset;
    }
    dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    dataset->putAndInsertUint16(DCM_Rows, rows);
    dataset->putAndInsertUint16(DCM_Columns, columns);
    dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
    dataset->putAndInsertUint16(DCM_BitsStored, 12);
    dataset->putAndInsertUint16(DCM_HighBit, 11);
    dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint16> pixels(static_cast<std::size_t>(columns) * rows);
    std::mt19937 random(seed);
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < columns; ++x) {
            pixels[y * columns + x] = static_cast<Uint16>((x * 7 + y * 5 + random() % 16) & 0x0fff);
        }
    }
    dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    return dataset;
}

bool writeFiles(const QString& folder, int count, Uint16 columns, Uint16 rows)
{
    for (int i = 0; i < count; ++i) {
        DcmFileFormat file(makeSlice(columns, rows, static_cast<unsigned>(i)).get());
        const QString path = QDir(folder).filePath(QString("f%1.dcm").arg(i, 6, 10, QChar('0')));
        if (file.saveFile(path.toUtf8().constData(), EXS_LittleEndianExplicit).bad()) {
            return false;
        }
    }
    return true;
}

int filesIn(const QString& folder)
{
    return static_cast<int>(QDir(folder).entryList(QDir::Files).size());
}

void emptyFolder(const QString& folder)
{
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files)) {
        dir.remove(name);
    }
}

// A store run to its end, at most runDeadlineSeconds (then stopped); its summary, or nothing when it did not
// end in time.
std::optional<StoreSummary> runStore(StoreTaskConfig config, double& seconds)
{
    Reporter reporter; // nobody listens; the messages are still built, as in a real job
    StoreTask task(std::move(config), &reporter);
    StoreReportPtr report;
    QObject::connect(&task, &StoreTask::storeFinished, [&report](const StoreReportPtr& r) { report = r; });
    QElapsedTimer timer;
    timer.start();
    std::future<void> done = std::async(std::launch::async, [&task] { task.run(); });
    if (done.wait_for(std::chrono::seconds(runDeadlineSeconds)) != std::future_status::ready) {
        task.cancel();
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "the store did not stop within two minutes of Stop\n");
            std::fflush(nullptr);
            std::_Exit(2);
        }
        return std::nullopt;
    }
    seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    return report->summary;
}

StoreTaskConfig storeConfig(int port, const std::string& aet, const QString& folder, bool single,
                            bool parallel, std::optional<TransferSyntax> target)
{
    StoreTaskConfig config;
    config.ownAet = "BENCH";
    config.remote = Dicom::RemoteNode{aet, "127.0.0.1", port};
    config.paths.emplace_back(folder.toStdString());
    config.useSingleAssociation = single;
    config.parallel = parallel;
    config.target = target;
    return config;
}

// Seconds of one storescu run of the folder to storescp; nothing (with the reason) when storescu did not end
// with exit code 0 in time or storescp does not hold every file afterwards.
std::optional<double> storescuSeconds(const StoreScp& storescp, const QProcessEnvironment& environment,
                                      const QString& folder, int files, std::string& why)
{
    emptyFolder(storescp.folder());
    QProcess storescu;
    storescu.setProcessEnvironment(environment);
    storescu.setStandardOutputFile(QProcess::nullDevice());
    storescu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    storescu.start("storescu", {"-aet", "BENCH", "-aec", "STORESCP", "+sd", "127.0.0.1",
                                QString::number(storescp.port()), folder});
    if (!storescu.waitForStarted(30000)) {
        why = "storescu did not start: " + storescu.errorString().toStdString();
        return std::nullopt;
    }
    if (!storescu.waitForFinished(runDeadlineSeconds * 1000)) {
        storescu.kill();
        storescu.waitForFinished(10000);
        why = "storescu did not end in time";
        return std::nullopt;
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (storescu.exitStatus() != QProcess::NormalExit || storescu.exitCode() != 0) {
        why = "storescu failed with exit code " + std::to_string(storescu.exitCode());
        return std::nullopt;
    }
    if (filesIn(storescp.folder()) != files) {
        why = "after storescu storescp holds " + std::to_string(filesIn(storescp.folder())) + " files of " +
              std::to_string(files);
        return std::nullopt;
    }
    return seconds;
}

// Seconds of one StoreTask run of the folder to storescp on one association; nothing (with the reason) when
// not every file was sent and is held by storescp.
std::optional<double> storeTaskSeconds(const StoreScp& storescp, const QString& folder, int files,
                                       std::string& why)
{
    emptyFolder(storescp.folder());
    double seconds = 0;
    const std::optional<StoreSummary> summary =
        runStore(storeConfig(storescp.port(), "STORESCP", folder, true, false, std::nullopt), seconds);
    if (!summary) {
        why = "the store did not end in time";
        return std::nullopt;
    }
    if (summary->sent != static_cast<std::size_t>(files) || filesIn(storescp.folder()) != files) {
        why = "StoreTask sent " + std::to_string(summary->sent) + " and storescp holds " +
              std::to_string(filesIn(storescp.folder())) + " files of " + std::to_string(files);
        return std::nullopt;
    }
    return seconds;
}

// Measurement 1 (one association); the goal gets the ratio of files per second, StoreTask to storescu.
void oneAssociation(int files, Bench::Goal& goal)
{
    QTemporaryDir small;
    if (!small.isValid() || !writeFiles(small.path(), files, 128, 156)) { // 39,936 bytes of pixels each
        goal.notMeasured("the test files could not be written");
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    StoreScp storescp("STORESCP", environment);
    if (!storescp.port()) {
        goal.notMeasured("storescp did not start");
        return;
    }
    std::string why;
    // Warm-up of both, then three runs of each, taking turns.
    std::vector<double> theirs;
    std::vector<double> ours;
    for (int run = 0; run < 4; ++run) {
        const std::optional<double> reference =
            storescuSeconds(storescp, environment, small.path(), files, why);
        const std::optional<double> own =
            reference ? storeTaskSeconds(storescp, small.path(), files, why) : std::nullopt;
        if (!reference || !own) {
            goal.notMeasured(why);
            return;
        }
        if (run > 0) {
            theirs.push_back(*reference);
            ours.push_back(*own);
        }
    }
    const double storescu = Bench::median(theirs);
    const double task = Bench::median(ours);
    std::printf("%d files of about 40 KB to storescp on one association, median of three\n", files);
    std::printf("storescu (TCP_NODELAY=1): %9.2f files/s\n", files / storescu);
    std::printf("StoreTask:                %9.2f files/s\n", files / task);
    goal.measured(storescu / task);
}

// The load average of the last minute, as the kernel counts it; negative when it cannot be read.
double loadAverage()
{
    QFile file("/proc/loadavg");
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    bool ok = false;
    const double load = QString::fromLatin1(file.readAll()).section(' ', 0, 0).toDouble(&ok);
    return ok ? load : -1;
}

// Seconds of the conversion alone: every slice read and converted one after the other on one codec thread.
std::optional<double> conversionOnlySeconds(const QString& folder)
{
    Reporter reporter;
    QElapsedTimer timer;
    timer.start();
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        DcmFileFormat file;
        if (file.loadFile(QDir(folder).filePath(name).toUtf8().constData()).bad()) {
            return std::nullopt;
        }
        Dicom::convertDataset(*file.getDataset(), TransferSyntax::Jpeg2000Lossless, reporter, 1);
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// A way of storing the slices with conversion.
struct ConversionRun
{
    const char* name;
    bool single;
    bool parallel;
    std::optional<unsigned> workers;
};

// Seconds of one store of the slices with conversion to a new test peer; nothing (with the reason) when not
// every slice was sent and stored.
std::optional<double> convertingStoreSeconds(const ConversionRun& run, const QString& folder, int slices,
                                             std::string& why)
{
    TestPeer peer({}, 3600);
    if (!peer.port()) {
        why = "the test peer did not start";
        return std::nullopt;
    }
    StoreTaskConfig config = storeConfig(peer.port(), "TESTPEER", folder, run.single, run.parallel,
                                         TransferSyntax::Jpeg2000Lossless);
    config.workers = run.workers;
    double elapsed = 0;
    const std::optional<StoreSummary> summary = runStore(std::move(config), elapsed);
    if (!peer.drain(60000)) {
        why = "the test peer did not drain";
        return std::nullopt;
    }
    const int stored = static_cast<int>(peer.output().count("\nstored "));
    if (!summary || summary->sent != static_cast<std::size_t>(slices) || stored != slices) {
        why = std::string(run.name) + ": not every slice was sent and stored";
        return std::nullopt;
    }
    return elapsed;
}

// Measurement 2 (conversion); one goal per mode, each the speed-up over the same store done one file after
// the other.
//
// The reference does the same work as the modes: the same slices read, converted and sent to the same peer,
// each on an association of its own (the parallel mode with one worker), but one after the other on one
// codec thread (the benchmark holds the rest of the codec budget meanwhile). The conversion alone is printed
// beside it to show how much of the store it is. Each repetition runs the reference and then every mode, so
// that they share the load of the moment (the machine may be shared); the goal gets the median of the three
// ratios after one repetition to warm up.
void conversion(int slices, Bench::Goal& parallelGoal, Bench::Goal& singleGoal, Bench::Goal& oneAtATimeGoal)
{
    const struct
    {
        ConversionRun run;
        Bench::Goal& goal;
    } modes[] = {{{"parallel", false, true, std::nullopt}, parallelGoal},
                 {{"single association", true, false, std::nullopt}, singleGoal},
                 {{"one file at a time", false, false, std::nullopt}, oneAtATimeGoal}};
    auto fail = [&modes](const std::string& why) {
        for (const auto& mode : modes) {
            mode.goal.notMeasured(why);
        }
    };
    QTemporaryDir large;
    if (!large.isValid() || !writeFiles(large.path(), slices, 512, 512)) {
        fail("the test files could not be written");
        return;
    }
    const ConversionRun reference{"one after the other", false, true, 1u};
    std::printf("%d slices of 512 x 512 x 16 bits to JPEG 2000 lossless to the test peer; load %.2f\n",
                slices, loadAverage());

    std::vector<double> conversionOnly;
    std::vector<double> referenceSeconds;
    std::vector<std::vector<double>> seconds(std::size(modes));
    std::vector<std::vector<double>> ratios(std::size(modes));
    std::vector<std::vector<double>> toConversionOnly(std::size(modes));
    for (int repetition = 0; repetition < 4; ++repetition) {
        const std::optional<double> converting = conversionOnlySeconds(large.path());
        std::string why;
        std::optional<double> sequential;
        {
            // The store codes on the threads of the budget that are free; all but one are held here
            // meanwhile, so that the reference codes on one.
            const unsigned budget = J2kParallel::threadBudget();
            std::optional<J2kParallel::ThreadLease> held;
            if (budget > 1) {
                held.emplace(budget - 1);
                if (held->threads() != budget - 1) {
                    fail("the reference could not be kept to one codec thread");
                    return;
                }
            }
            sequential = convertingStoreSeconds(reference, large.path(), slices, why);
        }
        if (!converting || !sequential) {
            fail(converting ? why : "the conversions alone failed");
            return;
        }
        // Nothing in this process has coded on more threads than the budget allows (the hold among them).
        if (J2kParallel::peakLeasedThreads() > J2kParallel::threadBudget()) {
            fail("the codec threads went beyond the budget");
            return;
        }
        for (std::size_t m = 0; m < std::size(modes); ++m) {
            const std::optional<double> elapsed =
                convertingStoreSeconds(modes[m].run, large.path(), slices, why);
            if (!elapsed) {
                modes[m].goal.notMeasured(why);
                continue;
            }
            if (repetition > 0) {
                seconds[m].push_back(*elapsed);
                ratios[m].push_back(*sequential / *elapsed);
                toConversionOnly[m].push_back(*converting / *elapsed);
            }
        }
        if (repetition > 0) {
            conversionOnly.push_back(*converting);
            referenceSeconds.push_back(*sequential);
        }
    }
    std::printf("converting only, one codec thread:   %.2f s\n", Bench::median(conversionOnly));
    std::printf("%-20s                %.2f s\n", reference.name, Bench::median(referenceSeconds));
    for (std::size_t m = 0; m < std::size(modes); ++m) {
        if (ratios[m].size() != 3) {
            continue;
        }
        std::printf("%-20s                %.2f s, %.2f x one after the other, %.2f x converting only\n",
                    modes[m].run.name, Bench::median(seconds[m]), Bench::median(ratios[m]),
                    Bench::median(toConversionOnly[m]));
        modes[m].goal.measured(Bench::median(ratios[m]));
    }
    std::printf("load at the end %.2f\n", loadAverage());
}

long peakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Measurement 3 (memory), in the child process: sends the files and prints "peak <kilobytes> sent <n> stored
// <n> log <bytes>".
int memoryChild(int files, int argc, char** argv)
{
    // The log file goes to a folder of its own.
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toUtf8());
    QApplication app(argc, argv);
    OFLog::configure(OFLogger::WARN_LOG_LEVEL);
    QTemporaryDir folder;
    if (!folder.isValid() || !writeFiles(folder.path(), files, 0, 0)) {
        std::printf("error the test files could not be written\n");
        return 1;
    }
    // The peer's lines go to a file beside the folder sent, not into this process.
    QTemporaryDir peerFolder;
    QProcess peerProcess;
    const QString peerOutput = QDir(peerFolder.path()).filePath("peer.txt");
    peerProcess.setStandardOutputFile(peerOutput);
    peerProcess.start(ORVANE_TESTPEER, {"--lifetime", "3600"});
    int port = 0;
    const QDeadlineTimer started(20000);
    while (port == 0 && !started.hasExpired() && peerProcess.state() != QProcess::NotRunning) {
        QFile output(peerOutput);
        if (output.open(QIODevice::ReadOnly)) {
            const QRegularExpressionMatch match =
                QRegularExpression("listening on port (\\d+)").match(QString::fromUtf8(output.readAll()));
            port = match.captured(1).toInt();
        }
        peerProcess.waitForFinished(20);
    }
    if (port == 0) {
        std::printf("error the test peer did not start\n");
        return 1;
    }

    Reporter reporter;
    StoreTask task(storeConfig(port, "TESTPEER", folder.path(), true, false, std::nullopt), &reporter);
    auto dialog = std::make_unique<StoreDialog>(&reporter, nullptr);
    QObject::connect(&task, &StoreTask::progress, dialog.get(), &StoreDialog::showProgress);
    std::size_t sent = 0;
    bool finished = false;
    QObject::connect(&task, &StoreTask::storeFinished, dialog.get(), [&](const StoreReportPtr& report) {
        dialog->showFinished(report);
        sent = report->summary.sent;
        finished = true;
    });
    if (!qEnvironmentVariableIsSet("BENCH_HIDDEN"))
        dialog->show();
    // The GUI thread takes the log and the progress as the program does, until the store has finished or the
    // deadline has passed.
    QEventLoop loop;
    QObject::connect(&task, &StoreTask::storeFinished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(runDeadlineSeconds * 1000, &loop, &QEventLoop::quit);
    std::thread worker([&task] { task.run(); });
    loop.exec();
    if (!finished) {
        task.cancel();
    }
    worker.join();
    QCoreApplication::processEvents();
    // The peak is taken with the dialog still holding its log; the log file writes out the rest of its lines
    // as it goes.
    const long peak = peakResidentKilobytes();
    dialog.reset();

    peerProcess.kill();
    peerProcess.waitForFinished(10000);
    QFile output(peerOutput);
    int stored = 0;
    if (output.open(QIODevice::ReadOnly)) {
        stored = static_cast<int>(output.readAll().count("\nstored "));
    }
    // The lines that name each file sent, in the log file.
    int logged = 0;
    for (const QFileInfo& log : QDir(Config::logFolderPath()).entryInfoList({"*.log"}, QDir::Files)) {
        QFile file(log.filePath());
        if (file.open(QIODevice::ReadOnly)) {
            logged += static_cast<int>(file.readAll().count("Sending file '"));
        }
    }
    std::printf("peak %ld sent %zu stored %d logged %d\n", peak, sent, stored, logged);
    return 0;
}

// One child run of part 3: its peak resident memory in megabytes; nothing (with the reason) when it did not
// end in time or did not send, store and log every file.
std::optional<double> memoryRun(int files, const char* self, std::string& why)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(self, {"--memory", QString::number(files)});
    if (!child.waitForFinished(runDeadlineSeconds * 2000)) {
        child.kill();
        child.waitForFinished(10000);
        why = "the memory run did not end in time";
        return std::nullopt;
    }
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    const QRegularExpressionMatch match =
        QRegularExpression("peak (\\d+) sent (\\d+) stored (\\d+) logged (\\d+)").match(output);
    if (!match.hasMatch()) {
        why = "the memory run failed: " + output.trimmed().toStdString();
        return std::nullopt;
    }
    const int sent = match.captured(2).toInt();
    const int stored = match.captured(3).toInt();
    const int logged = match.captured(4).toInt();
    if (sent != files || stored != files || logged != files) {
        why = QString("the memory run sent %1, the peer stored %2 and the log file names %3 of %4 files")
                  .arg(sent)
                  .arg(stored)
                  .arg(logged)
                  .arg(files)
                  .toStdString();
        return std::nullopt;
    }
    return match.captured(1).toDouble() / 1024.0;
}

// Measurement 3 (memory), in this process: runs the child once to warm up, then three times, and takes the
// median peak.
void memory(int files, const char* self, Bench::Goal& goal)
{
    std::string why;
    std::vector<double> peaks;
    const std::optional<double> peak = Bench::warmedMedianOfThree([&]() -> std::optional<double> {
        const std::optional<double> run = memoryRun(files, self, why);
        if (run) {
            peaks.push_back(*run);
        }
        return run;
    });
    if (!peak) {
        goal.notMeasured(why);
        return;
    }
    std::printf("%d files without pixel data on one association with the Store dialog shown: peak resident "
                "memory %.2f MB (median of three; runs %.2f, %.2f, %.2f MB after a warm-up of %.2f MB)\n",
                files, *peak, peaks[1], peaks[2], peaks[3], peaks[0]);
    goal.measured(*peak);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QString(argv[1]) == "--memory") {
        return memoryChild(qMax(1, QString(argv[2]).toInt()), argc, argv);
    }
    QCoreApplication app(argc, argv);
    OFLog::configure(OFLogger::WARN_LOG_LEVEL);
    const int files = argc > 1 ? qMax(1, QString(argv[1]).toInt()) : 500;
    const int slices = argc > 2 ? qMax(1, QString(argv[2]).toInt()) : 40;
    const int memoryFiles = argc > 3 ? qMax(1, QString(argv[3]).toInt()) : 100000;
    // A peer that stops answering ends a run after this long instead of holding it.
    Dicom::setNetworkTimeout(std::chrono::seconds(30));

    Bench::Goals goals;
    Bench::Goal& speed = goals.add("one association, no conversion, StoreTask to storescu",
                                   Bench::Goal::Kind::AtLeast, 1.05, "x");
    Bench::Goal& parallel =
        goals.add("conversion, parallel, to one after the other", Bench::Goal::Kind::AtLeast, 1.6, "x");
    Bench::Goal& single = goals.add("conversion, single association, to one after the other",
                                    Bench::Goal::Kind::AtLeast, 1.6, "x");
    Bench::Goal& oneAtATime = goals.add("conversion, one file at a time, to one after the other",
                                        Bench::Goal::Kind::AtLeast, 1.6, "x");
    Bench::Goal& peak =
        goals.add("peak resident memory, " + std::to_string(memoryFiles) + " files with the log shown",
                  Bench::Goal::Kind::Under, 150, "MB");

    oneAssociation(files, speed);
    conversion(slices, parallel, single, oneAtATime);
    memory(memoryFiles, argv[0], peak);
    return goals.finish();
}
