#pragma once

#include <functional>

namespace Quillon {

class Task;

namespace Cli {

class ConsoleLog;

// How long a stopped job may take to end before the process ends without it; the process is gone well
// within five seconds of the signal.
constexpr int defaultStopLimitMs = 3500;

// Runs a job as the window does, on the thread pool, while the main thread delivers its messages to the log,
// and returns once its run() has returned and everything it sent has been delivered. SIGINT and SIGTERM stop
// it as the window's Stop does; a job still running some seconds after the signal (inside a toolkit call that
// cannot be interrupted) is left behind: beforeLeaving writes what the subcommand keeps of the job so far (a
// report), the log's outcome line is written, with a line that says so, and the process ends at once with
// PartlyDone. A second signal leaves the same way at once. Either way the temporary files of data sets still
// arriving are removed and counted in the log. Returns true when a signal stopped the job. stopLimitMs is how
// long "some seconds" are: longer for a job whose Stop lets work in flight end first (the receiver gives
// transfers the network limit).
bool runJob(Task& task, ConsoleLog& log, const std::function<void()>& beforeLeaving = {},
            int stopLimitMs = defaultStopLimitMs);

} // namespace Cli
} // namespace Quillon
