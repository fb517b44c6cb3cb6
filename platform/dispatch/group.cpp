#include "platform/dispatch/group.h"

#include <utility>
#include <vector>

#include "platform/base/assert.h"
#include "platform/dispatch/internal.h"

namespace platform::dispatch {
namespace detail {

struct GroupState {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<Queue>, Block>> notifies;

    void leave() {
        std::vector<std::pair<std::shared_ptr<Queue>, Block>> ready;
        {
            std::lock_guard lock(mutex);
            PLATFORM_ASSERT(count > 0);
            if (--count > 0) return;
            ready.swap(notifies);
            cv.notify_all();
        }
        for (auto &[queue, block] : ready) queue->async(std::move(block));
    }
};

}  // namespace detail

Group::Group() : state_(std::make_shared<detail::GroupState>()) {}

Group::~Group() = default;

void Group::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void Group::leave() { state_->leave(); }

void Group::async(const std::shared_ptr<Queue> &queue, Block block) {
    PLATFORM_ASSERT(queue != nullptr && block != nullptr);
    enter();
    queue->async([state = state_, block = std::move(block)] {
        block();
        state->leave();
    });
}

void Group::notify(const std::shared_ptr<Queue> &queue, Block block) {
    PLATFORM_ASSERT(queue != nullptr && block != nullptr);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifies.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

bool Group::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock lock(state_->mutex);
    if (state_->count == 0) return true;
    detail::BlockingScope blocking;
    auto empty = [this] { return state_->count == 0; };
    if (!timeout) {
        state_->cv.wait(lock, empty);
        return true;
    }
    return state_->cv.wait_until(lock, detail::deadlineAfter(std::chrono::steady_clock::now(), *timeout), empty);
}

Semaphore::Semaphore(long value) : value_(value) { PLATFORM_ASSERT(value >= 0); }

void Semaphore::signal() {
    // Notified under the lock: a waiter may destroy the semaphore as soon as
    // it returns, which it cannot do before this unlocks.
    std::lock_guard lock(mutex_);
    ++value_;
    cv_.notify_one();
}

bool Semaphore::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock lock(mutex_);
    if (value_ == 0) {
        detail::BlockingScope blocking;
        auto available = [this] { return value_ > 0; };
        if (!timeout) {
            cv_.wait(lock, available);
        } else if (!cv_.wait_until(lock, detail::deadlineAfter(std::chrono::steady_clock::now(), *timeout),
                                   available)) {
            return false;
        }
    }
    --value_;
    return true;
}

}  // namespace platform::dispatch
