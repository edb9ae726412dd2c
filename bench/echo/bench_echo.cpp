// Runs a few hundred echoes in a row (association, C-ECHO, release each) against DCMTK's storescp, once with
// the toolkit's Nagle switch undone and once as the association layer sets it, and prints echoes per second
// and their ratio. storescp itself runs with Nagle's algorithm off in both rounds, so only our side differs.
//
// Usage: bench_echo [echoes per round, default 300]

#include "StoreScp.h"

#include "dicom/Echo.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <exception>

using namespace Quillon;

namespace {

double echoesPerSecond(const Dicom::RemoteNode& node, int count)
{
    Reporter reporter; // nobody listens; the dumps are still built, as in a real job
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        Dicom::echo("BENCH", node, &reporter);
    }
    return count * 1000.0 / static_cast<double>(qMax<qint64>(1, timer.elapsed()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? qMax(1, QString(argv[1]).toInt()) : 300;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TCP_NODELAY", "1");
    StoreScp storescp("STORESCP", environment);
    if (!storescp.port()) {
        std::fprintf(stderr, "storescp did not start\n");
        return 1;
    }
    const Dicom::RemoteNode node{"STORESCP", "127.0.0.1", storescp.port()};

    try {
        // The first echo also prepares the process's network set-up once, as in the application.
        Reporter reporter;
        Dicom::echo("BENCH", node, &reporter);
        qputenv("TCP_NODELAY", "0");
        const double without = echoesPerSecond(node, count);
        qputenv("TCP_NODELAY", "1");
        const double with = echoesPerSecond(node, count);
        std::printf("%d echoes per round against storescp on 127.0.0.1\n", count);
        std::printf("without the TCP_NODELAY switch: %8.1f echoes/s\n", without);
        std::printf("with the TCP_NODELAY switch:    %8.1f echoes/s\n", with);
        std::printf("ratio with/without:             %8.1f\n", with / without);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "echo failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
