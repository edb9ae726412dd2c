// DICOM over TLS, in one run, every tool as a whole process:
// 1. 500 small files over one association in TLS to storescp +tls, sent by "orvane store --tls" and by
//    "storescu +tls": the same certificates (the server's of a test CA, a client certificate each side
//    checks), the same profile (BCP 195 non-downgrading), TCP_NODELAY=1 on both. Goal: orvane at least as
//    fast as storescu.
// 2. The same 500 files by "orvane store" in TLS to storescp +tls and in plain TCP to storescp. Goal: TLS at
//    least 0.8 of the plain speed.
// Every run must end with exit code 0 and leave every file at its peer. Each tool is warmed up once, then
// three rounds of one run of each by turns; medians of three. The goal lines come in every outcome.
//
// Usage: bench_tls

#include "BenchGoals.h"
#include "BenchImages.h"
#include "StoreScp.h"
#include "TlsCertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#ifndef ORVANE_EXECUTABLE
#error "ORVANE_EXECUTABLE must name the orvane executable"
#endif

namespace {

constexpr int files = 500;
constexpr int runDeadlineMs = 300000;
const std::string uidRoot = "1.2.826.0.1.3680043.2.1125.78.";

// Runs a program to its end; its seconds, or nothing (said) when it does not end well in time.
std::optional<double> runTimed(const QString& program, const QStringList& arguments, const char* name,
                               const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(runDeadlineMs)) {
        process.kill();
        process.waitForFinished(5000);
        std::printf("%s did not end within %d s\n", name, runDeadlineMs / 1000);
        return std::nullopt;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("%s failed with exit code %d\n", name, process.exitCode());
        return std::nullopt;
    }
    return seconds;
}

void emptyPeer(const StoreScp& peer)
{
    QDir folder(peer.folder());
    for (const QString& name : folder.entryList(QDir::Files)) {
        folder.remove(name);
    }
}

bool peerHoldsAll(const StoreScp& peer, const char* name)
{
    const int held = QDir(peer.folder()).entryList(QDir::Files).size();
    if (held != files) {
        std::printf("%s: the peer holds %d files, not %d\n", name, held, files);
        return false;
    }
    return true;
}

// One run sending the files to peer: its seconds, or nothing when it failed or the peer lacks a file.
std::optional<double> sendRun(const StoreScp& peer, const QString& program, const QStringList& arguments,
                              const char* name, const QProcessEnvironment& environment)
{
    emptyPeer(peer);
    const std::optional<double> seconds = runTimed(program, arguments, name, environment);
    return seconds && peerHoldsAll(peer, name) ? seconds : std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Bench::Goals goals;
    Bench::Goal& againstStorescu = goals.add("orvane store over TLS against storescu +tls, files/s",
                                             Bench::Goal::Kind::AtLeast, 1.0, "x");
    Bench::Goal& againstPlain =
        goals.add("orvane store over TLS against orvane store over plain TCP, files/s",
                  Bench::Goal::Kind::AtLeast, 0.8, "x");

    const TlsCertificates certificates;
    if (!certificates.error().isEmpty()) {
        std::printf("%s\n", qPrintable(certificates.error()));
        goals.failRest("the certificates could not be made");
        return goals.finish();
    }
    QTemporaryDir work;
    const QString tree = work.filePath("files");
    bool written = work.isValid() && QDir().mkpath(tree);
    for (int i = 0; written && i < files; ++i) {
        written =
            Bench::writeSmallCtFile(QString("%1/%2.dcm").arg(tree).arg(i, 5, 10, QChar('0')), i, uidRoot);
    }
    if (!written) {
        goals.failRest("the test files could not be written");
        return goals.finish();
    }

    // The toolkit's tools leave Nagle's algorithm on unless told otherwise; orvane switches it off itself.
    QProcessEnvironment noDelay = QProcessEnvironment::systemEnvironment();
    noDelay.insert("TCP_NODELAY", "1");
    const QString key = certificates.path("server.key");
    const QString certificate = certificates.path("server.pem");
    const QString ca = certificates.path("ca.pem");
    StoreScp tlsPeer("STORESCP", noDelay, {"+tls", key, certificate, "+cf", ca, "+py", "-vc"});
    StoreScp plainPeer("STORESCP", noDelay);
    if (tlsPeer.port() == 0 || plainPeer.port() == 0) {
        goals.failRest("storescp did not start");
        return goals.finish();
    }
    const QString tlsRemote = QString("STORESCP@127.0.0.1:%1").arg(tlsPeer.port());
    const QString plainRemote = QString("STORESCP@127.0.0.1:%1").arg(plainPeer.port());
    const QString clientKey = certificates.path("client.key");
    const QString clientCertificate = certificates.path("client.pem");

    const auto storescu = [&]() -> std::optional<double> {
        return sendRun(tlsPeer, "storescu",
                       {"+tls", clientKey, clientCertificate, "+cf", ca, "+py", "-aec", "STORESCP", "+sd",
                        "+r", "127.0.0.1", QString::number(tlsPeer.port()), tree},
                       "storescu +tls", noDelay);
    };
    const auto orvaneTls = [&]() -> std::optional<double> {
        return sendRun(tlsPeer, ORVANE_EXECUTABLE,
                       {"store", "--tls", "--tls-ca", ca, "--tls-cert", clientCertificate, "--tls-key",
                        clientKey, "--tls-profile", "bcp195-nd", tlsRemote, tree},
                       "orvane store --tls", noDelay);
    };
    const auto orvanePlain = [&]() -> std::optional<double> {
        return sendRun(plainPeer, ORVANE_EXECUTABLE, {"store", plainRemote, tree}, "orvane store", noDelay);
    };

    // Each warmed up once, then three rounds of one run of each by turns, so that a change of the machine's
    // load weighs on all alike.
    const std::vector<std::function<std::optional<double>()>> runs{storescu, orvaneTls, orvanePlain};
    std::vector<std::vector<double>> seconds(runs.size());
    bool measured = true;
    for (int round = 0; measured && round < 4; ++round) {
        for (std::size_t r = 0; measured && r < runs.size(); ++r) {
            const std::optional<double> value = runs[r]();
            measured = value.has_value();
            if (measured && round > 0) {
                seconds[r].push_back(*value);
            }
        }
    }
    if (!measured) {
        goals.failRest("a store run failed");
        return goals.finish();
    }
    const double storescuRate = files / Bench::median(seconds[0]);
    const double tlsRate = files / Bench::median(seconds[1]);
    const double plainRate = files / Bench::median(seconds[2]);
    std::printf("%d small files over one association, whole processes, median of three by turns:\n", files);
    std::printf("storescu +tls to storescp +tls:  %9.2f files/s\n", storescuRate);
    std::printf("orvane store --tls to storescp +tls: %9.2f files/s\n", tlsRate);
    std::printf("orvane store to storescp (plain TCP): %9.2f files/s\n", plainRate);
    againstStorescu.measured(tlsRate / storescuRate);
    againstPlain.measured(tlsRate / plainRate);
    return goals.finish();
}
