/*
 * Decides which firing alarm or timer is on the screen and carries the user's answer back to the
 * firing queues. Change notices from the alarm and timer models lead to _alertsChange, which
 * compares the shown alert with the head of each queue and asks the provider delegate to activate
 * or deactivate controllers. Bulletins and test triggers don't show anything themselves; they feed
 * the queue managers. The state shared by all this is alertVC_, the controller now held as shown.
 * It is cleared before a queue or the delegate is told that an alert is over, so that callbacks
 * don't handle the same alert twice.
 */
#include "apps/clock/alerts/bell_alert_source.h"

#include <limits>

#include "apps/clock/shared/logging.h"
#include "platform/clock/clock.h"
#include "platform/devreg/power.h"
#include "platform/notify/named.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZMutableTimer;
using platform::timeapps::TKSFiringAlert;
using platform::timeapps::TKSFiringAlertManager;
namespace timeapps = platform::timeapps;

namespace {

const platform::log::Handle &logger() { return TTALogForCategory(TTALoggingCategoryBellAlertSource); }

// The destructor walks this list to unregister, so it must name the same triggers that init
// registers.
const char *const kTriggers[] = {kBellAlarmTrigger, kBellSmartAlarmTrigger, kBellTimerTrigger};
// Describes the keys that _alarmFromTriggerDictionary reads; keep the two in step.
constexpr const char *kAlarmTriggerUsage =
    "time = Alarm time (QFDate)\nlabel = Alarm label (QFString)\nsnoozeEnabled = Is snooze enabled for alarm "
    "(BOOL)\nsoundEnabled = Is sound enabled for alarm (BOOL)\n";

// The sort key for alerts: a smaller value fired earlier. An alertable without a fired date gives
// 0, which ranks it before any date after the reference date.
double firedSeconds(const Id &alertable) {
    Id date;
    if (auto a = platform::runtime::cast<QZAlarm>(alertable)) date = a->firedDate();
    else if (auto t = platform::runtime::cast<timeapps::QZTimer>(alertable)) date = t->firedDate();
    auto d = platform::runtime::cast<platform::runtime::QFDate>(date);
    return d ? d->timeIntervalSinceReferenceDate() : 0;
}

bool contains(const Id &array, const Id &object) {
    for (const Id &o : objectsOf(array))
        if (o == object) return true;
    return false;
}

// The first n characters of UTF-8 text, never splitting one.
std::string cutCharacters(const std::string &text, size_t n) {
    // The lead byte gives each character's length: 0xC3 >> 5 is 6, so "é" takes two bytes, and
    // "aéb" cut to 2 characters keeps 3 bytes. A byte that can't start a character counts as one
    // by itself, and a sequence that runs past the end of the text is dropped. Code points are
    // counted, so a separate combining accent is a character of its own.
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > text.size()) break;
        i += len;
        ++count;
    }
    return text.substr(0, i);
}

// The controller's class tells alarm from timer: this gives null for a timer's controller, as
// timerOf does for an alarm's. Callers use that to pick the queue.
std::shared_ptr<QZAlarm> alarmOf(const std::shared_ptr<TikoClockAlertViewController> &vc) {
    auto a = platform::runtime::cast<WakeAlarmsAppAlertViewController>(Id(vc));
    return a ? a->alarm() : nullptr;
}

std::shared_ptr<timeapps::QZTimer> timerOf(const std::shared_ptr<TikoClockAlertViewController> &vc) {
    auto t = platform::runtime::cast<TikoTimerAlertViewController>(Id(vc));
    return t ? t->timer() : nullptr;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(BellAlertSource) {
    c.method<&BellAlertSource::init>("init");
    c.property<&BellAlertSource::alertProviderDelegate, &BellAlertSource::setAlertProviderDelegate>("alertProviderDelegate");
    c.property<&BellAlertSource::bulletinDelegate, &BellAlertSource::setBulletinDelegate>("bulletinDelegate");
    c.method<&BellAlertSource::wantsAlertForBulletin>("wantsAlertForBulletin:");
    c.method<&BellAlertSource::addBulletin>("addBulletin:");
    c.method<&BellAlertSource::addBulletinReplaceBulletin>("addBulletin:replaceBulletin:");
    c.method<&BellAlertSource::modifyBulletin>("modifyBulletin:");
    c.method<&BellAlertSource::removeBulletin>("removeBulletin:");
    c.method<&BellAlertSource::invalidateBulletinIDs>("invalidateBulletinIDs:");
    c.method<&BellAlertSource::_alertsChange>("_alertsChange");
    c.method<&BellAlertSource::_tearDownVC>("_tearDownVC");
    c.method<&BellAlertSource::_prewarm>("_prewarm");
    c.ivar<&BellAlertSource::alertVC_>("alertVC");
}

Id BellAlertSource::init() {
    logger().notice("%{public}@ initializing...", shared_from_this());
    auto center = QFNotificationCenter::defaultCenter();
    // Weak, because the notification center keeps the block: a strong reference there would keep
    // this object alive, and the destructor that removes the observers would never run.
    std::weak_ptr<BellAlertSource> weak = self();
    auto change = [weak](const std::shared_ptr<QFNotification> &) {
        if (auto s = weak.lock()) s->_alertsChange();
    };
    // Both observers deliver on the main queue, where the controllers are created and alertVC_ is
    // changed.
    firingAlarmsListener_ = center->addObserverForNameObjectQueueUsingBlock(
        timeapps::TKSAlarmModelFiringAlarmsDidChange, nullptr, platform::dispatch::Queue::main(), change);
    firingTimersListener_ = center->addObserverForNameObjectQueueUsingBlock(
        timeapps::TKSTimerModelFiringTimersDidChange, nullptr, platform::dispatch::Queue::main(), change);
    // Alerts that began firing before the observers were added have had their notice already, so
    // they are picked up here. The call is queued, not made directly, which gives the creator time
    // to set alertProviderDelegate after init returns.
    if (TKSFiringAlertManager::sharedAlarmManager()->numFiringAlerts() >= 1 ||
        TKSFiringAlertManager::sharedTimerManager()->numFiringAlerts() >= 1)
        platform::dispatch::Queue::main()->async([weak] {
            if (auto s = weak.lock()) s->_alertsChange();
        });
    auto registry = platform::shell::WHLSUITriggerRegistration::sharedInstance();
    auto provider = std::static_pointer_cast<platform::shell::WHLSUIProvider>(self());
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, kBellAlarmTrigger, std::string(kAlarmTriggerUsage));
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, kBellSmartAlarmTrigger, std::nullopt);
    registry->addUIProviderForUITriggerNameEnglishUsage(provider, kBellTimerTrigger, std::nullopt);
    // Tells the destructor that there are triggers to take back; an object whose init never got
    // this far leaves the registry alone.
    registered_ = true;
    _prewarm();
    return shared_from_this();
}

BellAlertSource::~BellAlertSource() {
    auto center = QFNotificationCenter::defaultCenter();
    if (firingAlarmsListener_) center->removeObserver(firingAlarmsListener_);
    if (firingTimersListener_) center->removeObserver(firingTimersListener_);
    // The registry holds providers weakly; a gone one answers no provider.
    if (registered_) {
        auto registry = platform::shell::WHLSUITriggerRegistration::sharedInstance();
        // The provider is passed as null because shared_from_this can't give a reference to an
        // object that is already being destroyed.
        for (const char *name : kTriggers) registry->removeUIProviderWithUITriggerName(nullptr, name);
    }
}

void BellAlertSource::_prewarm() {
    // Takes a power assertion and gives it straight back, so the device isn't kept awake by it.
    // Should the release not happen, the two-second timeout releases it. A result of 0 means
    // success, and just then is there an id to release.
    platform::devreg::IOPMAssertionID id = 0;
    if (platform::devreg::IOPMAssertionCreateWithDescription(
            platform::devreg::kIOPMAssertionTypePreventUserIdleSystemSleep, "BellAlertSource", "", "", "", 2,
            platform::devreg::kIOPMAssertionTimeoutActionRelease, &id) == 0 &&
        id != 0)
        platform::devreg::IOPMAssertionRelease(id);
}

// ---- triggers ----

std::shared_ptr<QZMutableAlarm> BellAlertSource::_alarmFromTriggerDictionary(const Value &dictionary) {
    // Starts from a fresh alarm marked as firing and overlays the keys that are present with a
    // usable type. A missing or mistyped key leaves the alarm's own default, and a value that
    // isn't a dictionary leaves them all.
    auto alarm = make<QZMutableAlarm>(QZMutableAlarm::runtimeClass(), "init"_sel);
    alarm->setFiring(true);
    if (!dictionary.isDictionary()) return alarm;
    // The label comes from outside, so it is cut to the title limit on a character boundary.
    if (const Value *label = dictionary.get("label"); label && label->asString())
        alarm->setTitle(cutCharacters(*label->asString(), timeapps::kMaxTitleCharacters));
    if (const Value *time = dictionary.get("time"); time && time->asDate())
        alarm->setFiredDate(std::make_shared<platform::runtime::QFDate>(time->asDate()->secondsSinceReference));
    // Accepts a boolean or any number, so true and 1 both switch an option on; a string such as
    // "1" is ignored.
    auto number = [&](const char *key) -> const Value * {
        const Value *v = dictionary.get(key);
        return v && (v->isBool() || v->isInt() || v->isUInt() || v->isReal()) ? v : nullptr;
    };
    if (const Value *snooze = number("snoozeEnabled")) alarm->setAllowsSnooze(snooze->boolValue());
    // Three outcomes: true sets the default sound, false removes the sound, and a missing key
    // leaves the sound as the alarm was created.
    if (const Value *sound = number("soundEnabled"))
        alarm->setSound(sound->boolValue() ? timeapps::QZSound::defaultSoundForCategory(0) : nullptr);
    return alarm;
}

void BellAlertSource::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const Value &dictionary, int64_t,
    const Completion &completion) {
    logger().notice("%{public}@ handling UI trigger with name %{public}@", shared_from_this(), name);
    // An unknown name passes the test-harness check on purpose of this flag and ends in the last
    // branch, where the caller is told that the name is unhandled.
    const bool known = name == kBellAlarmTrigger || name == kBellTimerTrigger || name == kBellSmartAlarmTrigger;
    if (known && !UIApplication::_testHooksEnabled()) {
        // Whoever reaches a trigger could make the device ring.
        if (completion) completion(false, "UI triggers are answered only under the test harness");
        return;
    }
    if (name == kBellAlarmTrigger) {
        auto alarm = _alarmFromTriggerDictionary(dictionary);
        // The alert has no bulletin and names this object as its provider. Adding it to the
        // manager is all that happens here; the controller is made in _alertsChange.
        auto alert = make<TKSFiringAlert>(TKSFiringAlert::runtimeClass(), "initWithAlertable:bulletin:alertProvider:"_sel,
                                          Id(alarm), Id(), shared_from_this());
        TKSFiringAlertManager::sharedAlarmManager()->addAlert(alert);
    } else if (name == kBellTimerTrigger) {
        auto timer = make<QZMutableTimer>(QZMutableTimer::runtimeClass(), "initWithState:duration:"_sel, int64_t{3}, 0.0);
        // Dated now so that it takes its proper place among the firing alerts; with no date
        // firedSeconds would return 0 and put it ahead of them.
        timer->setFiredDate(std::make_shared<platform::runtime::QFDate>(platform::clock::absoluteTime()));
        auto alert = make<TKSFiringAlert>(TKSFiringAlert::runtimeClass(), "initWithAlertable:bulletin:alertProvider:"_sel,
                                          Id(timer), Id(), shared_from_this());
        TKSFiringAlertManager::sharedTimerManager()->addAlert(alert);
    } else if (name == kBellSmartAlarmTrigger) {
        // Only posts a notification: no alert is created or queued for this trigger.
        platform::notify::post(kWakeUpTestNotification);
    } else {
        if (completion) completion(false, platform::format("Unhandled trigger name: %@", name));
        // Returns here so that the success call below isn't made as well; a completion hears
        // exactly one answer.
        return;
    }
    if (completion) completion(true, {});
}

// ---- bulletins ----

namespace {
// The queue a bulletin belongs to, or null.
std::shared_ptr<TKSFiringAlertManager> queueForBulletin(const Id &bulletin) {
    // Alarms are asked first, so a bulletin that both kinds accepted would go to the alarm queue.
    if (QZAlarm::supportsBulletin(bulletin)) return TKSFiringAlertManager::sharedAlarmManager();
    if (timeapps::QZTimer::supportsBulletin(bulletin)) return TKSFiringAlertManager::sharedTimerManager();
    return nullptr;
}
}  // namespace

bool BellAlertSource::wantsAlertForBulletin(const Id &bulletin) {
    logger().notice("%{public}@ wantsAlertForBulletin:", shared_from_this());
    auto q = queueForBulletin(bulletin);
    // A bulletin that is neither an alarm's nor a timer's has no queue, and the answer is false.
    return q && q->alertProviderWantsAlertForBulletin(shared_from_this(), bulletin);
}

void BellAlertSource::addBulletin(const Id &bulletin) {
    bellTrace(kBellTraceAddBulletin);
    logger().notice("%{public}@ addBulletin:", shared_from_this());
    if (auto q = queueForBulletin(bulletin)) q->alertProviderAddBulletin(shared_from_this(), bulletin);
}

void BellAlertSource::addBulletinReplaceBulletin(const Id &bulletin, const Id &replaced) {
    bellTrace(kBellTraceAddBulletin);
    logger().notice("%{public}@ addBulletin:replaceBulletin:", shared_from_this());
    // The new bulletin picks the queue; the replaced one is just passed along.
    if (auto q = queueForBulletin(bulletin)) q->alertProviderAddBulletinReplaceBulletin(shared_from_this(), bulletin, replaced);
}

void BellAlertSource::modifyBulletin(const Id &bulletin) {
    logger().notice("%{public}@ modifyBulletin:", shared_from_this());
    if (auto q = queueForBulletin(bulletin)) q->alertProviderModifyBulletin(shared_from_this(), bulletin);
}

void BellAlertSource::removeBulletin(const Id &bulletin) {
    bellTrace(kBellTraceRemoveBulletin);
    logger().notice("%{public}@ removeBulletin:", shared_from_this());
    if (auto q = queueForBulletin(bulletin)) q->alertProviderRemoveBulletin(shared_from_this(), bulletin);
}

void BellAlertSource::invalidateBulletinIDs(const Id &ids) {
    logger().notice("%{public}@ invalidateBulletinIDs:", shared_from_this());
    // The ids aren't sorted by kind here, so both managers get the whole set.
    TKSFiringAlertManager::sharedAlarmManager()->alertProviderInvalidateBulletinIDs(shared_from_this(), ids);
    TKSFiringAlertManager::sharedTimerManager()->alertProviderInvalidateBulletinIDs(shared_from_this(), ids);
}

// ---- the alert controllers' answers ----

void BellAlertSource::requestDeactivate(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    Id delegate = alertProviderDelegate();
    // Without a delegate there is nobody to ask, and without a controller there is nothing to take
    // down. This is a request; alertControllerDidDeactivate handles the controller going away.
    if (!delegate || !controller) return;
    send<void(Id, Id)>(delegate, "alertProvider:requestDeactivate:"_sel, shared_from_this(), Id(controller));
}

void BellAlertSource::dismissAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    // The model is told first, then the screen. By the time the controller goes away it is no
    // longer alertVC_, so alertControllerDidDeactivate ignores it.
    _clearAlertForController(controller);
    requestDeactivate(controller);
}

void BellAlertSource::snoozeAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    if (auto alarm = alarmOf(controller)) {
        // Forgotten before the manager is told: once the alarm leaves the firing list,
        // _alertsChange would otherwise find it still shown and request a second deactivation.
        _forgetController(controller);
        logger().notice("Snoozing alarm: %{public}@", alarm->alarmIDString());
        TKSFiringAlertManager::sharedAlarmManager()->snoozeFiringAlert(alarm);
    }
    requestDeactivate(controller);
}

void BellAlertSource::repeatAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    // The timer's counterpart of snoozing, in the same order. A controller that shows an alarm
    // skips this block and is simply deactivated.
    if (auto timer = timerOf(controller)) {
        _forgetController(controller);
        logger().info("Repeating timer: %{public}@", timer->timerIDString());
        TKSFiringAlertManager::sharedTimerManager()->repeatFiringAlert(timer);
    }
    requestDeactivate(controller);
}

void BellAlertSource::alertControllerDidDeactivate(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    // The paths that end an alert here clear alertVC_ first, so a match means the controller went
    // away without an answer. That counts as a dismissal, and the model is told to stop the alert.
    if (!controller || controller != alertVC_) return;
    Id shown = alarmOf(controller) ? Id(alarmOf(controller)) : Id(timerOf(controller));
    logger().notice("A %@ was just deactivated, likely without having been explicitly dismissed by user interaction "
                    "(%@ %@)",
                    controller->objectClass()->name(), shown ? shown->objectClass()->name() : std::string("nil"), shown);
    _clearAlertForController(controller);
}

// Ends the alert in the model without touching the screen. The alarm or timer is held in a local
// pointer, so it outlives the controller if _forgetController drops the last reference to it.
void BellAlertSource::_clearAlertForController(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    if (auto alarm = alarmOf(controller)) {
        _forgetController(controller);
        logger().notice("Telling model to dismiss alarm: %{public}@", alarm->alarmIDString());
        TKSFiringAlertManager::sharedAlarmManager()->dismissFiringAlert(alarm);
    } else if (auto timer = timerOf(controller)) {
        _forgetController(controller);
        logger().notice("Telling model to dismiss timer: %@", Id(timer));
        TKSFiringAlertManager::sharedTimerManager()->dismissFiringAlert(timer);
    }
}

void BellAlertSource::_forgetController(const std::shared_ptr<TikoClockAlertViewController> &controller) {
    // An answer from an alert already replaced by an earlier one (it was on
    // its way) leaves the shown alert held: it is still up on the screen.
    if (controller == alertVC_) alertVC_.reset();
}

void BellAlertSource::_tearDownVC() {
    // The member is emptied before the delegate is asked, so a deactivation callback that arrives
    // during the request doesn't match alertVC_. Otherwise an alert that is merely being replaced
    // would be dismissed in the model while it is still firing.
    auto vc = std::move(alertVC_);
    alertVC_.reset();
    requestDeactivate(vc);
}

// ---- following the queues ----

void BellAlertSource::_alertsChange() {
    // Can be called at any time and any number of times: it works from the current queues, not
    // from what changed, and does nothing when the right alert is already up.
    auto alarms = TKSFiringAlertManager::sharedAlarmManager();
    auto timers = TKSFiringAlertManager::sharedTimerManager();
    // An alert can stop firing without an answer given on this screen, so a shown one that has
    // left its queue is taken down before a successor is chosen.
    if (auto timer = timerOf(alertVC_); timer && !contains(timers->firingAlerts(), timer)) {
        logger().notice("Requesting deactivation of timer alert view controller. Timer %{public}@ is no longer firing.",
                        timer->timerIDString());
        _tearDownVC();
    }
    if (auto alarm = alarmOf(alertVC_); alarm && !contains(alarms->firingAlerts(), alarm)) {
        logger().notice("Requesting deactivation of alarm alert view controller. Alarm %{public}@ is no longer firing.",
                        alarm->alarmIDString());
        _tearDownVC();
    }
    Id A = alarms->nextFiringAlert(), T = timers->nextFiringAlert();
    if (!A && !T) {
        if (alertVC_) {
            logger().notice("Requesting deactivation of alarm/timer alert view controller. No firing alarm or timer.");
            _tearDownVC();
        }
        return;
    }
    // Infinity stands for no alert shown, as any real date is earlier.
    double shown = std::numeric_limits<double>::infinity();
    if (alertVC_) shown = firedSeconds(alarmOf(alertVC_) ? Id(alarmOf(alertVC_)) : Id(timerOf(alertVC_)));
    // The one that fired earlier wins: with the alarm at 100 and the timer at 90 the timer is
    // chosen. On a tie the alarm is.
    Id chosen = !A ? T : !T ? A : (firedSeconds(A) > firedSeconds(T) ? T : A);
    const double firedAt = firedSeconds(chosen);
    // A strict comparison, so the shown alert stays when the choice is that same alert or one that
    // fired at the same moment. With 100 on screen, 100 or 110 changes nothing and 90 takes over.
    if (alertVC_ && !(firedAt < shown)) return;
    if (alertVC_) {
        logger().notice("Requesting deactivation of alarm/timer alert view controller. Firing alarm/timer is older than "
                        "currently shown alert, for: %@",
                        chosen);
        // Takes the later alert off the screen but leaves it in its queue, so it can be chosen
        // again once the earlier one is finished.
        _tearDownVC();
    }
    std::shared_ptr<TikoClockAlertViewController> vc;
    if (auto alarm = platform::runtime::cast<QZAlarm>(chosen))
        vc = make<WakeAlarmsAppAlertViewController>(WakeAlarmsAppAlertViewController::runtimeClass(), "initWithAlarm:"_sel,
                                                    alarm);
    else
        vc = make<TikoTimerAlertViewController>(TikoTimerAlertViewController::runtimeClass(), "initWithTimer:"_sel,
                                                platform::runtime::cast<timeapps::QZTimer>(chosen));
    // Held, and given its delegate, before activation is requested: a change notice or an answer
    // that arrives during the request then finds this controller already in place.
    alertVC_ = vc;
    vc->setControllerDelegate(self());
    logger().notice("Alarm/Timer alert provider requesting activation for view controller associated with: %@", chosen);
    bellTrace(kBellTraceRequestActivate);
    if (Id delegate = alertProviderDelegate())
        send<void(Id, Id, std::function<void(bool)>)>(delegate, "alertProvider:requestActivate:completion:"_sel,
                                                      shared_from_this(), Id(vc), std::function<void(bool)>());
}

}  // namespace apps
