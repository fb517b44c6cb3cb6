/*
 * Shows one stand alert at a time through a host delegate and reports how each ended. A request,
 * from the health services or a named trigger, hops to the main queue, replaces the current alert
 * and is either answered as suppressed by Do Not Disturb or built and activated in a further
 * main-queue block. User actions, timeouts, host callbacks and wheelchair changes then lead to one
 * saving routine, which sends the coaching response and records analytics. A flag on the view
 * controller lets only the first outcome count. The current alert and the Do Not Disturb flag are
 * changed in main-queue blocks, so new code touching them belongs there too.
 */
#include <algorithm>
#include <chrono>

#include "notifications/activity/stand/stand_alert.h"
#include "platform/dispatch/clock.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/fitness/application.h"
#include "platform/health/store.h"
#include "platform/log/log.h"
#include "platform/medialib/system_sounds.h"

namespace notifications {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::ui::make;

namespace {

const platform::log::Handle &logger() {
    // Allocated once and never freed, so code that logs while the process is shutting down still
    // finds a live handle.
    static const auto *h = new platform::log::Handle("com.ovrin.StandAlertView", "provider");
    return *h;
}

// Ties an alert type to its trigger name, its analytics suffix and the value stored in its
// coaching event sample.
struct TypeRow {
    int64_t type;
    const char *trigger;
    const char *analyticsName;
    int64_t coachingEventValue;
};
// Registration, removal, trigger lookup and both kinds of recording read this table, so a new
// alert type needs a row here to take part in them. The active reminder, for instance, is recorded
// as "StandAlert.Active" with event value 6.
constexpr TypeRow kTypes[] = {
    {kFLSedentaryAlertTypeReminder, kFLStandReminderTrigger, "Reminder", 3},
    {kFLSedentaryAlertTypeActiveReminder, kFLStandActiveReminderTrigger, "Active", 6},
    {kFLSedentaryAlertTypeCongratulations, kFLStandCongratsTrigger, "Moved", 7},
};

// Null for a type with no row, so callers need a fallback. The pointer leads into the constant
// table and stays valid for the life of the process.
const TypeRow *rowForType(int64_t type) {
    for (const auto &r : kTypes)
        if (r.type == type) return &r;
    return nullptr;
}

std::string typeText(int64_t type) { return std::to_string(type); }

}  // namespace

// Exposes these methods by selector. The strings are matched at run time, so renaming a method
// here without its senders would still compile.
PLATFORM_RUNTIME_REGISTER(FLAlertProvider) {
    c.method<&FLAlertProvider::init>("init");
    c.property<&FLAlertProvider::alertProviderDelegate, &FLAlertProvider::setAlertProviderDelegate>(
        "alertProviderDelegate");
    c.method<&FLAlertProvider::hideSedentaryActivityAlert>("hideSedentaryActivityAlert");
    c.method<&FLAlertProvider::wheelchairUseCharacteristicCacheWheelchairUsageDidChange>(
        "wheelchairUseCharacteristicCache:wheelchairUsageDidChange:");
}

// Needs the object to be owned by a shared pointer already, so it can't be used in a constructor
// or in the destructor.
std::shared_ptr<FLAlertProvider> FLAlertProvider::self() {
    return std::static_pointer_cast<FLAlertProvider>(shared_from_this());
}

// Call once the object is held by a shared pointer, since it hands itself out as observer,
// delegate and trigger provider.
Id FLAlertProvider::init() {
    logger().notice("[SEDT] %@ in %@", "init", "FLAlertProvider");
    _setupExtendedHealthStoreIfRequired();
    auto app = platform::fitness::VUZOSharedApplication::sharedApplication();
    // The application's store is used when there is one; otherwise a new store is created and
    // given to the application, so that both work with the same object.
    healthStore_ = app->healthStore();
    if (!healthStore_) {
        healthStore_ = make<health::VKHealthStore>(health::VKHealthStore::runtimeClass(), "init"_sel);
        app->setHealthStore(healthStore_);
    }
    wheelchairCache_ = make<health::VKWheelchairUseCharacteristicCache>(
        health::VKWheelchairUseCharacteristicCache::runtimeClass(), "initWithHealthStore:"_sel, Id(healthStore_));
    if (wheelchairCache_) wheelchairCache_->addObserver(shared_from_this());
    // Do Not Disturb counts as on until the observer reports otherwise. An alert handled before
    // the first report is therefore answered as suppressed, not shown.
    doNotDisturb_ = true;
    bbObserver_ = platform::bulletin::BBObserver::create();
    bbObserver_->setObserverFeed(366);
    bbObserver_->setDelegate(self());
    auto registry = shell::WHLSUITriggerRegistration::sharedInstance();
    for (const auto &r : kTypes)
        registry->addUIProviderForUITriggerNameEnglishUsage(self(), r.trigger, std::nullopt);
    // Tells the destructor that there are triggers to remove; an object whose init() never ran
    // skips that step.
    registered_ = true;
    return shared_from_this();
}

FLAlertProvider::~FLAlertProvider() {
    if (registered_) {
        auto registry = shell::WHLSUITriggerRegistration::sharedInstance();
        // No shared pointer to this object can be made while it is being destroyed, so the
        // provider argument is null and the trigger name says what to remove.
        for (const auto &r : kTypes) registry->removeUIProviderWithUITriggerName(nullptr, r.trigger);
    }
    if (extendedHealthStore_) extendedHealthStore_->invalidate();
}

// Repeated calls keep the first client and its observer, so the connection is not set up twice.
void FLAlertProvider::_setupExtendedHealthStoreIfRequired() {
    if (extendedHealthStore_) return;
    extendedHealthStore_ = health::VKHealthServicesClient::create();
    extendedHealthStore_->setSedentaryAlertObserver(self());
}

// Used for a shown alert and for a suppressed one alike, so the coaching response carries the two
// counts under the same keys in both cases.
Value FLAlertProvider::_userInfoForActiveHourCountTotalHourCount(int64_t active, int64_t total) const {
    Value info = Value::dictionary();
    info.set(kFLAlertProviderActiveHourCount, active);
    info.set(kFLAlertProviderAwakeHourCount, total);
    return info;
}

// Gives the controller all that the later saving step reads back from it: type, experiment and
// user info. Returns null if the controller can't be created, in which case nothing is activated.
std::shared_ptr<FLSedentaryAlertViewController>
FLAlertProvider::_sedentaryActivityAlertViewControllerOfTypeWithTimeoutDateWithActiveHourCountWithTotalHourCountWheelchairUserExperimentInstance(
    int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
    const std::optional<std::string> &experiment) {
    logger().notice("[SEDT] %@ in %@", "_sedentaryActivityAlertViewControllerOfType:", "FLAlertProvider");
    auto vc = make<FLSedentaryAlertViewController>(FLSedentaryAlertViewController::runtimeClass(),
                                                   "initWithWheelchairUser:"_sel, wheelchairUser);
    if (!vc) return nullptr;
    vc->setTimeoutDate(timeoutDate);
    vc->setAlertType(type);
    vc->setDelegate(self());
    vc->setExperimentInstance(experiment);
    vc->setUserInfo(_userInfoForActiveHourCountTotalHourCount(active, total));
    // Remembers which wording the alert was built for; the wheelchair callback compares against it
    // to decide whether the alert is out of date.
    lastIsWheelchairUserValue_ = wheelchairUser;
    return vc;
}

// The timeout travels on as plain seconds since the reference date, the same scale the trigger
// path uses.
void FLAlertProvider::showSedentaryAlert(const health::VKSedentaryAlertRequest &r) {
    showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        r.alertType, r.timeoutDate.secondsSinceReference, r.activeHourCount, r.totalHourCount, r.wheelchairUser,
        r.experimentInstance);
}

// May be called from another thread: the arguments are copied into a main-queue block, and the
// weak pointer keeps a waiting block from prolonging the provider's life.
void FLAlertProvider::showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
    int64_t type, double timeoutDate, int64_t active, int64_t total, bool wheelchairUser,
    const std::optional<std::string> &experiment) {
    logger().notice("[SEDT] %@ in %@ with alert type: %@", "showSedentaryAlertOfType:", "FLAlertProvider",
                    typeText(type));
    std::weak_ptr<FLAlertProvider> weak = self();
    platform::dispatch::Queue::main()->async([weak, type, timeoutDate, active, total, wheelchairUser, experiment] {
        auto me = weak.lock();
        if (!me) return;
        // The move empties current_ before the host is asked to take the old alert down, so a
        // pending activation of it is dropped. This comes before the Do Not Disturb check, so the
        // old alert goes even if the new one is not shown.
        if (auto old = std::move(me->current_)) me->requestDeactivate(old);
        if (me->doNotDisturb_) {
            logger().notice("[SEDT] %@ in %@, not firing alert as DND is on.", "showSedentaryAlertOfType:",
                            "FLAlertProvider");
            // No controller exists for a suppressed alert, so its type, experiment and counts are
            // passed explicitly. The health services still get an answer.
            me->_saveCoachingEventForViewControllerReasonAlertTypeExperimentInstanceUserInfo(
                nullptr, kFLDismissReasonDoNotDisturb, type, experiment,
                me->_userInfoForActiveHourCountTotalHourCount(active, total));
            return;
        }
        logger().notice("[SEDT] %@ in %@, firing alert as DND is off.", "showSedentaryAlertOfType:", "FLAlertProvider");
        me->current_ =
            me->_sedentaryActivityAlertViewControllerOfTypeWithTimeoutDateWithActiveHourCountWithTotalHourCountWheelchairUserExperimentInstance(
                type, timeoutDate, active, total, wheelchairUser, experiment);
        if (me->current_) me->_activateSedentaryActivityAlertViewController(me->current_);
    });
}

// Forgets the alert whether or not it is on screen, but asks the host only about an activated one.
// One still waiting is stopped by the current_ check in its activation block.
void FLAlertProvider::hideSedentaryActivityAlert() {
    std::weak_ptr<FLAlertProvider> weak = self();
    platform::dispatch::Queue::main()->async([weak] {
        auto me = weak.lock();
        if (!me) return;
        logger().notice("[SEDT] %@ in %@", "hideSedentaryActivityAlert", "FLAlertProvider");
        auto vc = std::move(me->current_);
        if (vc && vc->activated()) me->requestDeactivate(vc);
    });
}

// The fallback timer is started even if there is no delegate or it lacks the method; otherwise
// such an alert would end without an answer. No outcome is saved here, as the host's own report is
// expected to bring it.
void FLAlertProvider::requestDeactivate(const std::shared_ptr<FLSedentaryAlertViewController> &vc) {
    if (Id d = alertProviderDelegate(); d && platform::runtime::respondsToSelector(d, "alertProvider:requestDeactivate:animated:"_sel))
        send<void(Id, Id, bool)>(d, "alertProvider:requestDeactivate:animated:"_sel, shared_from_this(), Id(vc), true);
    reportUnansweredDeactivation(vc);
}

// A host that never reports the deactivation would leave the health
// services without an answer: after a bound it counts as the host's.
void FLAlertProvider::reportUnansweredDeactivation(const std::shared_ptr<FLSedentaryAlertViewController> &vc) {
    if (!vc || vc->coachingEventRecorded()) return;
    std::weak_ptr<FLAlertProvider> weak = self();
    // The bound is in seconds and may have a fraction: 2.5 becomes 2,500,000,000 nanoseconds. The
    // block holds the controller itself, so its timer and user info can still be read when the
    // bound expires.
    platform::dispatch::Queue::main()->after(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(deactivationBound_)),
        [weak, vc] {
            auto me = weak.lock();
            // Checked again because the host may have reported during the wait; a second answer
            // would then be wrong.
            if (!me || vc->coachingEventRecorded()) return;
            logger().notice("[SEDT] The host did not report the deactivation of %@", Id(vc));
            me->_saveCoachingEventForViewControllerReason(vc, kFLDismissReasonHostDeactivated);
        });
}

// Runs one main-queue turn after the alert is built, so blocks already waiting go first. If a show
// and a hide are queued together, the show queues this block behind the hide, the hide clears
// current_, and the alert is never presented.
void FLAlertProvider::_activateSedentaryActivityAlertViewController(
    const std::shared_ptr<FLSedentaryAlertViewController> &vc) {
    std::weak_ptr<FLAlertProvider> weak = self();
    platform::dispatch::Queue::main()->async([weak, vc] {
        auto me = weak.lock();
        // An alert hidden or replaced before its turn stays off the screen.
        if (!me || !vc || vc->activated() || vc != me->current_) return;
        Id d = me->alertProviderDelegate();
        if (!d) return;
        if (platform::runtime::respondsToSelector(d, "audioFeedbackAllowedForAlertName:"_sel)) {
            // Only the answers 16 and 17 let the sound play. Any other answer, or a delegate
            // without this method, means silence, but the alert is still put forward for
            // activation.
            const int64_t allowed = send<int64_t(std::string)>(d, "audioFeedbackAllowedForAlertName:"_sel, vc->serviceName());
            if (allowed == 16 || allowed == 17) platform::medialib::systemsounds::play(kFLStandAlertSystemSound);
        }
        if (platform::runtime::respondsToSelector(d, "alertProvider:requestActivate:animated:"_sel))
            send<void(Id, Id, bool)>(d, "alertProvider:requestActivate:animated:"_sel, me->shared_from_this(), Id(vc), true);
    });
}

void FLAlertProvider::observerNoteAlertBehaviorOverridesChanged(platform::bulletin::BBObserver *, int64_t overrides) {
    std::weak_ptr<FLAlertProvider> weak = self();
    // The server calls on its own thread; the state is the main queue's.
    platform::dispatch::Queue::main()->async([weak, overrides] {
        auto me = weak.lock();
        if (!me) return;
        // Exactly 1 turns the flag on and any other value turns it off. The flag is read when a
        // new alert is due, so a change leaves an alert already on screen alone.
        me->doNotDisturb_ = overrides == 1;
        logger().notice("[SEDT] %@ in %@, isDoNotDisturb is %ld", "observer:noteAlertBehaviorOverridesChanged:",
                        "FLAlertProvider", static_cast<long>(me->doNotDisturb_ ? 1 : 0));
    });
}

// Dismisses the current alert if it was worded for the other setting: one built with false goes
// when true arrives. The remembered value is not changed here but by the next alert built, and
// with no current alert the notice is ignored.
void FLAlertProvider::wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &, bool wheelchairUser) {
    std::weak_ptr<FLAlertProvider> weak = self();
    platform::dispatch::Queue::main()->async([weak, wheelchairUser] {
        auto me = weak.lock();
        if (!me || wheelchairUser == me->lastIsWheelchairUserValue_ || !me->current_) return;
        auto vc = me->current_;  // a copy: dismissing forgets the current alert
        me->_dismissActivityAlertViewControllerDismissReason(vc, kFLDismissReasonWheelchairChanged);
    });
}

// The outcome is saved before the host is asked to deactivate. The host's own report then finds
// the event recorded and is ignored; in the reverse order, a swipe could be saved as a host
// deactivation.
void FLAlertProvider::_dismissActivityAlertViewControllerDismissReason(
    const std::shared_ptr<FLSedentaryAlertViewController> &alert, int64_t reason) {
    const auto vc = alert;  // the caller's may be the current alert, forgotten below
    // Without a visible date the wearer can't have reacted to the alert, so a swipe or press is
    // recorded as never visible. A timeout keeps its own reason.
    if (vc && !vc->backlightTimer()->visibleDate() && reason != kFLDismissReasonTimeout)
        reason = kFLDismissReasonNeverVisible;
    _saveCoachingEventForViewControllerReason(vc, reason);
    // A late dismissal of an older alert must not clear the newer one that replaced it.
    if (vc == current_) current_.reset();
    // No fallback timer is needed here, unlike in requestDeactivate, because the outcome has
    // already been saved.
    if (Id d = alertProviderDelegate(); d && platform::runtime::respondsToSelector(d, "alertProvider:requestDeactivate:animated:"_sel))
        send<void(Id, Id, bool)>(d, "alertProvider:requestDeactivate:animated:"_sel, shared_from_this(), Id(vc), true);
}

void FLAlertProvider::activityAlertViewControllerDidSwipeToDismiss(const VC &vc) {
    _dismissActivityAlertViewControllerDismissReason(vc, kFLDismissReasonSwipe);
}
void FLAlertProvider::activityAlertViewControllerDidPressToDismiss(const VC &vc) {
    _dismissActivityAlertViewControllerDismissReason(vc, kFLDismissReasonDismissItem);
}
void FLAlertProvider::activityAlertViewControllerDidTimeout(const VC &vc) {
    _dismissActivityAlertViewControllerDismissReason(vc, kFLDismissReasonTimeout);
}
// Counts only when nothing was saved earlier, as when the host takes the alert down by itself or
// after requestDeactivate.
void FLAlertProvider::activityAlertViewControllerDidDeactivate(const VC &vc) {
    _saveCoachingEventForViewControllerReason(vc, kFLDismissReasonHostDeactivated);
}
void FLAlertProvider::activityAlertViewControllerDidActivate(const VC &) {}

// Takes the details from the controller and does nothing without one, which is why the Do Not
// Disturb path calls the longer method directly.
void FLAlertProvider::_saveCoachingEventForViewControllerReason(const std::shared_ptr<FLSedentaryAlertViewController> &vc,
                                                                int64_t reason) {
    if (!vc) return;
    _saveCoachingEventForViewControllerReasonAlertTypeExperimentInstanceUserInfo(vc, reason, vc->alertType(),
                                                                               vc->experimentInstance(), vc->userInfo());
}

// Sends the response first, then marks the alert as recorded, then adds analytics and, on internal
// builds, a health store sample.
void FLAlertProvider::_saveCoachingEventForViewControllerReasonAlertTypeExperimentInstanceUserInfo(
    const std::shared_ptr<FLSedentaryAlertViewController> &vc, int64_t reason, int64_t type,
    const std::optional<std::string> &experiment, const Value &userInfo) {
    // The first outcome wins. A null controller has no flag to check, so each call without one is
    // recorded.
    if (vc && vc->coachingEventRecorded()) return;
    auto timer = vc ? vc->backlightTimer() : nullptr;
    _sendCoachingAlertResponseForReasonAlertTypeBacklightTimerExperimentInstanceResponseOptionsUserInfo(
        reason, type, timer, experiment, vc ? vc->responseOptions() : 0, userInfo);
    if (vc) vc->setCoachingEventRecorded(true);
    _recordSedentaryEventInDodoWithDismissReasonTimeIntervalAlertType(reason, timer ? timer->dwelltime() : 0, type);
    // The response and analytics are already done at this point, so returning here leaves out only
    // the stored sample.
    if (!platform::osvariant::hasInternalContent("Activity") || !healthStore_) return;

    // Internal builds keep each outcome in the health store too, for
    // tuning the reminders.
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    double start = now, end = now;
    if (timer) {
        // Starts at the moment the alert was visible, else when it was presented, else now. The
        // maximum keeps the end from preceding the start: with a start of 100 and a dismissal at
        // 95, the sample runs from 100 to 100.
        start = timer->visibleDate().value_or(timer->presentationDate().value_or(now));
        end = std::max(start, timer->dismissDate().value_or(now));
    }
    Value metadata = Value::dictionary();
    metadata.set(health::VKMetadataKeyCoachingEventDismissReason, reason);
    metadata.set(health::VKMetadataKeyCoachingEventDwellTime, timer ? timer->dwelltime() : 0.0);
    auto sample = health::VKCategorySample::categorySampleWithTypeValueStartDateEndDateMetadata(
        health::VKCategoryTypeIdentifierCoachingEvent, _coachingEventValueForAlertType(type), start, end, metadata);
    logger().notice("Saving coaching event, category sample = %@. healthStore = %@", sample, healthStore_);
    // The completion only logs and captures nothing, so it may run after the provider is gone.
    healthStore_->saveObjectWithCompletion(sample, [](bool success, const platform::Error &error) {
        if (!success) logger().error("Could not save coaching event to Vitrel database: %@", error);
    });
}

// A type without a row is stored as 3, the same value as a plain reminder.
int64_t FLAlertProvider::_coachingEventValueForAlertType(int64_t type) {
    const TypeRow *r = rowForType(type);
    return r ? r->coachingEventValue : 3;
}

void FLAlertProvider::_sendCoachingAlertResponseForReasonAlertTypeBacklightTimerExperimentInstanceResponseOptionsUserInfo(
    int64_t reason, int64_t type, const std::shared_ptr<FLBacklitViewTimer> &timer,
    const std::optional<std::string> &experiment, int64_t responseOptions, const Value &userInfo) {
    health::VKCoachingAlertResponse response;
    response.submanagerIdentifier = health::VKCoachingSedentaryTimerManagerIdentifier;
    response.UUID = Value::Uuid::random().string();
    // Anything but a dictionary is replaced by an empty one, so the alert type can be set as a key
    // whatever the caller passed.
    response.userInfo = userInfo.isDictionary() ? userInfo : Value::dictionary();
    response.userInfo.set("alertType", type);
    response.experimentInstance = experiment;
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    response.endDate = Value::Date{now};
    // A suppressed alert was never on screen: its start equals its end, and it is marked as both
    // failed and held back by Do Not Disturb. Other alerts start at their presentation date;
    // without one, the start date is left unset here.
    if (reason == kFLDismissReasonDoNotDisturb) {
        response.startDate = response.endDate;
        response.doNotDisturb = true;
        response.failed = true;
    } else if (timer && timer->presentationDate()) {
        response.startDate = Value::Date{*timer->presentationDate()};
    }
    // Only an alert that became visible gets a dismiss action, and that action is what carries the
    // reason. For one never seen, the response goes out without a reason, which is then found only
    // in analytics and the internal sample.
    if (reason != kFLDismissReasonDoNotDisturb && timer && timer->visibleDate()) {
        health::VKCoachingAlertDismissAction action;
        // The action repeats the response's fresh random identifier, which ties the two together.
        action.recordIdentifier = response.UUID;
        action.presentationDate = Value::Date{*timer->visibleDate()};
        action.dismissReason = reason;
        action.dwellTime = timer->dwelltime();
        action.scrollBehavior = 0;
        action.responseOptions = responseOptions;
        response.addAction(action);
    }
    // A handler, when set, takes the response in place of the health services, so it is never
    // delivered twice.
    if (responseHandler_) return responseHandler_(response);
    if (!extendedHealthStore_) return;
    extendedHealthStore_->coachingAlertDidCompleteWithResponse(response, [](bool success, const platform::Error &error) {
        if (!success) logger().error("[SEDT] %@ Error delivering coaching response: %@", "FLAlertProvider", error);
    });
}

// Both reminder types are counted under the common key "StandAlert" and again under their own. A
// congratulation goes only to "StandAlert.Moved", and a type without a row to "StandAlert.None".
void FLAlertProvider::_recordSedentaryEventInDodoWithDismissReasonTimeIntervalAlertType(int64_t reason, double interval,
                                                                                     int64_t type) {
    if (type == kFLSedentaryAlertTypeReminder || type == kFLSedentaryAlertTypeActiveReminder)
        health::VKAlertAnalyticsRecorder::recordWithKeyDismissReasonTimeInterval("StandAlert", reason, interval);
    const TypeRow *r = rowForType(type);
    health::VKAlertAnalyticsRecorder::recordWithKeyDismissReasonTimeInterval(
        std::string("StandAlert.") + (r ? r->analyticsName : "None"), reason, interval);
}

void FLAlertProvider::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const Value &, int64_t, const Completion &completion) {
    const TypeRow *row = nullptr;
    for (const auto &r : kTypes)
        if (name == r.trigger) row = &r;
    // The name is checked before the hooks, so an unknown trigger is refused with no message,
    // whether or not the hooks are on.
    if (!row) {
        if (completion) completion(false, {});
        return;
    }
    // Whoever reaches a trigger could put a reminder on the wearer's screen.
    if (!ui::UIApplication::_testHooksEnabled()) {
        if (completion) completion(false, "UI triggers are answered only under the test harness");
        return;
    }
    platform::Error error;
    const Value use = health::characteristic(health::kCharacteristicWheelchairUse, &error);
    bool wheelchairUser = false;
    // An error shows by its non-empty domain and leaves the wording at the default. Without an
    // error, only the value 2 selects the wheelchair wording.
    if (!error.domain().empty()) logger().error("Error getting wheelchair use for UITrigger: %@. Defaulting to NO.", error);
    else wheelchairUser = use.intValue() == 2;
    // Takes the same path as a real request, with one active hour of one and a timeout 540
    // seconds, or nine minutes, from now.
    showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        row->type, platform::dispatch::currentDateSinceReferenceDate() + 540, 1, 1, wheelchairUser, std::nullopt);
    // Success means that the alert was queued, not that it appeared: Do Not Disturb is checked
    // later, on the main queue.
    if (completion) completion(true, {});
}

}  // namespace notifications
