#include "platform/motion/device_orientation.h"

#include <mutex>
#include <set>

namespace platform::motion {

struct CMDeviceOrientationManager::Subscription {
    std::shared_ptr<dispatch::Queue> queue;
    Handler handler;
    bool active = true;  // under the registry's mutex
};

namespace {

struct Registry {
    std::mutex mutex;
    int32_t orientation = CMDeviceOrientationUnknown;
    std::set<std::shared_ptr<CMDeviceOrientationManager::Subscription>> subscriptions;
};

Registry &registry() {
    static Registry *r = new Registry;  // used until exit
    return *r;
}

}  // namespace

CMDeviceOrientationManager::CMDeviceOrientationManager() = default;

CMDeviceOrientationManager::~CMDeviceOrientationManager() { stopDeviceOrientationUpdates(); }

void CMDeviceOrientationManager::startDeviceOrientationUpdatesToQueueWithHandler(std::shared_ptr<dispatch::Queue> queue,
                                                                                 Handler handler) {
    stopDeviceOrientationUpdates();
    auto subscription = std::make_shared<Subscription>();
    subscription->queue = queue ? std::move(queue) : dispatch::Queue::main();
    subscription->handler = std::move(handler);
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.subscriptions.insert(subscription);
    subscription_ = std::move(subscription);
}

void CMDeviceOrientationManager::stopDeviceOrientationUpdates() {
    if (!subscription_) return;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    subscription_->active = false;
    r.subscriptions.erase(subscription_);
    subscription_.reset();
}

CMDeviceOrientation CMDeviceOrientationManager::deviceOrientationBlocking() const {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return CMDeviceOrientation(r.orientation);
}

void setSimulatedDeviceOrientation(int32_t orientation) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.orientation == orientation) return;
    r.orientation = orientation;
    for (const auto &subscription : r.subscriptions) {
        subscription->queue->async([subscription, orientation] {
            {
                std::lock_guard check(registry().mutex);
                if (!subscription->active) return;
            }
            subscription->handler(CMDeviceOrientation(orientation));
        });
    }
}

}  // namespace platform::motion
