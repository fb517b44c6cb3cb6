/*
 * Merges waiting posts by name: a name stays in the pending set from its enqueueing until the main
 * loop starts its block.
 */
#include "platform/dispatch/notification_queue.h"

#include "platform/dispatch/runloop.h"

namespace platform::dispatch {

NotificationQueue &NotificationQueue::defaultQueue() {
    static NotificationQueue *queue = new NotificationQueue();
    return *queue;
}

void NotificationQueue::enqueueNotificationPostingStyle(const std::string &name, PostingStyle style, Block post) {
    if (!post) return;
    if (style == PostingStyle::Now) {
        post();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The style is not compared: an ASAP post is dropped while an idle one of its name waits.
        if (!pending_.insert(name).second) return;
    }
    Block run = [this, name, post = std::move(post)] {
        {
            std::lock_guard lock(mutex_);
            // Erased before the post runs, so the post may enqueue its own name again.
            pending_.erase(name);
        }
        post();
    };
    if (style == PostingStyle::WhenIdle)
        RunLoop::main().performWhenIdle(std::move(run));
    else
        RunLoop::main().perform(std::move(run));
}

bool NotificationQueue::isPending(const std::string &name) {
    std::lock_guard lock(mutex_);
    return pending_.contains(name);
}

}  // namespace platform::dispatch
