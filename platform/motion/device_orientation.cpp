/*
 * Carries the orientation as the state of one named notification: the setter stores the state and
 * posts, and each manager's registration reads it on a shared serial queue and forwards changes to
 * the manager's own queue. A Subscription may outlive a stop in callbacks and queued blocks, which
 * look at its active flag before they deliver. When both locks are needed, the manager's is taken
 * before the subscription's.
 */
#include "platform/motion/device_orientation.h"

#include "platform/notify/named.h"

namespace platform::motion {

// The mutex guards active and last; queue and handler are set before the registration and only
// read afterwards.
struct CMDeviceOrientationManager::Subscription {
    std::shared_ptr<dispatch::Queue> queue;
    Handler handler;
    std::mutex mutex;
    bool active = true;
    // The last orientation handed over, so a post seen twice is told once.
    int32_t last = CMDeviceOrientationUnknown;
};

namespace {

// The posts are taken here and handed to each manager's own queue.
std::shared_ptr<dispatch::Queue> listenerQueue() {
    static const auto queue = dispatch::Queue::createSerial("com.ovrin.motion.orientation.listener");
    return queue;
}

// Registers just for one read. If the state cannot be read it stays 0, which is also the unknown
// orientation.
int32_t currentState() {
    int token = -1;
    uint64_t state = 0;
    if (notify::registerCheck(kDeviceOrientationName, &token) != notify::kStatusOK) return CMDeviceOrientationUnknown;
    notify::getState(token, &state);
    notify::cancel(token);
    return static_cast<int32_t>(state);
}

}  // namespace

CMDeviceOrientationManager::CMDeviceOrientationManager() = default;

CMDeviceOrientationManager::~CMDeviceOrientationManager() { stopDeviceOrientationUpdates(); }

void CMDeviceOrientationManager::startDeviceOrientationUpdatesToQueueWithHandler(std::shared_ptr<dispatch::Queue> queue,
                                                                                 Handler handler) {
    // This comes before mutex_ is taken below, because stopping takes the same non-recursive lock.
    stopDeviceOrientationUpdates();
    auto subscription = std::make_shared<Subscription>();
    subscription->queue = queue ? std::move(queue) : dispatch::Queue::main();
    subscription->handler = std::move(handler);
    // Starting from the present value means only a change is told: with 1 current, a post that
    // still carries 1 is dropped.
    subscription->last = currentState();
    int token = -1;
    const uint32_t status = notify::registerDispatch(kDeviceOrientationName, &token, listenerQueue(), [subscription](int t) {
        uint64_t state = 0;
        if (notify::getState(t, &state) != notify::kStatusOK) return;
        const auto orientation = static_cast<int32_t>(state);
        {
            std::lock_guard lock(subscription->mutex);
            if (!subscription->active || subscription->last == orientation) return;
            subscription->last = orientation;
        }
        subscription->queue->async([subscription, orientation] {
            {
                // A stop may have come while this block was waiting in the queue. The lock is
                // released before the handler runs, so the handler may itself stop the updates.
                std::lock_guard lock(subscription->mutex);
                if (!subscription->active) return;
            }
            subscription->handler(CMDeviceOrientation(orientation));
        });
    });
    std::lock_guard lock(mutex_);
    // After a failed registration the token is -1, and a later stop skips the cancel.
    token_ = status == notify::kStatusOK ? token : -1;
    subscription_ = std::move(subscription);
}

void CMDeviceOrientationManager::stopDeviceOrientationUpdates() {
    std::lock_guard lock(mutex_);
    if (!subscription_) return;
    if (token_ >= 0) notify::cancel(token_);
    token_ = -1;
    {
        std::lock_guard inner(subscription_->mutex);
        subscription_->active = false;
    }
    subscription_.reset();
}

CMDeviceOrientation CMDeviceOrientationManager::deviceOrientationBlocking() const {
    return CMDeviceOrientation(currentState());
}

bool setSimulatedDeviceOrientation(int32_t orientation) {
    int token = -1;
    if (notify::registerCheck(kDeviceOrientationName, &token) != notify::kStatusOK) return false;
    uint64_t state = 0;
    bool ok = notify::getState(token, &state) == notify::kStatusOK;
    // The state is set before the post, because listeners read it when the post reaches them.
    if (ok && static_cast<int32_t>(state) != orientation)
        ok = notify::setState(token, static_cast<uint32_t>(orientation)) == notify::kStatusOK &&
             notify::post(kDeviceOrientationName) == notify::kStatusOK;
    notify::cancel(token);
    return ok;
}

}  // namespace platform::motion
