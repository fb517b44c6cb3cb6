/*
 * Wraps one notify centre per process and fills in a default delivery queue for observers that
 * name none. The mutex guards just that default queue; posting and removal go straight to the
 * inner centre.
 */
#include "platform/telephony/notification_center.h"

#include <utility>

namespace platform::telephony {

NotificationCenter &NotificationCenter::defaultCenter() {
    // Allocated once and never deleted, so it can still be used while static objects are destroyed
    // at exit.
    static NotificationCenter *center = new NotificationCenter;
    return *center;
}

void NotificationCenter::setDefaultQueue(std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(mutex_);
    defaultQueue_ = std::move(queue);
}

std::shared_ptr<dispatch::Queue> NotificationCenter::defaultQueue() {
    std::lock_guard lock(mutex_);
    return defaultQueue_;
}

notify::Center::Token NotificationCenter::addObserver(std::optional<std::string> name, notify::Center::Handler handler,
                                                      const void *owner, std::shared_ptr<dispatch::Queue> queue) {
    // The default is looked up here, once: a later setDefaultQueue does not move observers already
    // added.
    if (!queue) queue = defaultQueue();
    return center_.addObserver(std::move(name), nullptr, std::move(queue), std::move(handler), owner);
}

void NotificationCenter::removeObserver(notify::Center::Token token) { center_.removeObserver(token); }

void NotificationCenter::post(std::string_view name, std::shared_ptr<void> object, Value userInfo) {
    center_.post(name, std::move(object), std::move(userInfo));
}

void NotificationCenter::removeObservers(const void *owner) { center_.removeObservers(owner); }

}  // namespace platform::telephony
