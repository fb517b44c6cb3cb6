#include "platform/dispatch/persistent_timer.h"

#include <mutex>

#include "platform/clock/clock.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/system_sleep.h"
#include "platform/dispatch/timer.h"

namespace platform::dispatch {

// Shared with the closures of the loop or queue, which may run after the
// timer object has gone.
struct PersistentTimer::State {
    std::mutex mutex;
    bool valid = true;
    bool fired = false;
    bool waking = true;
    std::function<void()> handler;
    // Runs the handler on the timer's own loop or queue (a fire held for
    // the wake goes back there).
    std::function<void()> redeliver;
    std::shared_ptr<RunLoopSource> wakeSource;

    // On the timer's loop or queue.
    void fire(const std::shared_ptr<State> &self, bool heldForWake) {
        std::function<void()> handlerCopy;
        bool hold = false;
        {
            std::lock_guard lock(mutex);
            if (!valid || fired) return;
            hold = !heldForWake && !waking && isSystemAsleep();
            if (!hold) {
                fired = true;
                // A one-shot: no longer valid once fired.
                valid = false;
                handlerCopy = handler;
            }
        }
        if (hold) {
            // Held for the wake. Outside the lock: a wake that came since the
            // look runs the redelivery here and now, and it takes the lock.
            std::weak_ptr<State> weak = self;
            detail::runAfterSystemWake([weak] {
                if (auto s = weak.lock()) {
                    std::function<void()> again;
                    {
                        std::lock_guard l(s->mutex);
                        again = s->redeliver;
                    }
                    if (again) again();
                }
            });
            return;
        }
        if (waking && !heldForWake) detail::requestSystemWakeIfAsleep();
        // The handler may destroy the timer, so nothing of it is touched after.
        if (handlerCopy) handlerCopy();
    }
};

PersistentTimer::PersistentTimer(double interval, std::string serviceIdentifier, std::function<void()> handler)
    : interval_(interval < 0 || interval != interval ? 0 : interval),
      service_(std::move(serviceIdentifier)),
      state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    fireDate_ = currentDate() + std::chrono::duration_cast<Date::duration>(waitOfSeconds(interval_));
}

PersistentTimer::~PersistentTimer() { invalidate(); }

void PersistentTimer::scheduleInRunLoop(RunLoop &loop) {
    if (!isValid() || timer_ || source_) return;
    std::shared_ptr<State> state = state_;
    std::weak_ptr<State> weak = state;
    auto wakeSource = loop.addSource([weak] {
        if (auto s = weak.lock()) s->fire(s, true);
    });
    {
        std::lock_guard lock(state->mutex);
        state->waking = !disableSystemWaking_;
        state->wakeSource = wakeSource;
        state->redeliver = [wakeSource] { wakeSource->signal(); };
    }
    timer_ = loop.addTimer(waitOfSeconds(interval_), std::nullopt, [weak] {
        if (auto s = weak.lock()) s->fire(s, false);
    });
}

void PersistentTimer::scheduleInQueue(std::shared_ptr<Queue> queue) {
    if (!queue || !isValid() || timer_ || source_) return;
    std::shared_ptr<State> state = state_;
    std::weak_ptr<State> weak = state;
    {
        std::lock_guard lock(state->mutex);
        state->waking = !disableSystemWaking_;
        state->redeliver = [queue, weak] {
            queue->async([weak] {
                if (auto s = weak.lock()) s->fire(s, true);
            });
        };
    }
    source_ = TimerSource::create(queue, [weak] {
        if (auto s = weak.lock()) s->fire(s, false);
    });
    source_->schedule(waitOfSeconds(interval_));
    source_->resume();
}

void PersistentTimer::invalidate() {
    std::shared_ptr<RunLoopSource> wakeSource;
    {
        std::lock_guard lock(state_->mutex);
        state_->valid = false;
        state_->redeliver = nullptr;
        wakeSource = std::move(state_->wakeSource);
    }
    if (wakeSource) wakeSource->invalidate();
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (source_) source_->cancel();
    source_.reset();
}

bool PersistentTimer::isValid() const {
    std::lock_guard lock(state_->mutex);
    return state_->valid;
}

std::optional<Date> PersistentTimer::lastSystemWakeDate() {
    uint64_t wake = 0;
    size_t size = sizeof wake;
    if (clock::sysctlbyname("kern.wake_abs_time", &wake, &size, nullptr, 0) != 0 || wake == 0) return std::nullopt;
    uint64_t now = clock::machAbsoluteTime();
    if (wake > now) return std::nullopt;
    return clock::now() - std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(now - wake));
}

}  // namespace platform::dispatch
