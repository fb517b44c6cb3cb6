#pragma once
// The motion service's activity: what the wearer is doing (stationary,
// walking, running, in a vehicle, unknown) with the service's confidence
// (0 low, 1 medium, 2 high) and when it started.
//
// The simulated co-processor's latest activity is the state of one named
// notification (kActivityName), set and posted by whoever plays it
// (corvel-motionctl activity …, tests); every manager that started updates
// hears each post. The state packs the five flags (bits 0–4), the
// confidence (bits 8–15, so out-of-range values can be played) and the
// start in whole seconds since the reference date (bits 16–63).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/dispatch/operation_queue.h"
#include "platform/value/value.h"

namespace platform::motion {

inline constexpr const char *kActivityName = "com.ovrin.motion.activity";
// A device fact: false on a device without the co-processor's activity.
inline constexpr const char *kActivityAvailableFact = "MotionActivityAvailable";

struct CMMotionActivity {
    bool stationary = false;
    bool walking = false;
    bool running = false;
    bool automotive = false;
    bool unknown = false;
    uint32_t confidence = 0;
    Value::Date startDate{};
};

uint64_t encodeActivity(const CMMotionActivity &activity);
CMMotionActivity decodeActivity(uint64_t state);
// Plays an activity for every manager (false when the broker cannot be reached).
bool postSimulatedActivity(const CMMotionActivity &activity);
// "stationary", "walking", "running", "automotive", "unknown".
std::optional<CMMotionActivity> activityNamed(std::string_view name);

class CMMotionActivityManager {
  public:
    CMMotionActivityManager();
    ~CMMotionActivityManager();  // stops the updates
    CMMotionActivityManager(const CMMotionActivityManager &) = delete;
    CMMotionActivityManager &operator=(const CMMotionActivityManager &) = delete;

    static bool isActivityAvailable();
    using Handler = std::function<void(const CMMotionActivity &activity)>;
    // Each activity played from now on, as an operation of queue.
    void startActivityUpdatesToQueueWithHandler(std::shared_ptr<dispatch::OperationQueue> queue, Handler handler);
    void stopActivityUpdates();

  private:
    std::mutex mutex_;
    int token_ = -1;
    std::shared_ptr<dispatch::Queue> listener_;
};

}  // namespace platform::motion
