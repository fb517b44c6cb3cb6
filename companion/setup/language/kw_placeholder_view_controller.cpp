/*
 * Registers the blank screens with the runtime and gives the update screen its behaviour. That
 * screen observes the registry's notification from init on, moves each one to the main queue, and
 * suspends the app through the current setup flow when the state is normal. The observer token
 * doubles as the "still waiting" flag: whichever path sees the normal state first clears it, so
 * the app is suspended once for each observation.
 */
#include "companion/setup/language/kw_placeholder_view_controller.h"

#include "companion/setup/app/setup_log.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "platform/dispatch/queue.h"
#include "platform/pairing/tr_constants.h"

namespace companion {

using namespace platform;
using namespace platform::runtime::literals;

PLATFORM_RUNTIME_REGISTER(KWPlaceholderViewController) {
    c.method<&KWPlaceholderViewController::titleString>("titleString");
    c.classMethod<&KWPlaceholderViewController::controllerNeedsToRun>("controllerNeedsToRun");
    c.method<&KWPlaceholderViewController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
}

// The empty bodies add no selectors; title, need to run and back navigation come from
// KWPlaceholderViewController.
PLATFORM_RUNTIME_REGISTER(KWTermsViewController) {}
PLATFORM_RUNTIME_REGISTER(KWWristViewController) {}
PLATFORM_RUNTIME_REGISTER(KWVeyraViewController) {}
PLATFORM_RUNTIME_REGISTER(KWDiagnosticsViewController) {}
PLATFORM_RUNTIME_REGISTER(KWLocationViewController) {}
PLATFORM_RUNTIME_REGISTER(KWPasscodeChoiceViewController) {}
PLATFORM_RUNTIME_REGISTER(KWOvrinIDViewController) {}
PLATFORM_RUNTIME_REGISTER(KWUnlockManatoryViewController) {}
PLATFORM_RUNTIME_REGISTER(KWBandkitAppsViewController) {}
PLATFORM_RUNTIME_REGISTER(KWUnknownViewController) {}

PLATFORM_RUNTIME_REGISTER(KWUpdateViewController) { c.method<&KWUpdateViewController::init>("init"); }

Id KWUpdateViewController::init() {
    Id self = runtime::sendSuper<Id()>(KWPlaceholderViewController::runtimeClass(), this, "init"_sel);
    // A weak reference, so that neither the observer nor a queued block keeps the screen alive.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    token_ = notify::Center::defaultCenter().addObserver(
        std::string(pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification), nullptr, nullptr,
        [weak](const notify::Notification &n) {
            // The registry posts from its own queue: the screen and the flow are the main thread's.
            dispatch::Queue::main()->async([weak, n] {
                if (auto screen = runtime::cast<KWUpdateViewController>(weak.lock())) screen->enteredCompatibilityState(n);
            });
        });
    // The registry may have reached the normal state before the observer existed, and no
    // notification would follow then. Checking after subscribing covers both orders of events.
    auto flow = SetupController::currentSetupController();
    if (flow && flow->registry() && flow->registry()->compatibilityState() == pairing::TRCompatibilityStateNormal) {
        stopObserving();
        flow->suspendApp();
    }
    return self;
}

KWUpdateViewController::~KWUpdateViewController() { stopObserving(); }

// Can be called repeatedly: init, the notification handler and the destructor all come here, and a
// zero token skips the removal.
void KWUpdateViewController::stopObserving() {
    if (token_) notify::Center::defaultCenter().removeObserver(token_);
    token_ = 0;
}

void KWUpdateViewController::enteredCompatibilityState(const notify::Notification &notification) {
    if (!token_) return;  // a state queued before the observation stopped
    const auto state = uint16_t(KWCompatibilityStateFromUserInfo(notification.userInfo));
    KWSetupLog("Entered Compatibility State %d", int(state));
    // Other states leave the observer in place, so the wait goes on.
    if (state != pairing::TRCompatibilityStateNormal) return;
    stopObserving();
    if (auto flow = SetupController::currentSetupController()) flow->suspendApp();
}

// The loop body is empty on purpose; the work is in the runtimeClass() calls that build the list.
// A new placeholder class needs an entry here too.
void KWRegisterPlaceholderClasses() {
    for (runtime::Class *cls :
         {KWPlaceholderViewController::runtimeClass(), KWTermsViewController::runtimeClass(), KWWristViewController::runtimeClass(),
          KWVeyraViewController::runtimeClass(), KWDiagnosticsViewController::runtimeClass(),
          KWLocationViewController::runtimeClass(), KWPasscodeChoiceViewController::runtimeClass(),
          KWOvrinIDViewController::runtimeClass(), KWUnlockManatoryViewController::runtimeClass(),
          KWBandkitAppsViewController::runtimeClass(), KWUnknownViewController::runtimeClass(),
          KWUpdateViewController::runtimeClass()})
        (void)cls;
}

}  // namespace companion
