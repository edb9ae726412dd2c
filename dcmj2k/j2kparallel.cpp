/*
 * Divides a coding call's threads between frames and codec, and limits the threads in use across
 * the process. Leases draw on one shared Budget under its mutex and wait on its condition variable
 * while it is spent; a thread-local count recognises nested leases. plan only calculates a split,
 * and forEach runs the frames without consulting the budget itself.
 */
#include "dcmj2k/j2kparallel.h"

#include "dcmtk/dcmdata/dcerror.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace J2kParallel {

namespace {

struct Budget
{
    std::mutex mutex;
    std::condition_variable freed;
    unsigned inUse = 0;
    unsigned peak = 0;
};

Budget& budget()
{
    static Budget instance;
    return instance;
}

/// Threads held by the outermost lease of the calling thread; 0 when it holds none.
thread_local unsigned heldByThisThread = 0;

} // namespace

unsigned threadBudget()
{
    return std::max(1U, std::thread::hardware_concurrency());
}

unsigned peakLeasedThreads()
{
    Budget& b = budget();
    std::lock_guard<std::mutex> lock(b.mutex);
    return b.peak;
}

ThreadLease::ThreadLease(Uint32 wanted)
{
    const unsigned size = threadBudget();
    const unsigned want = wanted > 0 ? std::min<unsigned>(wanted, size) : size;
    // A nested lease must not wait, since the budget may be spent by this very thread. Its taken_
    // stays 0, so its destructor gives nothing back.
    if (heldByThisThread > 0) {
        threads_ = std::min(want, heldByThisThread);
        return;
    }
    Budget& b = budget();
    std::unique_lock<std::mutex> lock(b.mutex);
    b.freed.wait(lock, [&] { return b.inUse < size; });
    // The wait guarantees at least one free thread: with a budget of 8, 6 in use and 4 wanted,
    // this takes 2.
    taken_ = std::min(want, size - b.inUse);
    b.inUse += taken_;
    b.peak = std::max(b.peak, b.inUse);
    threads_ = taken_;
    heldByThisThread = taken_;
}

ThreadLease::~ThreadLease()
{
    if (taken_ == 0)
        return;
    heldByThisThread = 0;
    Budget& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.inUse -= taken_;
    }
    b.freed.notify_all();
}

// For 3 frames and 8 threads this gives 3 workers with 2 codec threads each. No frames still give
// one worker, which keeps the division valid.
Plan plan(size_t frames, Uint32 threadCount)
{
    const unsigned threads =
        threadCount > 0 ? threadCount : std::max(1U, std::thread::hardware_concurrency());
    Plan result;
    result.frameWorkers = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(frames, threads)));
    result.codecThreads = std::max(1U, threads / result.frameWorkers);
    return result;
}

OFCondition forEach(size_t count, unsigned workers, const std::function<OFCondition(size_t)>& work)
{
    std::vector<OFCondition> results(count, EC_Normal);
    std::atomic<size_t> next(0);
    const auto run = [&] {
        for (size_t i = next++; i < count; i = next++) {
            try {
                // Each index is handed out once, so the slots need no lock. `work` may throw only
                // bad_alloc: another exception leaving a helper thread ends the process.
                results[i] = work(i);
            } catch (const std::bad_alloc&) {
                results[i] = EC_MemoryExhausted;
            }
        }
    };

    std::vector<std::thread> threads;
    // The caller is one of the workers: 3 items and 8 workers need 2 helpers, no items need none.
    const size_t helpers = std::min<size_t>(count, std::max(1U, workers)) - (count > 0 ? 1 : 0);
    for (size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            break; // fewer threads than asked for: the others share the work
        }
    }
    run();
    for (std::thread& thread : threads)
        thread.join();

    for (const OFCondition& result : results) {
        if (result.bad())
            return result;
    }
    return EC_Normal;
}

} // namespace J2kParallel
