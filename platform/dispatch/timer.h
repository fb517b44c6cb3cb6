#pragma once
// Timer sources: a handler run on a queue once, or repeatedly, from a start
// time. A source is created suspended; resume() lets it deliver. Fires that
// come while it is suspended (or while an earlier fire still waits on its
// queue) are merged into one delivery.
//
// cancel() stops it for good: once cancel() has returned on the source's
// queue, the handler never runs again. The cancel handler then runs on the
// queue, after any handler already running. Dropping the last reference to
// a source stops it too (without the cancel handler).

#include <chrono>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

namespace detail {
struct TimerState;
}

class TimerSource {
  public:
    static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> queue, Block handler);
    ~TimerSource();
    TimerSource(const TimerSource &) = delete;
    TimerSource &operator=(const TimerSource &) = delete;

    // First fire after `start` from now, then every `interval` when given.
    // The fire may come up to `leeway` late. Scheduling again replaces the
    // previous schedule, including a fire not yet delivered.
    void schedule(std::chrono::nanoseconds start,
                  std::optional<std::chrono::nanoseconds> interval = std::nullopt,
                  std::chrono::nanoseconds leeway = std::chrono::nanoseconds::zero());

    // Counted like a queue's suspend/resume; the source starts with one
    // suspension. Resuming more than suspended is a programmer error.
    void resume();
    void suspend();

    void cancel();
    bool isCancelled() const;
    void setCancelHandler(Block handler);

    std::shared_ptr<Queue> queue() const;

  private:
    struct Private {};

  public:
    TimerSource(Private, std::shared_ptr<detail::TimerState> state);

  private:
    std::shared_ptr<detail::TimerState> state_;
};

}  // namespace platform::dispatch
