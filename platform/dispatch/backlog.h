#pragma once
// What waits on a serial queue, as seen from a block running on it: an
// owner that may put work off (a commit that later writes could share)
// asks whether anything will run after the current block anyway. And a
// thread that may not wait for a queue runs a block on it only when free.

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

// True when blocks wait to run after the current one on the serial queue
// the caller is running on (false on any other queue).
bool hasWaitingBlocks(const Queue &queue);

// Runs the block on this thread as a block of the queue, after what was
// submitted to it before, when the queue (and its targets) can be taken at
// once, as sync() would; false, the block not run, when they cannot or the
// caller already runs on the queue. It never waits: a caller that must not
// be held up by the queue's work submits the block instead.
bool runIfFree(Queue &queue, const Block &block);

}  // namespace platform::dispatch
