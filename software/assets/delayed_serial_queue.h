#pragma once
// ASDelayedSerialQueue: a gate in front of a serial queue. suspend() closes
// it, resumeAfterDelay() opens it that long after the last call, and a
// drain opens it at once and runs a block on another queue after what was
// already queued behind the gate.

#include <chrono>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace software {

class ASDelayedSerialQueue : public std::enable_shared_from_this<ASDelayedSerialQueue> {
  public:
    using Queue = platform::dispatch::Queue;

    explicit ASDelayedSerialQueue(std::shared_ptr<Queue> queue);
    ~ASDelayedSerialQueue();

    void suspend();
    // The delay is whole seconds in the daemon; tests give shorter ones.
    void resumeAfterDelay(std::chrono::nanoseconds delay);
    void resumeAfterDelay(int seconds) { resumeAfterDelay(std::chrono::seconds(seconds)); }
    void drainAndExecuteOnQueueBlock(std::shared_ptr<Queue> target, platform::dispatch::Block block);

    bool isClosed() const;
    bool isDraining() const;

  private:
    std::shared_ptr<Queue> _queue;
    std::shared_ptr<platform::dispatch::TimerSource> _timer;
    std::shared_ptr<Queue> _sourceQueue;
    bool _draining = false;
};

}  // namespace software
