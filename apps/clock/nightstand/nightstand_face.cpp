/*
 * Shows and hides one bedclock screen when the device is docked or undocked, or when a named
 * trigger asks for it. Both routes end in _activate() or _deactivate(), which present nothing
 * themselves but send a request to the alert provider delegate. The controller is made on first
 * need and then kept.
 */
#include "apps/clock/nightstand/nightstand_face.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
namespace shell = platform::shell;

// The strings are the names the runtime looks up, so renaming a C++ method leaves its selector
// unchanged unless the string is edited too.
PLATFORM_RUNTIME_REGISTER(NightstandFace) {
    c.method<&NightstandFace::init>("init");
    c.property<&NightstandFace::alertProviderDelegate, &NightstandFace::setAlertProviderDelegate>("alertProviderDelegate");
    c.method<&NightstandFace::_activate>("_activate");
    c.method<&NightstandFace::_deactivate>("_deactivate");
    c.ivar<&NightstandFace::bedclockVC_>("bedclockVC");
}

Id NightstandFace::init() {
    auto center = QFNotificationCenter::defaultCenter();
    // The blocks hold only a weak pointer, so the observers don't keep the face alive; a
    // notification that arrives after its end does nothing.
    std::weak_ptr<NightstandFace> weak = std::static_pointer_cast<NightstandFace>(shared_from_this());
    showListener_ = center->addObserverForNameObjectQueueUsingBlock(
        shell::WHLPIDockDidDockNotification, nullptr, platform::dispatch::Queue::main(),
        [weak](const std::shared_ptr<QFNotification> &) {
            if (auto s = weak.lock()) s->_activate();
        });
    hideListener_ = center->addObserverForNameObjectQueueUsingBlock(
        shell::WHLPIDockDidUndockNotification, nullptr, platform::dispatch::Queue::main(),
        [weak](const std::shared_ptr<QFNotification> &) {
            if (auto s = weak.lock()) s->_deactivate();
        });
    // A device already on its stand may send no new dock notification, so the current state is
    // checked once here.
    if (shell::WHLPIDock::isDocked()) _activate();
    auto registry = shell::WHLSUITriggerRegistration::sharedInstance();
    auto provider = std::static_pointer_cast<shell::WHLSUIProvider>(std::static_pointer_cast<NightstandFace>(shared_from_this()));
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, kNightstandShowTrigger, std::nullopt);
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, kNightstandHideTrigger, std::nullopt);
    return shared_from_this();
}

NightstandFace::~NightstandFace() {
    auto center = QFNotificationCenter::defaultCenter();
    // The tokens are null if init() never ran.
    if (showListener_) center->removeObserver(showListener_);
    if (hideListener_) center->removeObserver(hideListener_);
    auto registry = shell::WHLSUITriggerRegistration::sharedInstance();
    registry->removeUIProviderWithUITriggerName(nullptr, kNightstandShowTrigger);
    registry->removeUIProviderWithUITriggerName(nullptr, kNightstandHideTrigger);
}

void NightstandFace::_activate() {
    // Only an activated controller stops the call. One that exists but isn't activated, for
    // example because no delegate was set last time, gets a new request.
    if (bedclockVC_ && bedclockVC_->activated()) return;
    if (!bedclockVC_) bedclockVC_ = make<BedclockViewController>(BedclockViewController::runtimeClass(), "init"_sel);
    if (Id delegate = alertProviderDelegate())
        send<void(Id, Id, bool)>(delegate, "alertProvider:requestActivate:animated:"_sel, shared_from_this(),
                                 Id(bedclockVC_), true);
}

void NightstandFace::_deactivate() {
    // Nothing was ever shown if there is no controller. Otherwise bedclockVC_ stays set, ready for
    // the next _activate().
    if (!bedclockVC_) return;
    if (Id delegate = alertProviderDelegate())
        send<void(Id, Id, bool)>(delegate, "alertProvider:requestDeactivate:animated:"_sel, shared_from_this(),
                                 Id(bedclockVC_), true);
}

void NightstandFace::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const platform::Value &, int64_t,
    const Completion &completion) {
    if (name == kNightstandShowTrigger) _activate();
    else if (name == kNightstandHideTrigger) _deactivate();
    else {
        if (completion) completion(false, {});
        return;
    }
    // True means the trigger name was known, not that the screen changed: a hide trigger before
    // any activation also reports true.
    if (completion) completion(true, {});
}

}  // namespace apps
