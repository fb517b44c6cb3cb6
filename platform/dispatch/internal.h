#pragma once
// Pieces the dispatch sources share among themselves; not part of the
// library's interface.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::dispatch::detail {

// What this thread is running: a stack of frames, one per queue whose block
// is on the stack (a drain, a concurrent block, an inline sync).
struct Frame {
    explicit Frame(QueueCore *core);
    ~Frame();
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    QueueCore *core;
    Frame *prev;
};

// The shared pool of worker threads. Every block runs inside a frame of the
// global queue.
void submitToPool(Block fn);
QueueCore *rootCore();
bool onPoolWorker();

// Marks a stretch in which the calling thread waits for other work. On a
// pool worker it lets the pool start another worker while this one waits.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope &) = delete;
    BlockingScope &operator=(const BlockingScope &) = delete;

  private:
    bool worker_;
};

// The one timer thread. The function runs on it at the deadline unless the
// entry was cancelled first.
struct TimerEntry;
std::shared_ptr<TimerEntry> scheduleTimer(std::chrono::steady_clock::time_point deadline,
                                          std::function<void()> fn);
void cancelTimer(const std::shared_ptr<TimerEntry> &entry);

// The main queue and the main run loop meet here.
void scheduleMainQueueDrain();  // the main queue has work: wake the main loop
bool drainMainQueue();          // by the main loop on its thread; false when nothing ran
bool onMainThread();

}  // namespace platform::dispatch::detail
