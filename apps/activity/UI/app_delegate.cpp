/*
 * Drives the app from launch to snapshot: it builds the window, health store, model and root
 * screen, then turns links, assistant tasks, time changes and test requests into calls on that
 * screen. One activity summary query is the main data source; its handler moves to the main queue
 * and calls _updateUIForNewActivitySummary, which picks the root screen, passes the summary on and
 * remembers it. That remembered summary is replayed on activation, on privacy changes, after setup
 * and for snapshots. The query token decides whether a start opens a query or only replays.
 * Keynote mode leaves launch early, so no model exists and no query starts.
 */
#include "apps/activity/UI/app_delegate.h"

#include <mutex>

#include "platform/notify/named.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

const platform::log::Handle &activityLog() { return platform::health::VKLogActivity(); }

// An empty optional means the default has not been read yet, which a plain bool could not tell
// apart from a default read as false.
struct ProcessDefaults {
    std::mutex mutex;
    std::optional<bool> keynote, shortResume;
};

// Created on first use and never deleted, so code running during process exit can still reach the
// mutex and the values.
ProcessDefaults &processDefaults() {
    static auto *d = new ProcessDefaults;
    return *d;
}

// The member pointer picks which cached default to fill. The lock is held across the read, so two
// threads cannot both load the same key, and a later change to the stored default goes unseen
// until the cache is reset.
bool readOnce(std::optional<bool> ProcessDefaults::*field, const char *key) {
    auto &d = processDefaults();
    std::lock_guard lock(d.mutex);
    if (!(d.*field)) d.*field = FLDefaultsBool(key);
    return *(d.*field);
}

// Gives null when the options are not a dictionary or the value is not a number, and the callers
// then use their own defaults.
std::shared_ptr<QFNumber> numberOption(const Id &options, const char *key) {
    auto d = platform::runtime::cast<QFDictionary>(options);
    return d ? platform::runtime::cast<QFNumber>(d->objectForKey(key)) : nullptr;
}

// Anything but a date counts as 0, the reference date itself, so a caller that must tell a missing
// date apart has to test for null first, as the snapshot code does.
double secondsOf(const Id &date) {
    auto d = platform::runtime::cast<QFDate>(date);
    return d ? d->timeIntervalSinceReferenceDate() : 0;
}

}  // namespace

// The answer stays fixed for the process, so both launch steps and the time change handler see the
// same mode even if the stored default changes meanwhile.
bool FLFitRingsKeynoteModeEnabled() { return readOnce(&ProcessDefaults::keynote, "EnableKeynoteMode"); }

// The result is in seconds. It serves twice in snapshot preparation: as the idle time after which
// the page goes back to the first one, and as the distance from now to the snapshot's stale date.
double FLFitRingsResumeTimeout() { return readOnce(&ProcessDefaults::shortResume, "ShortResumeTimeout") ? 5.0 : 480.0; }

// Takes the same lock as the reader; after this the next call for either default loads it again.
void FLFitRingsForgetProcessDefaultsForTesting() {
    auto &d = processDefaults();
    std::lock_guard lock(d.mutex);
    d.keynote.reset();
    d.shortResume.reset();
}

// Decides by the host alone and changes no state, so the caller does all the acting. A URL with
// host "steps" gives Steps; an unknown host, or a value that is not a URL, returns the action just
// as it was constructed.
FLFitRingsURLAction FLFitRingsActionForURL(const Id &urlId) {
    FLFitRingsURLAction action;
    auto url = platform::runtime::cast<QFURL>(urlId);
    if (!url) return action;
    const std::string host = url->host();
    if (host == "setup") {
        action.kind = FLFitRingsURLAction::Setup;
        auto components = QFURLComponents::componentsWithURLResolvingAgainstBaseURL(url, false);
        // The kind is already Setup at this point, so a setup link whose components cannot be read
        // is still a setup link, only without a callback.
        if (!components) return action;
        // The query value is only compared, never used as an address: the one accepted value
        // selects a fixed callback URL. The first match ends the search, so repeated items change
        // nothing.
        for (const auto &item : components->queryItemList())
            if (item->name() == "callback-app" && item->hasValue() && item->value() == "exertrack") {
                action.setupCallbackURL = "ExertrackApp://";
                break;
            }
    } else if (host == "overview") {
        action.kind = FLFitRingsURLAction::Overview;
    } else if (host == "steps") {
        action.kind = FLFitRingsURLAction::Steps;
    }
    return action;
}

// ---- the application ----

PLATFORM_RUNTIME_REGISTER(FLFitRingsApplication) {
    c.property<&FLFitRingsApplication::activityAppDelegate>("activityAppDelegate");
    c.method<&FLFitRingsApplication::_extendLaunchTest>("_extendLaunchTest");
}

// ---- the delegate ----

PLATFORM_RUNTIME_REGISTER(FLFitRingsAppDelegate) {
    // The selector strings here are the names that the send calls in this file use. Renaming a
    // method in C++ alone changes nothing for them, but changing a string means changing each
    // matching "_sel" as well.
    c.method<&FLFitRingsAppDelegate::init>("init");
    c.method<&FLFitRingsAppDelegate::applicationWillFinishLaunchingWithOptions>("application:willFinishLaunchingWithOptions:");
    c.method<&FLFitRingsAppDelegate::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&FLFitRingsAppDelegate::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&FLFitRingsAppDelegate::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&FLFitRingsAppDelegate::applicationSignificantTimeChange>("applicationSignificantTimeChange:");
    c.method<&FLFitRingsAppDelegate::applicationOpenURLSourceApplicationAnnotation>(
        "application:openURL:sourceApplication:annotation:");
    c.method<&FLFitRingsAppDelegate::_applicationHandleVeyraTask>("_application:handleVeyraTask:");
    c.method<&FLFitRingsAppDelegate::prepareForSnapshotCompletion>("prepareForSnapshot:completion:");
    c.method<&FLFitRingsAppDelegate::applicationRunTestOptions>("application:runTest:options:");
    c.property<&FLFitRingsAppDelegate::model>("model");
    c.property<&FLFitRingsAppDelegate::goalChangeIsUserInitiated, &FLFitRingsAppDelegate::setGoalChangeIsUserInitiated>(
        "goalChangeIsUserInitiated");
    c.method<&FLFitRingsAppDelegate::didCompleteSetup>("didCompleteSetup");
    c.property<&FLFitRingsAppDelegate::window, &FLFitRingsAppDelegate::setWindow>("window");
    c.property<&FLFitRingsAppDelegate::application>("application");
    c.property<&FLFitRingsAppDelegate::currentTestName, &FLFitRingsAppDelegate::setCurrentTestName>("currentTestName");
    c.method<&FLFitRingsAppDelegate::_keynoteModeEnabled>("_keynoteModeEnabled");
    c.method<&FLFitRingsAppDelegate::_defaultCollectionIntervals>("_defaultCollectionIntervals");
    c.method<&FLFitRingsAppDelegate::_activityRootViewController>("_activityRootViewController");
    c.method<&FLFitRingsAppDelegate::_startEnergyBurnedGoalQuery>("_startEnergyBurnedGoalQuery");
    c.method<&FLFitRingsAppDelegate::_stopEnergyBurnedGoalQuery>("_stopEnergyBurnedGoalQuery");
    c.method<&FLFitRingsAppDelegate::_updateUIForNewActivitySummary>("_updateUIForNewActivitySummary:");
    c.method<&FLFitRingsAppDelegate::_fitnessTrackingDisabledViewController>("_fitnessTrackingDisabledViewController");
    c.method<&FLFitRingsAppDelegate::_didReceiveSignificantTimeChangeNotification>(
        "_didReceiveSignificantTimeChangeNotification");
    c.method<&FLFitRingsAppDelegate::_runFullScrollTestWithOptionsApplication>("_runFullScrollTestWithOptions:application:");
    c.method<&FLFitRingsAppDelegate::_runPushRingmateDataTestWithOptionsApplication>(
        "_runPushRingmateDataTestWithOptions:application:");
    c.ivar<&FLFitRingsAppDelegate::healthStore_>("_healthStore");
    c.ivar<&FLFitRingsAppDelegate::activitySummaryQueryToken_>("_activitySummaryQueryToken");
    c.ivar<&FLFitRingsAppDelegate::lastActivitySummary_>("_lastActivitySummary");
    c.ivar<&FLFitRingsAppDelegate::setupCallbackURLString_>("_setupCallbackURLString");
    c.ivar<&FLFitRingsAppDelegate::trackingDisabledViewController_>("_trackingDisabledViewController");
    c.ivar<&FLFitRingsAppDelegate::activityRootViewController_>("_activityRootViewController");
    c.ivar<&FLFitRingsAppDelegate::activatingUIAssertion_>("_activatingUIAssertion");
    c.ivar<&FLFitRingsAppDelegate::lastActiveTime_>("_lastActiveTime");
    c.ivar<&FLFitRingsAppDelegate::needsActivityRingExplanation_>("_needsActivityRingExplanation");
    c.ivar<&FLFitRingsAppDelegate::isFitnessTrackingEnabled_>("_isFitnessTrackingEnabled");
    c.ivar<&FLFitRingsAppDelegate::window_>("_window");
    c.ivar<&FLFitRingsAppDelegate::model_>("_model");
    c.ivar<&FLFitRingsAppDelegate::application_>("_application");
    c.ivar<&FLFitRingsAppDelegate::currentTestName_>("_currentTestName");
    c.conformsTo("UIApplicationDelegate");
    c.conformsTo("KUICApplicationDelegate");
    c.conformsTo("KUICSnapshotDelegate");
    c.conformsTo("UIApplicationTestingDelegate");
}

// The assertion is held until the first run of _updateUIForNewActivitySummary drops it. Keynote
// mode takes none, because it starts no summary query that would lead to that release.
bool FLFitRingsAppDelegate::applicationWillFinishLaunchingWithOptions(const Id &, const Id &) {
    if (FLFitRingsKeynoteModeEnabled()) return true;
    activityLog().info("[FitRings] Taking Activating Assertion to prevent premature snapshot");
    activatingUIAssertion_ = make<WHLSActivatingUIAssertion>(WHLSActivatingUIAssertion::runtimeClass(), "init"_sel);
    return true;
}

bool FLFitRingsAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    platform::health::initializeLogging();
    window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window_->setBackgroundColor(UIColor::blackColor());
    // Everything after this branch is skipped in keynote mode. model_ stays null, which is why
    // _startEnergyBurnedGoalQuery must tolerate a null model when the app later becomes active.
    if (FLFitRingsKeynoteModeEnabled()) {
        activityLog().notice("Showing static rings for keynote mode");
        auto controller = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
        controller->setTitle(FLLocalizedString("Activity"));
        auto image = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, UIImage::imageNamed("activity_static_rings"));
        controller->view()->addSubview(image);
        window_->setRootViewController(controller);
        window_->makeKeyAndVisible();
        return true;
    }
    // Both flags start at the value that forces a check, so the first summary update asks the
    // platform about tracking and about the explanation instead of assuming an answer.
    isFitnessTrackingEnabled_ = false;
    needsActivityRingExplanation_ = true;
    // The order matters: the model is built from the store, and the root controller is built once
    // from both fields. Asking for the root controller before these two lines would cache one made
    // with null arguments.
    healthStore_ = make<VKHealthStore>(VKHealthStore::runtimeClass(), "init"_sel);
    model_ = make<VUZOModel>(VUZOModel::runtimeClass(), "initWithHealthStore:"_sel, healthStore_);
    VUZOSharedApplication::sharedApplication()->setHealthStore(healthStore_);
    model_->setCurrentActivitySummaryQueryCollectionIntervalOverrides(send<Id>(this, "_defaultCollectionIntervals"_sel));
    window_->setRootViewController(send<std::shared_ptr<FLFitRingsActualRootViewController>>(this, "_activityRootViewController"_sel));
    window_->makeKeyAndVisible();
    if (auto app = KUICApplication::sharedKUICApplication()) app->setSnapshotDelegate(shared_from_this());
    send<void>(this, "_startEnergyBurnedGoalQuery"_sel);
    platform::kdebug::kdebug_trace(kFLLaunchFinishedTracePoint, 0, 0, 0, 0);
    // The notification handler holds only a weak reference, so the registration does not keep the
    // delegate alive. It is delivered on the main queue because it ends in UI work.
    std::weak_ptr<FLFitRingsAppDelegate> weak = selfOf(this);
    if (platform::notify::registerDispatch(platform::health::kVKTikoLifestylePrivacyPreferencesChangedNotification,
                                           &privacyToken_, platform::dispatch::Queue::main(), [weak](int) {
                                               auto me = weak.lock();
                                               if (!me) return;
                                               activityLog().info("Privacy preferences changed, updating UI");
                                               // Replaying the stored summary lets a tracking
                                               // setting that was off be checked again without
                                               // waiting for new data. Before the first summary
                                               // arrives this passes null, which the update
                                               // accepts.
                                               send<void(Id)>(me, "_updateUIForNewActivitySummary:"_sel, me->lastActivitySummary_);
                                           }) != platform::notify::kStatusOK)
        activityLog().error("[FitRings] Cannot follow the health privacy settings");
    return true;
}

// Maps each type's identifier to 60.0. A type the lookup does not know is left out rather than
// stored under an empty entry.
Id FLFitRingsAppDelegate::_defaultCollectionIntervals() const {
    QFDictionary::Entries entries;
    for (const char *type : {platform::health::VKQuantityTypeIdentifierActiveEnergyBurned,
                             platform::health::VKQuantityTypeIdentifierStepCount,
                             platform::health::VKQuantityTypeIdentifierPushCount,
                             platform::health::VKQuantityTypeIdentifierFlightsClimbed,
                             platform::health::VKQuantityTypeIdentifierDistanceWalkingRunning})
        if (auto t = VKObjectType::quantityTypeForIdentifier(type)) entries[t->identifier()] = FLNumber(60.0);
    return std::make_shared<QFDictionary>(std::move(entries));
}

// Built on first need from the store and model as they are then, and reused afterwards. Keeping
// one instance also matters to the root comparison in _updateUIForNewActivitySummary, which would
// otherwise swap the window's root on each summary.
std::shared_ptr<FLFitRingsActualRootViewController> FLFitRingsAppDelegate::_activityRootViewController() {
    if (!activityRootViewController_)
        activityRootViewController_ = make<FLFitRingsActualRootViewController>(
            FLFitRingsActualRootViewController::runtimeClass(), "initWithHealthStore:model:"_sel, healthStore_, model_);
    return activityRootViewController_;
}

// May be called repeatedly: launch, activation and the time change handler all do. Without a token
// it opens the query; with one it opens no second query and just replays the last summary, or does
// nothing if none has come yet.
void FLFitRingsAppDelegate::_startEnergyBurnedGoalQuery() {
    if (!model_) return;
    std::weak_ptr<FLFitRingsAppDelegate> weak = selfOf(this);
    if (!activitySummaryQueryToken_) {
        activitySummaryQueryToken_ = model_->startCurrentActivitySummaryQueryWithHandler([weak](const Id &summary) {
            if (!weak.lock()) return;
            // The summary's values stay private: only its day and flags are described.
            activityLog().debug("Received current activity summary: %@", summary);
            auto s = platform::runtime::cast<VKActivitySummary>(summary);
            // A summary that is still loading is dropped here, so it neither reaches the screen
            // nor replaces the remembered one.
            if (s && s->_isDataLoading()) return;
            // The update touches views and the window, so it has to run on the main queue. The
            // weak reference is locked again inside, since the delegate may go away between
            // queuing and running.
            platform::dispatch::Queue::main()->async([weak, summary] {
                if (auto me = weak.lock()) send<void(Id)>(me, "_updateUIForNewActivitySummary:"_sel, summary);
            });
        });
    } else if (lastActivitySummary_) {
        // This replay is how the page catches up after summaries that arrived in the background,
        // where the update stores them without drawing. The stored summary is read when the block
        // runs, so a newer one arriving in between is the one shown.
        platform::dispatch::Queue::main()->async([weak] {
            if (auto me = weak.lock()) send<void(Id)>(me, "_updateUIForNewActivitySummary:"_sel, me->lastActivitySummary_);
        });
    }
}

// Clearing the token is what lets the next start open a fresh query; if it were left set, that
// start would only replay. Without a token the call does nothing to the model.
void FLFitRingsAppDelegate::_stopEnergyBurnedGoalQuery() {
    if (model_ && activitySummaryQueryToken_) model_->stopCurrentActivitySummaryQueryForClientToken(activitySummaryQueryToken_);
    activitySummaryQueryToken_ = nullptr;
}

// Kept after first use, so repeated updates with tracking off find the same controller already at
// the window's root and do not replace it.
std::shared_ptr<UIViewController> FLFitRingsAppDelegate::_fitnessTrackingDisabledViewController() {
    if (!trackingDisabledViewController_)
        trackingDisabledViewController_ = make<UIViewController>(VUZOAppDisabledViewController::runtimeClass(),
                                                                 "initWithAppName:disabledReason:"_sel,
                                                                 FLLocalizedString("Activity"), int64_t{0});
    return trackingDisabledViewController_;
}

// Runs on each new or replayed summary. With tracking off the root becomes the disabled screen and
// the summary is only remembered; with it on, the activity root shows either getting started or
// the activity pages. A null summary is accepted.
void FLFitRingsAppDelegate::_updateUIForNewActivitySummary(const Id &summaryId) {
    std::shared_ptr<UIViewController> newRoot;
    if (!isFitnessTrackingEnabled_) {
        // Asked again on each update until the answer is yes; from then on the flag stays set and
        // the platform is not asked.
        isFitnessTrackingEnabled_ = platform::fitness::VUZOIsFitnessTrackingEnabled();
        if (!isFitnessTrackingEnabled_) newRoot = send<std::shared_ptr<UIViewController>>(this, "_fitnessTrackingDisabledViewController"_sel);
    }
    if (isFitnessTrackingEnabled_) {
        // The explanation counts as needed only while the platform wants it and it has not been
        // presented. Once this turns false it is not computed again.
        if (needsActivityRingExplanation_)
            needsActivityRingExplanation_ =
                platform::fitness::VUZONeedsActivityRingExplanation() && !platform::fitness::VUZOHasPresentedRingExplanation();
        auto summary = platform::runtime::cast<VKActivitySummary>(summaryId);
        // A missing summary or a missing goal counts as not zero, so goal setup is not forced
        // before the goal is known.
        bool goalIsZero = summary && summary->activeEnergyBurnedGoal() && summary->activeEnergyBurnedGoal()->_isZero();
        auto root = send<std::shared_ptr<FLFitRingsActualRootViewController>>(this, "_activityRootViewController"_sel);
        // With a goal of 0, getting started is presented with goal setup on. With a goal of 500
        // and the explanation still needed, it is presented with goal setup off. With a goal of
        // 500 and no explanation needed, the activity pages are presented unless they already
        // show.
        if (goalIsZero || needsActivityRingExplanation_) {
            send<void>(root, "presentGettingStarted"_sel);
            send<void(bool)>(root, "setShouldShowGoalSetup:"_sel, goalIsZero);
        } else if (!send<bool>(root, "showingActivity"_sel)) {
            send<void>(root, "presentActivity"_sel);
        }
        auto app = UIApplication::sharedApplication();
        // Only the drawing is skipped in the background. The root has already been chosen and the
        // summary is still stored below, so activation or a snapshot can bring the page up to
        // date.
        if (app && app->applicationState() == UIApplicationStateBackground) {
            activityLog().notice("App is backgrounded, not updating UI for current summary");
        } else {
            activityLog().notice("App is foreground, updating UI for current summary");
            send<void(Id, bool)>(root, "updateActivitySummary:animated:"_sel, summaryId, true);
        }
        newRoot = root;
    }
    lastActivitySummary_ = summaryId;
    // The root is set only when it differs from the current one, so ordinary summary updates leave
    // the window's controller in place.
    if (newRoot && window_ && window_->rootViewController() != newRoot) window_->setRootViewController(newRoot);
    // The first update, whichever screen it chose, ends the hold taken before launch finished.
    // Later updates find it already null.
    activatingUIAssertion_ = nullptr;
}

// Launch has usually opened the query by now, so this mostly replays the stored summary; after a
// stop it opens a new query.
void FLFitRingsAppDelegate::applicationDidBecomeActive(const Id &) {
    send<void>(this, "_startEnergyBurnedGoalQuery"_sel);
    if (platform::notify::post(kFLFitRingsAppLaunchNotification) != platform::notify::kStatusOK)
        activityLog().error("[FitRings] Cannot post %s", kFLFitRingsAppLaunchNotification);
}

// The time recorded here is what snapshot preparation measures idle time from.
void FLFitRingsAppDelegate::applicationWillResignActive(const Id &) { lastActiveTime_ = currentDate(); }

void FLFitRingsAppDelegate::applicationSignificantTimeChange(const Id &) {
    send<void>(this, "_didReceiveSignificantTimeChangeNotification"_sel);
}

// Stops, shows zeros, then starts again, in that order: with the old token still set the final
// start would not open a new query. The zeroed summary fills the gap until the new query delivers.
void FLFitRingsAppDelegate::_didReceiveSignificantTimeChangeNotification() {
    if (FLFitRingsKeynoteModeEnabled()) {
        activityLog().notice("[FitRings] Ignoring significant time change event due to preference.");
        return;
    }
    send<void>(this, "_stopEnergyBurnedGoalQuery"_sel);
    if (auto last = platform::runtime::cast<VKActivitySummary>(lastActivitySummary_)) {
        activityLog().notice("[FitRings] Resetting rings on significant time change event");
        // The fields are cleared on a copy, because the last summary has already been handed to
        // the screens. Goals are not touched, so 320 of 500 kilocalories becomes 0 of 500.
        auto zeroed = platform::runtime::cast<VKActivitySummary>(last->copy());
        // Each zero is made in a unit that suits its field, such as kilocalories for energy and
        // meters for distance, since a quantity carries its unit with it.
        auto zero = [](const std::shared_ptr<VKUnit> &unit) { return VKQuantity::quantityWithUnitDoubleValue(unit, 0); };
        zeroed->setActiveEnergyBurned(zero(VKUnit::kilocalorieUnit()));
        zeroed->setOvrinExerciseTime(zero(VKUnit::minuteUnit()));
        zeroed->setOvrinStandHours(zero(VKUnit::countUnit()));
        zeroed->setStepCount(zero(VKUnit::countUnit()));
        zeroed->_setPushCount(zero(VKUnit::countUnit()));
        zeroed->_setDeepBreathingDuration(zero(VKUnit::secondUnit()));
        zeroed->setDistanceWalkingRunning(zero(VKUnit::meterUnit()));
        // Besides drawing the zeros, this makes them the remembered summary, so a replay before
        // fresh data arrives does not bring back the old totals.
        send<void(Id)>(this, "_updateUIForNewActivitySummary:"_sel, Id(zeroed));
    }
    send<void>(this, "_startEnergyBurnedGoalQuery"_sel);
}

bool FLFitRingsAppDelegate::applicationOpenURLSourceApplicationAnnotation(const Id &, const Id &url, const std::string &,
                                                                          const Id &) {
    FLFitRingsURLAction action = FLFitRingsActionForURL(url);
    // A lambda rather than a value, so that a setup link or an unrecognized one does not build the
    // root controller.
    auto pages = [&] { return _activityRootViewController()->activityViewController(); };
    switch (action.kind) {
        case FLFitRingsURLAction::Setup:
            // The callback is only stored here; didCompleteSetup opens it. A link without a
            // callback leaves a stored one as it is.
            if (!action.setupCallbackURL.empty()) setupCallbackURLString_ = action.setupCallbackURL;
            break;
        case FLFitRingsURLAction::Overview:
        case FLFitRingsURLAction::Steps: {
            bool steps = action.kind == FLFitRingsURLAction::Steps;
            activityLog().notice(steps ? "opening to steps" : "opening to overview");
            auto controller = pages();
            send<void(bool)>(controller, "returnToMyActivityDataAnimated:"_sel, false);
            // Overview goes to index 0 and steps to index 7. Both jump without animation, unlike
            // the assistant's route, which animates the scroll.
            send<void(uint64_t, bool)>(controller, "scrollToActivityPageIndex:animated:"_sel, uint64_t(steps ? 7 : 0), false);
            break;
        }
        case FLFitRingsURLAction::None: break;
    }
    // Returned for all links, including those that led to no action.
    return true;
}

// Each task of the expected type is answered exactly once, with a failure or a success; any other
// object is ignored.
void FLFitRingsAppDelegate::_applicationHandleVeyraTask(const Id &, const Id &taskId) {
    auto task = platform::runtime::cast<VFVeyraTask>(taskId);
    if (!task) return;
    auto request = platform::runtime::cast<VQShowActivityRequest>(task->request());
    // Reads the field instead of calling the getter, so a request that comes before the root
    // controller exists fails rather than creating it. A request made while getting started is
    // showing fails as well.
    auto root = activityRootViewController_;
    if (!request || !root || !send<bool>(root, "showingActivity"_sel)) {
        // The assistant waits for an answer; one it cannot have is a failure.
        auto failed = std::make_shared<VFVeyraRequestFailedResponse>();
        failed->_initWithRequest(task->request());
        task->completeWithResponse(failed);
        return;
    }
    int64_t view = request->view(), dataType = request->dataType();
    auto controller = root->activityViewController();
    send<void(bool)>(controller, "returnToMyActivityDataAnimated:"_sel, false);
    // View 1 with data type 0 goes to index 7. All other pairs, such as view 1 with data type 2 or
    // view 0 with data type 0, go to index 1.
    send<void(uint64_t, bool)>(controller, "scrollToActivityPageIndex:animated:"_sel, uint64_t(view == 1 && dataType == 0 ? 7 : 1),
                               true);
    auto response = std::make_shared<VFVeyraRequestSucceededResponse>();
    response->_initWithRequest(request);
    task->completeWithResponse(response);
}

// Posts the begin notification at once and the end notification from the finish step, so the two
// bracket the whole preparation. The finish step runs immediately in the foreground and after a
// delay in the background.
void FLFitRingsAppDelegate::prepareForSnapshotCompletion(bool, const SnapshotCompletion &completion) {
    auto center = QFNotificationCenter::defaultCenter();
    center->postNotificationNameObject(platform::health::VKGLViewSnapshottingWillBeginNotification, nullptr);
    double timeout = FLFitRingsResumeTimeout();
    double now = platform::dispatch::currentDateSinceReferenceDate();
    auto stale = std::make_shared<QFDate>(now + timeout);
    activityLog().notice("In prepare for snapshot, next snapshot date is: %@", stale);
    // With a timeout of 480, an app last active 600 seconds ago has expired, and one last active
    // 100 seconds ago keeps its page. No recorded time at all counts as expired.
    bool expired = !lastActiveTime_ || now - secondsOf(lastActiveTime_) > timeout;
    // The scroll comes before the finish step, so the summary is drawn with the first page already
    // in place.
    if (expired) {
        activityLog().notice("snapshotIsExpired, forcing scroll to three rings");
        send<void(uint64_t, bool)>(_activityRootViewController()->activityViewController(), "scrollToActivityPageIndex:animated:"_sel,
                                   uint64_t{0}, false);
    }
    Id context = KUICSnapshotContext::snapshotContextWithStaleDateUserInfoAtGlanceableUI(
        stale, std::make_shared<QFDictionary>(), expired);
    std::weak_ptr<FLFitRingsAppDelegate> weak = selfOf(this);
    auto finished = std::make_shared<bool>(false);
    // The shared flag makes a second run do nothing, so the completion and the end notification
    // happen once. The completion is captured itself, not through the delegate, so it is still
    // called if the delegate is gone.
    auto finish = [weak, finished, completion, context] {
        if (*finished) return;
        *finished = true;
        activityLog().notice("Snapshot coalescing window finished, updating UI");
        // Reads the stored summary at this moment, not when preparation began, so one that arrived
        // during the delay is used. It is drawn without animation because a snapshot captures a
        // single moment.
        if (auto me = weak.lock())
            send<void(Id, bool)>(me->_activityRootViewController(), "updateActivitySummary:animated:"_sel,
                                 me->lastActivitySummary_, false);
        // Queued instead of called directly, so the completion runs only after the update has
        // returned. An empty completion is skipped, but the end notification is still posted.
        platform::dispatch::Queue::main()->async([completion, context] {
            activityLog().notice("Executing completion handler for KUICSnapshotContext");
            QFNotificationCenter::defaultCenter()->postNotificationNameObject(platform::health::VKGLViewSnapshottingDidEndNotification,
                                                                              nullptr);
            if (completion) completion(context);
        });
    };
    auto app = UIApplication::sharedApplication();
    if (app && app->applicationState() == UIApplicationStateBackground) {
        activityLog().notice("App state is backgrounded, delaying snapshot completion to wait for the most recent summary");
        // In the background an arriving summary is stored but not drawn. Waiting 1.5 seconds gives
        // the query time to deliver one, which the finish step then draws.
        platform::dispatch::Queue::main()->after(std::chrono::milliseconds(1500), finish);
    } else {
        activityLog().notice("App state is not background, immediately completing snapshot");
        finish();
    }
}

// The result tells whether the named test was taken on. The name is recorded first, even for a
// test that is then refused or unknown.
bool FLFitRingsAppDelegate::applicationRunTestOptions(const Id &application, const std::string &name, const Id &options) {
    currentTestName_ = name;
    if (name == kFLScrollTest) {
        send<void(Id, Id)>(this, "_runFullScrollTestWithOptions:application:"_sel, options, application);
        return true;
    }
    if (name == kFLPushRingmateDataTest) {
        // Made-up activity is sent only while the platform's test harness runs.
        if (!UIApplication::_testHooksEnabled()) {
            activityLog().error("[FitRings] Test hooks are off; not running %s", name);
            return false;
        }
        send<void(Id, Id)>(this, "_runPushRingmateDataTestWithOptions:application:"_sel, options, application);
        return true;
    }
    return false;
}

void FLFitRingsAppDelegate::_runFullScrollTestWithOptionsApplication(const Id &options, const Id &) {
    activityLog().debug("[FitRings] Running scroll test with options %@", options);
    auto iterations = numberOption(options, "iterations"), offset = numberOption(options, "offset");
    // A missing, non-numeric or zero option falls back to its default. Options with iterations 3
    // and no offset give n = 3 and delta = 20.
    int64_t n = iterations && iterations->integerValue() != 0 ? iterations->integerValue() : 1;
    int64_t delta = offset && offset->integerValue() != 0 ? offset->integerValue() : 20;
    std::weak_ptr<FLFitRingsAppDelegate> weak = selfOf(this);
    // The scroll view is looked up inside the block, on the main queue, since reaching it may
    // build the root controller.
    platform::dispatch::Queue::main()->async([weak, n, delta] {
        auto me = weak.lock();
        if (!me) return;
        auto scroll = me->_activityRootViewController()->activityViewController()->scrollView();
        send<void(std::string, int64_t, int64_t)>(scroll, "_performScrollTestToBottom:iterations:delta:"_sel,
                                                  std::string(kFLScrollTest), n, delta);
    });
}

// Reports the test as started before sending, then reports the outcome from the main queue when
// the client answers. If the passed object is not an application, the shared one is used.
void FLFitRingsAppDelegate::_runPushRingmateDataTestWithOptionsApplication(const Id &options, const Id &applicationId) {
    activityLog().debug("[FitRings] Running push activity sharing data test with options %@", options);
    auto client = make<ASClient>(ASClient::runtimeClass(), "initWithHealthStore:"_sel, healthStore_);
    auto app = platform::runtime::cast<UIApplication>(applicationId);
    if (!app) app = UIApplication::sharedApplication();
    if (app) app->startedTest(kFLPushRingmateDataTest);
    std::weak_ptr<UIApplication> weakApp = app;
    // Capturing the client keeps it alive until its answer comes, as nothing else holds it after
    // this method returns. The application is held weakly, and if it is gone no result is
    // reported.
    client->pushFakeActivityDataToAllFriendsWithCompletion([weakApp, client](bool success, const Id &error) {
        platform::dispatch::Queue::main()->async([weakApp, success, error] {
            auto app = weakApp.lock();
            if (!app) return;
            // Success together with an error still counts as a failure. A failure without an error
            // is reported with empty text.
            if (success && !error) app->finishedTest(kFLPushRingmateDataTest);
            else app->failedTestWithFailure(kFLPushRingmateDataTest, error ? error->description() : "");
        });
    });
}

// Opens the stored callback if the system can handle it, then shows the activity pages and gives
// them the last summary, which may be null if none has arrived.
void FLFitRingsAppDelegate::didCompleteSetup() {
    if (!setupCallbackURLString_.empty()) {
        auto url = QFURL::URLWithString(setupCallbackURLString_);
        auto app = UIApplication::sharedApplication();
        if (url && app && app->canOpenURL(url)) app->openURLOptionsCompletionHandler(url, std::make_shared<QFDictionary>(), nullptr);
    }
    // Cleared whether or not the callback could be opened, so finishing setup again does not open
    // an old one.
    setupCallbackURLString_.clear();
    auto root = _activityRootViewController();
    send<void>(root, "presentActivity"_sel);
    send<void(Id, bool)>(root, "updateActivitySummary:animated:"_sel, lastActivitySummary_, true);
}

}  // namespace apps
