#pragma once
// Groups (wait for, or be told of, the end of a set of blocks) and counting
// semaphores. Waiting on a pool worker thread lets the pool start another
// worker, so blocked waits do not starve other queues.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

namespace detail {
struct GroupState;
}

class Group {
  public:
    Group();
    ~Group();
    Group(const Group &) = delete;
    Group &operator=(const Group &) = delete;

    // Each enter() is matched by one leave(); leaving more than entered is a
    // programmer error.
    void enter();
    void leave();
    // Runs the block on the queue as a member of the group.
    void async(const std::shared_ptr<Queue> &queue, Block block);
    // Submits the block to the queue once the group is empty (at once when it
    // already is). Each notify fires once.
    void notify(const std::shared_ptr<Queue> &queue, Block block);
    // Waits until the group is empty; false when the time-out passed first.
    bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  private:
    std::shared_ptr<detail::GroupState> state_;
};

class Semaphore {
  public:
    explicit Semaphore(long value);
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    void signal();
    // Takes one unit, waiting for it; false when the time-out passed first.
    bool wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  private:
    // The units free in the low half, the threads waiting in the high one:
    // a signal sees in one step whether to wake anybody, and wakes the one it
    // needs on the units' word, with no lock for the woken thread to retake.
    std::atomic<uint64_t> word_;
};

}  // namespace platform::dispatch
