// Streams messages from a worker thread through a Reporter into a shown LogViewer, as a store of thousands of
// files does, and prints the longest time the GUI thread did not get round to a 1 ms timer (the longest
// stall a user would feel) and the time until the last line was shown. The same flood into a plain text
// edit that appends each message as it arrives is measured in the same run as the reference.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_logviewer [messages, default 100000]

#include "tasks/Reporter.h"
#include "ui/common/LogViewer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <thread>

using namespace Quillon;

namespace {

struct Figures
{
    qint64 longestStallMs = 0;
    qint64 totalMs = 0;
};

// Runs the flood into a viewer; lineCount tells how many lines the viewer shows so far.
Figures flood(QWidget& viewer, Reporter& reporter, int messages, const std::function<int()>& lineCount)
{
    viewer.resize(900, 600);
    viewer.show();
    QApplication::processEvents();

    Figures figures;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        figures.longestStallMs = qMax(figures.longestStallMs, sinceTick.elapsed());
        sinceTick.restart();
        if (lineCount() >= messages) {
            figures.totalMs = clock.elapsed();
            QApplication::exit(0);
        }
    });

    clock.start();
    sinceTick.start();
    ticker.start(1);
    std::thread worker([&reporter, messages] {
        for (int i = 0; i < messages; ++i) {
            const std::string line =
                "(0008,0018) UI [1.2.826.0.1.5550199.99." + std::to_string(i) + "]  #  30, 1 SOPInstanceUID";
            switch (i % 10) {
            case 0:
                reporter.info("Sending file " + std::to_string(i));
                break;
            case 9:
                reporter.warning("Store of file " + std::to_string(i) + " finished with a warning");
                break;
            default:
                reporter.debug(line);
            }
        }
    });
    QApplication::exec();
    worker.join();
    ticker.stop();
    viewer.hide();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int messages = argc > 1 ? qMax(1, QString(argv[1]).toInt()) : 100000;

    Reporter batchedReporter;
    LogViewer batched;
    QObject::connect(&batchedReporter, &Reporter::newMessage, &batched, &LogViewer::appendMessage);
    const Figures ours = flood(batched, batchedReporter, messages, [&] { return batched.blockCount(); });

    // The reference: one HTML paragraph appended per message, as soon as it arrives.
    Reporter plainReporter;
    QPlainTextEdit plain;
    plain.setReadOnly(true);
    QObject::connect(&plainReporter, &Reporter::newMessage, &plain, [&plain](const QString& msg) {
        plain.appendHtml("<p style=\"white-space:pre\">" + msg.toHtmlEscaped() + "</p>");
    });
    const Figures reference = flood(plain, plainReporter, messages, [&] { return plain.blockCount(); });

    std::printf("%d messages from a worker thread into a shown log view (offscreen)\n", messages);
    std::printf("LogViewer (batched):        longest stall %6lld ms, all shown after %7lld ms\n",
                static_cast<long long>(ours.longestStallMs), static_cast<long long>(ours.totalMs));
    std::printf("reference (one per append): longest stall %6lld ms, all shown after %7lld ms\n",
                static_cast<long long>(reference.longestStallMs), static_cast<long long>(reference.totalMs));
    std::printf("ratio of longest stalls reference/LogViewer: %.1f\n",
                static_cast<double>(reference.longestStallMs) /
                    static_cast<double>(qMax<qint64>(1, ours.longestStallMs)));
    std::printf("goal longest event-loop stall: %lld ms (goal under 100 ms) %s\n",
                static_cast<long long>(ours.longestStallMs), ours.longestStallMs < 100 ? "met" : "short");
    return 0;
}
