/*
 * Runs the stopwatch app's life cycle and its scripted performance tests. Launch builds the window
 * around the face switcher, then subscribes to model and layout notifications, which arrive as
 * selector sends to the delegate itself. State changes drive the wake request held while the
 * stopwatch runs, and both state and layout changes mark the snapshot stale. The user activity is
 * created, used and invalidated on one serial queue, which launch must set up first. The tests
 * drive the same switcher and shared model, mostly through delayed main-queue blocks that hold
 * weak references.
 */
#include "apps/clock/stopwatch/app_delegate.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "apps/clock/shared/logging.h"
#include "apps/clock/stopwatch/analog_face.h"
#include "apps/clock/stopwatch/base_face.h"
#include "platform/timeapps/stopwatch_model.h"

namespace apps {

using namespace platform::runtime::literals;
using namespace std::chrono_literals;
using platform::runtime::QFDictionary;
using platform::runtime::QFNumber;
using platform::runtime::QFString;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::timeapps::TKSStopwatchModel;

// These strings are the names by which the runtime finds the methods. The observers set up at
// launch and runTest:options: send by selector, so a handler renamed here must be renamed there as
// well. Each colon stands for one argument.
PLATFORM_RUNTIME_REGISTER(LapTimerAppAppDelegate) {
    c.method<&LapTimerAppAppDelegate::applicationDidFinishLaunchingWithOptions>(
        "application:didFinishLaunchingWithOptions:");
    c.method<&LapTimerAppAppDelegate::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&LapTimerAppAppDelegate::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&LapTimerAppAppDelegate::applicationWillTerminate>("applicationWillTerminate:");
    c.method<&LapTimerAppAppDelegate::applicationDidEnterBackground>("applicationDidEnterBackground:");
    c.method<&LapTimerAppAppDelegate::applicationWillEnterForeground>("applicationWillEnterForeground:");
    c.method<&LapTimerAppAppDelegate::applicationOpenURLSourceApplicationAnnotation>(
        "application:openURL:sourceApplication:annotation:");
    c.method<&LapTimerAppAppDelegate::prepareForSnapshotCompletion>("prepareForSnapshot:completion:");
    c.method<&LapTimerAppAppDelegate::handleStopwatchModelStateChanged>("handleStopwatchModelStateChanged:");
    c.method<&LapTimerAppAppDelegate::handleSignificantLayoutChange>("handleSignificantLayoutChange:");
    c.method<&LapTimerAppAppDelegate::updateApplicationStickiness>("updateApplicationStickiness");
    c.method<&LapTimerAppAppDelegate::_notifyNeedsSnapshot>("_notifyNeedsSnapshot");
    c.method<&LapTimerAppAppDelegate::_createUserActivity>("_createUserActivity");
    c.method<&LapTimerAppAppDelegate::_setUserActivityCurrent>("_setUserActivityCurrent:");
    c.method<&LapTimerAppAppDelegate::_invalidateUserActivity>("_invalidateUserActivity");
    c.method<&LapTimerAppAppDelegate::testPrepOptions>("testPrep:options:");
    c.method<&LapTimerAppAppDelegate::runTestOptions>("runTest:options:");
    c.classMethod<&LapTimerAppAppDelegate::_stopwatchStyleFromPPTFaceName>("_stopwatchStyleFromPPTFaceName:");
    c.property<&LapTimerAppAppDelegate::mainAppWindow>("mainAppWindow");
    c.property<&LapTimerAppAppDelegate::localeSentinel>("localeSentinel");
}

namespace {

const platform::log::Handle &log() { return TTALogForCategory(TTALoggingCategoryLapTimerApp); }

// Looks a key up in an options object of unchecked type. Options that are null or not a dictionary
// give null, which the typed helpers below turn into their defaults.
Id option(const Id &options, const char *key) {
    auto d = platform::runtime::cast<QFDictionary>(options);
    return d ? d->objectForKey(key) : nullptr;
}

// A missing key and a value that is not a number both read as 0, so a caller cannot tell them from
// an explicit 0.
int64_t intOption(const Id &options, const char *key) {
    auto n = platform::runtime::cast<QFNumber>(option(options, key));
    return n ? n->integerValue() : 0;
}

std::string stringOption(const Id &options, const char *key) {
    auto s = platform::runtime::cast<QFString>(option(options, key));
    return s ? s->string() : "";
}

// Far enough ahead that the snapshot is never stale by date.
constexpr double kDistantFuture = 63113904000.0;

}  // namespace

// Observers were added with this object as their owner, so one call drops them all. A notification
// that still arrives finds the weak reference expired and does nothing.
LapTimerAppAppDelegate::~LapTimerAppAppDelegate() { platform::notify::Center::defaultCenter().removeObservers(this); }

bool LapTimerAppAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    if (shouldMakeUIForDefaultPNG()) setStatusBarHidden(true);
    mainAppWindow_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    mainAppWindow_->setBackgroundColor(UIColor::blackColor());
    mainAppWindow_->setRootViewController(
        make<LapTimerAppSwitcherViewController>(LapTimerAppSwitcherViewController::runtimeClass(), "init"_sel));
    mainAppWindow_->makeKeyAndVisible();
    // shared_from_this needs the delegate to be owned by a shared_ptr already, so this cannot move
    // into a constructor.
    setSnapshotDelegate(shared_from_this());

    auto &center = platform::notify::Center::defaultCenter();
    // The notification centre keeps the callbacks, so they hold the delegate weakly and do not
    // prolong its life.
    std::weak_ptr<LapTimerAppAppDelegate> weak = selfOf(this);
    auto observe = [&](const std::string &name, const char *selector) {
        // The callback keeps the bare selector pointer, so pass string literals, which outlive the
        // registration. The handlers receive an empty Id instead of the notification and therefore
        // cannot read its contents.
        center.addObserver(
            name, nullptr, nullptr,
            [weak, selector](const platform::notify::Notification &) {
                if (auto self = weak.lock()) send<void(Id)>(self, platform::runtime::selector(selector), Id());
            },
            this);
    };
    observe(platform::timeapps::TKSStopwatchModelStateChangedNotification, "handleStopwatchModelStateChanged:");
    observe(platform::timeapps::TKSStopwatchModelLapAddedNotification, "handleSignificantLayoutChange:");
    observe(TSWSwitcherDidChangeStyle, "handleSignificantLayoutChange:");
    observe(TSWAnalogLayoutDidChange, "handleSignificantLayoutChange:");

    localeSentinel_ = make<TTALocaleSentinel>(TTALocaleSentinel::runtimeClass(), "init"_sel);
    // The queue must exist before _createUserActivity, which uses it without a null check. Being
    // serial, it lets userActivity_ be shared between threads without a lock.
    activityQueue_ = platform::dispatch::Queue::createSerial("com.ovrin.laptimerapp.useractivity",
                                                             platform::dispatch::Queue::global());
    _createUserActivity();
    return true;
}

// Stickiness is checked again here because the wake request may have expired while the stopwatch
// kept running; in that case a new one is begun.
void LapTimerAppAppDelegate::applicationDidBecomeActive(const Id &) {
    updateApplicationStickiness();
    if (mainAppWindow_) mainAppWindow_->makeKeyWindow();
    _setUserActivityCurrent(true);
}

void LapTimerAppAppDelegate::applicationWillResignActive(const Id &) { _setUserActivityCurrent(false); }

void LapTimerAppAppDelegate::applicationWillTerminate(const Id &) { _invalidateUserActivity(); }

// Answers whether the URL is one of the app's own by comparing the scheme alone. Nothing is
// navigated or changed, and an object that is not a URL gives false.
bool LapTimerAppAppDelegate::applicationOpenURLSourceApplicationAnnotation(const Id &, const Id &object,
                                                                           const std::string &, const Id &) {
    auto url = platform::runtime::cast<QFURL>(object);
    return url && url->scheme() == kLapTimerAppURLScheme;
}

void LapTimerAppAppDelegate::prepareForSnapshotCompletion(bool, const std::function<void(Id)> &completion) {
    log().notice("Application preparing for a snapshot...");
    auto context = KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(
        std::make_shared<platform::runtime::QFDate>(kDistantFuture), nullptr, true);
    log().notice("Application is prepared and sending snapshot service this context:  %@", Id(context));
    // Calling an empty std::function throws, hence the test.
    if (completion) completion(context);
}

void LapTimerAppAppDelegate::handleStopwatchModelStateChanged(const Id &) {
    updateApplicationStickiness();
    // The snapshot shows the state (buttons, running time): it is stale too.
    _notifyNeedsSnapshot();
}

// Laps, face switches and analog layout changes alter the picture but arrive apart from the state
// notification, so here just the snapshot is renewed.
void LapTimerAppAppDelegate::handleSignificantLayoutChange(const Id &) { _notifyNeedsSnapshot(); }

// Brings the wake request into line with the model, and can be called at any time. The identifier
// doubles as the flag: empty means no request is held. Running with none held begins one, not
// running with one held ends it, and the other two combinations do nothing, so repeated calls
// never stack requests.
void LapTimerAppAppDelegate::updateApplicationStickiness() {
    int64_t state = TKSStopwatchModel::sharedStopwatchModel()->state();
    bool running = state == platform::timeapps::kStopwatchRunning;
    if (!running && !appOnWakeWhileActiveIdentifier_.empty()) {
        endAppOnWakeWhileActive(appOnWakeWhileActiveIdentifier_);
        // An ended request holds nothing: the next start begins a new one.
        appOnWakeWhileActiveIdentifier_.clear();
    } else if (running && appOnWakeWhileActiveIdentifier_.empty()) {
        std::weak_ptr<LapTimerAppAppDelegate> weak = selfOf(this);
        // On expiry the handler empties the identifier, so the next call made while the stopwatch
        // runs begins a fresh request instead of assuming the old one still holds.
        appOnWakeWhileActiveIdentifier_ = beginAppOnWakeWhileActiveWithExpirationHandler([weak] {
            if (auto self = weak.lock()) self->appOnWakeWhileActiveIdentifier_.clear();
        });
    }
}

void LapTimerAppAppDelegate::_notifyNeedsSnapshot() {
    log().notice("Application is notifying snapshot system of a need for a new snapshot");
    if (auto app = sharedKUICApplication()) app->setSnapshotContext(KUICSnapshotContext::invalidSnapshotContext());
}

void LapTimerAppAppDelegate::_createUserActivity() {
    auto self = selfOf(this);
    // The block holds the delegate strongly, keeping it alive until the block has run. The null
    // test inside makes repeated calls keep the first activity.
    activityQueue_->async([self] {
        if (!self->userActivity_)
            self->userActivity_ = make<QFUserActivity>(QFUserActivity::runtimeClass(), "initWithActivityType:"_sel,
                                                       std::string(kLapTimerAppUserActivityType));
    });
}

void LapTimerAppAppDelegate::_setUserActivityCurrent(bool current) {
    // Activation can be reported before launch has made the queue; the call is then dropped.
    if (!activityQueue_) return;
    auto self = selfOf(this);
    activityQueue_->async([self, current] {
        // The toolkit keeps one current activity and has no resigning of it:
        // an activity stops being current when another becomes current.
        if (self->userActivity_ && current) self->userActivity_->becomeCurrent();
    });
}

void LapTimerAppAppDelegate::_invalidateUserActivity() {
    if (!activityQueue_) return;
    auto self = selfOf(this);
    // Waits for the block, so the activity is invalidated before termination goes on, and a
    // creation queued earlier has run by then. Calling this from a block on the same queue would
    // deadlock.
    activityQueue_->sync([self] {
        if (self->userActivity_) self->userActivity_->invalidate();
    });
}

std::shared_ptr<QFUserActivity> LapTimerAppAppDelegate::_userActivity() const {
    std::shared_ptr<QFUserActivity> out;
    // The pointer is copied on the queue that writes it, after the blocks already queued.
    // Capturing out by reference is sound because sync returns once the block has finished. As
    // above, not to be called from that queue.
    if (activityQueue_) activityQueue_->sync([&] { out = userActivity_; });
    return out;
}

// Null before the window exists or when its root is some other controller; the tests check for
// that.
std::shared_ptr<LapTimerAppSwitcherViewController> LapTimerAppAppDelegate::switcher() const {
    return mainAppWindow_ ? platform::runtime::cast<LapTimerAppSwitcherViewController>(
                                Id(mainAppWindow_->rootViewController()))
                          : nullptr;
}

// ---- the performance tests ----

uint64_t LapTimerAppAppDelegate::_stopwatchStyleFromPPTFaceName(const std::string &name) {
    std::string lower = name;
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    // "Hybrid" becomes "hybrid" and gives 3; an empty or unknown name falls through to 0, the
    // analog face.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "digital") return 1;
    if (lower == "graph") return 2;
    if (lower == "hybrid") return 3;
    return 0;
}

void LapTimerAppAppDelegate::testPrepOptions(const std::string &, const Id &) {
    TKSStopwatchModel::sharedStopwatchModel()->pptTestPrep();
}

bool LapTimerAppAppDelegate::runTestOptions(const std::string &name, const Id &options) {
    // Preparation runs for every name, including those passed on to the superclass below.
    send<void(std::string, Id)>(this, "testPrep:options:"_sel, name, options);
    auto sw = switcher();
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    // Looks the face up on each call instead of once, so a send after switchTo reaches the newly
    // shown face.
    auto face = [&sw]() -> Id { return sw ? Id(sw->currentViewController()) : nullptr; };
    auto switchTo = [&sw](uint64_t style) {
        if (sw) send<void(uint64_t)>(sw, "switchToStyle:"_sel, style);
    };
    auto sendToFace = [&face](const char *selector) {
        Id f = face();
        // The layout selectors belong to the analog face; with another face showing, the send is
        // skipped.
        if (f && platform::runtime::respondsToSelector(f, platform::runtime::selector(selector)))
            send<void>(f, platform::runtime::selector(selector));
    };
    if (name == "AnalogSwitchToCompressed") {
        // The face switch comes before startedTest, so its cost stays out of the measurement.
        switchTo(0);
        startedTest(name);
        sendToFace("transitionToMultiDialLayout");
    } else if (name == "AnalogSwitchFromCompressed") {
        // No switch here: this test acts on whichever face is current.
        startedTest(name);
        sendToFace("transitionToSingleDialLayout");
    } else if (name == "GraphManyLaps" || name == "HybridManyLaps") {
        switchTo(name == "GraphManyLaps" ? 2 : 3);
        model->start();
        startedTest(name);
        lapLoop(name, 15);
    } else if (name == "AnalogManyLaps") {
        switchTo(0);
        sendToFace("transitionToMultiDialLayout");
        model->start();
        startedTest(name);
        lapLoop(name, 15);
    } else if (name == "AnalogScrollLaps") {
        scrollTest(name, 0, true, options);
    } else if (name == "DigitalScrollLaps") {
        scrollTest(name, 1, false, options);
    } else if (name == "SwitchFacesThenStartSession") {
        switchFacesThenStartSession(name, options);
    } else {
        // Names not handled above go to the superclass, whose answer is returned.
        return sendSuper<bool(std::string, Id)>(KUICApplication::runtimeClass(), this, "runTest:options:"_sel, name,
                                                options);
    }
    return true;
}

// Adds a lap, then calls itself again 250 ms later with n - 1, until n is negative. Starting from
// 15 it laps for 15 down to 0, which is 16 laps, and the seventeenth call, about 4 seconds in,
// stops the model and reports the end. The first lap happens at once, inside the caller.
void LapTimerAppAppDelegate::lapLoop(const std::string &name, int n) {
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    if (n < 0) {
        model->stop();
        finishedTest(name);
        return;
    }
    model->lap();
    std::weak_ptr<LapTimerAppAppDelegate> weak = selfOf(this);
    platform::dispatch::Queue::main()->after(250ms, [weak, name, n] {
        if (auto self = weak.lock()) self->lapLoop(name, n - 1);
    });
}

void LapTimerAppAppDelegate::scrollTest(const std::string &name, uint64_t style, bool multiDial, const Id &options) {
    int64_t iterations = intOption(options, "iterations"), offset = intOption(options, "offset");
    auto sw = switcher();
    if (!sw) return;
    send<void(uint64_t)>(sw, "switchToStyle:"_sel, style);
    Id face = sw->currentViewController();
    if (multiDial && face && platform::runtime::respondsToSelector(face, "transitionToMultiDialLayout"_sel))
        send<void>(face, "transitionToMultiDialLayout"_sel);
    std::weak_ptr<LapTimerAppSwitcherViewController> weak = sw;
    // The scroll starts 250 ms after the switch and layout change, and looks up the face again at
    // that moment. A face without a table view is left alone.
    platform::dispatch::Queue::main()->after(250ms, [weak, name, iterations, offset] {
        auto s = weak.lock();
        if (!s) return;
        auto base = platform::runtime::cast<LapTimerAppBaseViewController>(Id(s->currentViewController()));
        if (base && base->tableView()) base->tableView()->_performScrollTestIterationsDelta(name, iterations, offset);
    });
}

// Measures a face change made through the action menu, followed by starting the stopwatch. The
// steps form a chain: the delayed block presents the menu, its appearance triggers the chosen item
// and the dismissal, and its disappearance starts the model and finishes the test.
void LapTimerAppAppDelegate::switchFacesThenStartSession(const std::string &name, const Id &options) {
    auto sw = switcher();
    if (!sw) return;
    std::string beginFace = stringOption(options, "beginFace"), endFace = stringOption(options, "endFace");
    uint64_t beginStyle = _stopwatchStyleFromPPTFaceName(beginFace), endStyle = _stopwatchStyleFromPPTFaceName(endFace);
    auto model = TKSStopwatchModel::sharedStopwatchModel();
    model->stop();
    model->reset();
    log().info("Switching to style %@", beginFace);
    send<void(uint64_t)>(sw, "switchToStyle:"_sel, beginStyle);

    auto sequencer = make<Sequencer>(Sequencer::runtimeClass(), "initWithSequenceName:"_sel,
                                     platform::format("%s PPT", name.c_str()));
    // The switcher is handed the sequencer, which holds these blocks; strong captures here could
    // close an ownership cycle.
    std::weak_ptr<LapTimerAppSwitcherViewController> weakSwitcher = sw;
    std::weak_ptr<LapTimerAppAppDelegate> weakSelf = selfOf(this);
    sequencer->setActionControllerDidAppearBlock([weakSwitcher, endStyle] {
        log().info("Pressel menu did appear");
        auto s = weakSwitcher.lock();
        if (!s) return;
        auto item = s->actionItemForFaceStyle(endStyle);
        // Performing and dismissing are queued on the main queue instead of being run within the
        // appearance callback. A missing item still dismisses the menu, so the disappearance step
        // can follow.
        platform::dispatch::Queue::main()->async([item] {
            log().info("Performing pressel action item (to switch to another face)");
            if (item) item->perform();
            log().info("Dismissing pressel menu");
            KUICActionController::dismissCurrentActionController();
        });
    });
    sequencer->setActionControllerDidDisappearBlock([weakSwitcher, weakSelf, name] {
        auto model = TKSStopwatchModel::sharedStopwatchModel();
        log().info("Starting stopwatch");
        model->start();
        if (auto s = weakSwitcher.lock()) s->setSequencer(nullptr);
        log().info("Finished test named %@", name);
        if (auto self = weakSelf.lock()) self->finishedTest(name);
        // Stopping comes after finishedTest, so the measurement covers the start but not this
        // cleanup.
        model->stop();
    });
    // Both blocks are in place before the switcher gets the sequencer, and that happens before the
    // menu is presented.
    sw->setSequencer(sequencer);

    platform::dispatch::Queue::main()->after(500ms, [weakSwitcher, weakSelf, name] {
        auto self = weakSelf.lock();
        auto s = weakSwitcher.lock();
        // Checked before startedTest, so a test is not opened when there is nothing left to
        // present the menu.
        if (!self || !s) return;
        log().info("Starting test named %@", name);
        self->startedTest(name);
        if (auto controller = platform::runtime::cast<KUICActionController>(s->actionController())) controller->present();
    });
    // The wait is kept off the main queue, which must stay free to present the menu and to run the
    // perform-and-dismiss block. The capture also keeps the sequencer alive until the wait
    // returns, even after the switcher has let go of it.
    platform::dispatch::Queue::global()->async([sequencer] {
        log().info("Starting sequence of interesting actions (pressel menu actions...)");
        sequencer->waitForSequenceWithTimeout(8.0);
    });
}

}  // namespace apps
