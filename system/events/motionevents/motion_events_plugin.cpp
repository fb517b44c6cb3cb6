/*
 * Passes motion activity on to the HID services that asked for it. Starting first subscribes to
 * the location notice, then lists the matching services, then tries to start activity updates; a
 * later notice repeats just that last step. Activities arrive on an operation queue and hop to the
 * dispatch queue, where they become a dictionary set on the listed services. The service map has
 * no lock, so callbacks reach it through the dispatch queue, holding weak pointers that do nothing
 * once the plugin is gone.
 */
#include "system/events/motionevents/motion_events_plugin.h"

#include "platform/location/geofix_registration.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace sys {

namespace {

namespace hid = platform::hid;
namespace motion = platform::motion;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.MotionEventsPlugin", "motion");
    return *h;
}

}  // namespace

std::shared_ptr<MotionEventsPlugin> MotionEventsPlugin::create() { return std::make_shared<MotionEventsPlugin>(Private{}); }

// By now the weak pointers held by queued blocks no longer lock, so those blocks do nothing. The
// queue goes last because unscheduling the event system still needs it.
MotionEventsPlugin::~MotionEventsPlugin() {
    stopListeningForMotion();
    stopListeningForHID();
    if (locationToken_ >= 0) platform::notify::cancel(locationToken_);
    dispatchQueue_.reset();
}

bool MotionEventsPlugin::startListeningWithDispatchQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
    if (listeningForServices_) {
        logger().notice("MotionEventsPlugin: Already listening");
        return false;
    }
    std::weak_ptr<MotionEventsPlugin> weak = weak_from_this();
    platform::notify::registerDispatch(platform::location::kGeofixRegistrationNotification, &locationToken_, queue, [weak](int) {
        if (auto self = weak.lock()) self->handleLocationNotification();
    });
    // Moved only after the registration has used the argument, and before listenForHIDServices,
    // which schedules the event system on this member.
    dispatchQueue_ = std::move(queue);
    listeningServices_.clear();
    listeningForServices_ = listenForHIDServices();
    if (!listeningForServices_) {
        stopListeningForHID();
        return false;
    }
    // Missing motion doesn't fail the start: the services stay listed, and
    // handleLocationNotification can still turn this true.
    listeningForMotion_ = initializeMotion();
    return true;
}

bool MotionEventsPlugin::listenForHIDServices() {
    eventSystem_ = hid::IOHIDEventSystemClient::create();
    if (!eventSystem_) {
        logger().notice("MotionEventsPlugin: Unable to create eventsystem");
        return false;
    }
    eventSystem_->scheduleWithDispatchQueue(dispatchQueue_);
    eventSystem_->setMatching(Value::Dictionary{{kMotionActivityInterestedKey, Value(true)}});
    std::weak_ptr<MotionEventsPlugin> weak = weak_from_this();
    auto queue = dispatchQueue_;
    // The callback is in place before the current services are copied, so one that appears in
    // between isn't missed; one seen both ways is dropped by addService. The lambda carries its
    // own copy of the queue, so it needn't read the member, which the destructor resets.
    eventSystem_->registerDeviceMatchingCallback([weak, queue](const hid::IOHIDServiceClientRef &service) {
        queue->async([weak, service] {
            if (auto self = weak.lock()) self->addService(service);
        });
    });
    for (const auto &service : eventSystem_->copyServices()) addService(service);
    return true;
}

void MotionEventsPlugin::addService(const hid::IOHIDServiceClientRef &service) {
    // During listenForHIDServices the flag is still false but the event system exists, so services
    // get through. After stopListeningForHID both are gone, and a late call adds nothing.
    if (!listeningForServices_ && !eventSystem_) return;
    const uint64_t id = service->registryID();
    // A registry ID already listed ends here, which also keeps it from getting a second removal
    // callback.
    if (!listeningServices_.try_emplace(id, service).second) return;
    std::weak_ptr<MotionEventsPlugin> weak = weak_from_this();
    service->registerRemovalCallback(
        [weak, id] {
            auto self = weak.lock();
            if (!self || !self->listeningServices_.erase(id)) return;
            logger().notice("MotionEventsPlugin: Service removed");
        },
        dispatchQueue_);
    logger().notice("MotionEventsPlugin: Service added");
}

bool MotionEventsPlugin::initializeMotion() {
    // A repeated notice stops here, rather than replacing a running manager with a second one.
    if (listeningForMotion_) return true;
    if (!motion::CMMotionActivityManager::isActivityAvailable()) {
        logger().notice("MotionEventsPlugin: CFMotion not available");
        return false;
    }
    operationQueue_ = std::make_shared<platform::dispatch::OperationQueue>();
    motionActivityManager_ = std::make_shared<motion::CMMotionActivityManager>();
    std::weak_ptr<MotionEventsPlugin> weak = weak_from_this();
    auto queue = dispatchQueue_;
    motionActivityManager_->startActivityUpdatesToQueueWithHandler(operationQueue_, [weak, queue](const motion::CMMotionActivity &activity) {
        queue->async([weak, activity] {
            if (auto self = weak.lock()) self->dispatchActivity(activity);
        });
    });
    return true;
}

std::optional<Value> MotionEventsPlugin::activityDictionary(const motion::CMMotionActivity &a) {
    // A confidence of 2 still gives a dictionary; 3 gives an empty result, which dispatchActivity
    // logs without setting anything.
    if (a.confidence > 2) return std::nullopt;
    return Value(Value::Dictionary{{"stationary", Value(a.stationary)},
                                   {"walking", Value(a.walking)},
                                   {"running", Value(a.running)},
                                   {"automotive", Value(a.automotive)},
                                   {"unknown", Value(a.unknown)},
                                   {"startDate", Value(a.startDate)},
                                   {"confidence", Value(static_cast<int64_t>(static_cast<int32_t>(a.confidence)))}});
}

void MotionEventsPlugin::dispatchActivity(const motion::CMMotionActivity &activity) {
    auto property = activityDictionary(activity);
    if (!property) {
        logger().notice("MotionEventsPlugin: Invalid confidence value %u", activity.confidence);
        return;
    }
    for (const auto &[id, service] : listeningServices_)
        if (!service->setProperty(kMotionActivityDispatchKey, *property))
            logger().notice("MotionEventsPlugin: Couldn't dispatch motion activity");
}

void MotionEventsPlugin::handleLocationNotification() {
    logger().notice("MotionEventsPlugin: received notification from geofixd");
    listeningForMotion_ = initializeMotion();
}

void MotionEventsPlugin::stopListeningForMotion() {
    if (operationQueue_) operationQueue_->cancelAllOperations();
    operationQueue_.reset();
    if (motionActivityManager_) motionActivityManager_->stopActivityUpdates();
    motionActivityManager_.reset();
    listeningForMotion_ = false;
}

void MotionEventsPlugin::stopListeningForHID() {
    if (eventSystem_) {
        eventSystem_->unscheduleFromDispatchQueue(dispatchQueue_);
        if (listeningForServices_) eventSystem_->unregisterDeviceMatchingCallback();
        eventSystem_.reset();
    }
    listeningServices_.clear();
    listeningForServices_ = false;
}

void MotionEventsPluginInit(platform::launch::nbx_event_module_t module) {
    // Kept on the heap and never deleted, so static destruction at exit doesn't tear the plugin
    // down.
    static auto *instance = new std::shared_ptr<MotionEventsPlugin>;
    if (*instance) {
        logger().notice("MotionEventsPlugin: Already initialized");
        return;
    }
    auto queue = platform::launch::nbx_event_module_get_queue(module);
    if (!queue) return;
    queue->sync([&] {
        *instance = MotionEventsPlugin::create();
        if (!(*instance)->startListeningWithDispatchQueue(queue)) {
            // Dropping the failed instance leaves the pointer empty, so a later call gets past the
            // check at the top and tries again.
            instance->reset();
            return;
        }
        logger().notice("MotionEventsPlugin: Initialized successfully");
    });
}

}  // namespace sys
