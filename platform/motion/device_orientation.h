#pragma once
// The device-orientation manager of the motion service. The orientation is
// the simulated device's, set by setSimulatedDeviceOrientation (tests and
// whatever drives the simulated device); each manager with updates on hears
// every change on the queue it gave.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::motion {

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
    // The current orientation, read at once.
    CMDeviceOrientation deviceOrientationBlocking() const;

    struct Subscription;

  private:
    std::shared_ptr<Subscription> subscription_;
};

void setSimulatedDeviceOrientation(int32_t orientation);

}  // namespace platform::motion
