#pragma once
// Tells the system shell which way the device is worn: the crown on the
// right, or on the left (the display inverted). One per process.

#include <memory>

namespace companion {

class KWSetupOrientationController {
  public:
    static KWSetupOrientationController &sharedOrientationController();
    // Animated: the wearer sees the display turn.
    void setCrownOrientationRight(bool right);
    // Back to not inverted at once (setup was reset).
    void clearOrientation();
};

}  // namespace companion
