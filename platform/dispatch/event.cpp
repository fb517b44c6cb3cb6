#include "platform/dispatch/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform::dispatch {

void Event::set() {
    // Nothing of *this is read after the exchange: the waiter may be gone.
    std::atomic<uint32_t> *word = &word_;
    if (word->exchange(kSet, std::memory_order_release) == kAsleep)
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
}

bool Event::sleep(const std::chrono::steady_clock::time_point *deadline) {
    for (;;) {
        uint32_t v = word_.load(std::memory_order_acquire);
        if (v == kSet) return true;
        if (v == kClear && !word_.compare_exchange_weak(v, kAsleep, std::memory_order_acquire))
            continue;
        timespec at{};
        if (deadline) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          deadline->time_since_epoch())
                          .count();
            if (ns < 0) ns = 0;
            at.tv_sec = static_cast<time_t>(ns / 1000000000);
            at.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        // The steady clock is the monotonic clock; the bitset form takes an
        // absolute deadline, so spurious wake-ups do not stretch the wait.
        long r = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_),
                         FUTEX_WAIT_BITSET_PRIVATE, kAsleep, deadline ? &at : nullptr, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
        if (r == -1 && errno == ETIMEDOUT)
            return word_.load(std::memory_order_acquire) == kSet;
    }
}

void Event::wait() { sleep(nullptr); }

bool Event::waitUntil(std::chrono::steady_clock::time_point deadline) { return sleep(&deadline); }

}  // namespace platform::dispatch
