/*
 * Chains items onto a dispatch queue: performWork starts one only when none is running, and an
 * item's completion starts the next through startNextLocked, which expects mutex_ to be held.
 */
#include "platform/passes/work_queue.h"

#include <atomic>

namespace platform::passes {

std::shared_ptr<TTKWorkQueue> TTKWorkQueue::createWithQueue(std::shared_ptr<dispatch::Queue> queue) {
    if (!queue) return nullptr;
    return std::make_shared<TTKWorkQueue>(Private{}, std::move(queue));
}

void TTKWorkQueue::performWork(Work work) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(work));
    if (!running_) startNextLocked();
}

size_t TTKWorkQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size() + (running_ ? 1 : 0);
}

void TTKWorkQueue::startNextLocked() {
    if (items_.empty()) {
        running_ = false;
        return;
    }
    running_ = true;
    Work work = std::move(items_.front());
    items_.pop_front();
    // Held by the closure and by the completion, so the work queue lives as long as either is
    // kept.
    auto self = shared_from_this();
    queue_->async([self, work = std::move(work)] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        work([self, done] {
            if (done->exchange(true)) return;
            std::lock_guard lock(self->mutex_);
            self->startNextLocked();
        });
    });
}

}  // namespace platform::passes
