// Runs echoes in a row (association, C-ECHO, release each) against DCMTK's storescp, once with the toolkit's
// Nagle switch undone and once as the association layer sets it, and as the reference DCMTK's echoscu, one
// process per echo as a script would run it, against the same storescp in the same run. Each way runs once to
// warm up, then three times; the medians of the echoes per second are compared. storescp itself runs with
// Nagle's algorithm off in every round, so only the calling side differs.
//
// Usage: bench_echo [echoes per round, default 100]

#include "BenchGoals.h"
#include "StoreScp.h"

#include "dicom/Echo.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

using namespace Quillon;

namespace {

// The longest one echoscu process may take.
constexpr int echoscuDeadlineMs = 30000;
// echoscu processes per round: each starts a process, so fewer than our echoes.
constexpr int echoscuRuns = 20;

std::optional<double> echoesPerSecond(const Dicom::RemoteNode& node, int count, std::string& why)
{
    Reporter reporter; // nobody listens; the dumps are still built, as in a real job
    QElapsedTimer timer;
    timer.start();
    try {
        for (int i = 0; i < count; ++i) {
            Dicom::echo("BENCH", node, &reporter);
        }
    } catch (const std::exception& e) {
        why = std::string("an echo failed: ") + e.what();
        return std::nullopt;
    }
    return count * 1e9 / static_cast<double>(std::max<qint64>(1, timer.nsecsElapsed()));
}

// echoscu, one process per echo; nothing (and why) when one did not end in time or did not succeed.
std::optional<double> echoscuPerSecond(const QString& echoscu, const Dicom::RemoteNode& node,
                                       const QProcessEnvironment& environment, std::string& why)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < echoscuRuns; ++i) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(echoscu, {"-aet", "BENCH", "-aec", QString::fromStdString(node.aet),
                                QString::fromStdString(node.host), QString::number(node.port)});
        if (!process.waitForFinished(echoscuDeadlineMs)) {
            process.kill();
            process.waitForFinished();
            why = "echoscu did not end in time";
            return std::nullopt;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            why = "echoscu failed: " + process.readAll().trimmed().toStdString();
            return std::nullopt;
        }
    }
    return echoscuRuns * 1e9 / static_cast<double>(std::max<qint64>(1, timer.nsecsElapsed()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? qMax(1, QString(argv[1]).toInt()) : 100;

    Bench::Goals goals;
    Bench::Goal& againstEchoscu =
        goals.add("echoes per second against echoscu", Bench::Goal::Kind::AtLeast, 1.0, "x");
    Bench::Goal& nagle = goals.add("echoes per second with the Nagle switch over without",
                                   Bench::Goal::Kind::AtLeast, 5.0, "x");

    const QString echoscu = QStandardPaths::findExecutable("echoscu");
    if (echoscu.isEmpty()) {
        goals.failRest("echoscu was not found (tools/setup.sh installs dcmtk)");
        return goals.finish();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    StoreScp storescp("STORESCP", environment);
    if (!storescp.port()) {
        goals.failRest("storescp did not start");
        return goals.finish();
    }
    const Dicom::RemoteNode node{"STORESCP", "127.0.0.1", storescp.port()};

    // The network set-up that the first job of the application makes, made now: it switches Nagle's
    // algorithm off, and the round without the switch undoes that afterwards.
    Dicom::prepareNetwork();
    std::string why;
    const std::optional<double> reference =
        Bench::warmedMedianOfThree([&] { return echoscuPerSecond(echoscu, node, environment, why); });
    qputenv("TCP_NODELAY", "0");
    const std::optional<double> without =
        Bench::warmedMedianOfThree([&] { return echoesPerSecond(node, count, why); });
    qputenv("TCP_NODELAY", "1");
    const std::optional<double> with =
        Bench::warmedMedianOfThree([&] { return echoesPerSecond(node, count, why); });

    std::printf("%d echoes per round against storescp on 127.0.0.1, median of three after a warm-up\n",
                count);
    const auto print = [](const char* what, const std::optional<double>& value) {
        if (value) {
            std::printf("%-42s %10.2f echoes/s\n", what, *value);
        } else {
            std::printf("%-42s not measured\n", what);
        }
    };
    print("echoscu, one process per echo:", reference);
    print("without the TCP_NODELAY switch:", without);
    print("with the TCP_NODELAY switch:", with);
    if (with && reference) {
        againstEchoscu.measured(*with / *reference);
    }
    if (with && without) {
        nagle.measured(*with / *without);
    }
    goals.failRest(why);
    return goals.finish();
}
