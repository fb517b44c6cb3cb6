#pragma once
// What waits on a serial queue, as seen from a block running on it: an
// owner that may put work off (a commit that later writes could share)
// asks whether anything will run after the current block anyway.

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

// True when blocks wait to run after the current one on the serial queue
// the caller is running on (false on any other queue).
bool hasWaitingBlocks(const Queue &queue);

}  // namespace platform::dispatch
