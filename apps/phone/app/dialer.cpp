/*
 * Runs a page whose whole view is a keypad that reports back to the controller as its delegate. A
 * dialed number becomes a telephony request; if it is accepted, the page is popped shortly
 * afterwards, otherwise it stays. Appearing and disappearing take and drop a status bar assertion.
 */
#include "apps/phone/app/dialer.h"

#include <chrono>

#include "apps/phone/calls/general_log.h"
#include "platform/phoneui/tph_call.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::cast;
using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(TPHDialerViewController) {
    using D = TPHDialerViewController;
    c.method<&D::loadView>("loadView");
    c.method<&D::viewWillAppear>("viewWillAppear:");
    c.method<&D::viewWillDisappear>("viewWillDisappear:");
    // The selector must match the delegate message for a dialed number, since the runtime finds
    // the method by this name.
    c.method<&D::keypadViewDidDial>("keypadView:didDial:");
    c.property<&D::dialerView>("dialerView");
    c.property<&D::globalContextViewAssertion>("globalContextViewAssertion");
}

void TPHDialerViewController::loadView() {
    dialerView_ = make<TPHKeypadView>(TPHKeypadView::runtimeClass(), "initWithFrame:asDialer:"_sel, CGRectZero, true);
    dialerView_->setDelegate(shared_from_this());
    setView(dialerView_);
}

void TPHDialerViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    // Without a shared application no assertion is taken, and the rest of the setup still runs.
    if (auto app = KUICApplication::sharedKUICApplication())
        globalContextViewAssertion_ = app->_takeStatusBarGlobalContextAssertionAnimated(animated);
    auto item = kuic_applicationStatusBarItem();
    item->setBackgroundColor(UIColor::clearColor());
    // The background change is set on the item first, then committed with the same animation
    // choice as the appearance.
    item->commitChangesAnimated(animated);
}

void TPHDialerViewController::viewWillDisappear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    // Drops this controller's reference to the assertion; the next appearance takes a new one.
    globalContextViewAssertion_ = nullptr;
}

void TPHDialerViewController::keypadViewDidDial(const Id &, const std::string &number) {
    const char *method = "-[TPHDialerViewController keypadView:didDial:]";
    const auto provider = platform::telephony::TUCallCenter::sharedInstance()->providerManager().telephonyProvider();
    platform::telephony::TUDialRequest request;
    // The service comes from the telephony provider, and the number goes in unaltered as a
    // phone-number handle.
    request.service = provider.service;
    request.handle = {platform::telephony::TUHandle::kPhoneNumber, number};
    // The call screens learn of the new call from the call notifications;
    // a dial refused outright keeps the page and its number.
    platform::Error error;
    if (!platform::phoneui::TPHCall::dial(request, &error)) {
        tph_general_log().error("%s: the dial was refused (%s); staying", method, error.localizedDescription());
        // Returning here skips the delayed pop, so the user can try again from the same page.
        return;
    }
    // The block holds a strong reference, so the controller is still alive when the 500 ms are
    // over. If it is no longer in a navigation controller by then, the cast gives null and nothing
    // is popped.
    auto self = std::static_pointer_cast<TPHDialerViewController>(shared_from_this());
    platform::dispatch::Queue::main()->after(std::chrono::milliseconds(500), [self] {
        if (auto nav = cast<UINavigationController>(self->navigationController())) nav->popViewControllerAnimated(false);
    });
}

}  // namespace apps
