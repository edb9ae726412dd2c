// The Find window while a flood of responses arrives: orvane-testpeer answers one study query with 100,000
// pending responses (each with its own patient ID, name and study UID), and the Find page's dialog fills its
// table and its text as they come. Measured: the longest time the GUI thread did not get round to a 1 ms
// timer (the longest pause a user would feel) and the time until the table holds every response. As the
// reference, the toolkit's findscu takes the same 100,000 responses from the same peer in the same run; its
// run is checked to have seen every one. The two take turns, a round to warm up and three to measure
// (medians of the three); the goal lines come in every outcome.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_find

#include "BenchGoals.h"
#include "BenchWait.h"
#include "TempSettings.h"
#include "TestPeer.h"

#include "config/Settings.h"
#include "tasks/ReceiveService.h"
#include "ui/common/LogViewer.h"
#include "ui/find/FindDialog.h"
#include "ui/find/FindPage.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

using namespace Quillon;

namespace {

constexpr int responseCount = 100000;
constexpr int runDeadlineMs = 600000;

QStringList peerArguments()
{
    return {"--find-pending", QString::number(responseCount),
            "--find-value",   "PatientID=P{n}",
            "--find-value",   "PatientName=M\xC3\xBCller^{n}",
            "--find-value",   "StudyInstanceUID=1.2.826.0.1.3680043.2.1125.80.{n}",
            "--find-value",   "StudyDate=20261216"};
}

// findscu's time for every response, in seconds; nothing unless its log shows them all. It logs into a file,
// so that nothing here reads along while it runs.
std::optional<double> findscuRun(TestPeer& peer, const QString& logPath)
{
    const int port = peer.port();
    QProcess findscu;
    findscu.setProcessChannelMode(QProcess::MergedChannels);
    findscu.setStandardOutputFile(logPath);
    QElapsedTimer timer;
    timer.start();
    findscu.start("findscu", {"-v", "-S", "-aet", "FINDSCU", "-aec", "TESTPEER", "-k",
                              "QueryRetrieveLevel=STUDY", "-k", "PatientID", "-k", "PatientName", "-k",
                              "StudyInstanceUID", "-k", "StudyDate", "127.0.0.1", QString::number(port)});
    // The peer says a line for every response: its output is taken as it comes, lest it block on a full pipe.
    while (findscu.state() != QProcess::NotRunning && timer.elapsed() < runDeadlineMs) {
        findscu.waitForFinished(20);
        QCoreApplication::processEvents();
        peer.output();
    }
    if (findscu.state() != QProcess::NotRunning) {
        findscu.kill();
        findscu.waitForFinished(5000);
        std::printf("findscu: no end within %d s\n", runDeadlineMs / 1000);
        return std::nullopt;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (findscu.exitStatus() != QProcess::NormalExit || findscu.exitCode() != 0) {
        std::printf("findscu: ended with %d\n", findscu.exitCode());
        return std::nullopt;
    }
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly)) {
        std::printf("findscu: its log cannot be read\n");
        return std::nullopt;
    }
    const QByteArray text = log.readAll();
    const int seen = text.count("Find Response: ");
    const bool final = text.contains("Received Final Find Response (Success)");
    if (seen != responseCount || !final) {
        std::printf("findscu: saw %d pending responses, not %d, %s final success\n", seen, responseCount,
                    final ? "and the" : "but no");
        return std::nullopt;
    }
    return seconds;
}

struct WindowFigures
{
    double seconds = 0;
    double longestPauseMs = 0;
};

// One query from the Find page: Find, until the dialog's table holds every response and the job has said
// that it finished, then the dialog closes.
std::optional<WindowFigures> windowRun(FindPage& page)
{
    const int before = page.findChildren<FindDialog*>().size();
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
    page.findChild<QPushButton*>("pushButtonFind")->click();
    const QList<FindDialog*> dialogs = page.findChildren<FindDialog*>();
    if (dialogs.size() != before + 1) {
        std::printf("window: no dialog opened\n");
        return std::nullopt;
    }
    QPointer<FindDialog> dialog = dialogs.last();
    auto* log = dialog->findChild<LogViewer*>("logViewer");
    if (!log) {
        std::printf("window: the dialog has no log\n");
        return std::nullopt;
    }
    // The job's last lines are looked for at the end of the log: the whole log's text, taken every 10 ms,
    // would itself hold the window up and be measured as its pause.
    const auto logEndsWithFinish = [&] {
        const int lines = log->lineCount();
        for (int line = lines - 1; line >= 0 && line >= lines - 20; --line) {
            if (log->lineText(line).contains("Find finished")) {
                return true;
            }
        }
        return false;
    };
    const auto done = [&] { return dialog->responseCount() >= responseCount && logEndsWithFinish(); };
    const bool finished = Bench::waitUntil(done, runDeadlineMs);
    const double seconds = timer.nsecsElapsed() / 1e9;
    tick.stop();
    const int rows = dialog->responseCount();
    const int texts = dialog->findChild<QPlainTextEdit*>("textViewerFindResults")->blockCount();
    dialog->close();
    // Closed from outside any event loop, the dialog's deletion waits for one at the outermost level, which
    // this program never runs: it is sent here, as the window's own loop would send it.
    Bench::waitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return dialog.isNull();
        },
        60000);
    if (!finished || rows != responseCount) {
        std::printf("window: the table shows %d rows, not %d\n", rows, responseCount);
        return std::nullopt;
    }
    if (texts < responseCount) {
        std::printf("window: the text holds %d lines, fewer than the responses\n", texts);
        return std::nullopt;
    }
    return WindowFigures{seconds, double(longestPause)};
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    Bench::Goals goals;
    Bench::Goal& pause = goals.add("longest pause of the Find window while 100,000 responses arrive",
                                   Bench::Goal::Kind::Under, 100, "ms");

    TestPeer peer(peerArguments(), 3600);
    if (peer.port() == 0) {
        goals.failRest("orvane-testpeer did not start listening");
        return goals.finish();
    }
    TempSettings file;
    QTemporaryDir state;
    // The job's log files go to the scratch folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    Config::FindSettings settings;
    settings.setOwnAet("ORVANE");
    settings.setRemoteAet("TESTPEER");
    settings.setRemoteHost("127.0.0.1");
    settings.setRemotePort(peer.port());
    settings.setQueryLevel(QueryLevel::Study);
    ReceiveService receiver;
    FindPage page(&settings, &receiver);
    page.resize(900, 700);
    page.show();

    std::vector<double> references;
    std::vector<double> times;
    std::vector<double> pauses;
    for (int round = 0; round < 4; ++round) {
        const std::optional<double> reference = findscuRun(peer, state.filePath("findscu.log"));
        const std::optional<WindowFigures> window = reference ? windowRun(page) : std::nullopt;
        if (!window) {
            goals.failRest("a run did not receive every response");
            return goals.finish();
        }
        std::printf("round %d: findscu %.2f s, Find window %.2f s, longest pause %.2f ms\n", round,
                    *reference, window->seconds, window->longestPauseMs);
        if (round > 0) {
            references.push_back(*reference);
            times.push_back(window->seconds);
            pauses.push_back(window->longestPauseMs);
        }
    }
    std::printf("medians: findscu %.2f s, Find window %.2f s for %d responses\n", Bench::median(references),
                Bench::median(times), responseCount);
    pause.measured(Bench::median(pauses));
    return goals.finish();
}
