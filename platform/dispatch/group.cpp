#include "platform/dispatch/group.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <ctime>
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

namespace {

constexpr uint64_t kWaiter = uint64_t{1} << 32;
constexpr uint64_t kUnits = kWaiter - 1;

static_assert(std::endian::native == std::endian::little, "the units are the word's first half");

uint32_t *unitsWord(std::atomic<uint64_t> &word) {
    static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
    return reinterpret_cast<uint32_t *>(&word);
}

}  // namespace

Semaphore::Semaphore(long value) : word_(static_cast<uint64_t>(value)) {
    PLATFORM_ASSERT(value >= 0 && static_cast<uint64_t>(value) < kUnits);
}

void Semaphore::signal() {
    // Nothing of *this is read after the unit is added: a waiter may take it,
    // return and destroy the semaphore at once. A wake that then lands on
    // whatever took the address is only a spurious wake-up for it.
    uint32_t *units = unitsWord(word_);
    uint64_t w = word_.load(std::memory_order_relaxed);
    do {
        PLATFORM_ASSERT((w & kUnits) < kUnits - 1);
    } while (!word_.compare_exchange_weak(w, w + 1, std::memory_order_release, std::memory_order_relaxed));
    if (w >= kWaiter) syscall(SYS_futex, units, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool Semaphore::wait(std::optional<std::chrono::nanoseconds> timeout) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    while (w & kUnits)
        if (word_.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;

    const auto deadline =
        timeout ? detail::deadlineAfter(std::chrono::steady_clock::now(), *timeout) : MonotonicTime::max();
    timespec at{};
    if (deadline != MonotonicTime::max()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        if (ns < 0) ns = 0;
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    detail::BlockingScope blocking;
    // Counted as waiting before the units are looked at again: a signal
    // from here on wakes this thread, or leaves a unit it then sees.
    w = word_.fetch_add(kWaiter, std::memory_order_relaxed) + kWaiter;
    for (;;) {
        if (w & kUnits) {
            if (word_.compare_exchange_weak(w, w - 1 - kWaiter, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
            continue;
        }
        // The steady clock is the monotonic clock; the bitset form takes an
        // absolute deadline, so spurious wake-ups do not stretch the wait.
        const long r = syscall(SYS_futex, unitsWord(word_), FUTEX_WAIT_BITSET_PRIVATE, 0,
                               deadline != MonotonicTime::max() ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        const bool timedOut = r == -1 && errno == ETIMEDOUT;
        w = word_.load(std::memory_order_relaxed);
        if (!timedOut) continue;
        // Out of time: a unit that came meanwhile is still taken.
        for (;;) {
            if (w & kUnits) {
                if (word_.compare_exchange_weak(w, w - 1 - kWaiter, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                    return true;
            } else if (word_.compare_exchange_weak(w, w - kWaiter, std::memory_order_relaxed)) {
                return false;
            }
        }
    }
}

}  // namespace platform::dispatch
