// The state around setup: the battery, the registry, the link to the phone,
// the app's activity and the passing of time.

#include "companion/setup/app/setup_log.h"
#include "companion/setup/flow/setup_controller.h"
#include "platform/ui/ui.h"

namespace companion {

using namespace platform;
using namespace platform::ui;

void SetupController::showLockedOnAnimation() {
    Id top = nav_ ? nav_->topViewController() : nullptr;
    if (!top || top->objectClass()->name() != "KWMagnetViewController") {
        setupLogHandle().error("Tried to show lock on animation over incorrect screen %@",
                               top ? top->objectClass()->name() : std::string("(null)"));
        return;
    }
    if (movie_) {
        auto view = movie_->movieView();
        AnimationTiming timing;
        timing.duration = 0.2;
        runAnimationBlock(timing, [view] { view->setAlpha(1); }, nullptr);
        movie_->switchToPhase(KWSetupMovieControllerPhaseMagicCodeOutro);
    }
    lockMaxBrightness(false);
    KWSetupLog("notifyPairingShouldContinue");
    if (registry_) registry_->notifyPairingShouldContinue();
}

}  // namespace companion
