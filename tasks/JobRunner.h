#pragma once

#include <QFuture>

namespace Quillon {

class Task;

// Starts task.run() on the global thread pool and returns its future.
//
// Network jobs spend most of their life waiting for a peer (a commitment result may take minutes), so a
// fixed-size pool would let them hold every thread while a job started later sits in the queue. The pool is
// therefore grown, when needed, so that every job starts at once on a thread of its own.
QFuture<void> startJob(Task& task);

// Asks every job started by startJob that still exists to stop, then waits at most timeoutMs for the pool
// to run dry. Returns true when no job is running any more. GUI thread only, like startJob.
//
// Find and Echo look at the stop in every wait, also while the connection and the association are requested
// (they leave the toolkit's call behind to end by itself), and so end within moments. A job inside a toolkit
// call that it cannot leave may run on until the network time limit; at exit the caller decides not to wait
// for it.
bool stopAllJobs(int timeoutMs);

} // namespace Quillon
