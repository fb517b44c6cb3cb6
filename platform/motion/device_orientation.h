#pragma once
// The device-orientation manager of the motion service. The orientation is
// the simulated device's: the state of one named notification
// (kDeviceOrientationName), set and posted by whoever plays it
// (corvel-motionctl orientation …, tests). Each manager with updates on
// hears the changes on the queue it gave; changes that come faster than it
// takes them may reach it as the latest alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::motion {

inline constexpr const char *kDeviceOrientationName = "com.ovrin.motion.orientation";

enum : int32_t {
    CMDeviceOrientationUnknown = 0,
    CMDeviceOrientationPortrait = 1,
    CMDeviceOrientationPortraitUpsideDown = 2,
    CMDeviceOrientationLandscapeLeft = 3,
    CMDeviceOrientationLandscapeRight = 4,
    CMDeviceOrientationFaceUp = 5,
    CMDeviceOrientationFaceDown = 6,
};

class CMDeviceOrientation {
  public:
    explicit CMDeviceOrientation(int32_t orientation) : orientation_(orientation) {}
    int32_t orientation() const { return orientation_; }

  private:
    int32_t orientation_;
};

class CMDeviceOrientationManager {
  public:
    using Handler = std::function<void(const CMDeviceOrientation &orientation)>;

    CMDeviceOrientationManager();
    ~CMDeviceOrientationManager();  // stops its updates
    CMDeviceOrientationManager(const CMDeviceOrientationManager &) = delete;
    CMDeviceOrientationManager &operator=(const CMDeviceOrientationManager &) = delete;

    // Every later change reaches the handler on queue; a second call
    // replaces the first.
    void startDeviceOrientationUpdatesToQueueWithHandler(std::shared_ptr<dispatch::Queue> queue, Handler handler);
    // No update reaches the handler once this returns, except one already
    // under way.
    void stopDeviceOrientationUpdates();
    // The current orientation, read at once (unknown when the broker cannot
    // be reached).
    CMDeviceOrientation deviceOrientationBlocking() const;

    struct Subscription;

  private:
    std::mutex mutex_;
    int token_ = -1;
    std::shared_ptr<Subscription> subscription_;
};

// Plays an orientation for every manager of every process; a value equal to
// the current one posts nothing. False when the broker cannot be reached.
bool setSimulatedDeviceOrientation(int32_t orientation);

}  // namespace platform::motion
