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

/// Runs `work` for every index below `count` on up to `workers` threads (the caller's among them) and
/// returns the condition of the lowest index that failed, as one thread working in order would.
OFCondition forEach(size_t count, unsigned workers, const std::function<OFCondition(size_t)>& work);

} // namespace J2kParallel

#endif
