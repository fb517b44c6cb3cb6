#pragma once
// Pieces the dispatch sources share among themselves; not part of the
// library's interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/event.h"

#include "platform/dispatch/queue.h"

namespace platform::dispatch::detail {

// A deadline `delay` after `from`. One past the clock's range is its end,
// which never comes, rather than a wrap into the past.
inline MonotonicTime deadlineAfter(MonotonicTime from, std::chrono::nanoseconds delay) {
    if (delay <= std::chrono::nanoseconds::zero()) return from;
    return delay >= MonotonicTime::max() - from ? MonotonicTime::max() : from + delay;
}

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
// Tests: the next n starts of a pool worker fail, as when the system has no
// thread to give.
void failPoolWorkerStarts(int n);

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

// A deadline armed with scheduleTimer.
struct TimerEntry {
    explicit TimerEntry(std::function<void()> f) : fn(std::move(f)) {}
    virtual ~TimerEntry() = default;
    std::function<void()> fn;  // touched only by whoever fires the entry
    std::atomic<bool> cancelled{false};
};

// The one timer thread, or the test clock when one is installed. The
// function runs (on the timer thread, or on the thread that moves the test
// clock) at the deadline unless the entry was cancelled first.
std::shared_ptr<TimerEntry> scheduleTimer(MonotonicTime deadline, std::function<void()> fn);
// On the timer thread even while a test clock is installed: for the
// library's own waits on real time. Throws std::system_error when the timer
// thread cannot be started.
std::shared_ptr<TimerEntry> scheduleRealTimer(std::chrono::steady_clock::time_point deadline,
                                              std::function<void()> fn);
void cancelTimer(const std::shared_ptr<TimerEntry> &entry);

// The test clock's side of the library.
bool testClockInstalled();
// Queues the entry on the installed test clock; false when there is none.
bool testClockSchedule(MonotonicTime deadline, const std::shared_ptr<TimerEntry> &entry);
std::optional<MonotonicTime> testClockNextDeadline();
// Moves the installed clock to target, firing due entries in order.
void testClockAdvanceTo(MonotonicTime target);
// Fires the entries already due on the installed clock, without moving it.
void testClockFireDue();
// How many entries the installed clock has fired, ever; a move decided on
// what was ready at one count is made only while it stands.
uint64_t testClockFires();
bool testClockAdvanceToUnlessFiredSince(MonotonicTime target, uint64_t fires);
// Wakes every run loop so it looks at the time again.
void notifyAllLoops();

// The main queue and the main run loop meet here.
void scheduleMainQueueDrain();  // the main queue has work: wake the main loop
bool drainMainQueue();          // by the main loop on its thread; false when nothing ran
// The main queue holds work a drain would run now. A thread that posted to
// it may not have woken the main loop yet, and work the main thread posts
// meanwhile asks for no drain of its own.
bool mainQueueRunnable();
bool onMainThread();

}  // namespace platform::dispatch::detail
