// The phone's pushes and pops of setup screens by controller type.

#include "companion/setup/app/setup_log.h"
#include "companion/setup/flow/setup_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/kdebug/kdebug.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

Class *ViewControllerClassForControllerType(uint64_t type, bool trace) {
    struct Entry {
        const char *name;
        uint32_t tracePoint;
    };
    static const Entry kTypes[20] = {
        {"KWUnknownViewController", 0},         {"KWUnknownViewController", 0},
        {"KWMagnetViewController", 0},          {"KWTermsViewController", 0},
        {"KWWristViewController", 0},           {"KWVeyraViewController", 0x2BBA00B0},
        {"KWDiagnosticsViewController", 0x2BBA00B8}, {"KWLocationViewController", 0x2BBA00B4},
        {"KWPasscodeChoiceViewController", 0},  {"KWPasscodeController", 0x2BBA00BC},
        {"KWWelkoFinishedViewController", 0x2BBA00C4}, {"KWOvrinIDViewController", 0x2BBA00A8},
        {"KWUnknownViewController", 0},         {"KWUnknownViewController", 0},
        {"KWComplexPasscodeController", 0x2BBA00BC}, {"KWUnlockZidizChoiceViewController", 0x2BBA00C0},
        {"KWUnlockManatoryViewController", 0x2BBA00C0}, {"KWPasscodeController", 0x2BBA00BC},
        {"KWWristViewController", 0},           {"KWBandkitAppsViewController", 0x2BBA00E0},
    };
    const Entry &e = type < 20 ? kTypes[type] : kTypes[0];
    Class *cls = runtime::classFromString(e.name);
    KWSetupLog("ViewControllerClassForControllerType %@", std::string(e.name));
    if (!cls) setupLogHandle().error("Warning: We aren't correctly handling Quib push for type (%d)", int(type));
    if (trace && e.tracePoint) kdebug::kdebug_trace(e.tracePoint, 0, 0, 0, 0);
    return cls;
}

bool SetupController::controllerBlocksInsignia(uint64_t type) {
    return type >= 9 && type <= 16 && ((0xF3u >> (type - 9)) & 1);
}

void SetupController::showOrHideInsigniaForController(uint64_t type) { _hidesInsignia(controllerBlocksInsignia(type)); }

void SetupController::pushControllerTypeWithIntendedFireTime(int64_t type, double fireTime) {
    std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
    dispatch::Queue::main()->async([weak, type, fireTime] {
        if (auto self = weak.lock()) self->pushOnMain(uint64_t(type), fireTime);
    });
}

void SetupController::popToControllerTypeWithIntendedFireTime(int64_t type, double) {
    std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
    dispatch::Queue::main()->async([weak, type] {
        if (auto self = weak.lock()) self->popOnMain(uint64_t(type));
    });
}

void SetupController::appendNavigation(std::function<void()> operation, const char *kind) {
    navigationOperationQueue_.push_back(std::move(operation));
    // Only a request that appended the one closure runs it: a skipped request never runs a pending one again.
    if (navigationOperationQueue_.size() == 1) {
        KWSetupLog("Nav Queue is has only one item, %s.", kind);
        auto head = navigationOperationQueue_.front();
        head();
    }
}

void SetupController::dismissPresentedOverNavigation(bool byScreens) {
    if (!nav_) return;
    if (nav_->presentedViewController()) return nav_->dismissViewControllerAnimatedCompletion(true, nullptr);
    if (!byScreens) return;
    for (const auto &screen : nav_->stack()) {
        // Sent to the presented one, so the screen's own leaving-a-path steps stay out of it, as
        // they do when the navigation presents.
        if (auto shown = runtime::cast<UIViewController>(screen->presentedViewController()))
            shown->dismissViewControllerAnimatedCompletion(true, nullptr);
    }
}

void SetupController::pushOnMain(uint64_t type, double fireTime) {
    showOrHideInsigniaForController(type);
    Id top = nav_ ? nav_->topViewController() : nullptr;
    Class *cls = ViewControllerClassForControllerType(type, true);
    // A push of the screen on top changes no screen: what it presents stays.
    const bool same = top && cls && top->objectClass() == cls;
    dismissPresentedOverNavigation(!same);
    if (same) {
        KWSetupLog("Skipped double push of class (%@)", cls->name());
    } else if (cls) {
        std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
        KWSetupLog("Stashing Push %@ %@", cls->name(), top ? top->objectClass()->name() : std::string("(null)"));
        appendNavigation(
            [weak, top, cls, fireTime] {
                auto self = weak.lock();
                if (!self) return;
                KWSetupLog("Push %@", cls->name());
                KWSetupLog("_navigationOperationQueue: %zu", self->navigationOperationQueue_.size());
                const size_t before = self->nav_ ? self->nav_->stack().size() : 0;
                self->_welkoControllerDoneNextControllerClassNextControllerIntendedFireTimeOffset(top, cls, nullptr, fireTime);
                // No screen came of it (and none waits on a hold): nothing will show, so the next request may run.
                if (self->nav_ && self->nav_->stack().size() == before && !self->controllerDisplayedWhileOnHold_)
                    self->_cleanupLatestNavOperationAndForceNextAction(true);
            },
            "push");
    }
    takeScreenAssertion(type == 2 ? 1 : 0);
}

void SetupController::popOnMain(uint64_t type) {
    showOrHideInsigniaForController(type);
    takeScreenAssertion(0);
    Id top = nav_ ? nav_->topViewController() : nullptr;
    Class *cls = ViewControllerClassForControllerType(type, false);
    const bool same = top && cls && top->objectClass() == cls;
    dismissPresentedOverNavigation(!same);
    if (same) {
        KWSetupLog("Skipped double pop of class (%@)", cls->name());
    } else if (cls) {
        std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
        KWSetupLog("Stashing pop %@ %@", cls->name(), top ? top->objectClass()->name() : std::string("(null)"));
        appendNavigation(
            [weak, cls] {
                auto self = weak.lock();
                if (!self || !self->nav_) return;
                const size_t before = self->nav_->stack().size();
                KWSetupLog("POP %@", cls->name());
                KWSetupLog("_navigationOperationQueue: %zu", self->navigationOperationQueue_.size());
                self->popToWelkoControllerWithClassAnimated(cls, true);
                if (self->nav_->stack().size() == before) {
                    KWSetupLog("Popped to controller already on top of stack.");
                    self->_cleanupLatestNavOperationAndForceNextAction(true);
                }
            },
            "pop");
    }
    takeScreenAssertion(type == 2 ? 1 : 0);
}

void SetupController::_cleanupLatestNavOperationAndForceNextAction(bool force) {
    if (navigationOperationQueue_.empty()) {
        KWSetupLog("Cleanup block: Queue was empty");
        return;
    }
    KWSetupLog("Cleanup block: %zu", navigationOperationQueue_.size());
    navigationOperationQueue_.erase(navigationOperationQueue_.begin());
    if (force && !navigationOperationQueue_.empty()) {
        KWSetupLog("Forced Push/Pop");
        std::weak_ptr<SetupController> weak = std::static_pointer_cast<SetupController>(shared_from_this());
        dispatch::Queue::main()->async([weak] {
            auto self = weak.lock();
            if (!self || self->navigationOperationQueue_.empty()) return;
            KWSetupLog("Commit Forced Action %zu", self->navigationOperationQueue_.size());
            auto head = self->navigationOperationQueue_.front();
            head();
        });
    }
}

}  // namespace companion
