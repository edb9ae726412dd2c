// Sharing the machine's threads between the frames of an image and OpenJPEG's own workers.
#ifndef DCMJ2K_J2KPARALLEL_H
#define DCMJ2K_J2KPARALLEL_H

#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofcond.h"

#include <cstddef>
#include <functional>

namespace J2kParallel {

/// How the threads of one coding call are used.
struct Plan
{
    /// frames coded at the same time
    unsigned frameWorkers = 1;
    /// threads that OpenJPEG uses for each of those frames
    unsigned codecThreads = 1;
};

/// Frames are independent codestreams, so they go to separate threads first; threads left over go to
/// OpenJPEG inside each frame. `threadCount` 0 means one per hardware thread.
Plan plan(size_t frames, Uint32 threadCount);

/// The machine's hardware threads as one budget for every coding call of the process, so that calls on
/// several threads at once never code on more threads together than the machine has. A lease holds threads
/// of the budget while it lives; the calling thread counts as one of them.
class ThreadLease
{
public:
    /// Takes up to `wanted` threads (0: as many as the machine has). The first thread is waited for while the
    /// budget is spent; more are taken only when free at once. A lease made on a thread that already holds
    /// one takes nothing from the budget: it gets up to what the outer lease holds, which thus decides for
    /// everything coded below it.
    explicit ThreadLease(Uint32 wanted);
    ~ThreadLease();
    ThreadLease(const ThreadLease&) = delete;
    ThreadLease& operator=(const ThreadLease&) = delete;

    /// The threads that this lease may use, at least 1.
    unsigned threads() const { return threads_; }

private:
    unsigned threads_ = 1;
    unsigned taken_ = 0;
};

/// The size of the budget: the hardware threads, at least 1.
unsigned threadBudget();

/// The most threads of the budget that were leased at once since the process started.
unsigned peakLeasedThreads();

/// Runs `work` for every index below `count` on up to `workers` threads (the caller's among them) and
/// returns the condition of the lowest index that failed, as one thread working in order would.
OFCondition forEach(size_t count, unsigned workers, const std::function<OFCondition(size_t)>& work);

} // namespace J2kParallel

#endif
