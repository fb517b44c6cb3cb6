/*
 * Moves an activity from whoever plays it to the subscribed managers through the 64-bit state of
 * one named notification. postSimulatedActivity packs the activity, stores it as the state and
 * then posts; the post itself carries no data. Each delivery runs on the manager's private
 * listener queue, reads the state back, unpacks it and hands the handler to the caller's operation
 * queue. A manager holds at most one token and its listener, both guarded by mutex_.
 */
#include "platform/motion/motion_activity.h"

#include <cmath>

#include "platform/devicefacts/device_facts.h"
#include "platform/notify/named.h"

namespace platform::motion {

uint64_t encodeActivity(const CMMotionActivity &a) {
    uint64_t state = (a.stationary ? 1u : 0u) | (a.walking ? 2u : 0u) | (a.running ? 4u : 0u) |
                     (a.automotive ? 8u : 0u) | (a.unknown ? 16u : 0u);
    // The mask keeps a large confidence out of the start bits: 300 is stored as 44.
    state |= static_cast<uint64_t>(a.confidence & 0xFF) << 8;
    const double seconds = a.startDate.secondsSinceReference;
    // Below 2.8e14 the seconds fit in 48 bits (2^48 is about 2.81e14). A negative, larger or NaN
    // start becomes 0. Walking, confidence 2, start 100.9 packs as 2 + 512 + 6553600 = 6554114.
    const uint64_t start = seconds > 0 && seconds < 2.8e14 ? static_cast<uint64_t>(std::floor(seconds)) : 0;
    return state | start << 16;
}

CMMotionActivity decodeActivity(uint64_t state) {
    CMMotionActivity a;
    a.stationary = state & 1;
    a.walking = state & 2;
    a.running = state & 4;
    a.automotive = state & 8;
    a.unknown = state & 16;
    a.confidence = static_cast<uint32_t>((state >> 8) & 0xFF);
    a.startDate = Value::Date{static_cast<double>(state >> 16)};
    return a;
}

bool postSimulatedActivity(const CMMotionActivity &activity) {
    int token = -1;
    if (notify::registerCheck(kActivityName, &token) != notify::kStatusOK) return false;
    // The state goes in before the post, since listeners read it on delivery; if storing fails,
    // nothing is posted.
    const bool done = notify::setState(token, encodeActivity(activity)) == notify::kStatusOK &&
                      notify::post(kActivityName) == notify::kStatusOK;
    notify::cancel(token);
    return done;
}

std::optional<CMMotionActivity> activityNamed(std::string_view name) {
    CMMotionActivity a;
    if (name == "stationary") a.stationary = true;
    else if (name == "walking") a.walking = true;
    else if (name == "running") a.running = true;
    else if (name == "automotive") a.automotive = true;
    else if (name == "unknown") a.unknown = true;
    else return std::nullopt;
    return a;
}

CMMotionActivityManager::CMMotionActivityManager() = default;

CMMotionActivityManager::~CMMotionActivityManager() { stopActivityUpdates(); }

bool CMMotionActivityManager::isActivityAvailable() {
    return devicefacts::boolAnswer(kActivityAvailableFact).value_or(true);
}

void CMMotionActivityManager::startActivityUpdatesToQueueWithHandler(std::shared_ptr<dispatch::OperationQueue> queue,
                                                                     Handler handler) {
    // Starting again replaces the earlier registration, and a null queue or handler just stops.
    stopActivityUpdates();
    if (!queue || !handler) return;
    auto listener = dispatch::Queue::createSerial("com.ovrin.motion.activity-updates");
    int token = -1;
    if (notify::registerDispatch(kActivityName, &token, listener, [queue, handler](int t) {
            uint64_t state = 0;
            if (notify::getState(t, &state) != notify::kStatusOK) return;
            const CMMotionActivity activity = decodeActivity(state);
            queue->addOperationWithBlock([handler, activity] { handler(activity); });
        }) != notify::kStatusOK)
        return;
    std::lock_guard lock(mutex_);
    token_ = token;
    listener_ = std::move(listener);
}

void CMMotionActivityManager::stopActivityUpdates() {
    int token = -1;
    std::shared_ptr<dispatch::Queue> listener;
    {
        // Taking both members under the lock lets one caller cancel; a second stop finds -1 and
        // returns.
        std::lock_guard lock(mutex_);
        token = token_;
        token_ = -1;
        listener.swap(listener_);
    }
    if (token < 0) return;
    notify::cancel(token);
    listener->sync([] {});  // a delivery under way has handed its activity over
}

}  // namespace platform::motion
