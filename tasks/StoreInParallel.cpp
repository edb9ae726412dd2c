#include "tasks/StoreInParallel.h"

#include "tasks/StoreJob.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

namespace Quillon {

namespace {

unsigned workerCount(const StoreJob& job)
{
    const std::optional<unsigned>& configured = job.config().workers;
    const unsigned wanted = configured ? *configured : std::thread::hardware_concurrency();
    const std::size_t bounded = std::min<std::size_t>(std::max(wanted, 1u), job.total());
    return static_cast<unsigned>(std::max<std::size_t>(bounded, 1));
}

} // namespace

void sendInParallel(StoreJob& job)
{
    moodycamel::BlockingConcurrentQueue<WalkedFile> queue;
    std::atomic<std::size_t> handedOut{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> walkDone{false};
    std::atomic<bool> abandon{false};

    const unsigned count = workerCount(job);
    std::vector<StoreRecords> sinks(count);
    std::vector<std::thread> workers;

    // Ends the walk as far as the workers are concerned and joins them, on every way out of this function.
    struct Joiner
    {
        std::vector<std::thread>& workers;
        std::atomic<bool>& walkDone;
        std::atomic<bool>& abandon;
        bool normalEnd = false;
        ~Joiner()
        {
            if (!normalEnd) {
                abandon = true;
            }
            walkDone = true;
            for (std::thread& worker : workers) {
                if (worker.joinable()) {
                    worker.join();
                }
            }
        }
    } joiner{workers, walkDone, abandon};

    for (unsigned w = 0; w < count; ++w) {
        workers.emplace_back([&, w] {
            // Every path handed out is taken by exactly one worker; the work ends when all have been taken.
            while (!abandon && !job.canceled()) {
                if (walkDone && taken == handedOut) {
                    break;
                }
                WalkedFile file;
                if (!queue.wait_dequeue_timed(file, std::chrono::milliseconds(100))) {
                    continue;
                }
                ++taken;
                try {
                    PreparedFile prepared = job.prepare(file, job.reporter());
                    job.sendAlone(prepared, file.index, sinks[w]);
                } catch (...) {
                    // The steps report their own failures; nothing may end the worker.
                }
            }
        });
    }

    std::size_t index = 0;
    job.walk([&](const std::filesystem::path& path, WalkedKind kind) {
        if (job.canceled()) {
            return false;
        }
        ++handedOut;
        queue.enqueue(walkedFile(path, kind, index++));
        return true;
    });
    walkDone = true;
    joiner.normalEnd = true;
    for (std::thread& worker : workers) {
        worker.join();
    }

    // Paths handed out but never taken: the store was stopped.
    std::vector<WalkedFile> left;
    WalkedFile file;
    while (taken < handedOut && queue.try_dequeue(file)) {
        ++taken;
        left.push_back(file);
    }
    job.finishNotSent(left, "stopped", job.records());
    for (StoreRecords& sink : sinks) {
        job.records().append(std::move(sink));
    }
}

} // namespace Quillon
