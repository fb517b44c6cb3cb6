#pragma once
// Once-only initialisation: the first caller runs the block, concurrent
// callers wait until it has finished, later callers return at once.
// Calling the same Once again from inside its own block is a programmer
// error.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::dispatch {

class Once {
  public:
    Once() = default;
    Once(const Once &) = delete;
    Once &operator=(const Once &) = delete;

    void call(const std::function<void()> &block);
    bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

  private:
    static constexpr int kIdle = 0, kRunning = 1, kDone = 2;
    std::atomic<int> state_{kIdle};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread::id runner_;
};

}  // namespace platform::dispatch
