#pragma once
// Work queues: labelled serial and concurrent queues of closures.
//
// Every queue runs its blocks on its target: a queue created without one
// targets the global concurrent queue, whose blocks run on the process's one
// shared pool of worker threads (about one per core). A queue is cheap (no
// thread of its own); a serial target serialises every queue beneath it.
// The main queue is serial and is drained by the main run loop
// (RunLoop::main()) on the process's main thread.
//
// sync() runs the block inline on the caller's thread when the queue (and
// its targets) are free, and otherwise waits for the queue to run it. It
// never deadlocks on a queue that is not the caller's; sync onto the serial
// queue the caller is running on (directly or through a target) is a
// programmer error and stops the process.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform::dispatch {

using Block = std::function<void()>;

namespace detail {
struct QueueCore;
struct QueueAccess;
}  // namespace detail

class Queue : public std::enable_shared_from_this<Queue> {
  public:
    static std::shared_ptr<Queue> createSerial(std::string label,
                                               std::shared_ptr<Queue> target = nullptr);
    static std::shared_ptr<Queue> createConcurrent(std::string label,
                                                   std::shared_ptr<Queue> target = nullptr);
    // Serial, drained by the main run loop on the main thread.
    static std::shared_ptr<Queue> main();
    // The shared concurrent queue; suspend() and barriers have no effect on it.
    static std::shared_ptr<Queue> global();
    // The queue whose block is running on this thread, or null.
    static std::shared_ptr<Queue> current();

    ~Queue();
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

    const std::string &label() const { return label_; }
    bool isSerial() const;
    // The queue this one's blocks run on; null for the global and main queues.
    std::shared_ptr<Queue> target() const;

    void async(Block block);
    // Runs the block on this queue, after every block submitted before it, and waits.
    void sync(const Block &block);
    // Submits the block once the delay has passed (no earlier).
    void after(std::chrono::nanoseconds delay, Block block);
    // On a concurrent queue the block waits for every earlier block to finish
    // and runs alone; on a serial queue (or the global queue) these are plain
    // async/sync.
    void barrierAsync(Block block);
    void barrierSync(const Block &block);

    // Counted: blocks stop being started (after the running one) until each
    // suspend() is matched by a resume(). Resuming more than suspended is a
    // programmer error.
    void suspend();
    void resume();

    // True when called from a block running on this queue, or on a queue
    // that targets it (directly or further down).
    bool isCurrent() const;

    std::string description() const;

  private:
    friend struct detail::QueueAccess;
    Queue(std::string label, std::unique_ptr<detail::QueueCore> core);

    std::string label_;
    std::unique_ptr<detail::QueueCore> core_;
};

}  // namespace platform::dispatch
