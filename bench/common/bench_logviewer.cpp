// Streams messages from a worker thread through a Reporter into a shown LogViewer, as a store of thousands of
// files does, and prints the longest time the GUI thread did not get round to a 1 ms timer (the longest
// stall a user would feel) and the time until the last line was shown. Three views take the same flood in the
// same run: the LogViewer as the dialogs use it (the newest 100,000 lines kept), the LogViewer without that
// bound (as it was before it had one), and, as the reference, a plain text edit that appends each message as
// it arrives. Each runs once to warm up, then three times; the medians are printed.
//
// Usage: QT_QPA_PLATFORM=offscreen bench_logviewer [messages, default 150000]

#include "BenchGoals.h"

#include "tasks/Reporter.h"
#include "ui/common/LogViewer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

using namespace Quillon;

namespace {

// No flood may take longer than this; a run that does has failed.
constexpr int floodDeadlineMs = 300000;

struct Figures
{
    double longestStallMs = 0;
    double totalMs = 0;
};

std::string messageText(int i)
{
    switch (i % 10) {
    case 0:
        return "Sending file " + std::to_string(i);
    case 9:
        return "Store of file " + std::to_string(i) + " finished with a warning";
    default:
        return "(0008,0018) UI [1.2.826.0.1.5550199.99." + std::to_string(i) + "]  #  30, 1 SOPInstanceUID";
    }
}

// A view under test: the widget, the reporter feeding it, and whether it shows all it should.
struct View
{
    std::unique_ptr<QAbstractScrollArea> widget;
    std::unique_ptr<Reporter> reporter;
    // Whether the last message is the last line shown.
    std::function<bool()> lastShown;
    // Whether the view holds the lines it should once everything is shown; what is wrong otherwise.
    std::function<std::string()> check;
};

// Runs the flood into the view; nothing when the last line was not shown before the deadline.
std::optional<Figures> flood(View& view, int messages)
{
    QAbstractScrollArea& viewer = *view.widget;
    Reporter& reporter = *view.reporter;
    viewer.resize(900, 600);
    viewer.show();
    QApplication::processEvents();

    Figures figures;
    bool done = false;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        figures.longestStallMs = std::max<double>(figures.longestStallMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
        if (view.lastShown()) {
            figures.totalMs = clock.nsecsElapsed() / 1e6;
            done = true;
            QApplication::exit(0);
        } else if (clock.elapsed() > floodDeadlineMs) {
            QApplication::exit(1);
        }
    });

    clock.start();
    sinceTick.start();
    ticker.start(1);
    std::thread worker([&reporter, messages] {
        for (int i = 0; i < messages; ++i) {
            const std::string text = messageText(i);
            switch (i % 10) {
            case 0:
                reporter.info(text);
                break;
            case 9:
                reporter.warning(text);
                break;
            default:
                reporter.debug(text);
            }
        }
    });
    QApplication::exec();
    worker.join();
    ticker.stop();
    viewer.hide();
    if (!done) {
        return std::nullopt;
    }
    return figures;
}

View makeLogViewer(int messages, int maximumLines)
{
    View view;
    auto* log = new LogViewer();
    log->setMaximumLines(maximumLines);
    view.widget.reset(log);
    view.reporter = std::make_unique<Reporter>();
    QObject::connect(view.reporter.get(), &Reporter::newMessage, log, &LogViewer::appendMessage);
    const QString last = QString::fromStdString(messageText(messages - 1));
    // The view takes a message at once and shows it with its next update.
    auto shown = std::make_shared<bool>(false);
    QObject::connect(log, &LogViewer::textChanged, log,
                     [log, last, shown] { *shown = log->lineText(log->lineCount() - 1) == last; });
    view.lastShown = [shown] { return *shown; };
    view.check = [log, messages, maximumLines]() -> std::string {
        const int kept = std::min(messages, maximumLines);
        const int expected = kept + (messages > maximumLines ? 1 : 0);
        if (log->lineCount() != expected) {
            return "the log view holds " + std::to_string(log->lineCount()) + " lines, not " +
                   std::to_string(expected);
        }
        return {};
    };
    return view;
}

View makeReference(int messages)
{
    View view;
    auto* plain = new QPlainTextEdit();
    plain->setReadOnly(true);
    view.widget.reset(plain);
    view.reporter = std::make_unique<Reporter>();
    // One HTML paragraph appended per message, as soon as it arrives.
    QObject::connect(view.reporter.get(), &Reporter::newMessage, plain, [plain](const QString& msg) {
        plain->appendHtml("<p style=\"white-space:pre\">" + msg.toHtmlEscaped() + "</p>");
    });
    const QString last = QString::fromStdString(messageText(messages - 1));
    view.lastShown = [plain, last] { return plain->document()->lastBlock().text() == last; };
    view.check = [plain, messages]() -> std::string {
        if (plain->document()->blockCount() != messages) {
            return "the reference holds " + std::to_string(plain->document()->blockCount()) + " lines, not " +
                   std::to_string(messages);
        }
        return {};
    };
    return view;
}

// A warm-up flood, then three; the medians, or nothing (and why) when a flood failed.
std::optional<Figures> measure(const char* name, const std::function<View()>& make, int messages,
                               std::string& why)
{
    std::vector<double> stalls;
    std::vector<double> totals;
    for (int run = 0; run < 4; ++run) {
        View view = make();
        const std::optional<Figures> figures = flood(view, messages);
        if (!figures) {
            why = std::string(name) + " did not show the last line within the deadline";
            return std::nullopt;
        }
        if (const std::string wrong = view.check(); !wrong.empty()) {
            why = wrong;
            return std::nullopt;
        }
        if (run > 0) {
            stalls.push_back(figures->longestStallMs);
            totals.push_back(figures->totalMs);
        }
    }
    return Figures{Bench::median(stalls), Bench::median(totals)};
}

void printFigures(const char* name, const std::optional<Figures>& figures)
{
    if (figures) {
        std::printf("%-38s longest stall %8.2f ms, all shown after %9.2f ms\n", name, figures->longestStallMs,
                    figures->totalMs);
    } else {
        std::printf("%-38s not measured\n", name);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int messages = argc > 1 ? qMax(1, QString(argv[1]).toInt()) : 150000;

    Bench::Goals goals;
    Bench::Goal& stallGoal = goals.add("longest event-loop stall", Bench::Goal::Kind::Under, 100, "ms");
    Bench::Goal& boundGoal = goals.add("extra stall of the line bound over the unbounded view",
                                       Bench::Goal::Kind::Under, 10, "ms");

    std::string why;
    const std::optional<Figures> reference = measure(
        "reference", [&] { return makeReference(messages); }, messages, why);
    if (!reference) {
        goals.failRest("the reference failed: " + why);
        return goals.finish();
    }
    const std::optional<Figures> bounded = measure(
        "LogViewer", [&] { return makeLogViewer(messages, LogViewer::defaultMaximumLines); }, messages, why);
    const std::optional<Figures> unbounded = measure(
        "LogViewer without bound", [&] { return makeLogViewer(messages, INT_MAX); }, messages, why);

    std::printf("%d messages from a worker thread into a shown log view (offscreen), median of three after a "
                "warm-up\n",
                messages);
    printFigures("LogViewer (100,000 lines):", bounded);
    printFigures("LogViewer without the line bound:", unbounded);
    printFigures("reference (one per append):", reference);
    if (bounded) {
        std::printf("ratio of longest stalls reference/LogViewer: %.2f\n",
                    reference->longestStallMs / std::max(0.01, bounded->longestStallMs));
        stallGoal.measured(bounded->longestStallMs);
        if (unbounded) {
            boundGoal.measured(bounded->longestStallMs - unbounded->longestStallMs);
        }
    }
    goals.failRest(why);
    return goals.finish();
}
