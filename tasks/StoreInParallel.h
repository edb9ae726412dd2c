#pragma once

namespace Quillon {

class StoreJob;

// Sends the files on worker threads, each file on an association of its own, several at once: as many as
// the configured workers (one per hardware thread by default), never more than files. The walk hands the
// files out as it finds them.
void sendInParallel(StoreJob& job);

} // namespace Quillon
