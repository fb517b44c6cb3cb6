/*
 * Collects posted bits under one mutex and delivers them from a block on the queue. Merging and
 * resuming both end in scheduleIfDue(), which keeps at most one block outstanding; fire() then
 * takes the bits and calls the handler.
 */
#include "platform/dispatch/data_source.h"

#include <mutex>

#include "platform/base/assert.h"

namespace platform::dispatch {

struct DataOrSource::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Queue> queue;
    std::mutex mutex;  // everything below
    Handler handler;
    uintptr_t pending = 0;
    unsigned suspensions = 1;
    bool scheduled = false;
    bool cancelled = false;

    // With the lock held.
    void scheduleIfDue() {
        if (scheduled || cancelled || suspensions > 0 || pending == 0) return;
        scheduled = true;
        // Weak, so a block still queued does not keep the state alive and does nothing once it is
        // gone.
        std::weak_ptr<State> weak = weak_from_this();
        queue->async([weak] {
            if (auto s = weak.lock()) s->fire();
        });
    }

    void fire() {
        Handler h;
        uintptr_t data = 0;
        {
            std::lock_guard lock(mutex);
            scheduled = false;
            // A suspend or cancel may have come since the block was submitted; when suspended, the
            // bits stay pending for the last resume.
            if (cancelled || suspensions > 0 || pending == 0) return;
            // Posts of 1 and 4 before this point arrive as one call with 5.
            data = pending;
            pending = 0;
            h = handler;
        }
        // Called on a copy with the lock released, so the handler may post to, suspend or cancel
        // its own source.
        if (h) h(data);
    }
};

std::shared_ptr<DataOrSource> DataOrSource::create(std::shared_ptr<Queue> queue, Handler handler) {
    PLATFORM_ASSERT(queue != nullptr);
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->handler = std::move(handler);
    return std::make_shared<DataOrSource>(Private{}, std::move(state));
}

DataOrSource::DataOrSource(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

DataOrSource::~DataOrSource() { cancel(); }

void DataOrSource::mergeData(uintptr_t value) {
    std::lock_guard lock(state_->mutex);
    state_->pending |= value;
    state_->scheduleIfDue();
}

void DataOrSource::suspend() {
    std::lock_guard lock(state_->mutex);
    ++state_->suspensions;
}

void DataOrSource::resume() {
    std::lock_guard lock(state_->mutex);
    PLATFORM_ASSERT(state_->suspensions > 0);
    --state_->suspensions;
    state_->scheduleIfDue();
}

void DataOrSource::cancel() {
    // Declared outside the locked scope so that the handler's captures are destroyed after
    // unlocking, as their destructors may call back into the source.
    Handler gone;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        gone = std::move(state_->handler);
        state_->handler = nullptr;
    }
}

}  // namespace platform::dispatch
