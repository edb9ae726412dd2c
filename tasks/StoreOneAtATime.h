#pragma once

namespace Quillon {

class StoreJob;

// Sends every file on an association of its own, one after the other, in walk order. Files to convert are
// prepared ahead of their turn.
void sendOneAtATime(StoreJob& job);

} // namespace Quillon
