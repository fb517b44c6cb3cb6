/*
 * Builds the alarm app's window, list and navigation stack at launch, then answers lifecycle, URL,
 * snapshot, handoff and test calls. The later callbacks check the objects made at launch for null
 * before using them. Resigning active, opening one of the app's URLs and the test scripts handled
 * here first return to the root list through popToRoot. The handoff activity is handled in blocks
 * on one serial queue, which keeps its creation ahead of later changes. The navigation test is a
 * state machine whose position lives in file-level variables and advances when the navigation
 * controller reports a new screen.
 */
#include "apps/clock/alarms/app_delegate.h"

#include <chrono>

#include "apps/clock/alarms/detail_view_controller.h"
#include "apps/clock/alarms/edit_delegate.h"
#include "apps/clock/alarms/list_cells.h"
#include "apps/clock/alarms/wot_view_controller.h"
#include "apps/clock/shared/logging.h"
#include "platform/dispatch/clock.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZAlarmManager;
using platform::timeapps::QZTimerManager;
using platform::timeapps::QZUserNotificationActionDispatcher;

namespace {

const platform::log::Handle &alarmLog() { return TTALogForCategory(TTALoggingCategoryWakeAlarmsApp); }
const platform::log::Handle &toolLog() { return TTALogForCategory(TTALoggingCategoryTool); }

constexpr const char *kNavigateTest = "NavigateAlarmScreens";
// Indexed by testSubtest, which names the transition under way, so performNavigationTest expects
// the screen that the current entry ends on: index 0 ends on the detail screen, index 1 on the
// repeat screen, index 7 back on the list. Reordering the entries means changing the switch there
// as well.
constexpr const char *kSubtests[8] = {
    "1 Navigate Alarm From Main To Detail",   "2 Navigate Alarm From Detail To Repeat",
    "3 Navigate Alarm From Repeat To Detail", "4 Navigate Alarm From Detail To WOT",
    "5 Navigate Alarm From WOT To Detail",    "6 Navigate Alarm From Detail To Label",
    "7 Navigate Alarm From Label To Detail",  "8 Navigate Alarm Detail To Main",
};

// The navigation test's state, for the process.
int64_t testAlarmRow = 0;
int64_t testIterations = 0;
// The navigation controller's own delegate, held while the app delegate stands in for it and put
// back after the last round.
Id savedNavigationDelegate;
int testSubtest = 0;

// Gives 0 when the options are not a dictionary, the key is absent or its value is not a number,
// so the test code needs no checks of its own.
int64_t integerOption(const Id &options, const char *key) {
    auto dictionary = platform::runtime::cast<platform::runtime::QFDictionary>(options);
    auto number = dictionary ? platform::runtime::cast<platform::runtime::QFNumber>(dictionary->objectForKey(key)) : nullptr;
    return number ? number->integerValue() : 0;
}

template <class T>
bool isA(const Id &o) {
    return platform::runtime::cast<T>(o) != nullptr;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppNavigationController) {
    c.method<&WakeAlarmsAppNavigationController::childViewControllerForStatusBarStyle>("childViewControllerForStatusBarStyle");
}

// The strings are the names by which the runtime finds these members. A C++ method can be renamed
// freely, but changing its string cuts off callers that send the selector.
PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppAppDelegate) {
    using C = WakeAlarmsAppAppDelegate;
    c.property<&C::mainAppWindow>("mainAppWindow");
    c.property<&C::alarmViewController>("alarmViewController");
    c.property<&C::navigationController>("navigationController");
    c.property<&C::alarmManager>("alarmManager");
    c.property<&C::timerManager>("timerManager");
    c.property<&C::dispatcher>("dispatcher");
    c.method<&C::applicationWillFinishLaunchingWithOptions>("application:willFinishLaunchingWithOptions:");
    c.method<&C::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&C::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&C::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&C::applicationDidEnterBackground>("applicationDidEnterBackground:");
    c.method<&C::applicationWillEnterForeground>("applicationWillEnterForeground:");
    c.method<&C::applicationWillTerminate>("applicationWillTerminate:");
    c.method<&C::statusBarShouldPopForBackButtonPressed>("statusBarShouldPopForBackButtonPressed:");
    c.method<&C::applicationOpenURLSourceApplicationAnnotation>("application:openURL:sourceApplication:annotation:");
    c.classMethod<&C::urlIsList>("urlIsList:");
    c.classMethod<&C::alarmIDFromURL>("alarmIDFromURL:");
    c.method<&C::prepareForSnapshotCompletion>("prepareForSnapshot:completion:");
    c.method<&C::_dateAfterNextFiringAlarm>("_dateAfterNextFiringAlarm");
    c.method<&C::_showingGlanceableUI>("_showingGlanceableUI");
    c.method<&C::navigationControllerDidShowViewControllerAnimated>("navigationController:didShowViewController:animated:");
    c.method<&C::applicationRunTestOptions>("application:runTest:options:");
    c.method<&C::performNavigationTest>("performNavigationTest");
    c.method<&C::_createUserActivity>("_createUserActivity");
    c.method<&C::_setUserActivityCurrent>("_setUserActivityCurrent:");
    c.method<&C::_invalidateUserActivity>("_invalidateUserActivity");
    c.ivar<&C::userActivity_>("_userActivity");
    c.conformsTo("UINavigationControllerDelegate");
    c.conformsTo("UIApplicationDelegate");
}

// The queue is made on first request. Being serial, it runs blocks in the order they were queued,
// so the create block queued at launch comes before the first becomeCurrent.
std::shared_ptr<platform::dispatch::Queue> WakeAlarmsAppAppDelegate::activityQueue() {
    if (!activityQueue_) activityQueue_ = platform::dispatch::Queue::createSerial("com.ovrin.WakeAlarmsApp.activity");
    return activityQueue_;
}

bool WakeAlarmsAppAppDelegate::applicationWillFinishLaunchingWithOptions(const Id &, const Id &) {
    // The warm-up runs on a global queue so that launch does not wait for it. Nothing waits for
    // its end either, so applicationDidFinishLaunchingWithOptions cannot count on it being done.
    platform::dispatch::Queue::global()->async([] {
        QZAlarmManager::warmUp();
        QZTimerManager::warmUp();
        QZUserNotificationActionDispatcher::warmUp();
    });
    return true;
}

// The order of construction matters: the dispatcher takes both managers, the list takes the alarm
// manager, and the navigation controller takes the list as its root.
bool WakeAlarmsAppAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window_->setBackgroundColor(UIColor::blackColor());
    window_->setTintColor(UIColor::systemOrangeColor());
    alarmManager_ = make<QZAlarmManager>(QZAlarmManager::runtimeClass(), "init"_sel);
    timerManager_ = make<QZTimerManager>(QZTimerManager::runtimeClass(), "init"_sel);
    dispatcher_ = make<QZUserNotificationActionDispatcher>(QZUserNotificationActionDispatcher::runtimeClass(),
                                                          "initWithAlarmManager:timerManager:"_sel, Id(alarmManager_),
                                                          Id(timerManager_));
    list_ = make<WakeAlarmsAppMainViewController>(WakeAlarmsAppMainViewController::runtimeClass(),
                                                  "initWithAlarmManager:pushAlertsMonitor:"_sel, Id(alarmManager_), Id());
    navigation_ = make<WakeAlarmsAppNavigationController>(WakeAlarmsAppNavigationController::runtimeClass(),
                                                          "initWithRootViewController:"_sel,
                                                          std::static_pointer_cast<UIViewController>(list_));
    navigation_->setNavigationBarHidden(true);
    window_->setRootViewController(navigation_);
    window_->makeKeyAndVisible();
    // shared_from_this() needs a shared_ptr that already owns this object, so these two calls
    // could not move into a constructor.
    setDelegate(shared_from_this());
    setSnapshotDelegate(shared_from_this());
    _createUserActivity();
    return true;
}

void WakeAlarmsAppAppDelegate::applicationDidBecomeActive(const Id &) {
    if (window_) window_->makeKeyWindow();
    _setUserActivityCurrent(true);
}

void WakeAlarmsAppAppDelegate::applicationWillResignActive(const Id &) {
    // The list is told before the pop, while the stack is still as the user left it.
    if (list_) list_->willResignActive();
    popToRoot(false);
    _setUserActivityCurrent(false);
}

void WakeAlarmsAppAppDelegate::applicationWillTerminate(const Id &) { _invalidateUserActivity(); }

// Saves a pending edit when Back returns to the list. The screen being left is still last on the
// stack, so the entry before it is where the pop lands. With list and detail, size 2, index 0 is
// the list. With a repeat screen on top, index 1 is the detail screen, the cast gives null and
// nothing is saved yet. The result is true in each case, so the pop is never held back.
bool WakeAlarmsAppAppDelegate::statusBarShouldPopForBackButtonPressed(const Id &) {
    if (!navigation_) return true;
    const auto &stack = navigation_->stack();
    if (stack.size() >= 2)
        if (auto list = platform::runtime::cast<WakeAlarmsAppMainViewController>(Id(stack[stack.size() - 2]));
            list && list->alarmModified())
            list->saveEditedAlarm(true);
    return true;
}

void WakeAlarmsAppAppDelegate::popToRoot(bool animated) {
    if (navigation_) send<Id(bool)>(navigation_, "popToRootViewControllerAnimated:"_sel, animated);
}

bool WakeAlarmsAppAppDelegate::urlIsList(const Id &object) {
    auto url = platform::runtime::cast<QFURL>(object);
    return url && url->host() == "list";
}

// Drops the leading slash: "/ABC" gives "ABC", while an empty path or a bare "/" gives "". An
// identifier over the limit is discarded whole rather than cut, since a shortened one could match
// a different alarm.
std::string WakeAlarmsAppAppDelegate::alarmIDFromURL(const Id &object) {
    auto url = platform::runtime::cast<QFURL>(object);
    const std::string path = url ? url->path() : std::string();
    if (path.size() <= 1) return "";
    std::string id = path.substr(1);
    // Outside input: only ever looked up by value, and never longer than an identifier can be.
    return id.size() <= kWakeAlarmsAppMaxURLAlarmID ? id : "";
}

// The scheme is checked before the screen changes, so another scheme's URL is refused with the
// stack untouched. A URL of the app's own scheme counts as handled even when its host is not
// "list" or it carries no identifier; it then just shows the list.
bool WakeAlarmsAppAppDelegate::applicationOpenURLSourceApplicationAnnotation(const Id &, const Id &object,
                                                                             const std::string &, const Id &) {
    auto url = platform::runtime::cast<QFURL>(object);
    alarmLog().debug("Launched with url=%@", url ? url->absoluteString() : std::string());
    if (!url || url->scheme() != kWakeAlarmsAppURLScheme) return false;
    popToRoot(false);
    if (urlIsList(url)) {
        const std::string alarmID = alarmIDFromURL(url);
        alarmLog().debug("Parsed alarmID=%@", alarmID);
        if (!alarmID.empty() && list_) list_->scrollToRowForAlarmID(alarmID);
    }
    return true;
}

// The moment a snapshot goes stale: one second past the next firing, so an alarm at 1000 seconds
// gives 1001 and the picture outlasts the alarm it shows. With no next alarm or no fire date, a
// far-future constant stands in.
Id WakeAlarmsAppAppDelegate::_dateAfterNextFiringAlarm() {
    auto next = alarmManager_ ? platform::runtime::cast<QZAlarm>(alarmManager_->nextAlarmSync()) : nullptr;
    auto date = next ? platform::runtime::cast<platform::runtime::QFDate>(next->nextFireDate()) : nullptr;
    if (!date) return std::make_shared<platform::runtime::QFDate>(kWakeAlarmsAppDistantFuture);
    return std::make_shared<platform::runtime::QFDate>(date->timeIntervalSinceReferenceDate() + 1);
}

bool WakeAlarmsAppAppDelegate::_showingGlanceableUI() {
    return navigation_ && isA<WakeAlarmsAppMainViewController>(navigation_->visibleViewController());
}

void WakeAlarmsAppAppDelegate::prepareForSnapshotCompletion(bool returnToGlanceable, const std::function<void(Id)> &completion) {
    alarmLog().notice("Application preparing for a snapshot");
    if (returnToGlanceable) {
        alarmLog().notice("Application returning to glanceable UI for a snapshot");
        popToRoot(false);
    }
    // This must follow the pop, because _showingGlanceableUI() looks at the visible controller as
    // the context is built. When no return was asked for, the stack stays as it is and the flag is
    // false on any screen but the list.
    auto context = KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(_dateAfterNextFiringAlarm(),
                                                                                          nullptr, _showingGlanceableUI());
    alarmLog().notice("Application is prepared and sending snapshot service this context: %@", Id(context));
    // Calling an empty std::function throws, so a caller that passes none is allowed for.
    if (completion) completion(context);
}

// ---- the handoff activity ----

void WakeAlarmsAppAppDelegate::_createUserActivity() {
    std::weak_ptr<WakeAlarmsAppAppDelegate> weak = selfOf(this);
    // The weak capture keeps a waiting block from prolonging the delegate's life. The check inside
    // the block, on the queue itself, makes a second request keep the first activity.
    activityQueue()->async([weak] {
        auto self = weak.lock();
        if (!self || self->userActivity_) return;
        self->userActivity_ = make<QFUserActivity>(QFUserActivity::runtimeClass(), "initWithActivityType:"_sel,
                                                   std::string(kWakeAlarmsAppActivityType));
    });
}

void WakeAlarmsAppAppDelegate::_setUserActivityCurrent(bool current) {
    std::weak_ptr<WakeAlarmsAppAppDelegate> weak = selfOf(this);
    activityQueue()->async([weak, current] {
        auto self = weak.lock();
        // The activity is tested inside the block rather than before queuing, since at that
        // earlier point the create block may not have run yet.
        if (!self || !self->userActivity_) return;
        if (current) self->userActivity_->becomeCurrent();
        else self->userActivity_->resignCurrent();
    });
}

void WakeAlarmsAppAppDelegate::_invalidateUserActivity() {
    // On the activity's own queue, which the other steps keep to.
    auto self = selfOf(this);
    // Waiting here means the activity is invalidated before applicationWillTerminate returns,
    // after any blocks queued earlier. A call from a block already on this queue would wait for
    // itself.
    activityQueue()->sync([self] {
        if (self->userActivity_) self->userActivity_->invalidate();
    });
}

std::shared_ptr<QFUserActivity> WakeAlarmsAppAppDelegate::_userActivityForTesting() {
    std::shared_ptr<QFUserActivity> out;
    auto self = selfOf(this);
    // Capturing out by reference works because sync returns only once the block has run; with
    // async the variable could be gone by then.
    activityQueue()->sync([self, &out] { out = self->userActivity_; });
    return out;
}

// ---- the scripted tests ----

void WakeAlarmsAppAppDelegate::selectListRow(int64_t row) {
    auto table = list_ ? list_->tableView() : nullptr;
    if (!table) return;
    auto path = QFIndexPath::indexPathForRowInSection(row, 0);
    table->selectRowAtIndexPathAnimatedScrollPosition(path, true, 1);
    // The selection is followed by an explicit message to the list, so the row's action runs as it
    // would for a tap.
    send<void(Id, Id)>(list_, "tableView:didSelectRowAtIndexPath:"_sel, Id(table), Id(path));
}

// Works only while the detail screen is the visible one; on another screen it returns without
// doing anything, and the navigation test then gets no new screen to move on from.
void WakeAlarmsAppAppDelegate::selectDetailRow(int64_t row) {
    auto detail = navigation_ ? platform::runtime::cast<WakeAlarmsAppDetailViewController>(navigation_->visibleViewController())
                              : nullptr;
    auto table = detail ? detail->tableView() : nullptr;
    if (!table) return;
    auto path = QFIndexPath::indexPathForRowInSection(row, 0);
    table->selectRowAtIndexPathAnimatedScrollPosition(path, false, 0);
    send<void(Id, Id)>(detail, "tableView:didSelectRowAtIndexPath:"_sel, Id(table), Id(path));
}

// Handles three test names itself and passes other names to the superclass. A true result means
// the name was recognised, not that the test passed: failures are reported through
// failedTestWithFailure, and two of the scripts go on after this method has returned.
bool WakeAlarmsAppAppDelegate::applicationRunTestOptions(const Id &application, const std::string &name, const Id &options) {
    auto self = selfOf(this);
    if (name == "ScrollAlarmList") {
        popToRoot(false);
        auto table = list_ ? list_->tableView() : nullptr;
        // A table outside the view hierarchy cannot be scrolled on screen, so it counts as a
        // failure just like a missing one. The test is marked as started before it is marked as
        // failed.
        if (!table || !table->superview()) {
            startedTest(name);
            failedTestWithFailure(name, "no alarm list");
            return true;
        }
        table->_performScrollTestIterationsDelta(name, integerOption(options, "iterations"), integerOption(options, "offset"));
        return true;
    }
    if (name == "ScrollAlarmDetailList") {
        popToRoot(false);
        selectListRow(testAlarmRow);
        // The figures are read now and copied into the delayed block, which therefore does not
        // need the options object to stay alive.
        const int64_t iterations = integerOption(options, "iterations"), offset = integerOption(options, "offset");
        // The harness's figure as a wait: seconds past the nanoseconds' range would wrap into the past.
        const auto delay = platform::dispatch::waitOfSeconds(static_cast<double>(integerOption(options, "delayInSeconds")));
        std::weak_ptr<WakeAlarmsAppAppDelegate> weak = self;
        platform::dispatch::Queue::main()->after(delay, [weak, name, iterations, offset] {
            auto s = weak.lock();
            if (!s) return;
            // The push begun by selectListRow has had the delay to finish, so the visible
            // controller is looked up only now. Looking it up before the wait could still find the
            // list.
            auto detail = s->navigation_ ? platform::runtime::cast<WakeAlarmsAppDetailViewController>(
                                               s->navigation_->visibleViewController())
                                         : nullptr;
            if (detail && detail->tableView()) {
                detail->tableView()->_performScrollTestIterationsDelta(name, iterations, offset);
            } else {
                s->startedTest(name);
                s->failedTestWithFailure(name, "not on the alarm detail screen");
            }
        });
        return true;
    }
    if (name == kNavigateTest) {
        testIterations = integerOption(options, "iterations");
        testAlarmRow = 0;
        // The pop is issued before the delegate is replaced, so that returning to the list is not
        // taken for a step of the test.
        popToRoot(false);
        savedNavigationDelegate = navigation_ ? navigation_->delegate() : nullptr;
        if (navigation_) navigation_->setDelegate(self);
        startedTest(name);
        if (navigation_ && isA<WakeAlarmsAppMainViewController>(navigation_->visibleViewController())) {
            // State and start mark are set before the row is selected, because showing the detail
            // screen is what finishes subtest 0.
            testSubtest = 0;
            startedSubTestForTest(kSubtests[0], kNavigateTest);
            selectListRow(testAlarmRow);
        }
        return true;
    }
    (void)application;
    return platform::runtime::sendSuper<bool(std::string, Id)>(KUICApplication::runtimeClass(), this, "runTest:options:"_sel,
                                                               name, options);
}

void WakeAlarmsAppAppDelegate::navigationControllerDidShowViewControllerAnimated(const Id &, const Id &, bool) {
    std::weak_ptr<WakeAlarmsAppAppDelegate> weak = selfOf(this);
    // The step is finished in a commit handler instead of at once, tying its end to the
    // transaction that puts the new screen up.
    CATransaction::addCommitHandlerForPhase(
        [weak] {
            auto s = weak.lock();
            if (!s) return;
            // The finish mark has to come first: performNavigationTest moves testSubtest on, and
            // the wrong name would then be closed.
            s->finishedSubTestForTest(kSubtests[testSubtest], kNavigateTest);
            s->performNavigationTest();
        },
        1);
}

// The format must hold exactly one "%@", which the visible controller fills.
void WakeAlarmsAppAppDelegate::failNavigationTest(const char *format, const Id &visible) {
    toolLog().error(format, visible);
    failedTestWithFailure(kNavigateTest, "unexpected screen");
    popToRoot(false);
}

// Runs once for each screen shown: checks that it is the one the current subtest leads to, starts
// the next subtest, and triggers the navigation that will bring the following call. One round goes
// list, detail, repeat, detail, wheels, detail, dictation, detail, list, which is subtests 0 to 7.
void WakeAlarmsAppAppDelegate::performNavigationTest() {
    if (!navigation_) return;
    Id visible = navigation_->visibleViewController();
    // Call this before navigating, since the next screen's report reads testSubtest to know which
    // subtest it ends.
    auto next = [&](int index) {
        testSubtest = index;
        startedSubTestForTest(kSubtests[index], kNavigateTest);
    };
    auto pop = [&] { send<Id(bool)>(navigation_, "popViewControllerAnimated:"_sel, true); };
    switch (testSubtest) {
        case 0:
        case 2:
        case 4:
        case 6:
            if (!isA<WakeAlarmsAppDetailViewController>(visible))
                return failNavigationTest("Expected to be on Alarm detail screen.  Current view controller: %@", visible);
            next(testSubtest + 1);
            if (testSubtest == 7) return pop();
            // next() has already advanced testSubtest, so these are the new values: 1 selects
            // detail row 1 for the repeat screen, 3 selects row 0 for the wheels, and 5 selects
            // row 2 for dictation. Coming from 6 the value is 7, which has popped to the list
            // above.
            return selectDetailRow(testSubtest == 1 ? 1 : testSubtest == 3 ? 0 : 2);
        case 1:
            if (!isA<WakeAlarmsAppRepeatViewController>(visible))
                return failNavigationTest("Expected to be on Alarm repeat screen.  Current view controller: %@", visible);
            next(2);
            return pop();
        case 3:
            if (!isA<WakeAlarmsAppWOTViewController>(visible))
                return failNavigationTest("Expected to be on Alarm Wheels of Time screen.  Current view controller: %@", visible);
            next(4);
            return pop();
        case 5:
            if (!isA<KUICDictationViewController>(visible))
                return failNavigationTest("Expected to be on Alarm dictation screen.  Current view controller: %@", visible);
            next(6);
            return pop();
        case 7:
            if (!isA<WakeAlarmsAppMainViewController>(visible))
                return failNavigationTest("Expected to be on Alarm main screen.  Current view controller: %@", visible);
            // Each round uses the next alarm row. With 2 iterations rows 0 and 1 are visited, then
            // the row reaches 2 and the test ends. The count is checked after a round, so 0
            // iterations still run one. The list needs at least as many alarms as there are
            // rounds.
            ++testAlarmRow;
            if (testAlarmRow >= testIterations) {
                finishedTest(kNavigateTest);
                // The former delegate goes back before the last popToRoot, so that call cannot
                // feed another step into the finished test.
                navigation_->setDelegate(savedNavigationDelegate);
                savedNavigationDelegate = nullptr;
                return popToRoot(false);
            }
            next(0);
            return selectListRow(testAlarmRow);
        default:
            return;
    }
}

void registerWakeAlarmsAppClasses() {
    // The loop body does nothing; the work is in building the list, which calls runtimeClass() on
    // each class named. A class added to the app's screens belongs here too.
    for (auto cls : {WakeAlarmsAppAppDelegate::runtimeClass(), WakeAlarmsAppNavigationController::runtimeClass(),
                     WakeAlarmsAppMainViewController::runtimeClass(), WakeAlarmsAppDetailViewController::runtimeClass(),
                     WakeAlarmsAppRepeatViewController::runtimeClass(), WakeAlarmsAppWOTViewController::runtimeClass(),
                     WakeAlarmsAppMainListCell::runtimeClass(), WakeAlarmsAppAddCell::runtimeClass(),
                     WakeAlarmsAppUtility::runtimeClass()})
        (void)cls;
}

}  // namespace apps
