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

} // namespace Quillon
