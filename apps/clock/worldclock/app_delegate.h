#pragma once
// The world clock's entry: the application delegate builds the navigation
// stack of list and city pages, remembers the city the user last looked at
// ("SelectedCity" of the app's standard defaults, its almanac identifier,
// written when the app enters the background), opens "twc" URLs (twc://list,
// twc://id/<almanac identifier>), answers snapshots, publishes its user
// activity and runs the app's two scripted performance tests.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ui/ui.h"
#include "platform/value/value.h"
#include "platform/worldclock/worldclock.h"

namespace apps {

inline constexpr const char *kSelectedCityKey = "SelectedCity";
inline constexpr const char *kCityClocksAppURLScheme = "twc";
inline constexpr const char *kCityClocksAppActivityType = "com.ovrin.clock.worldclock";
// An almanac identifier in a URL: a decimal of at most this many digits.
inline constexpr size_t kCityClocksAppMaxURLCityDigits = 9;

// The city a stored "SelectedCity" names: an integer of an almanac city;
// null for anything else.
std::shared_ptr<platform::worldclock::WorldClockCity> TWCSelectedCityFromValue(const platform::Value &value);

// Records the screen the navigation controller showed last, observable
// under "displayedViewController".
class TWCNavigationControllerDelegate : public platform::ui::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TWCNavigationControllerDelegate, platform::ui::QFObject)
    platform::ui::Id init() { return shared_from_this(); }
    platform::ui::Id displayedViewController() const { return _displayedViewController; }
    void setDisplayedViewController(const platform::ui::Id &controller);
    void navigationControllerDidShowViewControllerAnimated(const platform::ui::Id &navigation,
                                                           const platform::ui::Id &controller, bool animated);

  private:
    platform::ui::Id _displayedViewController;
};

class CityClocksAppAppDelegate : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(CityClocksAppAppDelegate, platform::ui::UIResponder)
    using Id = platform::ui::Id;
    // The application's delegate, when it is one of these.
    static std::shared_ptr<CityClocksAppAppDelegate> current();
    Id init() { return shared_from_this(); }

    std::shared_ptr<platform::worldclock::WorldClockCity> selectedCity();
    void setSelectedCity(const std::shared_ptr<platform::worldclock::WorldClockCity> &city);

    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    bool applicationOpenURLSourceApplicationAnnotation(const Id &application, const Id &url, const std::string &source,
                                                       const Id &annotation);
    void applicationDidEnterBackground(const Id &application);
    void applicationWillEnterForeground(const Id &) {}
    void applicationDidBecomeActive(const Id &application);
    void applicationWillResignActive(const Id &application);
    void applicationWillTerminate(const Id &application);

    static bool urlIsList(const Id &url);
    static bool urlIsId(const Id &url);
    // The city the URL's path names ("/" then a bounded decimal), or null.
    static std::shared_ptr<platform::worldclock::WorldClockCity> cityFromUrl(const Id &url);

    void prepareForSnapshotCompletion(bool returnToGlanceable, const std::function<void(Id)> &completion);
    bool _showingGlanceableUI() const;
    // One hour after the current minute, seconds 0.
    Id _dateOfNextHour() const;
    void _createUserActivity();
    void _setUserActivityCurrent(bool current);
    void _invalidateUserActivity();
    std::shared_ptr<platform::ui::QFUserActivity> _userActivityForTesting();

    // The scripted tests.
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);
    void _runScrollWorldClockListWithNameOptions(const std::string &name, const Id &options);
    void _runScrollCityDetailWithNameOptions(const std::string &name, const Id &options);
    std::shared_ptr<platform::ui::KUICTableView> _testingTableView();

    std::shared_ptr<platform::ui::UIWindow> mainAppWindow() const { return _mainAppWindow; }
    std::shared_ptr<platform::ui::KUICNavigationController> navigationController() const {
        return _navigationController;
    }
    std::shared_ptr<TWCNavigationControllerDelegate> navigationDelegate() const { return _navigationDelegate; }

  private:
    void popToList();
    void pushCity(const std::shared_ptr<platform::worldclock::WorldClockCity> &city);
    std::shared_ptr<platform::dispatch::Queue> activityQueue();

    std::shared_ptr<platform::ui::UIWindow> _mainAppWindow;
    std::shared_ptr<platform::ui::KUICNavigationController> _navigationController;
    std::shared_ptr<platform::ui::QFUserActivity> _userActivity;
    std::shared_ptr<platform::worldclock::WorldClockCity> _selectedCity;
    std::shared_ptr<TWCNavigationControllerDelegate> _navigationDelegate;
    std::shared_ptr<platform::dispatch::Queue> _activityQueue;
};

}  // namespace apps
