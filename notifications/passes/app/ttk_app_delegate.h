#pragma once
// The passes app's delegate: the window and the navigation stack with the
// pass list at its root, the launch assertion held until the pass store is
// available (released after a bound at the latest), the app's URLs turned
// into pass-list calls, and the performance-test hooks, which answer only
// while the platform's test hooks are on (CORVEL_UI_TEST_HOOKS).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/passes/pass_list_view_controller.h"
#include "platform/ui/ui.h"

namespace notifications {

inline constexpr const char *kTicketFolderAppIdentifier = "com.ovrin.TicketFolderApp";
// The app's preference domain and the key of the launch assertion's bound
// in seconds.
inline constexpr const char *kTicketFolderAppPreferencesDomain = "com.ovrin.TicketFolderApp";
inline constexpr const char *kActivatingUIAssertionTimeoutKey = "ActivatingUIAssertionTimeout";
inline constexpr std::chrono::seconds kDefaultActivatingUIAssertionTimeout{30};
// The pass the card tests open.
inline constexpr const char *kTTKTestCardUniqueID = "Qm9hcmRpbmdQYXNzVGVzdENhcmQ=";

// The bound on the launch assertion: the setting, else 30 s.
std::chrono::milliseconds activatingUIAssertionTimeout();

class TTKAppDelegate : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(TTKAppDelegate, platform::ui::UIResponder)
    using Id = platform::ui::Id;

    Id init() { return shared_from_this(); }
    bool applicationWillFinishLaunchingWithOptions(const Id &application, const Id &options);
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationWillResignActive(const Id &) {}
    void applicationDidEnterBackground(const Id &) {}
    void applicationWillEnterForeground(const Id &) {}
    void applicationDidBecomeActive(const Id &) {}
    void applicationWillTerminate(const Id &) {}
    bool applicationOpenURLSourceApplicationAnnotation(const Id &application, const Id &url, const std::string &source,
                                                       const Id &annotation);
    void _runScrollMainViewTestWithApplicationOptionsPrepFirst(const Id &application, const Id &options, bool prepFirst);
    void _runGoIntoCardTestWithApplicationOptions(const Id &application, const Id &options);
    void _runCloseCardTestWithApplicationOptions(const Id &application, const Id &options);
    void _runExtendedLaunchTestWithApplicationOptions(const Id &application, const Id &options);
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);

    std::shared_ptr<platform::ui::UIWindow> window() const { return window_; }
    void setWindow(const std::shared_ptr<platform::ui::UIWindow> &w) { window_ = w; }
    std::shared_ptr<platform::ui::KUICNavigationController> navigationController() const { return navigationController_; }
    void setNavigationController(const std::shared_ptr<platform::ui::KUICNavigationController> &n) {
        navigationController_ = n;
    }
    std::shared_ptr<platform::passes::TTKPassListViewController> passListViewController() const { return passList_; }
    void setPassListViewController(const std::shared_ptr<platform::passes::TTKPassListViewController> &p) {
        passList_ = p;
    }
    std::shared_ptr<platform::passes::TTKActivatingUIAssertion> activatingUIAssertion() const {
        return activatingUIAssertion_;
    }
    void setActivatingUIAssertion(std::shared_ptr<platform::passes::TTKActivatingUIAssertion> a) {
        activatingUIAssertion_ = std::move(a);
    }
    bool showingBarcode() const { return showingBarcode_; }
    void setShowingBarcode(bool b) { showingBarcode_ = b; }

  private:
    void releaseActivatingUIAssertion(bool timedOut);

    std::shared_ptr<platform::ui::UIWindow> window_;
    std::shared_ptr<platform::ui::KUICNavigationController> navigationController_;
    std::shared_ptr<platform::passes::TTKPassListViewController> passList_;
    std::shared_ptr<platform::passes::TTKActivatingUIAssertion> activatingUIAssertion_;
    bool showingBarcode_ = false;
};

// A harness that shows another controller's view as a rounded card, 106
// points wide, in a scroll view. The app never makes one itself.
class TTKMockMessageConversationViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TTKMockMessageConversationViewController, platform::ui::UIViewController)
    platform::ui::Id initWithChildViewController(const std::shared_ptr<platform::ui::UIViewController> &child);
    void loadView();
    std::shared_ptr<platform::ui::UIViewController> childViewController() const { return child_; }

  private:
    std::shared_ptr<platform::ui::UIViewController> child_;
};

// Makes the app's classes known to the runtime by name.
void registerTicketFolderAppClasses();

}  // namespace notifications
