#pragma once
// What waits on a serial queue, as seen from a block running on it: an
// owner that may put work off (a commit that later writes could share)
// asks whether anything will run after the current block anyway. A thread
// that may not wait for a queue runs a block on it only when free. And a
// thread of its own that hands work to a queue runs what that work leaves
// behind, rather than waking a worker for it.

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

// True when blocks wait to run after the current one on the serial queue
// the caller is running on (false on any other queue).
bool hasWaitingBlocks(const Queue &queue);

// Runs the block on this thread as a block of the queue, after what was
// submitted to it before, when the queue (and its targets) can be taken at
// once, as sync() would; false, the block not run, when they cannot or the
// caller already runs on the queue. It never waits: a caller that must not
// be held up by the queue's work submits the block instead. With
// runningLeftWork, what came meanwhile runs here next, as in
// syncRunningLeftWork().
bool runIfFree(Queue &queue, const Block &block, bool runningLeftWork = false);

// sync(), for a thread that holds no lock and runs no queue's block (one
// that reads a socket of its own, say): when the block runs on this thread,
// the blocks submitted to the serial queue while it ran (what it left for
// after itself, or others' that came meanwhile) run here next, in order and
// one at a time as on the queue, then what came while those ran, for a few
// rounds, before the queue is let go. Called from a
// block of any queue, or on a concurrent queue or the main queue, it is
// plain sync().
void syncRunningLeftWork(Queue &queue, const Block &block);

}  // namespace platform::dispatch
