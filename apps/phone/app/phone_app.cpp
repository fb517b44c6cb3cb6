/*
 * Launch builds the root menu, a navigation stack over it and the window, and a URL opened later
 * replaces that stack. Page class names tie the rest together: a URL maps to a class name from
 * which a page is made, and a shown page's class name maps to the tab type saved for it. Pages
 * report here when they appear, and one of two activities, made on first use and then kept,
 * becomes current. Opening a URL needs the launch method to have run, because it reuses the menu
 * and the navigation controller made there.
 */
#include "apps/phone/app/phone_app.h"

#include <cctype>

#include "apps/phone/app/carrier_info.h"
#include "apps/phone/app/cross_fade_label.h"
#include "apps/phone/app/dialer.h"
#include "apps/phone/app/incoming_call_view.h"
#include "apps/phone/app/pages.h"
#include "apps/phone/app/voicemail_page.h"
#include "apps/phone/app/recents.h"
#include "apps/phone/calls/general_log.h"
#include "platform/base/format.h"
#include "platform/bundle/bundle.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::cast;

std::string TPHPageClassForURL(const std::string &scheme, const std::string &host) {
    if (scheme == "vocarra-voicemails" || scheme == "vm") return "TPHVoicemailViewController";
    if (scheme == "recents") return "TPHRecentViewController";
    if (scheme != "phone") return "";
    if (host == "recents") return "TPHRecentViewController";
    if (host == "voicemails") return "TPHVoicemailViewController";
    if (host == "favorites") return "TPHFavoritesListViewController";
    if (host == "contacts") return "TPHContactListViewController";
    return "";
}

// The number is saved in the phone activity, so changing one changes what the phone is given to
// continue. No class here has 4, and a page not listed, such as the dialer, gives none.
std::optional<int64_t> TPHTabTypeForPageClass(const std::string &className) {
    if (className == "TPHFavoritesListViewController") return 1;
    if (className == "TPHRecentViewController") return 2;
    if (className == "TPHContactListViewController") return 3;
    if (className == "TPHVoicemailViewController") return 5;
    return std::nullopt;
}

// Each pair of digits makes one byte, high digit first: in "FF8000" the pair "80" gives 8 * 16 + 0
// = 128, and the result is 255, 128, 0. The length check keeps the index 2 * i + k, at most 5,
// inside the string.
std::optional<std::array<int, 3>> TPHParsePrimaryColor(const std::string &entry) {
    if (entry.size() != 6) return std::nullopt;
    std::array<int, 3> rgb{};
    for (size_t i = 0; i < 3; ++i) {
        int byte = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = entry[2 * i + k];
            // The cast matters: the character tests are undefined for a negative char, which a
            // byte outside ASCII can be.
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            byte = byte * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
        }
        rgb[i] = byte;
    }
    return rgb;
}

PLATFORM_RUNTIME_REGISTER(TPHApplication) {
    using C = TPHApplication;
    c.method<&C::applicationWillFinishLaunchingWithOptions>("application:willFinishLaunchingWithOptions:");
    c.method<&C::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&C::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&C::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&C::applicationOpenURLSourceApplicationAnnotation>("application:openURL:sourceApplication:annotation:");
    c.method<&C::_rootMenuViewController>("_rootMenuViewController");
    // This method and menuViewControllerSetSelectedIndex are defined in phone_app_testing.cpp.
    c.method<&C::applicationRunTestOptions>("application:runTest:options:");
    c.method<&C::menuViewControllerSetSelectedIndex>("menuViewController:setSelectedIndex:");
    c.property<&C::window>("window");
}

// Null when there is no application yet or its delegate is of another class, so callers test the
// result.
std::shared_ptr<TPHApplication> TPHApplication::sharedApp() {
    auto app = UIApplication::sharedApplication();
    return app ? cast<TPHApplication>(app->delegate()) : nullptr;
}

bool TPHApplication::applicationWillFinishLaunchingWithOptions(const Id &, const Id &) {
    TPHStateManager::initializeSharedCallCenter();
    _rootMenu = make<TPHRootMenuViewController>(TPHRootMenuViewController::runtimeClass(), "init"_sel);
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->setTintColor(UIColor::systemGreenColor());
    _navigation = make<KUICNavigationController>(KUICNavigationController::runtimeClass(),
                                                 "initWithRootViewController:"_sel,
                                                 std::static_pointer_cast<UIViewController>(_rootMenu));
    // The navigation controller goes in before the window is shown, so the window has content when
    // it first appears.
    window->setRootViewController(_navigation);
    window->makeKeyAndVisible();
    setWindow(window);
    // A missing or malformed entry gives no colour, and the application's colour is then left as
    // it was.
    if (auto colour = primaryApplicationColor()) setPrimaryApplicationColor(colour);
    return true;
}

bool TPHApplication::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    TPHRecentViewController::warmUpRecentCallHistory();
    return true;
}

void TPHApplication::applicationWillResignActive(const Id &) { TPHStateManager::clearSharedCallCenter(); }

// At launch this follows applicationWillFinishLaunchingWithOptions, which has already initialised
// the call centre, with no clearing between, so initializeSharedCallCenter must bear a repeated
// call.
void TPHApplication::applicationDidBecomeActive(const Id &) { TPHStateManager::initializeSharedCallCenter(); }

std::shared_ptr<UIViewController> TPHApplication::_viewControllerForURL(const Id &url) {
    auto u = cast<platform::archive::QFURL>(url);
    if (!u) return nullptr;
    const std::string cls = TPHPageClassForURL(u->scheme(), u->host());
    return cls.empty() ? nullptr : TPHMakePage(cls);
}

bool TPHApplication::applicationOpenURLSourceApplicationAnnotation(const Id &, const Id &url, const std::string &,
                                                                    const Id &) {
    tph_general_log().notice("%s", "-[TPHApplication application:openURL:sourceApplication:annotation:]");
    auto page = _viewControllerForURL(url);
    // The page is made before the stack is touched, so a URL that names no page leaves the screen
    // as it was and answers false.
    if (!page || !_navigation) return false;
    // The whole stack is replaced, not added to: going back from the page leads to the menu, and
    // opening several URLs does not pile pages up.
    _navigation->setViewControllersAnimated(arrayOf({Id(_rootMenu), Id(page)}), false);
    return true;
}

std::shared_ptr<QFUserActivity> TPHApplication::currentPhoneUserActivity() {
    if (!_currentPhoneUserActivity)
        _currentPhoneUserActivity = make<QFUserActivity>(QFUserActivity::runtimeClass(), "initWithActivityType:"_sel,
                                                         std::string(kTPHPhoneActivityType));
    return _currentPhoneUserActivity;
}

std::shared_ptr<QFUserActivity> TPHApplication::currentContactUserActivity() {
    if (!_currentContactUserActivity)
        _currentContactUserActivity = make<QFUserActivity>(
            QFUserActivity::runtimeClass(), "initWithActivityType:"_sel, std::string(kTPHContactActivityType));
    return _currentContactUserActivity;
}

// There are three outcomes. A page without a tab type makes the phone activity current with
// whatever it last held. A contact dictionary goes into the contact activity and leaves the saved
// tab alone. Otherwise the tab type is saved, so Recents without a contact stores 2 under
// kPHLastTabTypeKey.
void TPHApplication::syncActivityForViewControllerContactUserActivity(const Id &page, const platform::Value &contact) {
    // The runtime class name must match exactly, so a subclass registered under another name has
    // no tab type.
    std::optional<int64_t> tab = page ? TPHTabTypeForPageClass(page->objectClass()->name()) : std::nullopt;
    if (!tab) {
        tph_general_log().notice("Activity continuity - Showing App %@",
                                 page ? page->description() : std::string("(null)"));
        if (auto a = currentPhoneUserActivity()) a->becomeCurrent();
        return;
    }
    // Only whether there is a contact reaches the log; the person's details are replaced by a
    // fixed word.
    tph_general_log().notice("Activity continuity - Saving out currentTabType: %lld displayedPerson: %s",
                             static_cast<long long>(*tab), contact.isNull() ? std::string("(null)") : "<private>");
    // A contact value that is neither null nor a dictionary falls through and is treated as a
    // plain tab change.
    if (contact.isDictionary()) {
        contactUserInfo_ = contact;
        if (auto a = currentContactUserActivity()) {
            a->setUserInfo(contact);
            a->becomeCurrent();
        }
        return;
    }
    phoneUserInfo_ = platform::Value(platform::Value::Dictionary{{kPHLastTabTypeKey, platform::Value(*tab)}});
    if (auto a = currentPhoneUserActivity()) {
        // The contents are set before the activity becomes current, so it is not made current with
        // the previous tab.
        a->setUserInfo(phoneUserInfo_);
        a->becomeCurrent();
    }
}

std::shared_ptr<UIColor> TPHApplication::primaryApplicationColor() const {
    auto bundle = platform::bundle::Bundle::bundleWithPath(mainBundlePath());
    const platform::Value *entry = bundle ? bundle->objectForInfoDictionaryKey("KUICApplicationPrimaryColor") : nullptr;
    if (!entry || !entry->isString()) return nullptr;
    auto rgb = TPHParsePrimaryColor(entry->stringValue());
    if (!rgb) return nullptr;
    // The divisor is a floating-point number because integer division would turn every component
    // below 255 into 0; 128 becomes about 0.502.
    return UIColor::colorWithRedGreenBlueAlpha((*rgb)[0] / 255.0, (*rgb)[1] / 255.0, (*rgb)[2] / 255.0, 1);
}

void registerCallsAppClasses() {
    // The runtimeClass() calls in the list do the work, and the loop body only uses up the values.
    // A new class of the app belongs in this list.
    for (auto cls : {TPHApplication::runtimeClass(), TPHRootMenuViewController::runtimeClass(),
                     TPHMenuItemCell::runtimeClass(), TPHRemoteCallMenuItemCell::runtimeClass(),
                     TPHRemoteInCallController::runtimeClass(), TPHRemoteInCallView::runtimeClass(),
                     TPHRoundButton::runtimeClass(), TPHScrollView::runtimeClass(), TPHFavoritesListViewController::runtimeClass(),
                     TPHRecentViewController::runtimeClass(), TPHRecentTableViewCell::runtimeClass(), TPHDateLabel::runtimeClass(),
                     TPHContactListViewController::runtimeClass(),
                     TPHDialerViewController::runtimeClass(), TPHKeypadView::runtimeClass(),
                     TPHNumberPadView::runtimeClass(), TPHKeypadButton::runtimeClass(),
                     _TPHStatusBarTapScrollView::runtimeClass(), TPHCrossFadeLabel::runtimeClass(), TPHIncomingCallView::runtimeClass(),
                     TPHVoicemailViewController::runtimeClass()})
        (void)cls;
}

}  // namespace apps
