// The Receive page while a flood arrives: one storescu sends 2,000 small files over one association to the
// page's receiver (flat layout), the page shown, its table and log filling. Measured: the longest time the
// GUI thread did not get round to a 1 ms timer (the longest pause a user would feel) and the instances per
// minute until the last one is in the table. As the references, the same storescu sends the same files in the
// same run to "orvane receive --layout flat" (the same receiver without a window: the page should not slow it
// down) and to the toolkit's "storescp -B -fe .dcm" (which keeps no file durable before it answers). Every
// run is checked to leave every file at its receiver. The receivers take turns, a round to warm up and three
// to measure (medians of the three); the goal lines come in every outcome.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_receive_page

#include "BenchGoals.h"
#include "BenchWait.h"
#include "DcmtkServer.h"

#include "config/Settings.h"
#include "tasks/ReceiveService.h"
#include "ui/receive/ReceivePage.h"
#include "ui/receive/ReceivedModel.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

using namespace Quillon;

namespace {

constexpr int fileCount = 2000;
constexpr int runDeadlineMs = 300000;
const std::string uidRoot = "1.2.826.0.1.3680043.2.1125.79.";

bool writeSmallFile(const QString& path, int number)
{
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    const std::string n = std::to_string(number);
    d.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, (uidRoot + "1." + n).c_str());
    d.putAndInsertString(DCM_StudyInstanceUID, (uidRoot + "2." + std::to_string(number / 100)).c_str());
    d.putAndInsertString(DCM_SeriesInstanceUID, (uidRoot + "3." + std::to_string(number / 100)).c_str());
    d.putAndInsertString(DCM_Modality, "OT");
    d.putAndInsertString(DCM_PatientName, ("Bench^Patient" + std::to_string(number / 100)).c_str());
    d.putAndInsertString(DCM_StudyDate, "20261216");
    return file.saveFile(QFile::encodeName(path).constData(), EXS_LittleEndianExplicit).good();
}

QProcessEnvironment noDelayEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    return environment;
}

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

// Starts storescu with every file of folder to port.
void startSender(QProcess& process, const QString& folder, const QString& calledAet, int port)
{
    process.setProcessEnvironment(noDelayEnvironment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start("storescu", {"-aec", calledAet, "+sd", "+r", "127.0.0.1", QString::number(port), folder});
}

bool senderSucceeded(QProcess& process, const char* name)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        std::printf("%s: storescu did not end within %d s\n", name, runDeadlineMs / 1000);
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("%s: storescu failed with exit code %d\n", name, process.exitCode());
        return false;
    }
    return true;
}

// Instances per minute of storescu to a receiver process, checked to leave every file there.
std::optional<double> referencePerMinute(const char* name, const QString& calledAet, int port,
                                         const QString& files, const QString& folder)
{
    emptyFolder(folder);
    QProcess sender;
    QElapsedTimer timer;
    timer.start();
    startSender(sender, files, calledAet, port);
    sender.waitForFinished(runDeadlineMs);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!senderSucceeded(sender, name)) {
        return std::nullopt;
    }
    if (keptFiles(folder) != fileCount) {
        std::printf("%s: holds %d files, not %d\n", name, keptFiles(folder), fileCount);
        return std::nullopt;
    }
    return fileCount / seconds * 60.0;
}

struct PageFigures
{
    double perMinute = 0;
    double longestPauseMs = 0;
};

// One run of the page: Start, storescu, until the table shows every instance and storescu has ended, Stop.
std::optional<PageFigures> pageRun(ReceivePage& page, ReceiveService& service, const QString& files,
                                   const QString& folder)
{
    emptyFolder(folder);
    page.findChild<QPushButton*>("pushButtonStart")->click();
    if (!service.isRunning()) {
        std::printf("page: the receiver did not start\n");
        return std::nullopt;
    }
    QElapsedTimer timer;
    timer.start();
    qint64 lastTick = 0;
    qint64 longestPause = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestPause = std::max(longestPause, timer.elapsed() - lastTick);
        lastTick = timer.elapsed();
    });
    tick.start(1);
    QProcess sender;
    startSender(sender, files, "ORVANE", service.settings().port);
    const auto done = [&] {
        return sender.state() == QProcess::NotRunning && page.model()->rowCount() >= fileCount;
    };
    // The event loop runs as in the program, idle between events; a check every 10 ms ends it.
    Bench::waitUntil(done, runDeadlineMs);
    const double seconds = timer.nsecsElapsed() / 1e9;
    tick.stop();
    service.stop();
    Bench::waitUntil([&] { return !service.isRunning(); }, 60000);
    if (!senderSucceeded(sender, "page")) {
        return std::nullopt;
    }
    if (page.model()->rowCount() != fileCount || keptFiles(folder) != fileCount) {
        std::printf("page: the table shows %d rows and the folder holds %d files, not %d\n",
                    page.model()->rowCount(), keptFiles(folder), fileCount);
        return std::nullopt;
    }
    return PageFigures{fileCount / seconds * 60.0, static_cast<double>(longestPause)};
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    Bench::Goals goals;
    Bench::Goal& pause =
        goals.add("longest pause of the window while 2,000 instances arrive on the Receive page",
                  Bench::Goal::Kind::Under, 100, "ms");
    Bench::Goal& rate = goals.add("instances per minute into the Receive page's table, one storescu",
                                  Bench::Goal::Kind::AtLeast, 6000, "per minute");
    Bench::Goal& ratio = goals.add("Receive page against orvane receive, 2,000 files, one storescu",
                                   Bench::Goal::Kind::AtLeast, 0.9, "x");

    QTemporaryDir work;
    const QString files = work.filePath("files");
    QDir().mkpath(files);
    QDir().mkpath(work.filePath("storescp"));
    QDir().mkpath(work.filePath("orvane"));
    QDir().mkpath(work.filePath("page"));
    for (int i = 0; i < fileCount; ++i) {
        if (!writeSmallFile(QString("%1/%2.dcm").arg(files).arg(i, 5, 10, QChar('0')), i)) {
            goals.failRest("the files to send could not be written");
            return goals.finish();
        }
    }
    // Settings and the log files go to the scratch folder.
    Config::setSettingsFilePath(work.filePath("Orvane.ini"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(work.filePath("state")));

    const DcmtkServer storescp(
        "storescp",
        [&](int port) {
            return QStringList{"-B", "-fe", ".dcm", "-od", work.filePath("storescp"), QString::number(port)};
        },
        noDelayEnvironment());
    const DcmtkServer orvane(
        ORVANE_EXECUTABLE,
        [&](int port) {
            return QStringList{
                "receive",  "--port", QString::number(port), "--folder", work.filePath("orvane"),
                "--layout", "flat"};
        },
        noDelayEnvironment());
    if (storescp.port() == 0 || orvane.port() == 0) {
        goals.failRest("a reference receiver did not start listening");
        return goals.finish();
    }
    Config::ReceiveSettings settings;
    ReceiveService service;
    ReceivePage page(&settings, &service);
    page.resize(800, 600);
    page.show();
    page.findChild<QLineEdit*>("lineEditFolder")->setText(work.filePath("page"));
    page.findChild<QSpinBox*>("spinBoxPort")->setValue(0);
    page.findChild<QComboBox*>("comboBoxLayout")->setCurrentIndex(1);

    // The three receivers take turns, so that a change in the machine's load falls on all of them alike: one
    // round to warm up, then three.
    std::vector<double> toolkitRates;
    std::vector<double> cliRates;
    std::vector<double> pageRates;
    std::vector<double> pauses;
    for (int round = 0; round < 4; ++round) {
        const std::optional<double> toolkit =
            referencePerMinute("storescp", "STORESCP", storescp.port(), files, work.filePath("storescp"));
        const std::optional<double> cli =
            referencePerMinute("orvane receive", "ORVANE", orvane.port(), files, work.filePath("orvane"));
        const std::optional<PageFigures> figures = pageRun(page, service, files, work.filePath("page"));
        if (!toolkit || !cli || !figures) {
            goals.failRest("a run failed");
            return goals.finish();
        }
        if (round > 0) {
            toolkitRates.push_back(*toolkit);
            cliRates.push_back(*cli);
            pageRates.push_back(figures->perMinute);
            pauses.push_back(figures->longestPauseMs);
        }
    }
    const double toolkit = Bench::median(toolkitRates);
    const double reference = Bench::median(cliRates);
    const double perMinute = Bench::median(pageRates);
    std::printf("instances per minute, medians of three: storescp -B %.2f, orvane receive %.2f, Receive page "
                "%.2f; longest pause of the window %.2f ms\n",
                toolkit, reference, perMinute, Bench::median(pauses));
    pause.measured(Bench::median(pauses));
    rate.measured(perMinute);
    ratio.measured(perMinute / reference);
    return goals.finish();
}
