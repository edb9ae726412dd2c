#pragma once

#include <functional>

namespace Quillon {

class Task;

namespace Cli {

class ConsoleLog;

// Runs a job as the window does, on the thread pool, while the main thread delivers its messages to the log,
// and returns once its run() has returned and everything it sent has been delivered. SIGINT and SIGTERM stop
// it as the window's Stop does; a job still running some seconds after the signal (inside a toolkit call that
// cannot be interrupted) is left behind: beforeLeaving writes what the subcommand keeps of the job so far (a
// report), the log's outcome line is written, with a line that says so, and the process ends at once with
// PartlyDone. Returns true when a signal stopped the job.
bool runJob(Task& task, ConsoleLog& log, const std::function<void()>& beforeLeaving = {});

} // namespace Cli
} // namespace Quillon
