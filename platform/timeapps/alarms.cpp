/*
 * Keeps this process's copies of the alarms and the timer that the time-app service stores, and
 * puts them behind run-time selector names. The managers send the service dictionary requests;
 * adopt merges an answer into the objects already handed out, then posts what changed on the main
 * queue. Change notifications lead to _refresh and so down the same path. The two firing queues
 * join what their store reports as firing with alerts handed in through addAlert, and pass
 * dismissals and the like back to the store. The sound controller remembers what it asked for and
 * asks again when the service resets.
 */
#include "platform/timeapps/alarms.h"

#include <algorithm>
#include <random>

#include "platform/base/format.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/timeapps/link.h"
#include "platform/ui/foundation.h"

namespace platform::timeapps {

namespace {

const log::Handle &alarmLog() {
    static const log::Handle handle("com.ovrin.tikotimeapps", "Horalink");
    return handle;
}

Value alarmsRequest(const char *command) {
    return Value(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value(command)}});
}

// Runs the work at once when the caller is on the main run loop, so observers hear of a change
// before the caller's method returns; from elsewhere the work is queued and may run after it has
// returned. The work must therefore own what it uses, which is why the callers capture shared
// pointers and copies.
void onMain(std::function<void()> work) {
    if (dispatch::RunLoop::main().isCurrent()) work();
    else dispatch::Queue::main()->async(std::move(work));
}

// Gives 32 random hexadecimal digits with dashes before digits 8, 12, 16 and 20, counted from 0:
// the 8-4-4-4-12 shape of a UUID. The 36 characters fit the limit of 64 that
// AlarmRecord::fromValue sets. Timers take their IDs from here too.
std::string newAlarmID() {
    static std::mt19937_64 random{std::random_device{}()};
    static const char *hex = "0123456789ABCDEF";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
        id.push_back(hex[random() & 15]);
    }
    return id;
}

std::shared_ptr<QZAlarm> alarmOf(const Id &object) { return runtime::cast<QZAlarm>(object); }

}  // namespace

// ---- alarms ----

PLATFORM_RUNTIME_REGISTER(QZAlarm) {
    // The strings are the names callers use at run time, so the compiler does not notice when one
    // no longer matches them.
    c.property<&QZAlarm::alarmID>("alarmID");
    c.property<&QZAlarm::alarmIDString>("alarmIDString");
    c.property<&QZAlarm::title>("title");
    c.property<&QZAlarm::displayTitle>("displayTitle");
    c.property<&QZAlarm::hour>("hour");
    c.property<&QZAlarm::minute>("minute");
    c.property<&QZAlarm::repeatSchedule>("repeatSchedule");
    c.property<&QZAlarm::allowsSnooze>("allowsSnooze");
    c.property<&QZAlarm::isEnabled>("enabled", "isEnabled");
    c.property<&QZAlarm::isSleepAlarm>("sleepAlarm", "isSleepAlarm");
    c.property<&QZAlarm::bedtimeHour>("bedtimeHour");
    c.property<&QZAlarm::bedtimeMinute>("bedtimeMinute");
    c.property<&QZAlarm::isActiveAnywhere>("activeAnywhere", "isActiveAnywhere");
    c.property<&QZAlarm::nextFireDate>("nextFireDate");
    c.property<&QZAlarm::firedDate>("firedDate");
    c.property<&QZAlarm::isSnoozed>("snoozed", "isSnoozed");
    c.classMethod<&QZAlarm::defaultActiveStatus>("defaultActiveStatus");
    c.classMethod<&QZAlarm::supportsBulletin>("supportsBulletin:");
}

// The record writes "no date" as 0. It comes out as null here, not as the reference date
// 2001-01-01.
Id QZAlarm::nextFireDate() const {
    return record_.nextFireDate > 0 ? std::make_shared<runtime::QFDate>(record_.nextFireDate) : nullptr;
}

std::string QZAlarm::description() const {
    return platform::format("<QZAlarm %@ next %.0f fired %.0f%s%s%s>", record_.alarmID, record_.nextFireDate,
                            record_.firedDate, record_.enabled ? " enabled" : "", record_.firing ? " firing" : "",
                            record_.snoozed ? " snoozed" : "");
}

std::string QZTimer::description() const {
    return platform::format("<QZTimer %@ state %lld fired %.0f%s>", record_.timerID, static_cast<long long>(record_.state),
                            record_.firedDate, record_.firing ? " firing" : "");
}

Id QZAlarm::firedDate() const {
    return record_.firedDate > 0 ? std::make_shared<runtime::QFDate>(record_.firedDate) : nullptr;
}

PLATFORM_RUNTIME_REGISTER(QZMutableAlarm) {
    c.method<&QZMutableAlarm::init>("init");
    c.method<&QZMutableAlarm::initWithAlarm>("initWithAlarm:");
    c.method<&QZMutableAlarm::setTitle>("setTitle:");
    c.method<&QZMutableAlarm::setHour>("setHour:");
    c.method<&QZMutableAlarm::setMinute>("setMinute:");
    c.method<&QZMutableAlarm::setRepeatSchedule>("setRepeatSchedule:");
    c.method<&QZMutableAlarm::setAllowsSnooze>("setAllowsSnooze:");
    c.method<&QZMutableAlarm::setEnabled>("setEnabled:");
    c.method<&QZMutableAlarm::setActive>("setActive:");
    c.method<&QZMutableAlarm::setSleepAlarm>("setSleepAlarm:");
    c.method<&QZMutableAlarm::setBedtimeHour>("setBedtimeHour:");
    c.method<&QZMutableAlarm::setBedtimeMinute>("setBedtimeMinute:");
    c.method<&QZMutableAlarm::setFiring>("setFiring:");
    c.method<&QZMutableAlarm::setFiredDate>("setFiredDate:");
    c.property<&QZMutableAlarm::sound, &QZMutableAlarm::setSound>("sound");
}

// A fresh ID sets the new alarm apart from those the store holds; calling init again discards what
// was set before.
Id QZMutableAlarm::init() {
    record_ = AlarmRecord{};
    record_.alarmID = newAlarmID();
    return shared_from_this();
}

// Copies the record with its ID, so edits leave the source alarm alone and updateAlarm still names
// the stored one. Without a source it is a new alarm, as from init.
Id QZMutableAlarm::initWithAlarm(const std::shared_ptr<QZAlarm> &alarm) {
    if (alarm) record_ = alarm->_record();
    else init();
    return shared_from_this();
}

// Null, or an object that is no date, stores 0, which firedDate() gives back as null.
void QZMutableAlarm::setFiredDate(const Id &date) {
    auto d = runtime::cast<runtime::QFDate>(date);
    record_.firedDate = d ? d->timeIntervalSinceReferenceDate() : 0;
}

// ---- the store ----

PLATFORM_RUNTIME_REGISTER(QZAlarmManager) {
    c.method<&QZAlarmManager::init>("init");
    c.classMethod<&QZAlarmManager::warmUp>("warmUp");
    c.method<&QZAlarmManager::nextAlarmSync>("nextAlarmSync");
    c.property<&QZAlarmManager::alarmCount>("alarmCount");
    c.method<&QZAlarmManager::alarmAtIndex>("alarmAtIndex:");
    c.method<&QZAlarmManager::alarmWithIDString>("alarmWithIDString:");
    c.method<&QZAlarmManager::indexForAlarm>("indexForAlarm:");
    c.method<&QZAlarmManager::addAlarm>("addAlarm:");
    c.method<&QZAlarmManager::updateAlarm>("updateAlarm:");
    c.method<&QZAlarmManager::removeAlarm>("removeAlarm:");
    c.classMethod<&QZAlarmManager::daySettingToStringLongVersionEveryWeekdayVersionShowNever>(
        "daySettingToString:longVersion:everyWeekdayVersion:showNever:");
}

namespace {

// Follows the store's changes, registered off the caller's queue: without a
// notification broker (a system on its way down) registering waits for one,
// and a shell plug-in makes its managers on the main queue. The token is
// handed to the manager on the main queue, or dropped if it has gone; the
// manager reads the store once more then, for a change announced between its
// first read and the registration reached no one.
template <class Manager>
void followChanges(Manager *manager, const char *notification, int *token) {
    // The queued work may outlive the manager, so it holds a weak reference and keeps nothing
    // alive while registering waits.
    std::weak_ptr<Manager> weak = ui::selfOf(manager);
    dispatch::Queue::global()->async([weak, notification, token] {
        int made = -1;
        notify::registerDispatch(notification, &made, dispatch::Queue::main(), [weak](int) {
            if (auto m = weak.lock()) m->_refresh();
        });
        if (made < 0) return;
        // token points into the manager, so it is written while m keeps the manager alive and
        // never after it has gone.
        dispatch::Queue::main()->async([weak, made, token] {
            auto m = weak.lock();
            if (!m) {
                // The manager's destructor ran without this token, so the registration has to be
                // ended here.
                notify::cancel(made);
                return;
            }
            *token = made;
            m->_refresh();
        });
    });
}

}  // namespace

// The manager must be owned by a shared_ptr before this call, which shared_from_this needs. The
// list is read once before changes are followed, so the alarms can be had as soon as init returns
// if the service answers; a manager served in its own process registers for no notification.
Id QZAlarmManager::init() {
    _refresh();
    if (!servedInProcess()) followChanges(this, kAlarmsChangedNotification, &changeToken_);
    return shared_from_this();
}

QZAlarmManager::~QZAlarmManager() {
    if (changeToken_ >= 0) notify::cancel(changeToken_);
}

// Counts in the order of the service's last list, so an index holds until the next adopt.
Id QZAlarmManager::alarmAtIndex(uint64_t index) const {
    if (index >= order_.size()) return nullptr;
    auto it = byID_.find(order_[index]);
    return it == byID_.end() ? nullptr : it->second;
}

Id QZAlarmManager::alarmWithIDString(const std::string &alarmID) const {
    auto it = byID_.find(alarmID);
    return it == byID_.end() ? nullptr : it->second;
}

int64_t QZAlarmManager::indexForAlarm(const Id &object) const {
    auto alarm = alarmOf(object);
    if (!alarm) return kQZNotFound;
    // Looks for the ID rather than the object, so an edited copy finds the place of its stored
    // alarm.
    auto it = std::find(order_.begin(), order_.end(), alarm->alarmIDString());
    return it == order_.end() ? kQZNotFound : static_cast<int64_t>(it - order_.begin());
}

// Waits at most kSyncAnswerMilliseconds for a new list and otherwise picks from the last one
// adopted. Disabled alarms and those without a date are passed over, and null is returned when
// none is left. On equal dates the alarm met first in byID_ stays.
Id QZAlarmManager::nextAlarmSync() {
    Value reply = requestService(alarmsRequest("list"), std::chrono::milliseconds(kSyncAnswerMilliseconds));
    if (ipc::isErrorEvent(reply) || reply.get("Error")) {
        alarmLog().error("The alarm store does not answer; the next alarm is the last one known");
    } else if (const Value *list = reply.get("Alarms")) {
        adopt(*list);
    }
    std::shared_ptr<QZAlarm> next;
    for (auto &[id, alarm] : byID_) {
        const AlarmRecord &r = alarm->_record();
        if (!r.enabled || r.nextFireDate <= 0) continue;
        if (!next || r.nextFireDate < next->_record().nextFireDate) next = alarm;
    }
    return next;
}

// Returns false both when there is no answer and when the service refuses, and the list then stays
// as it was. An answer without Alarms still counts as success. A list in the answer goes through
// adopt, so an edit shows its result without waiting for the change notification.
bool QZAlarmManager::send(const Value &request, const char *what) {
    Value reply = requestService(request);
    if (ipc::isErrorEvent(reply)) {
        alarmLog().error("The alarm store does not answer %s: %s", what, ipc::errorDescription(reply));
        return false;
    }
    if (const Value *e = reply.get("Error")) {
        alarmLog().error("The alarm store refused %s: %s", what, e->stringValue());
        return false;
    }
    if (const Value *list = reply.get("Alarms")) adopt(*list);
    return true;
}

// Posts the updated notification for one stored alarm although nothing in it changed, so that
// observers can show it again. An alarm not in the last list is passed over.
void QZAlarmManager::tellKept(const std::string &alarmID) {
    auto it = byID_.find(alarmID);
    if (it == byID_.end()) return;
    auto self = ui::selfOf(this);
    Id kept = it->second;
    onMain([self, kept] {
        auto info = std::make_shared<runtime::QFDictionary>(
            runtime::QFDictionary::Entries{{QZAlarmManagerAlarmsKey, ui::arrayOf({kept})}});
        ui::QFNotificationCenter::defaultCenter()->postNotificationNameObjectUserInfo(QZAlarmManagerAlarmsUpdated, self,
                                                                                      info);
    });
}

// The new alarm joins the list when an answer or a later read brings it, not before: the object
// passed in is not kept, and adopt makes one of its own.
void QZAlarmManager::addAlarm(const Id &object) {
    if (auto alarm = alarmOf(object)) {
        Value r = alarmsRequest("add");
        r.set("Alarm", alarm->_record().toValue());
        send(r, "an added alarm");
    }
}

void QZAlarmManager::updateAlarm(const Id &object) {
    if (auto alarm = alarmOf(object)) {
        Value r = alarmsRequest("update");
        r.set("Alarm", alarm->_record().toValue());
        // A change the store did not take is not shown as made: what shows
        // the edited copy is told of the stored alarm again.
        if (!send(r, "an updated alarm")) tellKept(alarm->alarmIDString());
    }
}

void QZAlarmManager::removeAlarm(const Id &object) {
    if (auto alarm = alarmOf(object)) {
        Value r = alarmsRequest("remove");
        // The ID alone is sent, so an edited copy removes the stored alarm as well as the listed
        // object does.
        r.set("ID", Value(alarm->alarmIDString()));
        send(r, "a removed alarm");
    }
}

void QZAlarmManager::_snooze(const std::string &alarmID) {
    Value r = alarmsRequest("snooze");
    r.set("ID", Value(alarmID));
    send(r, "a snooze");
}

void QZAlarmManager::_dismiss(const std::string &alarmID) {
    Value r = alarmsRequest("dismiss");
    r.set("ID", Value(alarmID));
    send(r, "a dismissal");
}

void QZAlarmManager::_refresh() { send(alarmsRequest("list"), "a read"); }

// The oldest ring comes first. Rings of the same moment keep the order of byID_, so the sequence
// of IDs that adopt compares does not change by chance.
std::vector<std::shared_ptr<QZAlarm>> QZAlarmManager::_firing() const {
    std::vector<std::shared_ptr<QZAlarm>> out;
    for (auto &[id, alarm] : byID_)
        if (alarm->_record().firing) out.push_back(alarm);
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        return a->_record().firedDate < b->_record().firedDate;
    });
    return out;
}

// Merges a list from the service into the objects held here. A listed alarm keeps its object and
// gets the new record, so references handed out stay current; new IDs get new objects, and those
// no longer listed are reported as removed. The next alarm and the firing ones are compared with
// the last read. Anything but an array is ignored.
void QZAlarmManager::adopt(const Value &list) {
    if (!list.isArray()) return;
    std::vector<AlarmRecord> records;
    // An entry that fails fromValue is left out, so an alarm known before under its ID counts as
    // removed.
    for (const Value &v : *list.asArray())
        if (auto r = AlarmRecord::fromValue(v)) records.push_back(*r);
    std::vector<Id> added, updated, removed;
    std::map<std::string, std::shared_ptr<QZAlarm>> next;
    std::vector<std::string> order;
    for (const AlarmRecord &r : records) {
        order.push_back(r.alarmID);
        auto it = byID_.find(r.alarmID);
        if (it == byID_.end()) {
            auto alarm = std::make_shared<QZAlarm>();
            alarm->_setRecord(r);
            next[r.alarmID] = alarm;
            added.push_back(alarm);
        } else {
            // The same object while the alarm is listed, changed in place.
            if (!(it->second->_record() == r)) {
                it->second->_setRecord(r);
                updated.push_back(it->second);
            }
            next[r.alarmID] = it->second;
        }
    }
    // This has to run before byID_ is replaced, as the old map is the one that still names the
    // missing alarms.
    for (auto &[id, alarm] : byID_)
        if (!next.count(id)) removed.push_back(alarm);
    byID_ = std::move(next);
    order_ = std::move(order);
    bool firstRead = !listed_;
    listed_ = true;

    std::string nextID;
    double nextDate = 0;
    for (auto &[id, alarm] : byID_) {
        const AlarmRecord &r = alarm->_record();
        if (r.enabled && r.nextFireDate > 0 && (nextID.empty() || r.nextFireDate < nextDate))
            nextID = id, nextDate = r.nextFireDate;
    }
    std::vector<std::string> firing;
    for (auto &alarm : _firing()) firing.push_back(alarm->alarmIDString());
    // Both compare IDs: an alarm that stays the next one but moves to another time is reported
    // through updated, not through nextChanged.
    bool nextChanged = nextID != lastNextID_, firingChanged = firing != lastFiring_;
    lastNextID_ = nextID;
    lastFiring_ = firing;
    // The first list is a starting point, not a change. The last-known values are stored above so
    // that the second read has something to compare with.
    if (firstRead) return;

    auto self = ui::selfOf(this);
    bool queue = firingQueue_;
    // The vectors are captured by value, which keeps removed alarms alive until observers have
    // seen them. The detailed notifications go first, then the general one, then those for the
    // next and the firing alarm; byID_ is already replaced by then, so observers who ask the
    // manager see the new list.
    onMain([self, added, updated, removed, nextChanged, firingChanged, queue] {
        auto center = ui::QFNotificationCenter::defaultCenter();
        auto info = [](const std::vector<Id> &alarms) {
            return std::make_shared<runtime::QFDictionary>(
                runtime::QFDictionary::Entries{{QZAlarmManagerAlarmsKey, ui::arrayOf(alarms)}});
        };
        if (!added.empty()) center->postNotificationNameObjectUserInfo(QZAlarmManagerAlarmsAdded, self, info(added));
        if (!updated.empty())
            center->postNotificationNameObjectUserInfo(QZAlarmManagerAlarmsUpdated, self, info(updated));
        if (!removed.empty())
            center->postNotificationNameObjectUserInfo(QZAlarmManagerAlarmsRemoved, self, info(removed));
        if (!added.empty() || !updated.empty() || !removed.empty())
            center->postNotificationNameObject(QZAlarmManagerAlarmsChanged, self);
        if (nextChanged) center->postNotificationNameObject(QZAlarmManagerNextAlarmChanged, self);
        if (firingChanged) {
            center->postNotificationNameObject(QZAlarmManagerFiringAlarmChanged, self);
            // The flag is set for the store behind the shared alarm queue, so other managers in
            // the process do not announce the queue's change a second time.
            if (queue) center->postNotificationNameObject(TKSAlarmModelFiringAlarmsDidChange, nullptr);
        }
    });
}

std::string QZAlarmManager::daySettingToStringLongVersionEveryWeekdayVersionShowNever(int64_t mask, bool longVersion,
                                                                                     bool everyWeekdayVersion,
                                                                                     bool showNever) {
    // Bits above 6 are dropped, so a mask of 128 reads as no day.
    mask &= kRepeatEveryDay;
    if (mask == 0) return showNever ? "Never" : "";
    if (mask == kRepeatEveryDay) return "Every day";
    // 31 is 1 + 2 + 4 + 8 + 16, bits 0 to 4, Monday to Friday; 96 below is 32 + 64, Saturday and
    // Sunday.
    if (mask == 31) return everyWeekdayVersion ? "Every weekday" : "Weekdays";
    if (mask == 96) return "Weekends";
    static const char *const kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    std::string out;
    // A mask of 5 has bits 0 and 2 set and gives "Mon Wed", or "Monday Wednesday" in the long
    // version.
    for (int d = 0; d < 7; ++d) {
        if (!(mask & (int64_t{1} << d))) continue;
        if (!out.empty()) out += " ";
        out += longVersion ? kLong[d] : kShort[d];
    }
    return out;
}

// ---- timers ----

PLATFORM_RUNTIME_REGISTER(QZTimer) {
    c.property<&QZTimer::state>("state");
    c.property<&QZTimer::duration>("duration");
    c.property<&QZTimer::firedDate>("firedDate");
    c.property<&QZTimer::timerIDString>("timerIDString");
    c.classMethod<&QZTimer::supportsBulletin>("supportsBulletin:");
}

Id QZTimer::firedDate() const {
    return record_.firedDate > 0 ? std::make_shared<runtime::QFDate>(record_.firedDate) : nullptr;
}

PLATFORM_RUNTIME_REGISTER(QZMutableTimer) {
    c.method<&QZMutableTimer::initWithStateDuration>("initWithState:duration:");
    c.method<&QZMutableTimer::setFiredDate>("setFiredDate:");
}

// Replaces the whole record, the ID and fired date included, so an object used again becomes
// another timer.
Id QZMutableTimer::initWithStateDuration(int64_t state, double duration) {
    record_ = TimerRecord{};
    record_.timerID = newAlarmID();
    record_.state = state;
    record_.duration = duration;
    return shared_from_this();
}

void QZMutableTimer::setFiredDate(const Id &date) {
    auto d = runtime::cast<runtime::QFDate>(date);
    record_.firedDate = d ? d->timeIntervalSinceReferenceDate() : 0;
}

PLATFORM_RUNTIME_REGISTER(QZTimerManager) {
    c.method<&QZTimerManager::init>("init");
    c.classMethod<&QZTimerManager::warmUp>("warmUp");
    c.method<&QZTimerManager::getCurrentTimerSync>("getCurrentTimerSync");
}

static Value timerRequest(const char *command) {
    return Value(Value::Dictionary{{"Operation", Value("Timer")}, {"Command", Value(command)}});
}

Id QZTimerManager::init() {
    _refresh();
    if (!servedInProcess()) followChanges(this, kTimerChangedNotification, &changeToken_);
    return shared_from_this();
}

QZTimerManager::~QZTimerManager() {
    if (changeToken_ >= 0) notify::cancel(changeToken_);
}

// Returns the timer last known when the service does not answer in time, and null when it answers
// that there is none.
Id QZTimerManager::getCurrentTimerSync() {
    send(timerRequest("get"), "a read", std::chrono::milliseconds(kSyncAnswerMilliseconds));
    return current_;
}

void QZTimerManager::_start(double duration) {
    Value r = timerRequest("start");
    r.set("Duration", Value(duration));
    send(r, "a new timer", std::chrono::seconds(5));
}

void QZTimerManager::_command(const char *command) { send(timerRequest(command), command, std::chrono::seconds(5)); }

void QZTimerManager::_refresh() { send(timerRequest("get"), "a read", std::chrono::seconds(5)); }

void QZTimerManager::send(const Value &request, const char *what, std::chrono::milliseconds timeout) {
    Value reply = requestService(request, timeout);
    if (ipc::isErrorEvent(reply) || reply.get("Error")) {
        alarmLog().error("The timer store does not answer %s; the timer is the last one known", what);
        return;
    }
    // An answer without a Timer entry passes null and clears the timer, unlike a failed request,
    // which keeps it.
    adopt(reply.get("Timer"));
}

// Holds at most one timer. No record, or one that does not decode, clears it. Another ID gets a
// new object, so whoever holds the old one does not see it turn into a different timer; the same
// ID is changed in place. The state kept for comparison is stored before the early return, so the
// first read posts nothing and the next can be compared.
void QZTimerManager::adopt(const Value *timer) {
    auto record = timer ? TimerRecord::fromValue(*timer) : std::nullopt;
    bool changed = false;
    if (!record) {
        changed = current_ != nullptr;
        current_.reset();
    } else if (!current_ || current_->timerIDString() != record->timerID) {
        current_ = std::make_shared<QZTimer>();
        current_->_setRecord(*record);
        changed = true;
    } else if (!(current_->_record() == *record)) {
        current_->_setRecord(*record);
        changed = true;
    }
    bool firing = current_ && current_->_record().firing;
    bool firingChanged = firing != wasFiring_;
    wasFiring_ = firing;
    bool first = !read_;
    read_ = true;
    if (first || !changed) return;
    auto self = ui::selfOf(this);
    bool queue = firingQueue_;
    onMain([self, firingChanged, queue] {
        auto center = ui::QFNotificationCenter::defaultCenter();
        center->postNotificationNameObject(QZTimerManagerStateReset, self);
        if (firingChanged && queue) center->postNotificationNameObject(TKSTimerModelFiringTimersDidChange, nullptr);
    });
}

// ---- the firing queues ----

PLATFORM_RUNTIME_REGISTER(QZSound) { c.classMethod<&QZSound::defaultSoundForCategory>("defaultSoundForCategory:"); }

std::shared_ptr<QZSound> QZSound::defaultSoundForCategory(int64_t category) {
    auto sound = std::make_shared<QZSound>();
    sound->category_ = category;
    return sound;
}

bool bulletinIsOfSection(const Id &bulletin, const char *section) {
    // The selector is asked for before it is sent, so an object without a section gives false.
    if (!bulletin || !runtime::respondsToSelector(bulletin, runtime::selector("sectionID"))) return false;
    return runtime::send<std::string>(bulletin, runtime::selector("sectionID")) == section;
}

PLATFORM_RUNTIME_REGISTER(TKSFiringAlert) {
    c.method<&TKSFiringAlert::initWithAlertableBulletinAlertProvider>("initWithAlertable:bulletin:alertProvider:");
    c.property<&TKSFiringAlert::alertable>("alertable");
}

Id TKSFiringAlert::initWithAlertableBulletinAlertProvider(const Id &alertable, const Id &bulletin, const Id &provider) {
    alertable_ = alertable;
    bulletin_ = bulletin;
    provider_ = provider;
    return shared_from_this();
}

PLATFORM_RUNTIME_REGISTER(TKSFiringAlertManager) {
    c.classMethod<&TKSFiringAlertManager::sharedAlarmManager>("sharedAlarmManager");
    c.classMethod<&TKSFiringAlertManager::sharedTimerManager>("sharedTimerManager");
    c.property<&TKSFiringAlertManager::firingAlerts>("firingAlerts");
    c.property<&TKSFiringAlertManager::numFiringAlerts>("numFiringAlerts");
    c.property<&TKSFiringAlertManager::nextFiringAlert>("nextFiringAlert");
    c.method<&TKSFiringAlertManager::snoozeFiringAlert>("snoozeFiringAlert:");
    c.method<&TKSFiringAlertManager::dismissFiringAlert>("dismissFiringAlert:");
    c.method<&TKSFiringAlertManager::repeatFiringAlert>("repeatFiringAlert:");
    c.method<&TKSFiringAlertManager::addAlert>("addAlert:");
    c.method<&TKSFiringAlertManager::alertProviderWantsAlertForBulletin>("alertProvider:wantsAlertForBulletin:");
    c.method<&TKSFiringAlertManager::alertProviderAddBulletin>("alertProvider:addBulletin:");
    c.method<&TKSFiringAlertManager::alertProviderAddBulletinReplaceBulletin>("alertProvider:addBulletin:replaceBulletin:");
    c.method<&TKSFiringAlertManager::alertProviderModifyBulletin>("alertProvider:modifyBulletin:");
    c.method<&TKSFiringAlertManager::alertProviderRemoveBulletin>("alertProvider:removeBulletin:");
    c.method<&TKSFiringAlertManager::alertProviderInvalidateBulletinIDs>("alertProvider:invalidateBulletinIDs:");
}

namespace {

double firedDateOf(const Id &alert) {
    if (auto a = runtime::cast<QZAlarm>(alert)) return a->_record().firedDate;
    if (auto t = runtime::cast<QZTimer>(alert)) return t->_record().firedDate;
    return 0;
}

}  // namespace

// Puts an alert into the queue beside those its store reports. The queue with an alarm store takes
// alarms, the other takes timers; anything else, null included, and an object already added are
// ignored. The notification is posted directly, from the caller's thread.
void TKSFiringAlertManager::addAlert(const Id &firingAlert) {
    auto alert = runtime::cast<TKSFiringAlert>(firingAlert);
    Id alertable = alert ? alert->alertable() : nullptr;
    bool kindMatches = store_ ? runtime::cast<QZAlarm>(alertable) != nullptr : runtime::cast<QZTimer>(alertable) != nullptr;
    if (!kindMatches || std::find(added_.begin(), added_.end(), alertable) != added_.end()) return;
    const double now = clock::absoluteTime();
    // Without a date the alert would sort at 0, ahead of alerts that have waited longer; the
    // present time puts it in its place by arrival.
    if (auto a = runtime::cast<QZAlarm>(alertable); a && a->_record().firedDate <= 0) {
        AlarmRecord r = a->_record();
        r.firedDate = now;
        a->_setRecord(r);
    }
    if (auto t = runtime::cast<QZTimer>(alertable); t && t->_record().firedDate <= 0) {
        TimerRecord r = t->_record();
        r.firedDate = now;
        t->_setRecord(r);
    }
    added_.push_back(alertable);
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(
        store_ ? TKSAlarmModelFiringAlarmsDidChange : TKSTimerModelFiringTimersDidChange, nullptr);
}

// Posts just when something was removed; an alert from the store leaves when the store's next
// answer says so.
void TKSFiringAlertManager::dropAdded(const Id &alert) {
    auto it = std::find(added_.begin(), added_.end(), alert);
    if (it == added_.end()) return;
    added_.erase(it);
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(
        store_ ? TKSAlarmModelFiringAlarmsDidChange : TKSTimerModelFiringTimersDidChange, nullptr);
}

namespace {

// The slots are created once and never freed, so no queue is destroyed by static clean-up at exit.
// _resetShared empties them, and the next call for a shared manager builds a new queue.
std::shared_ptr<TKSFiringAlertManager> &sharedQueue(bool timers) {
    static auto *alarms = new std::shared_ptr<TKSFiringAlertManager>();
    static auto *timerQueue = new std::shared_ptr<TKSFiringAlertManager>();
    return timers ? *timerQueue : *alarms;
}

}  // namespace

std::shared_ptr<TKSFiringAlertManager> TKSFiringAlertManager::sharedAlarmManager() {
    auto &q = sharedQueue(false);
    if (!q) {
        q = std::make_shared<TKSFiringAlertManager>();
        auto store = std::make_shared<QZAlarmManager>();
        // Set before init, so that it holds for the lists adopt takes from the first read on.
        store->firingQueue_ = true;
        store->init();
        // From here on the queue counts as one for alarms: addAlert and the snooze and dismiss
        // calls go by store_.
        q->store_ = store;
    }
    return q;
}

std::shared_ptr<TKSFiringAlertManager> TKSFiringAlertManager::sharedTimerManager() {
    auto &q = sharedQueue(true);
    if (!q) {
        q = std::make_shared<TKSFiringAlertManager>();
        auto store = std::make_shared<QZTimerManager>();
        store->firingQueue_ = true;
        store->init();
        q->timerStore_ = store;
    }
    return q;
}

void TKSFiringAlertManager::_resetShared() {
    sharedQueue(false).reset();
    sharedQueue(true).reset();
}

// Joins the store's firing alerts with the added ones, oldest ring first. Doubles are found by
// object, not by ID. With equal dates the stable sort leaves the store's ahead of the added.
std::vector<Id> TKSFiringAlertManager::alerts() const {
    std::vector<Id> out;
    if (store_)
        for (auto &a : store_->_firing()) out.push_back(a);
    if (timerStore_)
        if (auto t = timerStore_->_current(); t && t->_record().firing) out.push_back(t);
    for (const Id &a : added_)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    std::stable_sort(out.begin(), out.end(), [](const Id &a, const Id &b) { return firedDateOf(a) < firedDateOf(b); });
    return out;
}

Id TKSFiringAlertManager::firingAlerts() const { return ui::arrayOf(alerts()); }

uint64_t TKSFiringAlertManager::numFiringAlerts() const { return alerts().size(); }

Id TKSFiringAlertManager::nextFiringAlert() const {
    auto all = alerts();
    return all.empty() ? nullptr : all.front();
}

// The alert leaves the added list before the store is asked, so it is gone from there even if the
// service does not answer. A timer has no snooze and is just dropped.
void TKSFiringAlertManager::snoozeFiringAlert(const Id &alert) {
    dropAdded(alert);
    if (auto a = alarmOf(alert); a && store_) store_->_snooze(a->alarmIDString());
}

void TKSFiringAlertManager::dismissFiringAlert(const Id &alert) {
    dropAdded(alert);
    if (auto a = alarmOf(alert); a && store_) store_->_dismiss(a->alarmIDString());
    // No ID goes along: the timer requests name no timer, as a manager holds one at most.
    if (runtime::cast<QZTimer>(alert) && timerStore_) timerStore_->_command("dismiss");
}

// Repeating is passed on for timers; for an alarm this amounts to taking it off the added list.
void TKSFiringAlertManager::repeatFiringAlert(const Id &alert) {
    dropAdded(alert);
    if (runtime::cast<QZTimer>(alert) && timerStore_) timerStore_->_command("repeat");
}

// ---- sound ----

PLATFORM_RUNTIME_REGISTER(TKSAlarmTimerAlertSoundController) {
    c.classMethod<&TKSAlarmTimerAlertSoundController::sharedAlertSoundController>("sharedAlertSoundController");
    c.method<&TKSAlarmTimerAlertSoundController::playSoundForAlarm>("playSoundForAlarm:");
    c.method<&TKSAlarmTimerAlertSoundController::stopSoundForAlarm>("stopSoundForAlarm:");
    c.method<&TKSAlarmTimerAlertSoundController::playSoundForAlarmNightstand>("playSoundForAlarm:nightstand:");
    c.method<&TKSAlarmTimerAlertSoundController::stopSoundForAlarmNightstand>("stopSoundForAlarm:nightstand:");
    c.method<&TKSAlarmTimerAlertSoundController::playSoundForQZTimer>("playSoundForQZTimer:");
    c.method<&TKSAlarmTimerAlertSoundController::stopSoundForQZTimer>("stopSoundForQZTimer:");
    c.property<&TKSAlarmTimerAlertSoundController::isPlayingSound>("playingSound", "isPlayingSound");
}

std::shared_ptr<TKSAlarmTimerAlertSoundController> TKSAlarmTimerAlertSoundController::sharedAlertSoundController() {
    static auto *c = [] {
        auto *made = new std::shared_ptr<TKSAlarmTimerAlertSoundController>(
            std::make_shared<TKSAlarmTimerAlertSoundController>());
        // The sound played in the service that went away: the next one plays it.
        std::weak_ptr<TKSAlarmTimerAlertSoundController> weak = *made;
        observeServiceReset([weak] {
            dispatch::Queue::main()->async([weak] {
                if (auto self = weak.lock()) self->playAgain();
            });
        });
        return made;
    }();
    return *c;
}

// asked_ is the list of sounds that should be playing. Play adds an entry once, however often it
// is called, and stop takes it out. The list changes before the service is asked, so a play that
// fails is still repeated after a reset, and the request is sent even when the list did not
// change.
void TKSAlarmTimerAlertSoundController::sound(const char *command, const char *kind, const std::string &id,
                                              bool nightstand) {
    const Playing what{kind, id, nightstand};
    const bool play = std::string(command) == "play";
    const auto it = std::find(asked_.begin(), asked_.end(), what);
    if (play && it == asked_.end()) asked_.push_back(what);
    if (!play && it != asked_.end()) asked_.erase(it);
    ask(command, what);
}

void TKSAlarmTimerAlertSoundController::playAgain() {
    // Goes over a copy, so the loop stays valid if asked_ changes while a request is under way.
    for (const Playing &what : std::vector<Playing>(asked_)) ask("play", what);
}

void TKSAlarmTimerAlertSoundController::ask(const char *command, const Playing &what) {
    Value request(Value::Dictionary{{"Operation", Value("Sound")},
                                    {"Command", Value(command)},
                                    {"Kind", Value(what.kind)},
                                    {"ID", Value(what.id)},
                                    {"Nightstand", Value(what.nightstand)}});
    Value reply = requestService(request);
    if (ipc::isErrorEvent(reply) || reply.get("Error")) {
        alarmLog().error("The alert sound cannot be %s", std::string(command) == "play" ? "played" : "stopped");
        return;
    }
    // An answer without Playing counts as silence; after an error the last known state stays.
    playing_ = reply.get("Playing") && reply.get("Playing")->boolValue();
}

void TKSAlarmTimerAlertSoundController::playSoundForAlarmNightstand(const Id &alarm, bool nightstand) {
    if (auto a = alarmOf(alarm)) sound("play", "alarm", a->alarmIDString(), nightstand);
}

void TKSAlarmTimerAlertSoundController::stopSoundForAlarmNightstand(const Id &alarm, bool nightstand) {
    if (auto a = alarmOf(alarm)) sound("stop", "alarm", a->alarmIDString(), nightstand);
}

// Timers are asked for with nightstand false in both calls, so stop builds the same entry as play
// and finds it.
void TKSAlarmTimerAlertSoundController::playSoundForQZTimer(const Id &timer) {
    if (auto t = runtime::cast<QZTimer>(timer)) sound("play", "timer", t->timerIDString(), false);
}

void TKSAlarmTimerAlertSoundController::stopSoundForQZTimer(const Id &timer) {
    if (auto t = runtime::cast<QZTimer>(timer)) sound("stop", "timer", t->timerIDString(), false);
}

// ---- the dispatcher, snooze ticks and push alerts ----

PLATFORM_RUNTIME_REGISTER(QZUserNotificationActionDispatcher) {
    c.method<&QZUserNotificationActionDispatcher::initWithAlarmManagerTimerManager>("initWithAlarmManager:timerManager:");
    c.classMethod<&QZUserNotificationActionDispatcher::warmUp>("warmUp");
}

Id QZUserNotificationActionDispatcher::initWithAlarmManagerTimerManager(const Id &alarms, const Id &timers) {
    alarms_ = alarms;
    timers_ = timers;
    return shared_from_this();
}

PLATFORM_RUNTIME_REGISTER(TKSAlarmSnoozeTimer) {
    c.classMethod<&TKSAlarmSnoozeTimer::sharedAlarmSnoozeTimer>("sharedAlarmSnoozeTimer");
    c.method<&TKSAlarmSnoozeTimer::startUpdatesWithHandler>("startUpdatesWithHandler:");
    c.method<&TKSAlarmSnoozeTimer::stopUpdatesForToken>("stopUpdatesForToken:");
}

std::shared_ptr<TKSAlarmSnoozeTimer> TKSAlarmSnoozeTimer::sharedAlarmSnoozeTimer() {
    static auto *t = new std::shared_ptr<TKSAlarmSnoozeTimer>(std::make_shared<TKSAlarmSnoozeTimer>());
    return *t;
}

// Handlers share one repeating timer of a second, made with the first of them. The number returned
// is what stopUpdatesForToken takes; it rises with each call and is not used again by this object.
Id TKSAlarmSnoozeTimer::startUpdatesWithHandler(std::function<void()> handler) {
    int64_t token = next_++;
    handlers_[token] = std::move(handler);
    if (!timer_) {
        // The object owns the timer, so a strong reference in its callback would keep both alive
        // for good.
        std::weak_ptr<TKSAlarmSnoozeTimer> weak = ui::selfOf(this);
        timer_ = dispatch::RunLoop::main().addTimer(std::chrono::seconds(1), std::chrono::seconds(1), [weak] {
            auto self = weak.lock();
            if (!self) return;
            // A handler may start or stop updates while the loop runs, so it goes over a copy. The
            // count check skips a handler stopped earlier in the same tick; one added now waits
            // for the next.
            auto handlers = self->handlers_;
            for (auto &[t, h] : handlers)
                if (self->handlers_.count(t) && h) h();
        });
    }
    return std::make_shared<runtime::QFNumber>(token);
}

void TKSAlarmSnoozeTimer::stopUpdatesForToken(const Id &token) {
    if (auto n = runtime::cast<runtime::QFNumber>(token)) handlers_.erase(n->integerValue());
    // With the last handler gone the timer ends; the next start makes a new one.
    if (handlers_.empty()) timer_.reset();
}

PLATFORM_RUNTIME_REGISTER(TKSPushAlertsMonitor) {
    c.property<&TKSPushAlertsMonitor::pushAlertsEnabled>("pushAlertsEnabled");
}

}  // namespace platform::timeapps
