#pragma once
// A notification queue of the main run loop: posts that wait for a moment
// of the loop's choosing. A post is a block (the caller's notification
// centre does the posting). Posted when idle, a post runs once the main
// loop finds nothing else to do; as soon as possible, at the loop's next
// turn; now, at once. A post enqueued while an equal one (same name) waits
// is dropped: the waiting one stands for both.

#include <mutex>
#include <set>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

enum class PostingStyle { WhenIdle = 1, ASAP = 2, Now = 3 };

class NotificationQueue {
  public:
    // The main run loop's.
    static NotificationQueue &defaultQueue();

    void enqueueNotificationPostingStyle(const std::string &name, PostingStyle style, Block post);
    bool isPending(const std::string &name);

  private:
    NotificationQueue() = default;
    std::mutex mutex_;
    std::set<std::string> pending_;
};

}  // namespace platform::dispatch
