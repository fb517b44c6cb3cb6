#include "platform/dispatch/timer.h"

#include <mutex>

#include "platform/base/assert.h"
#include "platform/dispatch/internal.h"

namespace platform::dispatch {
namespace detail {


// A fire sets `firePending`; one delivery block at a time carries it to the
// queue, where the handler runs unless the source was cancelled, suspended
// or re-armed meanwhile.
struct TimerState : std::enable_shared_from_this<TimerState> {
    TimerState(std::shared_ptr<Queue> q, Block h) : queue(std::move(q)), handler(std::move(h)) {}

    void armLocked();
    void fired(unsigned generation);
    void deliver();
    bool wantsDeliveryLocked() const {
        return firePending && !deliveryQueued && suspendCount == 0 && !cancelled;
    }
    void postDelivery() {
        queue->async([self = shared_from_this()] { self->deliver(); });
    }

    const std::shared_ptr<Queue> queue;
    std::mutex mutex;
    Block handler;
    Block cancelHandler;
    std::shared_ptr<TimerEntry> entry;  // the armed deadline, if any
    MonotonicTime deadline{};
    std::optional<std::chrono::nanoseconds> interval;
    std::chrono::nanoseconds leeway{};
    unsigned generation = 0;  // fires of an older schedule are ignored
    int suspendCount = 1;
    bool cancelled = false;
    bool firePending = false;
    bool deliveryQueued = false;
};

void TimerState::armLocked() {
    // The deadline itself is kept: leeway only allows lateness, and the timer
    // thread fires at the deadline.
    entry = scheduleTimer(deadline, [weak = weak_from_this(), gen = generation] {
        if (auto self = weak.lock()) self->fired(gen);
    });
}

void TimerState::fired(unsigned gen) {
    bool post = false;
    {
        std::lock_guard lock(mutex);
        if (gen != generation || cancelled) return;
        if (interval) {
            // Periods missed while the thread was late are merged into this fire.
            MonotonicTime now = monotonicNow();
            deadline = deadlineAfter(deadline, *interval);
            if (deadline <= now) deadline += ((now - deadline) / *interval + 1) * *interval;
            armLocked();
        } else {
            entry = nullptr;
        }
        firePending = true;
        post = wantsDeliveryLocked();
        if (post) deliveryQueued = true;
    }
    if (post) postDelivery();
}

void TimerState::deliver() {
    Block run;
    {
        std::lock_guard lock(mutex);
        deliveryQueued = false;
        if (cancelled || suspendCount > 0 || !firePending) return;
        firePending = false;
        run = handler;
    }
    if (run) run();
}

}  // namespace detail

TimerSource::TimerSource(Private, std::shared_ptr<detail::TimerState> state)
    : state_(std::move(state)) {}

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> queue, Block handler) {
    PLATFORM_ASSERT(queue != nullptr);
    return std::make_shared<TimerSource>(
        Private{}, std::make_shared<detail::TimerState>(std::move(queue), std::move(handler)));
}

TimerSource::~TimerSource() {
    std::shared_ptr<detail::TimerEntry> entry;
    Block handler, cancelHandler;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        ++state_->generation;
        entry = std::move(state_->entry);
        handler = std::move(state_->handler);
        cancelHandler = std::move(state_->cancelHandler);
    }
    detail::cancelTimer(entry);
}

void TimerSource::schedule(std::chrono::nanoseconds start,
                           std::optional<std::chrono::nanoseconds> interval,
                           std::chrono::nanoseconds leeway) {
    PLATFORM_ASSERT(!interval || *interval > std::chrono::nanoseconds::zero());
    std::shared_ptr<detail::TimerEntry> old;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        old = std::move(state_->entry);
        ++state_->generation;
        state_->firePending = false;  // a fire of the old schedule not yet delivered is dropped
        // A start past the clock's range waits for ever rather than wrapping into the past.
        state_->deadline = detail::deadlineAfter(monotonicNow(), start);
        state_->interval = interval;
        state_->leeway = leeway;
        state_->armLocked();
    }
    detail::cancelTimer(old);
}

void TimerSource::resume() {
    bool post = false;
    {
        std::lock_guard lock(state_->mutex);
        PLATFORM_ASSERT(state_->suspendCount > 0);
        --state_->suspendCount;
        post = state_->wantsDeliveryLocked();
        if (post) state_->deliveryQueued = true;
    }
    if (post) state_->postDelivery();
}

void TimerSource::suspend() {
    std::lock_guard lock(state_->mutex);
    ++state_->suspendCount;
}

void TimerSource::cancel() {
    std::shared_ptr<detail::TimerEntry> entry;
    Block handler, cancelHandler;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        ++state_->generation;
        entry = std::move(state_->entry);
        // Dropped here so a handler that holds the source does not keep it alive.
        handler = std::move(state_->handler);
        cancelHandler = std::move(state_->cancelHandler);
    }
    detail::cancelTimer(entry);
    if (cancelHandler) state_->queue->barrierAsync(std::move(cancelHandler));
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void TimerSource::setCancelHandler(Block handler) {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) state_->cancelHandler = std::move(handler);
}

std::shared_ptr<Queue> TimerSource::queue() const { return state_->queue; }

}  // namespace platform::dispatch
