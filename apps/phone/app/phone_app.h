#pragma once
// The phone app's application object, its own delegate: the window and its
// navigation stack over the root menu, the app's call centre (made on
// launch and on every becoming active, dropped on resigning), pages opened
// by URL, the two user activities the paired phone continues, and the
// app's colour from its Info entry.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "apps/phone/app/root_menu.h"
#include "platform/value/value.h"

namespace apps {

inline constexpr const char *kTPHPhoneActivityType = "com.ovrin.vocarra";
inline constexpr const char *kTPHContactActivityType = "com.ovrin.Contacts.ViewingCard";
inline constexpr const char *kPHLastTabTypeKey = "PHLastTabTypeKey";

// The page class a URL names ("" for none); scheme and host compare exactly.
std::string TPHPageClassForURL(const std::string &scheme, const std::string &host);
// The phone activity's tab type of a page class, by its exact name.
std::optional<int64_t> TPHTabTypeForPageClass(const std::string &className);
// Exactly six hexadecimal digits, "RRGGBB"; anything else none.
std::optional<std::array<int, 3>> TPHParsePrimaryColor(const std::string &entry);

class TPHApplication : public KUICApplication {
  public:
    PLATFORM_RUNTIME_CLASS(TPHApplication, KUICApplication)
    static std::shared_ptr<TPHApplication> sharedApp();

    bool applicationWillFinishLaunchingWithOptions(const Id &application, const Id &options);
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationWillResignActive(const Id &application);
    void applicationDidBecomeActive(const Id &application);
    bool applicationOpenURLSourceApplicationAnnotation(const Id &application, const Id &url, const std::string &source,
                                                       const Id &annotation);
    static std::shared_ptr<UIViewController> _viewControllerForURL(const Id &url);

    std::shared_ptr<QFUserActivity> currentPhoneUserActivity();
    std::shared_ptr<QFUserActivity> currentContactUserActivity();
    // What the app saved into each activity for the phone to continue.
    const platform::Value &phoneActivityUserInfo() const { return phoneUserInfo_; }
    const platform::Value &contactActivityUserInfo() const { return contactUserInfo_; }
    void syncActivityForViewControllerContactUserActivity(const Id &page, const platform::Value &contact);
    std::shared_ptr<UIColor> primaryApplicationColor() const;

    std::shared_ptr<UIWindow> window() const { return _window; }
    void setWindow(std::shared_ptr<UIWindow> w) { _window = std::move(w); }
    std::shared_ptr<TPHRootMenuViewController> _rootMenuViewController() const { return _rootMenu; }

    // The test harness's named tests (phone_app_testing.cpp); they answer
    // only while its hooks are on, as one opens and plays a voicemail.
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);
    // Selects the menu's row at the 1-based position, as a tap does.
    void menuViewControllerSetSelectedIndex(const Id &menu, int64_t position);
    std::shared_ptr<KUICNavigationController> navigationController() const { return _navigation; }

  private:
    std::shared_ptr<UIWindow> _window;
    std::shared_ptr<TPHRootMenuViewController> _rootMenu;
    std::shared_ptr<KUICNavigationController> _navigation;
    std::shared_ptr<QFUserActivity> _currentPhoneUserActivity, _currentContactUserActivity;
    platform::Value phoneUserInfo_, contactUserInfo_;
};

// Makes the app's classes known to the runtime (the program's main calls it).
void registerCallsAppClasses();

}  // namespace apps
