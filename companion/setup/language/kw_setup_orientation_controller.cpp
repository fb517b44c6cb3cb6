/*
 * Translates the crown side into the shell's inverted flag through one shared object.
 */
#include "companion/setup/language/kw_setup_orientation_controller.h"

#include "companion/setup/app/setup_log.h"
#include "platform/shell/shell.h"

namespace companion {

KWSetupOrientationController &KWSetupOrientationController::sharedOrientationController() {
    // Allocated once and not deleted, so it stays usable during static destruction at exit.
    static auto *shared = new KWSetupOrientationController;
    return *shared;
}

void KWSetupOrientationController::setCrownOrientationRight(bool right) {
    // Crown right means inverted = false; crown left means true.
    platform::shell::WHLSDeviceOrientation::sharedDeviceOrientation()->setInvertedAnimated(!right, true);
}

void KWSetupOrientationController::clearOrientation() {
    KWSetupLog("Clearing Saved Device Orientation");
    platform::shell::WHLSDeviceOrientation::sharedDeviceOrientation()->setInvertedAnimated(false, false);
}

}  // namespace companion
