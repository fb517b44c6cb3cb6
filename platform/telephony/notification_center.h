#pragma once
// The telephony service's notification centre: a centre of its own in each
// process, delivering on its default queue unless an observer names one.
// The call centre (call_center.h) posts the call events; registration.h
// the registration-status changes and the daemon's restarts.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace platform::telephony {

class NotificationCenter {
  public:
    static NotificationCenter &defaultCenter();

    void setDefaultQueue(std::shared_ptr<dispatch::Queue> queue);
    std::shared_ptr<dispatch::Queue> defaultQueue();

    // As notify::Center::addObserver; a null queue means the default queue.
    notify::Center::Token addObserver(std::optional<std::string> name, notify::Center::Handler handler,
                                      const void *owner, std::shared_ptr<dispatch::Queue> queue = nullptr);
    void removeObserver(notify::Center::Token token);
    void post(std::string_view name, std::shared_ptr<void> object = nullptr, Value userInfo = {});
    // Removes every registration of the owner.
    void removeObservers(const void *owner);

  private:
    NotificationCenter() = default;
    std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> defaultQueue_;
    notify::Center center_;
};

}  // namespace platform::telephony
