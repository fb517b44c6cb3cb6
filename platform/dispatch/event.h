#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::dispatch {

// A one-shot wake-up of one waiting thread on a futex word: set() wakes the
// waiter directly, with no lock for it to retake, and makes no system call
// when the waiter is not asleep yet. The waiter may return, and its memory
// go, between set()'s store and its wake; that wake then lands on whatever
// took the address, which for any futex waiter is only a spurious wake-up.
class Event {
  public:
    void set();
    void wait();
    // False when the deadline (on the steady clock) passed first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Only while no one waits and no set() is pending.
    void reset() { word_.store(kClear, std::memory_order_relaxed); }

  private:
    static constexpr uint32_t kClear = 0, kSet = 1, kAsleep = 2;
    bool sleep(const std::chrono::steady_clock::time_point *deadline);
    std::atomic<uint32_t> word_{kClear};
};

}  // namespace platform::dispatch
