#include "cli/JobRun.h"

#include "cli/ConsoleLog.h"
#include "cli/Subcommand.h"
#include "dicom/ReceivedFile.h"
#include "tasks/JobRunner.h"
#include "tasks/Task.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Quillon::Cli {

namespace {

// The signal handler tells the main thread through a pipe: writing is all it may do.
int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int)
{
    const char byte = 's';
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Routes SIGINT and SIGTERM to the pipe while it lives, and back to their default action after.
class StopSignals
{
public:
    StopSignals()
    {
        if (signalPipe[0] < 0 && ::pipe(signalPipe) != 0) {
            return;
        }
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~StopSignals()
    {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int readEnd() const { return signalPipe[0]; }
};

} // namespace

bool runJob(Task& task, ConsoleLog& log, const std::function<void()>& beforeLeaving, int stopLimitMs)
{
    StopSignals stopSignals;
    bool stopped = false;
    QEventLoop loop;
    QFutureWatcher<void> watcher;
    QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);

    // Ends the process without the job, saying why: the files of data sets still arriving are removed (they
    // would stay behind as temporary files), and what the subcommand keeps of the job is written first.
    const auto leave = [&log, &beforeLeaving](const QString& why) {
        // Whatever the job said so far is delivered first.
        QCoreApplication::sendPostedEvents();
        if (beforeLeaving) {
            beforeLeaving();
        }
        log.finish();
        log.write(why, MessageCategory::Error);
        if (const std::size_t removed = Dicom::removeFilesInFlight()) {
            log.write(QStringLiteral("%1 instances still arriving were not kept (their temporary files are "
                                     "removed) and their senders were not answered")
                          .arg(removed),
                      MessageCategory::Error);
        }
        std::fflush(nullptr);
        std::_Exit(PartlyDone);
    };

    QTimer stopLimit;
    stopLimit.setSingleShot(true);
    QObject::connect(&stopLimit, &QTimer::timeout, [&leave, stopLimitMs] {
        leave(QStringLiteral("The job did not end within %1 s of the stop; leaving it unfinished")
                  .arg(stopLimitMs / 1000.0, 0, 'f', 1));
    });

    QSocketNotifier notifier(stopSignals.readEnd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(stopSignals.readEnd(), &byte, 1);
        if (stopped) {
            leave(QStringLiteral("A second signal: ending at once, leaving the job unfinished"));
        }
        stopped = true;
        // As at the window's exit: every job is asked to stop, and none is waited for here.
        stopAllJobs(0);
        stopLimit.start(stopLimitMs);
    });

    watcher.setFuture(startJob(task));
    loop.exec();
    // The job's last messages and result signals were posted before the watcher's; deliver any left.
    QCoreApplication::sendPostedEvents();
    return stopped;
}

} // namespace Quillon::Cli
