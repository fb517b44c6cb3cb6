#pragma once
// MotionEventsPlugin: an event module of the event agent that serves no
// stream. It follows the motion service's activity and sets each update,
// as the property "MotionActivityDispatch", on every HID service that
// declares "MotionActivityInterested". Updates of a confidence other than
// 0, 1 or 2 are dropped. Without motion activity at load it waits for the
// location daemon's registration notice to try again.

#include <map>
#include <memory>

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/hid/event_system.h"
#include "platform/launch/event_agent_plugin.h"
#include "platform/motion/motion_activity.h"

namespace sys {

inline constexpr const char *kMotionActivityDispatchKey = "MotionActivityDispatch";
inline constexpr const char *kMotionActivityInterestedKey = "MotionActivityInterested";

class MotionEventsPlugin : public std::enable_shared_from_this<MotionEventsPlugin> {
  public:
    static std::shared_ptr<MotionEventsPlugin> create();  // new, init
    ~MotionEventsPlugin();                                // dealloc
    MotionEventsPlugin(const MotionEventsPlugin &) = delete;
    MotionEventsPlugin &operator=(const MotionEventsPlugin &) = delete;

    // Whether it listens; call on the queue or before anything runs there.
    bool startListeningWithDispatchQueue(std::shared_ptr<platform::dispatch::Queue> queue);
    bool listenForHIDServices();
    void addService(const platform::hid::IOHIDServiceClientRef &service);
    bool initializeMotion();
    void stopListeningForMotion();
    void stopListeningForHID();
    void handleLocationNotification();
    // An update, on the dispatch queue.
    void dispatchActivity(const platform::motion::CMMotionActivity &activity);

    // The property an activity is set as; empty for a confidence out of range.
    static std::optional<platform::Value> activityDictionary(const platform::motion::CMMotionActivity &activity);

    const std::map<uint64_t, platform::hid::IOHIDServiceClientRef> &listeningServices() const { return listeningServices_; }
    const platform::hid::IOHIDEventSystemClientRef &eventSystem() const { return eventSystem_; }
    bool listeningForServices() const { return listeningForServices_; }
    bool listeningForMotion() const { return listeningForMotion_; }
    const std::shared_ptr<platform::dispatch::OperationQueue> &operationQueue() const { return operationQueue_; }
    const std::shared_ptr<platform::motion::CMMotionActivityManager> &motionActivityManager() const {
        return motionActivityManager_;
    }
    const std::shared_ptr<platform::dispatch::Queue> &dispatchQueue() const { return dispatchQueue_; }

    struct Private {};
    explicit MotionEventsPlugin(Private) {}

  private:
    std::map<uint64_t, platform::hid::IOHIDServiceClientRef> listeningServices_;  // by registry ID
    platform::hid::IOHIDEventSystemClientRef eventSystem_;
    bool listeningForServices_ = false;
    bool listeningForMotion_ = false;
    std::shared_ptr<platform::dispatch::OperationQueue> operationQueue_;
    std::shared_ptr<platform::motion::CMMotionActivityManager> motionActivityManager_;
    std::shared_ptr<platform::dispatch::Queue> dispatchQueue_;
    int locationToken_ = -1;
};

void MotionEventsPluginInit(platform::launch::nbx_event_module_t module);

}  // namespace sys
