/*
 * Gathers the whole walk into a list first, then sends it file by file, each on its own
 * association.
 */
#include "tasks/StoreOneAtATime.h"

#include "tasks/StoreJob.h"

namespace Quillon {

void sendOneAtATime(StoreJob& job)
{
    std::vector<WalkedFile> files;
    job.walk([&](const std::filesystem::path& path, WalkedKind kind) {
        files.push_back(walkedFile(path, kind, files.size()));
        return !job.canceled();
    });
    job.sendPrepared(files, [&job](PreparedFile& prepared, const WalkedFile& walked,
                                   const std::function<void()>& whilePeerWorks) {
        job.sendAlone(prepared, walked.index, job.records(), whilePeerWorks);
        // One file's failure leaves the next association unaffected, so the sending goes on.
        return true;
    });
}

} // namespace Quillon
