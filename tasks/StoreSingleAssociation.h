#pragma once

namespace Quillon {

class StoreJob;

// Sends every file on one association, or on as few as their presentation contexts allow. The walk first
// reads only what the negotiation needs of each file; each file is loaded (and converted) when its turn
// comes, so memory stays bounded.
void sendOnSingleAssociation(StoreJob& job);

} // namespace Quillon
