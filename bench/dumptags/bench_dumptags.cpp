// Reads five tags from 10,000 small DICOM files in nested folders, made in a temporary folder, and compares
// the files per second with DCMTK's "dcmdump -q +sd +r" given the same five +P tags over the same tree, in
// the same run. Each side runs once to warm the page cache, then three times in turn; the medians are
// compared.
//
// Then the same job runs with its dialog shown (offscreen), as from the page: the longest time the GUI thread
// did not get round to a 1 ms timer while the 10,000 Info lines and the table arrived, and the time until
// both were shown.
//
// Usage: bench_dumptags [files, default 10000]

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
#include <string>
#include <thread>
#include <vector>

using namespace Quillon;

namespace {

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
    d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d.putAndInsertUint16(DCM_Rows, 32);
    d.putAndInsertUint16(DCM_Columns, 32);
    d.putAndInsertUint16(DCM_BitsAllocated, 16);
    d.putAndInsertUint16(DCM_BitsStored, 12);
    d.putAndInsertUint16(DCM_HighBit, 11);
    d.putAndInsertUint16(DCM_PixelRepresentation, 0);
    d.putAndInsertString(DCM_WindowCenter, "40");
    d.putAndInsertString(DCM_WindowWidth, "400");
    const std::vector<Uint16> pixels(32 * 32, static_cast<Uint16>(instance));
    d.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// dcmdump over the tree; the seconds it took, or a negative value when it failed. Its output goes to a file,
// whose lines are counted.
double runDcmdump(const QString& dcmdump, const QString& root, const QString& output, int& lines)
{
    QStringList arguments{"-q", "+sd", "+r"};
    for (const DcmTagKey& tag : benchTags) {
        arguments << "+P" << QString::fromStdString(tag.toString().c_str()).mid(1, 9);
    }
    arguments << root;
    QProcess process;
    process.setStandardOutputFile(output);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(dcmdump, arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        return -1;
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    QFile file(output);
    file.open(QIODevice::ReadOnly);
    lines = file.readAll().count('\n');
    return seconds;
}

std::vector<DcmTag> tags()
{
    std::vector<DcmTag> list;
    for (const DcmTagKey& tag : benchTags) {
        list.emplace_back(tag);
    }
    return list;
}

// The job on the pool with its messages delivered to this thread, as to a dialog; the seconds until its
// result arrived here, and the rows and messages it gave.
double runJob(const QString& root, std::size_t& rows, int& messages)
{
    Reporter reporter;
    DumpTagsTask task(tags(), {std::filesystem::u8path(root.toStdString())}, &reporter);
    QObject receiver;
    messages = 0;
    rows = 0;
    QObject::connect(&reporter, &Reporter::newMessage, &receiver, [&messages] { ++messages; });
    QObject::connect(&task, &DumpTagsTask::dumpSucceeded, &receiver,
                     [&rows](const std::vector<DumpTagsResult>& results) {
                         rows = results.size();
                         QApplication::exit(0);
                     });
    QElapsedTimer clock;
    clock.start();
    QFuture<void> future = startJob(task);
    QApplication::exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    future.waitForFinished();
    return seconds;
}

struct DialogFigures
{
    qint64 longestStallMs = 0;
    qint64 totalMs = 0;
    int rows = 0;
    int logLines = 0;
    qint64 showResultsMs = 0;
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
        if (table->model()->rowCount() == files && log->blockCount() >= files) {
            figures.totalMs = clock.elapsed();
            QApplication::exit(0);
        }
    });
    clock.start();
    sinceTick.start();
    ticker.start(1);
    QFuture<void> future = startJob(task);
    QApplication::exec();
    future.waitForFinished();
    figures.rows = table->model()->rowCount();
    figures.logLines = log->blockCount();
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
    const QString dcmdump = QStandardPaths::findExecutable("dcmdump");
    if (dcmdump.isEmpty()) {
        std::fprintf(stderr, "dcmdump not found\n");
        return 1;
    }
    QTemporaryDir work;
    const QString root = work.filePath("tree");
    QElapsedTimer making;
    making.start();
    if (!makeTree(root, files)) {
        std::fprintf(stderr, "could not write the files\n");
        return 1;
    }
    std::printf("%d files of %lld bytes in %s, made in %.1f s; %u hardware threads\n", files,
                static_cast<long long>(QFileInfo(root + "/patient0/series0/0.dcm").size()), "10 x 10 folders",
                making.elapsed() / 1000.0, std::thread::hardware_concurrency());
    std::printf("tags: PatientName, PatientID, Modality, StudyInstanceUID, InstanceNumber\n");

    const QString output = work.filePath("dcmdump.txt");
    int dcmdumpLines = 0;
    std::size_t rows = 0;
    int messages = 0;
    // Warm-up: both read every file once, so that both find them in the page cache.
    runDcmdump(dcmdump, root, output, dcmdumpLines);
    runJob(root, rows, messages);

    std::vector<double> dcmdumpSeconds;
    std::vector<double> ourSeconds;
    std::vector<double> dcmdumpCpu;
    std::vector<double> ourCpu;
    for (int round = 0; round < 3; ++round) {
        const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        const double theirs = runDcmdump(dcmdump, root, output, dcmdumpLines);
        dcmdumpCpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - childrenBefore);
        if (theirs < 0) {
            std::fprintf(stderr, "dcmdump failed\n");
            return 1;
        }
        dcmdumpSeconds.push_back(theirs);
        const double selfBefore = cpuSeconds(RUSAGE_SELF);
        ourSeconds.push_back(runJob(root, rows, messages));
        ourCpu.push_back(cpuSeconds(RUSAGE_SELF) - selfBefore);
        std::printf("round %d: dcmdump %.3f s (CPU %.3f s), DumpTagsTask %.3f s (CPU %.3f s)\n", round + 1,
                    theirs, dcmdumpCpu.back(), ourSeconds.back(), ourCpu.back());
    }
    const double theirs = median(dcmdumpSeconds);
    const double ours = median(ourSeconds);
    std::printf("dcmdump -q +sd +r with five +P: median %.3f s, %.0f files/s (%d lines printed)\n", theirs,
                files / theirs, dcmdumpLines);
    std::printf(
        "DumpTagsTask (log lines delivered to the GUI thread): median %.3f s, %.0f files/s (%zu rows, %d "
        "messages)\n",
        ours, files / ours, rows, messages);
    std::printf("CPU time per file: dcmdump %.1f us, DumpTagsTask %.1f us (all threads)\n",
                median(dcmdumpCpu) / files * 1e6, median(ourCpu) / files * 1e6);
    const double ratio = theirs / ours;
    std::printf("ratio of files per second DumpTagsTask/dcmdump: %.2f\n", ratio);

    const DialogFigures dialog = runWithDialog(root, files);
    std::printf("with the dialog shown: table of %d rows and %d log lines after %lld ms, longest stall %lld "
                "ms (filling "
                "the table took %lld ms)\n",
                dialog.rows, dialog.logLines, static_cast<long long>(dialog.totalMs),
                static_cast<long long>(dialog.longestStallMs), static_cast<long long>(dialog.showResultsMs));

    const bool complete = rows == static_cast<std::size_t>(files) && dialog.rows == files;
    std::printf("goal files per second against dcmdump -q +sd +r: %.2f x (goal at least 1.5 x) %s\n", ratio,
                ratio >= 1.5 && complete ? "met" : "short");
    std::printf("goal longest event-loop stall with the dialog: %lld ms (goal under 100 ms) %s\n",
                static_cast<long long>(dialog.longestStallMs),
                dialog.longestStallMs < 100 && complete ? "met" : "short");
    return 0;
}
