/*
 * Brings up an application object and its windows, drives them through their life, and reports the
 * screen and battery to them. UIApplicationMain installs the stop handler, clock and time zone,
 * calls launch, then stays in the main run loop until _terminate stops it. Launch stores the one
 * application before making its delegate; from there each state change updates state_, tells the
 * delegate if it responds, then posts a notification. Windows, the key window and the application
 * sit in file-level stores that _reset empties, so a process can launch again. Test runs named in
 * the environment use the same path and decide the exit status.
 */
#include "platform/ui/application.h"
#include "platform/ui/status_bar.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/accessibility/inspector.h"
#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/notify/center.h"
#include "platform/log/log.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/input.h"
#include "platform/ui/inspection.h"
#include "platform/ui/screen_sizes.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

namespace {

const platform::log::Handle &uiLog() {
    static platform::log::Handle h("com.ovrin.ui", "application");
    return h;
}

// False for a null object as well as for one without the method, so callers can pass a delegate
// that was never set and skip their own null test.
bool responds(const Id &o, Sel sel) { return o && runtime::respondsToSelector(o, sel); }

// The reference is weak, so being listed does not keep a window alive; an entry whose window has
// gone stays until the next window is made.
struct WindowEntry {
    std::weak_ptr<UIWindow> window;
    uint64_t order;
};
// Allocated once and never freed, like the other stores here, so the vector is not destroyed at
// exit while late code may still ask for windows.
std::vector<WindowEntry> &windowRegistry() {
    static auto *v = new std::vector<WindowEntry>;
    return *v;
}
// Weak, so a key window that is destroyed leaves no key window rather than a dangling one.
std::weak_ptr<UIWindow> &keyWindowStore() {
    static auto *w = new std::weak_ptr<UIWindow>;
    return *w;
}
uint64_t nextWindowOrder = 1;
// Holds the running application. launch fills it, and a failed delegate or _reset clears it, so
// sharedApplication gives null outside that span.
std::shared_ptr<UIApplication> &sharedStore() {
    static auto *a = new std::shared_ptr<UIApplication>;
    return *a;
}
bool rightToLeft = false;
// True from the first screen change of a turn until the block it queued runs; it folds repeated
// changes into one announcement.
bool screenChangeQueued = false;  // main thread only

}  // namespace

// ---- screen and device ----

PLATFORM_RUNTIME_REGISTER(UIScreen) {
    // The strings are the names by which send and responds find these methods at run time, so
    // changing one also means changing each "..."_sel that uses it.
    c.classMethod<&UIScreen::mainScreen>("mainScreen");
    c.property<&UIScreen::bounds>("bounds");
    c.property<&UIScreen::_referenceBounds>("_referenceBounds");
    c.property<&UIScreen::nativeBounds>("nativeBounds");
    c.property<&UIScreen::scale>("scale");
}

std::shared_ptr<UIScreen> UIScreen::mainScreen() {
    static auto *s = new std::shared_ptr<UIScreen>(std::make_shared<UIScreen>());
    return *s;
}

// Reads the current size at each call instead of keeping it, so the one shared screen object stays
// right after the size is changed.
CGRect UIScreen::bounds() const {
    CGSize s = currentScreenSize().points;
    return CGRectMake(0, 0, s.width, s.height);
}

// The same size in pixels: points times kScreenScale. With a scale of 2, a screen 100 points wide
// would give 200.
CGRect UIScreen::nativeBounds() const {
    CGSize s = currentScreenSize().points;
    return CGRectMake(0, 0, s.width * kScreenScale, s.height * kScreenScale);
}

CGFloat UIScreen::scale() const { return kScreenScale; }

PLATFORM_RUNTIME_REGISTER(UIDevice) {
    c.classMethod<&UIDevice::currentDevice>("currentDevice");
    c.method<&UIDevice::kuic_deviceVariant>("kuic_deviceVariant");
    c.property<&UIDevice::batteryLevel, &UIDevice::setBatteryLevel>("batteryLevel");
    c.property<&UIDevice::batteryState>("batteryState");
    c.property<&UIDevice::isBatteryMonitoringEnabled, &UIDevice::setBatteryMonitoringEnabled>(
        "batteryMonitoringEnabled", "isBatteryMonitoringEnabled");
    c.property<&UIDevice::userInterfaceIdiom>("userInterfaceIdiom");
    c.property<&UIDevice::systemName>("systemName");
}

std::shared_ptr<UIDevice> UIDevice::currentDevice() {
    static auto *d = new std::shared_ptr<UIDevice>(std::make_shared<UIDevice>());
    return *d;
}

int64_t UIDevice::kuic_deviceVariant() const { return deviceVariant(); }

// Locked because the battery queue writes these values through _readPowerSource while other
// threads may read them.
float UIDevice::batteryLevel() const {
    std::lock_guard lock(mutex_);
    return batteryLevel_;
}

// Only stores the level and posts nothing; the change notifications come from
// _setBatteryLevelState.
void UIDevice::setBatteryLevel(float l) {
    std::lock_guard lock(mutex_);
    batteryLevel_ = l;
}

int64_t UIDevice::batteryState() const {
    std::lock_guard lock(mutex_);
    return batteryState_;
}

// Stores a reading and announces just what differs from the one before. Going from 0.5 unplugged
// to 0.5 charging posts the state notification and not the level one.
void UIDevice::_setBatteryLevelState(float level, int64_t state) {
    bool levelChanged, stateChanged;
    {
        // The comparison and the store share one lock, so two readings arriving together cannot
        // both compare against the same old value. The lock is released before anything is posted,
        // since observers will read the level back through the getters, which take it too.
        std::lock_guard lock(mutex_);
        levelChanged = level != batteryLevel_;
        stateChanged = state != batteryState_;
        batteryLevel_ = level;
        batteryState_ = state;
    }
    // Weak, so a queued block does not prolong the device's life; if the device has gone by then,
    // nothing is posted.
    std::weak_ptr<QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak, levelChanged, stateChanged] {
        if (!weak.lock()) return;
        if (stateChanged) notify::Center::defaultCenter().post(UIDeviceBatteryStateDidChangeNotification);
        if (levelChanged) notify::Center::defaultCenter().post(UIDeviceBatteryLevelDidChangeNotification);
    });
}

// Takes one reading from the device registry and passes it to _setBatteryLevelState. Without a
// power source it returns early and the last values stand.
void UIDevice::_readPowerSource() {
    using namespace platform::devreg;
    io_service_t source = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kIOPMPowerSourceClass));
    if (!source) return;
    auto number = [source](const char *key) { return IORegistryEntryCreateCFProperty(source, key).intValue(0); };
    auto flag = [source](const char *key) { return IORegistryEntryCreateCFProperty(source, key).boolValue(); };
    const int64_t current = number("CurrentCapacity"), max = number("MaxCapacity");
    // The share of the maximum, kept within 0 and 1: 45 of 60 gives 0.75, and 61 of 60 gives 1. A
    // maximum of zero, also the result for a missing number, gives -1 for an unknown level instead
    // of dividing by it.
    const float level = max > 0 ? std::clamp(float(current) / float(max), 0.0f, 1.0f) : -1.0f;
    int64_t state = UIDeviceBatteryStateUnplugged;
    // External power decides first: without it the state is unplugged whatever the other flags
    // say. With it, FullyCharged gives full, otherwise IsCharging gives charging, and power
    // connected with neither flag counts as full.
    if (flag("ExternalConnected")) state = flag("FullyCharged") ? UIDeviceBatteryStateFull : flag("IsCharging") ? UIDeviceBatteryStateCharging : UIDeviceBatteryStateFull;
    IOObjectRelease(source);
    _setBatteryLevelState(level, state);
}

// The first call with true starts the watch of the power source; later calls only record the flag.
// Turning monitoring off does not end the watch, so turning it on again needs no new registration.
void UIDevice::setBatteryMonitoringEnabled(bool e) {
    {
        std::lock_guard lock(mutex_);
        batteryMonitoring_ = e;
        if (!e || watching_) return;
        // Set under the lock, so two threads enabling monitoring at once cannot both go on to
        // register.
        watching_ = true;
    }
    using namespace platform::devreg;
    // The process keeps its one watch of the power source.
    static auto *queue = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("com.ovrin.ui.battery"));
    static auto *port = new IONotificationPortRef(IONotificationPortCreate(0));
    if (!*port) return;
    IONotificationPortSetDispatchQueue(*port, *queue);
    // The registration lasts as long as the process, so it must not own the device; each message
    // takes a strong reference only while it is handled.
    std::weak_ptr<UIDevice> weak = std::static_pointer_cast<UIDevice>(shared_from_this());
    io_service_t source = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kIOPMPowerSourceClass));
    if (source) {
        io_object_t note = IO_OBJECT_NULL;
        IOServiceAddInterestNotification(*port, source, kIOGeneralInterest,
                                         [weak](io_service_t, uint32_t message, intptr_t) {
                                             // General interest delivers other messages too; only
                                             // a battery status change is worth a new reading.
                                             if (message != kIOPMMessageBatteryStatusHasChanged) return;
                                             if (auto self = weak.lock()) self->_readPowerSource();
                                         },
                                         &note);
        IOObjectRelease(source);
    }
    (*queue)->async([weak] {
        if (auto self = weak.lock()) self->_readPowerSource();
    });
}

// ---- windows ----

PLATFORM_RUNTIME_REGISTER(UIWindow) {
    c.method<&UIWindow::initWithFrame>("initWithFrame:");
    c.property<&UIWindow::rootViewController, &UIWindow::setRootViewController>("rootViewController");
    c.property<&UIWindow::windowLevel, &UIWindow::setWindowLevel>("windowLevel");
    c.method<&UIWindow::makeKeyAndVisible>("makeKeyAndVisible");
    c.method<&UIWindow::makeKeyWindow>("makeKeyWindow");
    c.property<&UIWindow::isKeyWindow>("keyWindow", "isKeyWindow");
    c.property<&UIWindow::screen>("screen");
    c.method<&UIWindow::setHidden>("setHidden:");
    c.method<&UIWindow::nextResponder>("nextResponder");
    c.method<&UIWindow::_ignoresHitTest>("_ignoresHitTest");
    c.ivar<&UIWindow::root_>("_rootViewController");
}

// Sets up the view through the superclass, then lists the window. Creation order is what separates
// windows of the same level in allWindows.
Id UIWindow::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    layer_->setHidden(true);  // until made visible
    order_ = nextWindowOrder++;
    auto &reg = windowRegistry();
    // Entries of destroyed windows are dropped here, which keeps the registry from growing as
    // windows come and go.
    std::erase_if(reg, [](const WindowEntry &e) { return e.window.expired(); });
    reg.push_back({selfOf(this), order_});
    return self;
}

UIWindow::~UIWindow() = default;

// Swaps the content of the window: the old controller's view leaves before the new one enters.
// Appearance calls are sent only if the window is visible; a hidden window's controller gets them
// later, from setHidden. Null just removes the old content.
void UIWindow::setRootViewController(const std::shared_ptr<UIViewController> &vc) {
    if (root_ == vc) return;
    // Keeps the old controller alive through its disappearance calls, after root_ has let go of
    // it.
    auto old = root_;
    bool visible = !isHidden();
    // A view that was never loaded is not on screen, and asking for it here would load it only to
    // remove it.
    if (old && old->isViewLoaded()) {
        if (visible) old->_appearanceWill(false, false);
        old->view()->removeFromSuperview();
        if (visible) old->_appearanceDid(false, false);
    }
    root_ = vc;
    if (vc) {
        auto v = vc->view();
        // The view fills the window now, and the flexible width and height keep it so when the
        // window is resized.
        v->setFrame(bounds());
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        if (visible) vc->_appearanceWill(true, false);
        addSubview(v);
        if (visible) vc->_appearanceDid(true, false);
    }
}

// Showing or hiding a window is an appearance change for its root controller, so the pair of calls
// is sent, but only on a real change: hiding a hidden window sends nothing.
void UIWindow::setHidden(bool h) {
    bool was = isHidden();
    layer_->setHidden(h);
    if (was == h || !root_) return;
    root_->_appearanceWill(!h, false);
    root_->_appearanceDid(!h, false);
}

void UIWindow::makeKeyAndVisible() {
    // Made key first, so isKeyWindow already holds when the root controller's appearance calls run
    // from setHidden.
    makeKeyWindow();
    // Sent by name rather than called directly, so a subclass that registers its own setHidden: is
    // reached.
    send<void(bool)>(this, "setHidden:"_sel, false);
    setNeedsLayout();
}

void UIWindow::makeKeyWindow() { keyWindowStore() = selfOf(this); }
// With no key window, or one already destroyed, the lock gives null, which never equals this.
bool UIWindow::isKeyWindow() const { return keyWindowStore().lock().get() == this; }
// Joins the window to the application, so an action no view or controller handles can still reach
// it. Null while no application is stored.
Id UIWindow::nextResponder() const { return UIApplication::sharedApplication(); }

// Lists living windows from lowest to highest level, hidden ones included. Windows A, B and C made
// in that order with levels 0, 2 and 0 come out as A, C, B.
std::vector<std::shared_ptr<UIWindow>> UIWindow::allWindows() {
    // The registry holds windows in the order they were made, so a stable
    // sort by level alone gives level, then that order; windows are mostly
    // in level order already and every layout pass asks.
    const auto &reg = windowRegistry();
    std::vector<std::shared_ptr<UIWindow>> out;
    out.reserve(reg.size());
    for (auto &e : reg)
        if (auto w = e.window.lock()) out.push_back(std::move(w));
    auto byLevel = [](const auto &a, const auto &b) { return a->windowLevel() < b->windowLevel(); };
    if (!std::is_sorted(out.begin(), out.end(), byLevel)) std::stable_sort(out.begin(), out.end(), byLevel);
    return out;
}

std::shared_ptr<UIWindow> UIWindow::keyWindow() { return keyWindowStore().lock(); }

// ---- the application ----

PLATFORM_RUNTIME_REGISTER(UIApplication) {
    c.classMethod<&UIApplication::sharedApplication>("sharedApplication");
    c.method<&UIApplication::init>("init");
    c.property<&UIApplication::delegate, &UIApplication::setDelegate>("delegate");
    c.property<&UIApplication::applicationState>("applicationState");
    c.property<&UIApplication::windows>("windows");
    c.property<&UIApplication::keyWindow>("keyWindow");
    c.method<&UIApplication::nextResponder>("nextResponder");
    c.method<&UIApplication::canOpenURL>("canOpenURL:");
    c.method<&UIApplication::openURLOptionsCompletionHandler>("openURL:options:completionHandler:");
    c.method<&UIApplication::isRunningInStoreDemoMode>("isRunningInStoreDemoMode");
    c.method<&UIApplication::runningInStoreDemoModeFProgramNumber>("runningInStoreDemoModeFProgramNumber");
    c.method<&UIApplication::shouldMakeUIForDefaultPNG>("shouldMakeUIForDefaultPNG");
    c.property<&UIApplication::preferredContentSizeCategory>("preferredContentSizeCategory");
    c.property<&UIApplication::userInterfaceLayoutDirection>("userInterfaceLayoutDirection");
    c.property<&UIApplication::isStatusBarHidden, &UIApplication::setStatusBarHidden>("statusBarHidden", "isStatusBarHidden");
    c.property<&UIApplication::isNetworkActivityIndicatorVisible, &UIApplication::setNetworkActivityIndicatorVisible>(
        "networkActivityIndicatorVisible", "isNetworkActivityIndicatorVisible");
    c.method<&UIApplication::sendActionToFromForEvent>("sendAction:to:from:forEvent:");
    // launch sends this and _extendLaunchTest by name, so an application subclass takes part in
    // test runs by registering its own versions.
    c.method<&UIApplication::runTestOptions>("runTest:options:");
    c.method<&UIApplication::isRunningTest>("isRunningTest:");
    c.method<&UIApplication::startedTest>("startedTest:");
    c.method<&UIApplication::finishedTest>("finishedTest:");
    c.method<&UIApplication::finishedTestExtraResults>("finishedTest:extraResults:");
    c.method<&UIApplication::finishedTestWaitForCommitExtraResults>("finishedTest:waitForCommit:extraResults:");
    c.method<&UIApplication::finishedTestWaitForCommitExtraResultsWithTeardownBlock>(
        "finishedTest:waitForCommit:extraResults:withTeardownBlock:");
    c.method<&UIApplication::failedTestWithFailure>("failedTest:withFailure:");
    c.method<&UIApplication::startedSubTestForTest>("startedSubTest:forTest:");
    c.method<&UIApplication::finishedSubTestForTest>("finishedSubTest:forTest:");
    c.method<&UIApplication::_launchTestName>("_launchTestName");
    c.method<&UIApplication::_extendLaunchTest>("_extendLaunchTest");
    c.classMethod<&UIApplication::_testHooksEnabled>("_testHooksEnabled");
    c.ivar<&UIApplication::delegate_>("_delegate", "UIApplicationDelegate");
}

std::shared_ptr<UIApplication> UIApplication::sharedApplication() { return sharedStore(); }

// Unlike allWindows, leaves out the hidden windows; the order by level stays.
Id UIApplication::windows() const {
    std::vector<Id> out;
    for (auto &w : UIWindow::allWindows())
        if (!w->isHidden()) out.push_back(w);
    return arrayOf(std::move(out));
}

// True only for a URL object whose scheme is listed in openable_, compared exactly. Null or
// another kind of object gives false.
bool UIApplication::canOpenURL(const Id &url) const {
    auto u = runtime::cast<QFURL>(url);
    return u && std::find(openable_.begin(), openable_.end(), u->scheme()) != openable_.end();
}

// Opens nothing itself: an accepted URL is recorded as text in opened_. The completion is queued
// on the main queue with the result, so it never runs before this call returns.
void UIApplication::openURLOptionsCompletionHandler(const Id &url, const Id &, const std::function<void(bool)> &completion) {
    bool ok = canOpenURL(url);
    if (ok) opened_.push_back(runtime::cast<QFURL>(url)->absoluteString());
    if (completion) dispatch::Queue::main()->async([completion, ok] { completion(ok); });
}

// Delivers an action to its target or, when the target is null, to the first object up the
// responder chain from the first responder that has the method. A given target that lacks the
// method does not start that search; the result is then false.
bool UIApplication::sendActionToFromForEvent(const std::string &action, const Id &target, const Id &sender, const Id &) {
    Sel sel = runtime::selector(action);
    Id to = target;
    if (!to)
        for (Id r = UIResponder::currentFirstResponder(); r; r = send<Id>(r, "nextResponder"_sel))
            if (responds(r, sel)) {
                to = r;
                break;
            }
    if (!responds(to, sel)) return false;
    // The action's name settles whether the sender goes along: "close" is sent without arguments,
    // "close:" gets the sender.
    if (sel->argumentCount == 0) send<void>(to, sel);
    else send<void(Id)>(to, sel, sender);
    return true;
}

bool UIApplication::isRunningTest(const std::string &name) const {
    return std::find(runningTests_.begin(), runningTests_.end(), name) != runningTests_.end();
}

namespace {
// Only the exact value "1" turns this on; unset or anything else leaves the app running after its
// test.
bool exitAfterTest() {
    const char *v = std::getenv("CORVEL_UI_EXIT_AFTER_TEST");
    return v && std::strcmp(v, "1") == 0;
}
// The process result that UIApplicationMain returns once the run loop ends: 0 unless the launch
// test failed with exit after test turned on.
int exitStatus = 0;

// Ends the app after this turn, with the screen it finished on written.
void terminateAfterTest() {
    // Queued, not run at once, because a test can end inside launch, before the run loop has
    // started; the stop then comes while the loop is running. The layout pass goes first so that
    // the flushed screen shows the final state.
    dispatch::Queue::main()->async([] {
        runLayoutPass();
        flushSettledScreen();
        if (auto app = UIApplication::sharedApplication()) app->_terminate();
        else dispatch::RunLoop::main().stop();
    });
}
}  // namespace

// A test started twice is listed once, so a single finish clears it, but each start is recorded as
// an event.
void UIApplication::startedTest(const std::string &name) {
    if (!isRunningTest(name)) runningTests_.push_back(name);
    testEvents_.push_back("started " + name);
    uiLog().notice("Test %s started", name);
}

void UIApplication::finishedTest(const std::string &name) { finishedTestExtraResults(name, nullptr); }

// The other finishing methods end up here. Only the test named for launch can end the app, so
// finishing any other test leaves it running.
void UIApplication::finishedTestExtraResults(const std::string &name, const Id &) {
    std::erase(runningTests_, name);
    testEvents_.push_back("finished " + name);
    uiLog().notice("Test %s finished", name);
    if (exitAfterTest() && name == _launchTestName()) terminateAfterTest();
}

void UIApplication::finishedTestWaitForCommitExtraResults(const std::string &name, bool waitForCommit,
                                                          const Id &extra) {
    finishedTestWaitForCommitExtraResultsWithTeardownBlock(name, waitForCommit, extra, nullptr);
}

void UIApplication::finishedTestWaitForCommitExtraResultsWithTeardownBlock(const std::string &name, bool waitForCommit,
                                                                           const Id &extra,
                                                                           const std::function<void()> &teardown) {
    // Holds the application weakly, as the block may run a turn later. The teardown runs after the
    // test is marked finished, and even if the application has gone by then.
    auto finish = [weak = std::weak_ptr<UIApplication>(selfOf(this)), name, extra, teardown] {
        if (auto app = weak.lock()) app->finishedTestExtraResults(name, extra);
        if (teardown) teardown();
    };
    if (!waitForCommit) return finish();
    // Committed: the layout pass queued for this turn has run.
    scheduleLayoutPass();
    dispatch::Queue::main()->async([finish] {
        runLayoutPass();
        finish();
    });
}

// Like finishing, but sets the exit status to 1 before asking for the end, so the caller of the
// process sees the failure.
void UIApplication::failedTestWithFailure(const std::string &name, const std::string &failure) {
    std::erase(runningTests_, name);
    testEvents_.push_back("failed " + name + ": " + failure);
    uiLog().error("Test %s failed: %s", name, failure);
    if (exitAfterTest() && name == _launchTestName()) {
        exitStatus = 1;
        terminateAfterTest();
    }
}

void UIApplication::startedSubTestForTest(const std::string &subtest, const std::string &name) {
    testEvents_.push_back("started subtest " + subtest + " of " + name);
    uiLog().notice("Subtest %s of %s started", subtest, name);
}

void UIApplication::finishedSubTestForTest(const std::string &subtest, const std::string &name) {
    testEvents_.push_back("finished subtest " + subtest + " of " + name);
    uiLog().notice("Subtest %s of %s finished", subtest, name);
}

// Empty when no test was asked for, which launch takes as a normal start.
std::string UIApplication::_launchTestName() const {
    const char *v = std::getenv("CORVEL_UI_RUN_TEST");
    return v ? v : "";
}

bool UIApplication::_testHooksEnabled() {
    const char *v = std::getenv("CORVEL_UI_TEST_HOOKS");
    return v && std::strcmp(v, "1") == 0;
}

void UIApplication::post(const char *name) {
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(name, shared_from_this());
}

namespace {

// Builds the options from "key=value" items parted by commas: "count=3,name=abc,flag" gives the
// number 3 for count and the string abc for name, and skips flag, which has no equals sign. A
// value cannot contain a comma.
Id testOptions() {
    runtime::QFDictionary::Entries entries;
    const char *v = std::getenv("CORVEL_UI_TEST_OPTIONS");
    std::string text = v ? v : "";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Split at the first equals sign, so "a=b=c" gives key a and value "b=c".
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string key = item.substr(0, eq), value = item.substr(eq + 1);
            char *stop = nullptr;
            long long n = std::strtoll(value.c_str(), &stop, 10);
            // A number only if the whole value was read as one: "12" is, "12x" stays a string. The
            // empty check is needed because strtoll also stops at the end of an empty text.
            if (!value.empty() && stop && *stop == 0) entries[key] = std::make_shared<runtime::QFNumber>(int64_t(n));
            else entries[key] = std::make_shared<runtime::QFString>(value);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::make_shared<runtime::QFDictionary>(std::move(entries));
}

}  // namespace

// Creates the application and delegate, then runs the launch in fixed order: delegate calls, the
// launch notification, activation, a URL to open, and last the requested test, which so finds an
// active application. Gives null if a class is missing or wrong.
std::shared_ptr<UIApplication> UIApplication::launch(const std::string &principalClassName,
                                                     const std::string &delegateClassName, const Id &launchOptions) {
    Class *appClass = principalClassName.empty() ? UIApplication::runtimeClass() : runtime::classFromString(principalClassName);
    if (!appClass || !appClass->isSubclassOfClass(UIApplication::runtimeClass())) {
        uiLog().error("No application class %s", principalClassName);
        return nullptr;
    }
    auto app = make<UIApplication>(appClass, "init"_sel);
    if (!app) return nullptr;
    // Stored before the delegate is made, so the delegate's init can already ask for the shared
    // application. The delegate failure below must undo it.
    sharedStore() = app;
    if (const char *dir = std::getenv("CORVEL_UI_SCREEN_PNG_DIR")) setScreenPNGDirectory(dir);
    Id delegate;
    if (!delegateClassName.empty()) {
        Class *delegateClass = runtime::classFromString(delegateClassName);
        // When both names give the same class, one object serves as application and delegate; a
        // second instance would not be the shared one.
        delegate = delegateClass == appClass ? Id(app) : make<QFObject>(delegateClass, "init"_sel);
        if (!delegate) {
            uiLog().error("No application delegate class %s", delegateClassName);
            sharedStore() = nullptr;
            return nullptr;
        }
    }
    app->delegate_ = delegate;
    // The extended launch test runs from the start; the app ends it.
    std::string test = app->_launchTestName();
    // A test whose name matches what the application answers to _extendLaunchTest measures the
    // launch itself, so it is started before the delegate hears of launching and is not handed to
    // runTest below.
    bool extendedLaunchTest = !test.empty() && test == send<std::string>(app, "_extendLaunchTest"_sel);
    if (extendedLaunchTest) app->startedTest(test);
    // Buttons in the inspector's default activation are tapped like a finger would.
    accessibility::Inspector::setDefaultActivation([](const Id &, CGPoint p) { return input::tap(p); });
    if (responds(delegate, "application:willFinishLaunchingWithOptions:"_sel))
        send<bool(Id, Id)>(delegate, "application:willFinishLaunchingWithOptions:"_sel, Id(app), launchOptions);
    if (responds(delegate, "application:didFinishLaunchingWithOptions:"_sel))
        send<bool(Id, Id)>(delegate, "application:didFinishLaunchingWithOptions:"_sel, Id(app), launchOptions);
    app->post(UIApplicationDidFinishLaunchingNotification);
    app->_becomeActive();
    if (const char *opened = std::getenv("CORVEL_UI_OPEN_URL"); opened && *opened) {
        if (auto url = QFURL::URLWithString(opened)) app->_openURLFromSystem(url, "");
        else uiLog().error("Not a URL: %s", opened);
    }
    if (!test.empty() && !extendedLaunchTest) {
        Id options = testOptions();
        // The delegate is asked first, and the application only if the delegate lacks the method;
        // a delegate answering false is not followed by a second try. False from the one asked
        // fails the test as unknown.
        bool known = responds(delegate, "application:runTest:options:"_sel)
                         ? send<bool(Id, std::string, Id)>(delegate, "application:runTest:options:"_sel, Id(app), test, options)
                         : send<bool(std::string, Id)>(app, "runTest:options:"_sel, test, options);
        if (!known) app->failedTestWithFailure(test, "unknown test");
    }
    return app;
}

// Only an active application can resign. The state changes before the delegate and observers are
// told, so they read the new one; the other transitions keep the same order.
void UIApplication::_resignActive() {
    if (state_ != UIApplicationStateActive) return;
    state_ = UIApplicationStateInactive;
    if (responds(delegate_, "applicationWillResignActive:"_sel)) send<void(Id)>(delegate_, "applicationWillResignActive:"_sel, shared_from_this());
    post(UIApplicationWillResignActiveNotification);
}

void UIApplication::_enterBackground() {
    // Background is entered through inactive, so an active application hears that it resigns
    // before it hears of the background. From inactive this call does nothing.
    _resignActive();
    if (state_ == UIApplicationStateBackground) return;
    state_ = UIApplicationStateBackground;
    if (responds(delegate_, "applicationDidEnterBackground:"_sel)) send<void(Id)>(delegate_, "applicationDidEnterBackground:"_sel, shared_from_this());
    post(UIApplicationDidEnterBackgroundNotification);
}

// Ends in the inactive state; _becomeActive has to follow to make the application active.
void UIApplication::_enterForeground() {
    if (state_ != UIApplicationStateBackground) return;
    state_ = UIApplicationStateInactive;
    if (responds(delegate_, "applicationWillEnterForeground:"_sel)) send<void(Id)>(delegate_, "applicationWillEnterForeground:"_sel, shared_from_this());
    post(UIApplicationWillEnterForegroundNotification);
}

void UIApplication::_becomeActive() {
    // From the background, the foreground step comes first, so observers see background, inactive,
    // active and miss none.
    if (state_ == UIApplicationStateBackground) _enterForeground();
    if (state_ == UIApplicationStateActive) return;
    state_ = UIApplicationStateActive;
    if (responds(delegate_, "applicationDidBecomeActive:"_sel)) send<void(Id)>(delegate_, "applicationDidBecomeActive:"_sel, shared_from_this());
    post(UIApplicationDidBecomeActiveNotification);
}

void UIApplication::_significantTimeChange() {
    if (responds(delegate_, "applicationSignificantTimeChange:"_sel)) send<void(Id)>(delegate_, "applicationSignificantTimeChange:"_sel, shared_from_this());
    post(UIApplicationSignificantTimeChangeNotification);
}

void UIApplication::_currentLocaleChanged() {
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(QFCurrentLocaleDidChangeNotification, nullptr);
}

// Offers the URL to the delegate in one of two forms. The form with the source application wins if
// both exist, and its answer is final; the other gets neither the source nor any options. False
// with no suitable delegate.
bool UIApplication::_openURLFromSystem(const Id &url, const std::string &source) {
    if (responds(delegate_, "application:openURL:sourceApplication:annotation:"_sel))
        return send<bool(Id, Id, std::string, Id)>(delegate_, "application:openURL:sourceApplication:annotation:"_sel,
                                                   shared_from_this(), url, source, Id());
    if (responds(delegate_, "application:openURL:options:"_sel))
        return send<bool(Id, Id, Id)>(delegate_, "application:openURL:options:"_sel, shared_from_this(), url, Id());
    return false;
}

// Delegate and observers run to the end before the loop is told to stop, so their last work is
// done while the application is still whole.
void UIApplication::_terminate() {
    if (responds(delegate_, "applicationWillTerminate:"_sel)) send<void(Id)>(delegate_, "applicationWillTerminate:"_sel, shared_from_this());
    post(UIApplicationWillTerminateNotification);
    dispatch::RunLoop::main().stop();
}

// Records the task under a fresh id. Its handler runs only from _expireBackgroundTasks, and ending
// the task first means it is not called.
uint64_t UIApplication::beginBackgroundTaskWithNameExpirationHandler(const std::string &name,
                                                                    const std::function<void()> &handler) {
    const uint64_t id = nextBackgroundTask_++;
    backgroundTasks_.push_back({id, name, handler});
    return id;
}

void UIApplication::endBackgroundTask(uint64_t task) {
    std::erase_if(backgroundTasks_, [task](const BackgroundTask &t) { return t.id == task; });
}

std::vector<std::string> UIApplication::_backgroundTasks() const {
    std::vector<std::string> names;
    for (const auto &t : backgroundTasks_) names.push_back(t.name);
    return names;
}

void UIApplication::_expireBackgroundTasks() {
    // Works on a copy, because a handler will usually end its own task, which erases from
    // backgroundTasks_ and would break a loop over it. Expiring does not remove a task: one whose
    // handler does not end it stays listed.
    auto tasks = backgroundTasks_;
    for (auto &t : tasks)
        if (t.handler) t.handler();
}

// Takes the process back to a state from which launch can run again. Screens are torn down while
// the application is still stored, since controllers may ask for it as they disappear; the stores
// are cleared after that.
void UIApplication::_reset() {
    if (auto c = KUICActionController::_currentActionController()) send<void>(c, "dismiss"_sel);
    // Animations still running end unfinished, so their completions let go
    // of what they hold.
    std::vector<std::shared_ptr<CALayer>> layers;
    for (auto &w : UIWindow::allWindows()) layers.push_back(w->layer());
    // Walks each window's layer tree with an explicit stack, so the depth of the tree does not use
    // up the call stack.
    while (!layers.empty()) {
        auto l = layers.back();
        layers.pop_back();
        l->removeAllAnimations();
        for (auto &s : l->sublayerList()) layers.push_back(s);
    }
    for (auto &w : UIWindow::allWindows()) {
        w->setRootViewController(nullptr);
        // Iterates over a copy, since each removal changes the window's own list.
        for (auto &s : std::vector(w->subviewList())) s->removeFromSuperview();
        // Set on the layer directly: the root controller has already gone, so there is no
        // appearance change to report.
        w->layer()->setHidden(true);
    }
    // A window someone still holds survives this but is no longer listed, as only initWithFrame
    // adds entries.
    windowRegistry().clear();
    keyWindowStore().reset();
    // An application that is its own delegate holds itself.
    if (sharedStore()) sharedStore()->delegate_ = nullptr;
    sharedStore() = nullptr;
    if (Id r = UIResponder::currentFirstResponder()) send<bool>(r, "resignFirstResponder"_sel);
    resetLayoutPass();
    screenChangeQueued = false;
    clearAnimationRecords();
    setScreenPNGDirectory("");
    rightToLeft = false;
    accessibility::Inspector::setDefaultActivation(nullptr);
}

bool UIApplication::userInterfaceLayoutDirectionIsRightToLeft() { return rightToLeft; }
void UIApplication::setUserInterfaceLayoutDirectionRightToLeft(bool rtl) { rightToLeft = rtl; }

void UIApplication::_didFinishLayoutPass() { checkSettledScreen(); }

void UIApplication::_screenChanged() {
    // Several controllers appear in one transition; the screen changed once.
    if (screenChangeQueued) return;
    screenChangeQueued = true;
    dispatch::Queue::main()->async([] {
        // Cleared before posting, so a screen change made by a listener queues an announcement of
        // its own instead of being lost.
        screenChangeQueued = false;
        accessibility::ViewSpeakPostNotification(accessibility::ViewSpeakScreenChangedNotification, nullptr);
    });
}

// Sets up the process, launches and runs until stopped. Returns 1 if the launch fails, otherwise
// the status left by the tests.
int UIApplicationMain(int, char **, const std::string &principalClassName, const std::string &delegateClassName) {
    // Asked to stop (the launcher's SIGTERM, a Ctrl-C), the app ends as when
    // it quits: its delegate hears it, then the run loop returns.
    dispatch::handleStopSignals([](int) {
        // Passed to the main queue, so the delegate's last call arrives there like its others. If
        // no application is stored, stopping the loop is all there is to do.
        dispatch::Queue::main()->async([] {
            if (auto app = UIApplication::sharedApplication()) app->_terminate();
            else dispatch::RunLoop::main().stop();
        });
    });
    // Installed before launch so that launching already uses it, and owned here so that it
    // outlasts the run loop.
    std::unique_ptr<dispatch::TestClock> clock;
    if (const char *v = std::getenv("CORVEL_TEST_CLOCK"); v && std::strcmp(v, "1") == 0) clock = dispatch::TestClock::install();
    // Calendars work in the C library's local time and date formatters in the
    // device's zone: both must be the device's, not the host's, or a time
    // built from its hour and minute is shown shifted.
    timezone::useSystemTimeZone();
    auto app = UIApplication::launch(principalClassName, delegateClassName);
    if (!app) return 1;
    dispatch::RunLoop::main().run();
    return exitStatus;
}

// ---- the wrist framework's application ----

PLATFORM_RUNTIME_REGISTER(KUICSnapshotContext) {
    c.classMethod<&KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI>(
        "snapshotContextWithStaleDate:userInfo:atGlanceableUI:");
    c.classMethod<&KUICSnapshotContext::invalidSnapshotContext>("invalidSnapshotContext");
    c.property<&KUICSnapshotContext::staleDate>("staleDate");
    c.property<&KUICSnapshotContext::userInfo>("userInfo");
    c.property<&KUICSnapshotContext::atGlanceableUI>("atGlanceableUI");
    c.property<&KUICSnapshotContext::isInvalid>("invalid", "isInvalid");
}

std::shared_ptr<KUICSnapshotContext> KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(
    const Id &staleDate, const Id &userInfo, bool glanceable) {
    auto c = std::make_shared<KUICSnapshotContext>();
    c->staleDate_ = staleDate;
    c->userInfo_ = userInfo;
    c->glanceable_ = glanceable;
    return c;
}

// Sets nothing but the flag, so callers must check isInvalid before they use the date or the user
// info.
std::shared_ptr<KUICSnapshotContext> KUICSnapshotContext::invalidSnapshotContext() {
    auto c = std::make_shared<KUICSnapshotContext>();
    c->invalid_ = true;
    return c;
}

PLATFORM_RUNTIME_REGISTER(KUICApplication) {
    c.classMethod<&KUICApplication::sharedKUICApplication>("sharedKUICApplication");
    c.property<&KUICApplication::snapshotDelegate, &KUICApplication::setSnapshotDelegate>("snapshotDelegate");
    c.property<&KUICApplication::snapshotContext, &KUICApplication::setSnapshotContext>("snapshotContext");
    c.property<&KUICApplication::statusBarFrame>("statusBarFrame");
    c.property<&KUICApplication::primaryApplicationColor, &KUICApplication::setPrimaryApplicationColor>(
        "primaryApplicationColor");
    c.method<&KUICApplication::statusBarTakeDisableAppContextAnimationsAssertion>(
        "statusBarTakeDisableAppContextAnimationsAssertion");
    c.method<&KUICApplication::_takeStatusBarGlobalContextAssertionAnimated>(
        "_takeStatusBarGlobalContextAssertionAnimated:");
    c.method<&KUICApplication::beginAppOnWakeWhileActiveWithExpirationHandler>(
        "beginAppOnWakeWhileActiveWithExpirationHandler:");
    c.method<&KUICApplication::endAppOnWakeWhileActive>("endAppOnWakeWhileActive:");
    c.ivar<&KUICApplication::snapshotDelegate_>("_snapshotDelegate", "KUICSnapshotDelegate");
}

// Null not only before launch but also when the running application is not a KUICApplication,
// because the cast then fails.
std::shared_ptr<KUICApplication> KUICApplication::sharedKUICApplication() {
    return runtime::cast<KUICApplication>(Id(sharedStore()));
}

CGRect KUICApplication::statusBarFrame() const {
    // The wrist status bar along the top: the app's title and the time.
    CGRect b = UIScreen::mainScreen()->bounds();
    // As wide as the screen and 17 points high on device variant 0, 19 on the others.
    return CGRectMake(0, 0, b.size.width, deviceVariant() == 0 ? 17 : 19);
}

Id KUICApplication::statusBarTakeDisableAppContextAnimationsAssertion() { return std::make_shared<QFObject>(); }

Id KUICApplication::_takeStatusBarGlobalContextAssertionAnimated(bool) {
    return std::make_shared<KUICStatusBarGlobalContextViewAssertion>();
}

// Returns a token such as "wake-" with a running number, by which endAppOnWakeWhileActive finds
// the request. The number is not reused, so an old token cannot end a newer request; an unknown
// one ends nothing.
std::string KUICApplication::beginAppOnWakeWhileActiveWithExpirationHandler(const std::function<void()> &handler) {
    std::string token = platform::format("wake-%llu", (unsigned long long)nextWake_++);
    wakeRequests_.emplace_back(token, handler);
    return token;
}

void KUICApplication::endAppOnWakeWhileActive(const std::string &token) {
    std::erase_if(wakeRequests_, [&](const auto &r) { return r.first == token; });
}

// Pops one screen from the innermost navigation stack and tells whether it did. If the root stack
// shows B, and B presents a second stack holding C and D, the search goes through B to that second
// stack and pops D.
bool KUICApplication::_statusBarBackButtonPressed() {
    auto window = UIWindow::keyWindow();
    std::shared_ptr<UINavigationController> navigation;
    Id at = window ? Id(window->rootViewController()) : nullptr;
    // The innermost stack on screen: through presented screens and stacks.
    for (int depth = 0; at && depth < 16; ++depth) {
        if (auto n = runtime::cast<UINavigationController>(at)) navigation = n;
        auto vc = runtime::cast<UIViewController>(at);
        Id next = vc ? vc->presentedViewController() : nullptr;
        // A presented screen covers the stack beneath it, so the top of the stack is followed only
        // when nothing is presented.
        if (!next && navigation && navigation == at) next = navigation->topViewController();
        if (next == at) break;
        at = next;
    }
    // A stack with only its root has nothing to go back to.
    if (!navigation || navigation->stack().size() < 2) return false;
    Id d = delegate();
    // The delegate can veto the pop by answering false; without the method, the pop goes ahead.
    if (responds(d, "statusBarShouldPopForBackButtonPressed:"_sel) &&
        !send<bool(Id)>(d, "statusBarShouldPopForBackButtonPressed:"_sel, Id(navigation)))
        return false;
    return send<Id(bool)>(navigation, "popViewControllerAnimated:"_sel, true) != nullptr;
}

// Asks the snapshot delegate for a context, stores it and then calls done, so done can already
// read it from the application. Without a delegate that can prepare one, done gets null at once
// and the stored context stays.
void KUICApplication::_requestSnapshot(const std::function<void(const Id &)> &done) {
    Id d = snapshotDelegate();
    // The completion may come long after this call; the strong reference it captures keeps the
    // application alive until then.
    auto self = selfOf(this);
    if (!responds(d, "prepareForSnapshot:completion:"_sel)) {
        if (done) done(nullptr);
        return;
    }
    send<void(bool, std::function<void(Id)>)>(d, "prepareForSnapshot:completion:"_sel, false,
                                              std::function<void(Id)>([self, done](Id context) {
                                                  self->snapshotContext_ = context;
                                                  if (done) done(context);
                                              }));
}

}  // namespace platform::ui
