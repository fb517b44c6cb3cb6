/*
 * Builds the application's window at launch and chooses its root screen: the store's demo list
 * when the demo conditions hold, otherwise live discovery. The chosen screen becomes the bottom of
 * a navigation stack, and the window is then kept in window_, the one state the lookups start
 * from. They walk from the window to the stack on each call and keep no screen pointers: the
 * bottom is the discovery screen, and the top counts as the control screen if it has that type.
 * The methods are also registered by selector, since callers reach several of them through runtime
 * sends.
 */
#include "media/TvControllerApp/trmt_application.h"

#include <sys/stat.h>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/storedemo/store_demo.h"

namespace media {

using namespace platform::runtime::literals;
using namespace platform::ui;
using namespace platform::remoteui;
using platform::runtime::send;

namespace {

// The handle is created on first use and never deleted, so logging still works while static
// objects are destroyed at exit.
const platform::log::Handle &appLog() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.TvControllerApp", "app");
    return *h;
}

// Uses lstat, so a symbolic link is judged as a link and gives false, as do a directory and a
// missing path.
bool isRegularFile(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The strings are the selectors that sends look up at run time, so renaming a method means
// changing its string here and at each send; the compiler does not check that they agree.
PLATFORM_RUNTIME_REGISTER(TRMTApplication) {
    c.property<&TRMTApplication::window, &TRMTApplication::setWindow>("window");
    c.method<&TRMTApplication::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&TRMTApplication::_isDemoMode>("_isDemoMode");
    c.method<&TRMTApplication::_navigationController>("_navigationController");
    c.method<&TRMTApplication::_discoveryViewController>("_discoveryViewController");
    c.method<&TRMTApplication::_controlViewController>("_controlViewController");
    c.method<&TRMTApplication::runTestOptions>("runTest:options:");
    c.method<&TRMTApplication::_hasDiscoveredAtLeastOneDevice>("_hasDiscoveredAtLeastOneDevice");
    c.method<&TRMTApplication::_sendControlCommand>("_sendControlCommand");
    c.ivar<&TRMTApplication::window_>("_window");
}

// The file is checked first, and without it the program number is never asked for. Any number but
// the not-found value counts, including 0.
bool TRMTApplication::_isDemoMode() const {
    return isRegularFile(platform::paths::resolve(kTRMTDemoPlistPath)) &&
           send<int64_t>(selfOf(this), "runningInStoreDemoModeFProgramNumber"_sel) !=
               platform::storedemo::kStoreDemoProgramNumberNotFound;
}

bool TRMTApplication::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    std::shared_ptr<UIViewController> root;
    if (send<bool>(this, "_isDemoMode"_sel)) {
        const std::string path = platform::paths::resolve(kTRMTDemoPlistPath);
        auto plist = TRUDemoPlist::demoPlistWithContentsOfFile(path);
        // An unreadable list does not stop the launch: the null list is still passed to the demo
        // screen, and the method returns true.
        if (!plist) appLog().error("Cannot read the demo list %s; it shows no devices", path);
        root = make<UIViewController>(TRUDemoDiscoveryViewController::runtimeClass(), "initWithDemoPlist:"_sel, Id(plist));
    } else {
        root = make<UIViewController>(TRUDiscoveryViewController::runtimeClass(), "init"_sel);
    }
    auto navigation = make<UINavigationController>(TRUNavigationController::runtimeClass(),
                                                   "initWithRootViewController:"_sel, root);
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
    // Until this call window_ is null and the screen lookups return null. It also keeps the window
    // alive after the local pointer is gone.
    send<void(std::shared_ptr<UIWindow>)>(this, "setWindow:"_sel, window);
    setSnapshotDelegate(root);
    return true;
}

Id TRMTApplication::_navigationController() const {
    return window_ ? Id(window_->rootViewController()) : nullptr;
}

// The front of the stack stays the discovery screen while a control screen lies on top, so this
// works during a connection as well. The empty check must precede front(), which is undefined on
// an empty container.
Id TRMTApplication::_discoveryViewController() const {
    auto navigation = platform::runtime::cast<UINavigationController>(_navigationController());
    if (!navigation || navigation->stack().empty()) return nullptr;
    return platform::runtime::cast<TRUDiscoveryViewController>(Id(navigation->stack().front()));
}

// Looks at the top of the stack only; while just the discovery screen is there, the cast fails and
// the result is null.
Id TRMTApplication::_controlViewController() const {
    auto navigation = platform::runtime::cast<UINavigationController>(_navigationController());
    if (!navigation || navigation->stack().empty()) return nullptr;
    return platform::runtime::cast<TRUControlSessionViewController>(Id(navigation->stack().back()));
}

}  // namespace media
