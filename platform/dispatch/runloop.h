#pragma once
// Run loops: one per thread, created on first use. A loop runs on its own
// thread and there handles, in turn, performed blocks, its timers, its
// custom sources and (the main loop only) the main queue. The main loop is
// the loop of the process's main thread.
//
// stop() and perform() may be called from any thread while the loop's
// thread lives. stop() ends the innermost run in progress, or, when none is,
// the next one (so a stop that races the start of a run is not lost).
// A loop lives as long as its thread; timers and sources may outlive it and
// then do nothing. Durations and timers run on the library's clock
// (clock.h), so under a test clock they follow the test's time.

#include <chrono>
#include <memory>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

namespace detail {
struct LoopState;
struct LoopTimerState;
struct LoopSourceState;
}  // namespace detail

// A timer on a run loop; its handler runs on the loop's thread.
class RunLoopTimer {
  public:
    explicit RunLoopTimer(std::shared_ptr<detail::LoopTimerState> state);
    ~RunLoopTimer();  // invalidates
    RunLoopTimer(const RunLoopTimer &) = delete;
    RunLoopTimer &operator=(const RunLoopTimer &) = delete;

    void invalidate();
    bool isValid() const;

  private:
    std::shared_ptr<detail::LoopTimerState> state_;
};

// A custom source: signal() from any thread, and the loop calls the handler
// on its thread (several signals before the loop gets to it make one call).
class RunLoopSource {
  public:
    explicit RunLoopSource(std::shared_ptr<detail::LoopSourceState> state);
    ~RunLoopSource();  // invalidates
    RunLoopSource(const RunLoopSource &) = delete;
    RunLoopSource &operator=(const RunLoopSource &) = delete;

    void signal();
    void invalidate();
    bool isValid() const;

  private:
    std::shared_ptr<detail::LoopSourceState> state_;
};

class RunLoop {
  public:
    static RunLoop &main();
    static RunLoop &current();

    ~RunLoop();
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;

    enum class RunResult {
        Finished,       // nothing left to wait for: no timers, no sources (never the main loop)
        Stopped,        // stop() was called
        TimedOut,       // the duration passed
        HandledSource,  // returnAfterSourceHandled and a source was handled
    };

    // Runs until stop(), waiting for performed blocks even when the loop has
    // no timers or sources. Only on the loop's own thread.
    void run();
    // Runs until stop(), until the duration passes, or (with
    // returnAfterSourceHandled) until one source was handled: a custom
    // source, a performed block or a drain of the main queue (timers do not
    // count). Only on the loop's own thread.
    RunResult runFor(std::chrono::nanoseconds duration, bool returnAfterSourceHandled = false);

    void stop();
    void perform(Block block);
    // Runs the block when the loop next finds nothing ready (no performed
    // block, main-queue work, signalled source or due timer): one such block
    // per idle moment, oldest first. It counts as a handled source.
    void performWhenIdle(Block block);

    // The handler first runs after `delay`, then every `interval` when given.
    std::shared_ptr<RunLoopTimer> addTimer(std::chrono::nanoseconds delay,
                                           std::optional<std::chrono::nanoseconds> interval,
                                           Block handler);
    std::shared_ptr<RunLoopSource> addSource(Block handler);

    // True on the loop's own thread.
    bool isCurrent() const;

  private:
    explicit RunLoop(bool isMain);
    RunResult runUntil(std::optional<MonotonicTime> end, bool returnAfterSourceHandled);
    friend struct detail::QueueAccess;

    std::shared_ptr<detail::LoopState> state_;
};

}  // namespace platform::dispatch
