// Reads five tags from 10,000 small DICOM files in nested folders, made in a temporary folder, and compares
// the files per second with DCMTK's "dcmdump -q +sd +r" given the same five +P tags over the same tree, in
// the same run. Each side runs once to warm the page cache, then three times in turn; the medians are
// compared. dcmdump's output is checked to hold the five lines of every file; one more run of it, with file
// names and values converted to UTF-8, gives the value of every row and column, which the job's table must
// equal.
//
// Then the same job runs with its dialog shown (offscreen), as from the page: the longest time the GUI thread
// did not get round to a 1 ms timer while the 10,000 Info lines and the table arrived, and the time until
// both were shown.
//
// Usage: bench_dumptags [files, default 10000]

#include "BenchGoals.h"
#include "BenchImages.h"

#include "tasks/DumpTagsTask.h"
#include "tasks/JobRunner.h"
#include "tasks/Reporter.h"
#include "ui/common/LogViewer.h"
#include "ui/dump/DumpTagsDialog.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Quillon;

namespace {

// The longest one job or one run of dcmdump may take.
constexpr int runDeadlineMs = 600000;

const std::vector<DcmTagKey> benchTags{DCM_PatientName, DCM_PatientID, DCM_Modality, DCM_StudyInstanceUID,
                                       DCM_InstanceNumber};

// A small CT-like file: some thirty elements, Latin-1 names and 2 KiB of pixel data.
bool writeFile(const std::string& path, int folder, int series, int instance)
{
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    const std::string uidRoot = "1.2.826.0.1.5550199.99.";
    d.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    d.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, (uidRoot + std::to_string(folder) + "." +
                                              std::to_string(series) + "." + std::to_string(instance))
                                                 .c_str());
    d.putAndInsertString(DCM_StudyDate, "20240101");
    d.putAndInsertString(DCM_StudyTime, "101010");
    d.putAndInsertString(DCM_AccessionNumber, "ACC1");
    d.putAndInsertString(DCM_Modality, "CT");
    d.putAndInsertString(DCM_Manufacturer, "Bench");
    d.putAndInsertString(DCM_StudyDescription, "Bench study");
    d.putAndInsertString(DCM_PatientName, "M\xfcller^J\xf6rg");
    d.putAndInsertString(DCM_PatientID, ("P" + std::to_string(folder)).c_str());
    d.putAndInsertString(DCM_PatientBirthDate, "19700101");
    d.putAndInsertString(DCM_PatientSex, "M");
    d.putAndInsertString(DCM_SliceThickness, "1.0");
    d.putAndInsertString(DCM_KVP, "120");
    d.putAndInsertString(DCM_StudyInstanceUID, (uidRoot + std::to_string(folder)).c_str());
    d.putAndInsertString(DCM_SeriesInstanceUID,
                         (uidRoot + std::to_string(folder) + "." + std::to_string(series)).c_str());
    d.putAndInsertString(DCM_SeriesNumber, std::to_string(series).c_str());
    d.putAndInsertString(DCM_InstanceNumber, std::to_string(instance).c_str());
    d.putAndInsertString(DCM_ImagePositionPatient, "0\\0\\0");
    d.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
    d.putAndInsertString(DCM_FrameOfReferenceUID, (uidRoot + "0").c_str());
    d.putAndInsertString(DCM_WindowCenter, "40");
    d.putAndInsertString(DCM_WindowWidth, "400");
    Bench::putSmallGreyPixels(d, static_cast<Uint16>(instance));
    return file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

// folders of 10 series each of files/100 files: 10 x 10 x 100 for 10,000.
bool makeTree(const QString& root, int files)
{
    const int perSeries = std::max(1, files / 100);
    int made = 0;
    for (int folder = 0; folder < 10 && made < files; ++folder) {
        for (int series = 0; series < 10 && made < files; ++series) {
            const QString dir = QString("%1/patient%2/series%3").arg(root).arg(folder).arg(series);
            QDir().mkpath(dir);
            for (int instance = 0; instance < perSeries && made < files; ++instance, ++made) {
                const std::string path = QString("%1/%2.dcm").arg(dir).arg(instance).toStdString();
                if (!writeFile(path, folder, series, instance)) {
                    return false;
                }
            }
        }
    }
    return made == files;
}

// CPU seconds (user and system) used so far by this process, or by its ended children.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString tagText(const DcmTagKey& tag)
{
    return QString::fromStdString(tag.toString().c_str()).mid(1, 9);
}

// dcmdump over the tree, with the options given before the five +P; the seconds it took, or a negative value
// when it failed or did not end in time. Its output goes to a file.
double runDcmdump(const QString& dcmdump, const QString& root, const QString& output,
                  const QStringList& options = {})
{
    QStringList arguments = QStringList{"-q", "+sd", "+r"} + options;
    for (const DcmTagKey& tag : benchTags) {
        arguments << "+P" << tagText(tag);
    }
    arguments << root;
    QProcess process;
    process.setStandardOutputFile(output);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(dcmdump, arguments);
    if (!process.waitForFinished(runDeadlineMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return -1;
    }
    return clock.nsecsElapsed() / 1e9;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The values dcmdump printed with "+F +U8 +L": for each file, for each tag "gggg,eeee", the value.
using Values = std::map<QString, std::map<QString, QString>>;

Values parseDcmdump(const QByteArray& output)
{
    Values values;
    QString file;
    for (const QByteArray& rawLine : output.split('\n')) {
        const QString line = QString::fromUtf8(rawLine);
        if (line.startsWith("# dcmdump (")) {
            file = QDir::cleanPath(line.mid(line.indexOf("): ") + 3).trimmed());
            values[file];
        } else if (line.startsWith('(') && !file.isEmpty()) {
            const int open = line.indexOf('[');
            const int hash = line.lastIndexOf('#');
            const int close = line.lastIndexOf(']', hash);
            values[file][line.mid(1, 9)] =
                open > 0 && close > open ? line.mid(open + 1, close - open - 1) : "";
        }
    }
    return values;
}

// How many cells of the job's table differ from dcmdump's values, and the first of them in words.
int differingCells(const std::vector<DumpTagsResult>& rows, const Values& reference, std::string& first)
{
    int differing = 0;
    for (const DumpTagsResult& row : rows) {
        const QString file = QDir::cleanPath(QString::fromStdString(row.sourcePath.u8string()));
        const auto found = reference.find(file);
        for (const auto& [tag, value] : row.tagValues) {
            const QString key = tagText(tag);
            QString expected;
            if (found != reference.end()) {
                const auto cell = found->second.find(key);
                expected = cell == found->second.end() ? QString() : cell->second;
            }
            if (found == reference.end() || value != expected) {
                if (differing++ == 0) {
                    first = QString("%1 %2: '%3', dcmdump '%4'%5")
                                .arg(file, key, value, expected,
                                     found == reference.end() ? " (not in dcmdump's output)" : "")
                                .toStdString();
                }
            }
        }
    }
    return differing;
}

std::vector<DcmTag> tags()
{
    std::vector<DcmTag> list;
    for (const DcmTagKey& tag : benchTags) {
        list.emplace_back(tag);
    }
    return list;
}

// Ends the event loop with exit code 1 after the deadline, unless something ended it before.
class LoopDeadline
{
public:
    explicit LoopDeadline(int ms)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [] { QApplication::exit(1); });
        m_timer.start(ms);
    }

private:
    QTimer m_timer;
};

// The job on the pool with its messages delivered to this thread, as to a dialog; the seconds until its
// result arrived here (negative when it did not in time), and the rows and messages it gave.
double runJob(const QString& root, std::vector<DumpTagsResult>& rows, int& messages)
{
    Reporter reporter;
    DumpTagsTask task(tags(), {std::filesystem::u8path(root.toStdString())}, &reporter);
    QObject receiver;
    messages = 0;
    rows.clear();
    QObject::connect(&reporter, &Reporter::newMessage, &receiver, [&messages] { ++messages; });
    QObject::connect(&task, &DumpTagsTask::dumpSucceeded, &receiver,
                     [&rows](const std::vector<DumpTagsResult>& results) {
                         rows = results;
                         QApplication::exit(0);
                     });
    QElapsedTimer clock;
    clock.start();
    QFuture<void> future = startJob(task);
    const LoopDeadline deadline(runDeadlineMs);
    const int ended = QApplication::exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    task.cancel();
    future.waitForFinished();
    return ended == 0 ? seconds : -1;
}

struct DialogFigures
{
    qint64 longestStallMs = 0;
    qint64 totalMs = 0;
    int rows = 0;
    int logLines = 0;
    qint64 showResultsMs = 0;
    bool inTime = false;
};

// The job with its dialog shown, as the page starts it.
DialogFigures runWithDialog(const QString& root, int files)
{
    Reporter reporter;
    DumpTagsTask task(tags(), {std::filesystem::u8path(root.toStdString())}, &reporter);
    DumpTagsDialog dialog(&reporter, nullptr);
    DialogFigures figures;
    QObject::connect(&task, &DumpTagsTask::dumpSucceeded, &dialog, [&](std::vector<DumpTagsResult> results) {
        QElapsedTimer showing;
        showing.start();
        dialog.showResults(std::move(results));
        figures.showResultsMs = showing.elapsed();
    });
    QObject::connect(&task, &DumpTagsTask::filesRead, &dialog, &DumpTagsDialog::showFilesRead);
    dialog.show();
    QApplication::processEvents();
    auto* log = dialog.findChild<LogViewer*>("textViewerLog");
    auto* table = dialog.findChild<QTableView*>("tableView");

    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        figures.longestStallMs = std::max(figures.longestStallMs, sinceTick.elapsed());
        sinceTick.restart();
        if (table->model()->rowCount() == files && log->lineCount() >= files) {
            figures.totalMs = clock.elapsed();
            QApplication::exit(0);
        }
    });
    clock.start();
    sinceTick.start();
    ticker.start(1);
    QFuture<void> future = startJob(task);
    const LoopDeadline deadline(runDeadlineMs);
    figures.inTime = QApplication::exec() == 0;
    task.cancel();
    future.waitForFinished();
    figures.rows = table->model()->rowCount();
    figures.logLines = log->lineCount();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::max(100, QString(argv[1]).toInt()) : 10000;
    Bench::Goals goals;
    Bench::Goal& speedGoal =
        goals.add("files per second against dcmdump -q +sd +r", Bench::Goal::Kind::AtLeast, 1.5, "x");
    Bench::Goal& stallGoal =
        goals.add("longest event-loop stall with the dialog", Bench::Goal::Kind::Under, 100, "ms");
    const QString dcmdump = QStandardPaths::findExecutable("dcmdump");
    if (dcmdump.isEmpty()) {
        goals.failRest("dcmdump was not found (tools/setup.sh installs dcmtk)");
        return goals.finish();
    }
    QTemporaryDir work;
    const QString root = work.filePath("tree");
    QElapsedTimer making;
    making.start();
    if (!makeTree(root, files)) {
        goals.failRest("the files could not be written");
        return goals.finish();
    }
    std::printf("%d files of %lld bytes in %s, made in %.2f s; %u hardware threads\n", files,
                static_cast<long long>(QFileInfo(root + "/patient0/series0/0.dcm").size()), "10 x 10 folders",
                making.elapsed() / 1000.0, std::thread::hardware_concurrency());
    std::printf("tags: PatientName, PatientID, Modality, StudyInstanceUID, InstanceNumber\n");

    // What dcmdump shows of every file: the values the table must hold.
    const QString valuesOutput = work.filePath("dcmdump-values.txt");
    if (runDcmdump(dcmdump, root, valuesOutput, {"+F", "+U8", "+L"}) < 0) {
        goals.failRest("dcmdump failed on the tree");
        return goals.finish();
    }
    const Values reference = parseDcmdump(readAll(valuesOutput));
    if (reference.size() != static_cast<std::size_t>(files)) {
        goals.failRest("dcmdump named " + std::to_string(reference.size()) + " files, not " +
                       std::to_string(files));
        return goals.finish();
    }

    const QString output = work.filePath("dcmdump.txt");
    std::vector<DumpTagsResult> rows;
    int messages = 0;
    std::vector<double> dcmdumpSeconds;
    std::vector<double> ourSeconds;
    std::vector<double> dcmdumpCpu;
    std::vector<double> ourCpu;
    std::string why;
    // Round 0 warms up: both read every file once, so that both find them in the page cache.
    for (int round = 0; round < 4 && why.empty(); ++round) {
        const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        const double theirs = runDcmdump(dcmdump, root, output);
        const double theirCpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
        int lines = 0;
        for (const QByteArray& line : readAll(output).split('\n')) {
            lines += line.startsWith('(') ? 1 : 0;
        }
        if (theirs < 0 || lines != files * static_cast<int>(benchTags.size())) {
            why = "dcmdump failed or printed " + std::to_string(lines) + " values, not " +
                  std::to_string(files * benchTags.size());
            break;
        }
        const double selfBefore = cpuSeconds(RUSAGE_SELF);
        const double ours = runJob(root, rows, messages);
        const double ourCpuSeconds = cpuSeconds(RUSAGE_SELF) - selfBefore;
        if (ours < 0) {
            why = "the job did not end in time";
            break;
        }
        std::string firstDifference;
        const int differing = differingCells(rows, reference, firstDifference);
        if (rows.size() != static_cast<std::size_t>(files) || differing != 0) {
            why = "the table has " + std::to_string(rows.size()) + " rows and " + std::to_string(differing) +
                  " cells that differ from dcmdump's values" +
                  (firstDifference.empty() ? "" : ", the first " + firstDifference);
            break;
        }
        if (round == 0) {
            continue;
        }
        dcmdumpSeconds.push_back(theirs);
        dcmdumpCpu.push_back(theirCpu);
        ourSeconds.push_back(ours);
        ourCpu.push_back(ourCpuSeconds);
        std::printf("round %d: dcmdump %.3f s (CPU %.3f s), DumpTagsTask %.3f s (CPU %.3f s)\n", round,
                    theirs, theirCpu, ours, ourCpuSeconds);
    }
    if (why.empty()) {
        const double theirs = Bench::median(dcmdumpSeconds);
        const double ours = Bench::median(ourSeconds);
        std::printf("dcmdump -q +sd +r with five +P: median %.3f s, %.2f files/s\n", theirs, files / theirs);
        std::printf(
            "DumpTagsTask (log lines delivered to the GUI thread): median %.3f s, %.2f files/s (%zu rows, "
            "every cell as dcmdump shows it; %d messages)\n",
            ours, files / ours, rows.size(), messages);
        std::printf("CPU time per file: dcmdump %.2f us, DumpTagsTask %.2f us (all threads)\n",
                    Bench::median(dcmdumpCpu) / files * 1e6, Bench::median(ourCpu) / files * 1e6);
        speedGoal.measured(theirs / ours);
    }

    const DialogFigures dialog = runWithDialog(root, files);
    std::printf("with the dialog shown: table of %d rows and %d log lines after %lld ms, longest stall %lld "
                "ms (filling the table took %lld ms)\n",
                dialog.rows, dialog.logLines, static_cast<long long>(dialog.totalMs),
                static_cast<long long>(dialog.longestStallMs), static_cast<long long>(dialog.showResultsMs));
    if (!dialog.inTime || dialog.rows != files) {
        stallGoal.notMeasured("the dialog did not show the table and the log in time");
    } else {
        stallGoal.measured(static_cast<double>(dialog.longestStallMs));
    }
    goals.failRest(why);
    return goals.finish();
}
