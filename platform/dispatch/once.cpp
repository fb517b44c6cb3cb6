/*
 * Runs a block once: the first caller runs it, callers arriving meanwhile wait on the condition
 * variable, and later ones return on the atomic state alone.
 */
#include "platform/dispatch/once.h"

#include "platform/base/assert.h"
#include "platform/dispatch/internal.h"

namespace platform::dispatch {

void Once::call(const std::function<void()> &block) {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    std::unique_lock lock(mutex_);
    if (state_.load(std::memory_order_relaxed) == kRunning) {
        // Its own block calling it again would wait for itself.
        PLATFORM_ASSERT(runner_ != std::this_thread::get_id());
        detail::BlockingScope blocking;
        cv_.wait(lock, [this] { return state_.load(std::memory_order_relaxed) == kDone; });
        return;
    }
    if (state_.load(std::memory_order_relaxed) == kDone) return;
    state_.store(kRunning, std::memory_order_relaxed);
    runner_ = std::this_thread::get_id();
    // Unlocked during the block, so other callers can get in to wait and a nested call reaches the
    // assertion.
    lock.unlock();
    block();
    lock.lock();
    runner_ = {};
    // Pairs with the acquire load at the top, so callers that skip the mutex see the block's
    // writes.
    state_.store(kDone, std::memory_order_release);
    cv_.notify_all();
}

}  // namespace platform::dispatch
