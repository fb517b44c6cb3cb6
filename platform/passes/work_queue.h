#pragma once
// The passes framework's work queue: items run one at a time, in order, on
// a dispatch queue. An item is handed a completion and holds the queue until
// it calls it (from any thread, also after waiting on another queue); the
// next item starts only then. A completion called more than once counts once.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform::passes {

class TTKWorkQueue : public std::enable_shared_from_this<TTKWorkQueue> {
  public:
    using Completion = std::function<void()>;
    using Work = std::function<void(Completion)>;

    static std::shared_ptr<TTKWorkQueue> createWithQueue(std::shared_ptr<dispatch::Queue> queue);
    const std::string &workQueueName() const { return name_; }
    void setWorkQueueName(std::string name) { name_ = std::move(name); }
    void performWork(Work work);
    // Items added and not yet completed, the running one among them.
    size_t pendingCount() const;

    struct Private {};
    TTKWorkQueue(Private, std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}

  private:
    void startNextLocked();

    const std::shared_ptr<dispatch::Queue> queue_;
    std::string name_;
    mutable std::mutex mutex_;
    std::deque<Work> items_;
    bool running_ = false;
};

}  // namespace platform::passes
