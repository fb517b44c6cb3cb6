/*
 * Keeps one stopwatch, a set of alarms and one timer in memory and in an SQLite store, and answers
 * requests about them. open loads the store; handle then checks the peer's rights, decodes the
 * message and passes it to the code for its group. A change is reported as made once its row is
 * stored, and the matching callback runs after that. fireDueAlarms and fireDueTimer get the time
 * from their caller. The record of playing sounds lives in memory alone. No lock is taken here, so
 * calls on one service must not overlap.
 */
#include "platform/timeapps/service.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sqlite/store.h"
#include "platform/timezone/timezone.h"
#include "platform/value/plist.h"

namespace platform::timeapps {

namespace {

const log::Handle &serviceLog() {
    static const log::Handle handle("com.ovrin.tikotimeapps", "Horalink");
    return handle;
}

// CHECK (id = 1) holds the stopwatch and timer tables to one row, so INSERT OR REPLACE with id 1
// overwrites the value and never adds a second.
const std::vector<const char *> kSchema = {
    "CREATE TABLE IF NOT EXISTS stopwatch (id INTEGER PRIMARY KEY CHECK (id = 1), state INTEGER NOT NULL,"
    " banked REAL NOT NULL, run_start REAL NOT NULL, lap_start REAL NOT NULL, laps BLOB NOT NULL);",
    "CREATE TABLE IF NOT EXISTS alarms (id TEXT PRIMARY KEY, record BLOB NOT NULL);",
    "CREATE TABLE IF NOT EXISTS timer (id INTEGER PRIMARY KEY CHECK (id = 1), record BLOB NOT NULL);",
};

// An empty name means the zone is not known; followZone logs it as UTC.
std::string deviceZone() { return timezone::systemTimeZoneName().value_or(""); }

Value failure(const std::string &why) { return Value(Value::Dictionary{{"Error", Value(why)}}); }

// The stored row, checked as a received record is. A row that cannot be
// read at all sets *readFailed: it is not known to be damaged.
std::optional<StopwatchRecord> loadRow(sqlite3 *db, bool *present, bool *readFailed = nullptr) {
    *present = false;
    if (readFailed) *readFailed = false;
    sqlite::Statement q(db, "SELECT state, banked, run_start, lap_start, laps FROM stopwatch WHERE id = 1");
    int rc = q ? sqlite3_step(q.stmt) : SQLITE_ERROR;
    // A store without a row is not damaged: the caller gets a default stopwatch, with *present
    // still false.
    if (rc == SQLITE_DONE) return StopwatchRecord{};
    if (rc != SQLITE_ROW) {
        if (readFailed) *readFailed = true;
        return std::nullopt;
    }
    *present = true;
    // SQLite converts on read, so the text 'abc' in banked would come back as 0.0 and look like a
    // real time. The stored types are checked before the values are used.
    for (int i = 1; i <= 3; ++i)
        if (sqlite3_column_type(q.stmt, i) != SQLITE_FLOAT && sqlite3_column_type(q.stmt, i) != SQLITE_INTEGER)
            return std::nullopt;
    if (sqlite3_column_type(q.stmt, 0) != SQLITE_INTEGER) return std::nullopt;
    if (sqlite3_column_type(q.stmt, 4) != SQLITE_BLOB && sqlite3_column_type(q.stmt, 4) != SQLITE_NULL &&
        sqlite3_column_type(q.stmt, 4) != SQLITE_TEXT)
        return std::nullopt;
    // The pointer is fetched before the length, the order SQLite recommends. A NULL and a
    // zero-length blob both give a null pointer and length 0, so decodeLaps has to cope with that
    // pair.
    const void *blob = sqlite3_column_blob(q.stmt, 4);
    int length = sqlite3_column_bytes(q.stmt, 4);
    auto laps = decodeLaps(blob, length < 0 ? 0 : static_cast<size_t>(length));
    if (!laps) return std::nullopt;
    Value::Array lapValues;
    for (double lap : *laps) lapValues.emplace_back(lap);
    // One set of checks for what is stored and what is received.
    return StopwatchRecord::fromValue(Value(Value::Dictionary{{"State", Value(sqlite3_column_int64(q.stmt, 0))},
                                                              {"Banked", Value(sqlite3_column_double(q.stmt, 1))},
                                                              {"RunStart", Value(sqlite3_column_double(q.stmt, 2))},
                                                              {"LapStart", Value(sqlite3_column_double(q.stmt, 3))},
                                                              {"Laps", Value(std::move(lapValues))}}));
}

}  // namespace

// The value must be exactly "1"; "true" or "01" leaves the hooks off.
bool testHarnessEnabled() {
    const char *v = std::getenv("CORVEL_UI_TEST_HOOKS");
    return v && std::strcmp(v, "1") == 0;
}

// Turns a message into a checked Request, or nothing when a needed entry is absent, of the wrong
// type or out of range. The handlers use the fields without checking them again, so a new command
// needs its limits here. Keys a command does not use are ignored.
std::optional<Request> decodeRequest(const Value &message) {
    if (!message.isDictionary()) return std::nullopt;
    const Value *op = message.get("Operation");
    if (!op || !op->asString()) return std::nullopt;
    if (*op->asString() == "Stopwatch") {
        const Value *command = message.get("Command");
        if (!command || !command->asString()) return std::nullopt;
        const std::string &name = *command->asString();
        Request r;
        if (name == "get") {
            r.kind = Request::Kind::kStopwatchGet;
            return r;
        }
        if (name == "pptTestPrep") {
            r.kind = Request::Kind::kStopwatchTestPrep;
            return r;
        }
        auto c = stopwatchCommandNamed(name);
        if (!c) return std::nullopt;
        r.kind = Request::Kind::kStopwatchCommand;
        r.command = *c;
        return r;
    }
    if (*op->asString() == "Timer" || *op->asString() == "Sound") {
        const Value *command = message.get("Command");
        if (!command || !command->asString()) return std::nullopt;
        const std::string &name = *command->asString();
        Request r;
        if (*op->asString() == "Sound") {
            if (name == "get") {
                r.kind = Request::Kind::kSoundGet;
                return r;
            }
            if (name != "play" && name != "stop") return std::nullopt;
            const Value *kind = message.get("Kind");
            const Value *id = message.get("ID");
            const Value *nightstand = message.get("Nightstand");
            if (!kind || !kind->asString() || (*kind->asString() != "alarm" && *kind->asString() != "timer"))
                return std::nullopt;
            // The limit bounds the length of the keys handleSound keeps. An empty ID passes here,
            // unlike in the alarm commands further down.
            if (!id || !id->asString() || id->asString()->size() > 64) return std::nullopt;
            // Nightstand may be left out and then counts as false, but if present it must be a
            // boolean.
            if (nightstand && !nightstand->asBool()) return std::nullopt;
            r.kind = name == "play" ? Request::Kind::kSoundPlay : Request::Kind::kSoundStop;
            r.timerSound = *kind->asString() == "timer";
            r.alarmID = *id->asString();
            r.nightstand = nightstand && *nightstand->asBool();
            return r;
        }
        static const std::pair<const char *, Request::Kind> kTimer[] = {
            {"get", Request::Kind::kTimerGet},         {"pause", Request::Kind::kTimerPause},
            {"resume", Request::Kind::kTimerResume},   {"dismiss", Request::Kind::kTimerDismiss},
            {"repeat", Request::Kind::kTimerRepeat},   {"fire", Request::Kind::kTimerFire}};
        for (const auto &[word, kind] : kTimer)
            if (name == word) {
                r.kind = kind;
                return r;
            }
        if (name == "start") {
            const Value *d = message.get("Duration");
            // NaN is neither below 0 nor above the maximum, so the range tests alone would let it
            // through; isfinite stops it. A duration of 0 is accepted and gives a timer that is
            // due at once.
            if (!d || !d->isNumber() || !std::isfinite(d->realValue()) || d->realValue() < 0 ||
                d->realValue() > kMaxTimerSeconds)
                return std::nullopt;
            r.kind = Request::Kind::kTimerStart;
            r.duration = d->realValue();
            return r;
        }
        return std::nullopt;
    }
    if (*op->asString() == "Alarms") {
        const Value *command = message.get("Command");
        if (!command || !command->asString()) return std::nullopt;
        const std::string &name = *command->asString();
        Request r;
        if (name == "list") {
            r.kind = Request::Kind::kAlarmsList;
            return r;
        }
        if (name == "add" || name == "update") {
            const Value *alarm = message.get("Alarm");
            // The ringing state and dates a client sends are read here with the rest of the
            // record, but handleAlarms replaces them with its own.
            auto record = alarm ? AlarmRecord::fromValue(*alarm) : std::nullopt;
            if (!record) return std::nullopt;
            r.kind = name == "add" ? Request::Kind::kAlarmAdd : Request::Kind::kAlarmUpdate;
            r.alarm = *record;
            return r;
        }
        static const std::pair<const char *, Request::Kind> kByID[] = {{"remove", Request::Kind::kAlarmRemove},
                                                                        {"snooze", Request::Kind::kAlarmSnooze},
                                                                        {"dismiss", Request::Kind::kAlarmDismiss},
                                                                        {"fire", Request::Kind::kAlarmFire}};
        // A word that is not in the table ends the loop and falls through to the final nullopt.
        for (const auto &[word, kind] : kByID) {
            if (name != word) continue;
            const Value *id = message.get("ID");
            if (!id || !id->asString() || id->asString()->empty() || id->asString()->size() > 64) return std::nullopt;
            r.kind = kind;
            r.alarmID = *id->asString();
            return r;
        }
    }
    return std::nullopt;
}

struct TimeAppsService::State {
    sqlite::Db db;
};

TimeAppsService::TimeAppsService(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined after State, because unique_ptr can delete only a complete type.
TimeAppsService::~TimeAppsService() = default;

// Loads the stopwatch, the alarms and the timer in turn, and returns a service only if all three
// could be read. A read error gives null and fills *error if there is one. A row that reads but
// fails its checks does not stop the opening: the stopwatch starts afresh, the alarm is deleted
// and the timer counts as absent.
std::unique_ptr<TimeAppsService> TimeAppsService::open(const std::string &devicePath, Error *error) {
    auto state = std::make_unique<State>();
    sqlite::Options options;
    options.folderMode = 0700;
    options.fileMode = 0600;
    options.schema = kSchema;
    // A commit outlives the process; a power cut may lose the last press.
    options.sync = sqlite::Sync::kNormal;
    options.setAsideDamaged = true;
    std::string path = paths::resolve(devicePath);
    std::string setAside;
    // sqlite::open returns the reason it failed, so a value here means failure and an empty result
    // means success.
    if (auto why = sqlite::open(state->db, path, options, &setAside)) {
        if (error) *error = Error::make("com.ovrin.platform.timeapps", 1, "cannot open " + devicePath + ": " + *why);
        return nullptr;
    }
    if (!setAside.empty())
        serviceLog().error("The store does not read (%s); it is set aside and a new one begun", setAside);
    auto service = std::make_unique<TimeAppsService>(std::move(state));
    bool present = false, readFailed = false;
    auto record = loadRow(service->s_->db.db, &present, &readFailed);
    // A stopwatch that does not read is not one reset: saving over it would
    // lose a run the store still holds.
    if (readFailed) {
        if (error)
            *error = Error::make("com.ovrin.platform.timeapps", 1,
                                 "cannot read the stopwatch of " + devicePath + ": " + sqlite3_errmsg(service->s_->db.db));
        return nullptr;
    }
    if (record) {
        service->stopwatch_ = *record;
    } else {
        serviceLog().error("The stored stopwatch cannot be read; it starts stopped");
        // Writes the default stopwatch over the row that failed its checks.
        service->save();
    }
    sqlite::Statement q(service->s_->db.db, "SELECT id, record FROM alarms");
    // Damaged rows are collected here and deleted after the loop, so the table does not change
    // under the SELECT that is walking it.
    std::vector<std::string> damaged;
    // If the statement did not prepare, rc starts as an error, the loop is skipped and the check
    // after it refuses to open.
    int rc = q ? SQLITE_ROW : SQLITE_ERROR;
    while (q && (rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
        const unsigned char *id = sqlite3_column_text(q.stmt, 0);
        const void *blob = sqlite3_column_blob(q.stmt, 1);
        int length = sqlite3_column_bytes(q.stmt, 1);
        std::optional<AlarmRecord> alarm;
        if (blob && length > 0) {
            auto v = plist::parse({static_cast<const uint8_t *>(blob), static_cast<size_t>(length)});
            if (v) alarm = AlarmRecord::fromValue(*v);
        }
        // The row's id must equal the ID inside its record: alarms_ is keyed by the record's ID
        // while saveAlarm and deleteAlarm address rows by the column, so a mismatch would leave a
        // row no request could reach. Rows beyond kMaxAlarms are dropped as damaged ones are.
        if (alarm && id && alarm->alarmID == reinterpret_cast<const char *>(id) &&
            service->alarms_.size() < kMaxAlarms)
            service->alarms_[alarm->alarmID] = *alarm;
        else if (id)
            damaged.push_back(reinterpret_cast<const char *>(id));
    }
    // The alarms read so far are not all there are: the rest would neither
    // be listed nor ring, and one added in the place of one would write
    // over it.
    if (rc != SQLITE_DONE) {
        if (error)
            *error = Error::make("com.ovrin.platform.timeapps", 1,
                                 "cannot read the alarms of " + devicePath + ": " + sqlite3_errmsg(service->s_->db.db));
        return nullptr;
    }
    for (const std::string &id : damaged) {
        serviceLog().error("A stored alarm cannot be read; it is dropped");
        service->deleteAlarm(id);
    }
    sqlite::Statement t(service->s_->db.db, "SELECT record FROM timer WHERE id = 1");
    const int timerRead = t ? sqlite3_step(t.stmt) : SQLITE_ERROR;
    // A timer that does not read is not none: one started in its place
    // would write over it.
    if (timerRead != SQLITE_ROW && timerRead != SQLITE_DONE) {
        if (error)
            *error = Error::make("com.ovrin.platform.timeapps", 1,
                                 "cannot read the timer of " + devicePath + ": " + sqlite3_errmsg(service->s_->db.db));
        return nullptr;
    }
    if (timerRead == SQLITE_ROW) {
        const void *blob = sqlite3_column_blob(t.stmt, 0);
        int length = sqlite3_column_bytes(t.stmt, 0);
        std::optional<Value> v;
        if (blob && length > 0) v = plist::parse({static_cast<const uint8_t *>(blob), static_cast<size_t>(length)});
        if (v) service->timer_ = TimerRecord::fromValue(*v);
        // The damaged row is not deleted here; it stays in the store until the next saveTimer
        // writes over it.
        if (!service->timer_) serviceLog().error("The stored timer cannot be read; there is none");
    }
    return service;
}

// Writes the whole of stopwatch_ as row 1. Callers change stopwatch_ first, so on false they must
// put the earlier value back, as handle does; otherwise memory would show a state the store does
// not hold.
bool TimeAppsService::save() {
    sqlite::Statement q(s_->db.db,
                        "INSERT OR REPLACE INTO stopwatch (id, state, banked, run_start, lap_start, laps)"
                        " VALUES (1, ?, ?, ?, ?, ?)");
    if (!q) return false;
    sqlite3_bind_int64(q.stmt, 1, stopwatch_.state);
    sqlite3_bind_double(q.stmt, 2, stopwatch_.banked);
    sqlite3_bind_double(q.stmt, 3, stopwatch_.runStart);
    sqlite3_bind_double(q.stmt, 4, stopwatch_.lapStart);
    std::string laps = encodeLaps(stopwatch_.laps);
    // data() of an empty std::string is not null, so an empty encoding is bound as a zero-length
    // blob and not as NULL, which the NOT NULL column would refuse.
    sqlite3_bind_blob(q.stmt, 5, laps.data(), static_cast<int>(laps.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q.stmt) != SQLITE_DONE) {
        serviceLog().error("Cannot store the stopwatch: %s", sqlite3_errmsg(s_->db.db));
        return false;
    }
    return true;
}

// Takes the new record as an argument and leaves alarms_ alone. Callers save first and change
// memory on success, so a failure leaves nothing to undo.
bool TimeAppsService::saveAlarm(const AlarmRecord &alarm) {
    Error error;
    auto bytes = plist::serialize(alarm.toValue(), plist::Format::Binary, &error);
    if (!bytes) return false;
    sqlite::Statement q(s_->db.db, "INSERT OR REPLACE INTO alarms (id, record) VALUES (?, ?)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, alarm.alarmID);
    sqlite3_bind_blob(q.stmt, 2, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q.stmt) != SQLITE_DONE) {
        serviceLog().error("Cannot store an alarm: %s", sqlite3_errmsg(s_->db.db));
        return false;
    }
    return true;
}

// True means that the statement ran, not that a row was there: deleting an unknown ID succeeds
// too.
bool TimeAppsService::deleteAlarm(const std::string &alarmID) {
    sqlite::Statement q(s_->db.db, "DELETE FROM alarms WHERE id = ?");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, alarmID);
    return sqlite3_step(q.stmt) == SQLITE_DONE;
}

std::vector<AlarmRecord> TimeAppsService::alarms() const {
    std::vector<AlarmRecord> out;
    for (auto &[id, alarm] : alarms_) out.push_back(alarm);
    // Sorts by minute of the day, so 7:30 (450) comes before 19:05 (1145). The sort is stable, so
    // alarms set for the same minute keep the order they have in alarms_.
    std::stable_sort(out.begin(), out.end(), [](const AlarmRecord &a, const AlarmRecord &b) {
        return a.hour * 60 + a.minute < b.hour * 60 + b.minute;
    });
    return out;
}

Value TimeAppsService::alarmsReply(bool changed) const {
    Value::Array list;
    for (const AlarmRecord &a : alarms()) list.push_back(a.toValue());
    return Value(Value::Dictionary{{"Alarms", Value(std::move(list))}, {"Changed", Value(changed)}});
}

double TimeAppsService::snoozeSeconds() const {
    auto v = prefs::copyValue(kSettingsDomain, kSnoozeDurationKey).asReal();
    // Read at each snooze, so a changed setting counts from the next one. A value out of range is
    // replaced and not clamped: 4000 gives kDefaultSnoozeSeconds, not 3600.
    return v && std::isfinite(*v) && *v > 0 && *v <= 3600 ? *v : kDefaultSnoozeSeconds;
}

// Recomputes the next ring of waiting alarms when the zone has changed or the clock has gone back
// since the last check, and otherwise returns early. fireDueAlarms runs this before it looks for
// due alarms, so that it compares dates that fit the current zone.
void TimeAppsService::followZone(double now) {
    std::string zone = deviceZone();
    // A clock set back leaves dates beyond the next time their hour comes.
    const bool clockBack = now < lastCheck_;
    lastCheck_ = now;
    if (zone_ == zone && !clockBack) return;
    zone_ = zone;
    // An alarm rings at its hour and minute where the wearer is; one ringing
    // or snoozed keeps its date, and one already due still rings.
    bool any = false;
    for (auto &[id, alarm] : alarms_) {
        if (!alarm.enabled || alarm.firing || alarm.snoozed || alarm.nextFireDate <= now) continue;
        AlarmRecord moved = alarm;
        moved.nextFireDate = nextOccurrence(alarm.hour, alarm.minute, alarm.repeatSchedule, now, zone);
        // The time it last rang for is over: a clock set back past that
        // ring does not ring it twice.
        if (moved.nextFireDate <= alarm.firedDate) {
            // A daily alarm rang at 7:00, was dismissed and now waits for tomorrow. If the clock
            // goes back to 6:50, the first lookup gives today's 7:00, which is not later than
            // firedDate, so the occurrence after it, tomorrow's, is taken instead.
            const double after = nextOccurrence(alarm.hour, alarm.minute, alarm.repeatSchedule, moved.nextFireDate, zone);
            if (after > alarm.firedDate) moved.nextFireDate = after;
        }
        // An unchanged date is not written again, and a failed save leaves the old date in memory
        // as in the store.
        if (moved.nextFireDate == alarm.nextFireDate || !saveAlarm(moved)) continue;
        alarm = moved;
        any = true;
    }
    if (any)
        serviceLog().notice("The alarms follow the zone %s and the clock", zone.empty() ? std::string("UTC") : zone);
    // Called once after the loop, however many alarms moved, so a callback that changes alarms_
    // cannot disturb the iteration.
    if (any && alarmsChanged_) alarmsChanged_();
}

// Marks due alarms as ringing and returns whether there were any. nextFireDate keeps its past
// value while an alarm rings; the firing flag is what stops the next call from ringing it again,
// until a dismiss or snooze sets a new date.
bool TimeAppsService::fireDueAlarms(double now) {
    followZone(now);
    bool any = false;
    for (auto &[id, alarm] : alarms_) {
        // A snooze ends in a ring whatever the switch: the control tool
        // rings alarms that are off.
        if ((!alarm.enabled && !alarm.snoozed) || alarm.firing || alarm.nextFireDate <= 0 || alarm.nextFireDate > now)
            continue;
        AlarmRecord fired = alarm;
        fired.firing = true;
        fired.firedDate = now;
        fired.snoozed = false;
        // An alarm that could not be stored stays due in memory, so the next call tries it again.
        if (!saveAlarm(fired)) continue;
        alarm = fired;
        serviceLog().info("Alarm %s fired", alarm.alarmID);
        any = true;
    }
    if (any && alarmsChanged_) alarmsChanged_();
    return any;
}

// Changes are made on a copy of the record, and the store lambda puts the copy into alarms_ once
// it is saved. Remove has its own path: the row goes first, then the map entry.
Value TimeAppsService::handleAlarms(const Request &request, bool control) {
    double now = clock::absoluteTime();
    std::string zone = deviceZone();
    auto store = [&](AlarmRecord next) {
        if (!saveAlarm(next)) return failure("cannot store the alarm");
        alarms_[next.alarmID] = next;
        if (alarmsChanged_) alarmsChanged_();
        return alarmsReply(true);
    };
    if (request.kind == Request::Kind::kAlarmsList) return alarmsReply(false);
    if (request.kind == Request::Kind::kAlarmAdd || request.kind == Request::Kind::kAlarmUpdate) {
        bool exists = alarms_.count(request.alarm.alarmID) != 0;
        if (request.kind == Request::Kind::kAlarmAdd && exists) return failure("the alarm exists");
        if (request.kind == Request::Kind::kAlarmUpdate && !exists) return failure("no such alarm");
        if (!exists && alarms_.size() >= kMaxAlarms) return failure("too many alarms");
        AlarmRecord next = request.alarm;
        // What rings is the service's to say.
        const AlarmRecord *old = exists ? &alarms_[request.alarm.alarmID] : nullptr;
        // An edit does not silence a ringing alarm unless it also turns it off. A pending snooze
        // does end, because the next date is worked out afresh from the hour and minute.
        next.firing = old ? old->firing && next.enabled : false;
        next.firedDate = old ? old->firedDate : 0;
        next.snoozed = false;
        next.nextFireDate = next.enabled ? nextOccurrence(next.hour, next.minute, next.repeatSchedule, now, zone) : 0;
        serviceLog().debug("Alarm %s stored: %s", next.alarmID, next.title);
        return store(next);
    }
    auto it = alarms_.find(request.alarmID);
    if (it == alarms_.end()) return failure("no such alarm");
    AlarmRecord next = it->second;
    switch (request.kind) {
        case Request::Kind::kAlarmRemove:
            if (!deleteAlarm(request.alarmID)) return failure("cannot store the alarm");
            alarms_.erase(it);
            if (alarmsChanged_) alarmsChanged_();
            return alarmsReply(true);
        case Request::Kind::kAlarmFire:
            // Ringing on demand needs the control right; client rights alone are refused. Neither
            // the switch nor the due date is looked at.
            if (!control) return failure("not entitled");
            next.firing = true;
            next.firedDate = now;
            next.snoozed = false;
            return store(next);
        case Request::Kind::kAlarmSnooze:
            // A snooze that arrives when the alarm no longer rings, or does not allow it, is no
            // error: the reply carries the list with Changed false.
            if (!next.firing || !next.allowsSnooze) return alarmsReply(false);
            next.firing = false;
            next.snoozed = true;
            // The interval runs from the press, not from the ring: with a setting of 600 seconds,
            // a press at 7:00:05 rings again at 7:10:05.
            next.nextFireDate = now + snoozeSeconds();
            return store(next);
        case Request::Kind::kAlarmDismiss:
            if (!next.firing && !next.snoozed) return alarmsReply(false);
            next.firing = false;
            next.snoozed = false;
            // A schedule of 0 means the alarm rings once, so dismissing it turns it off. A
            // repeating alarm gets its next occurrence counted from now. Dismissing a snoozed
            // alarm cancels the ring it was waiting for.
            if (next.repeatSchedule == 0) {
                next.enabled = false;
                next.nextFireDate = 0;
            } else {
                next.nextFireDate = nextOccurrence(next.hour, next.minute, next.repeatSchedule, now, zone);
            }
            return store(next);
        default:
            break;
    }
    return failure("malformed request");
}

// Stores timer_ as it stands, with no timer stored as no row. Unlike saveAlarm it works on the
// member itself, so callers keep a copy to restore when it returns false.
bool TimeAppsService::saveTimer() {
    if (!timer_) return sqlite::exec(s_->db.db, "DELETE FROM timer") == std::nullopt;
    Error error;
    auto bytes = plist::serialize(timer_->toValue(), plist::Format::Binary, &error);
    if (!bytes) return false;
    sqlite::Statement q(s_->db.db, "INSERT OR REPLACE INTO timer (id, record) VALUES (1, ?)");
    if (!q) return false;
    sqlite3_bind_blob(q.stmt, 1, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    return sqlite3_step(q.stmt) == SQLITE_DONE;
}

bool TimeAppsService::fireDueTimer(double now) {
    if (!timer_ || timer_->state != kQZTimerRunning || timer_->firing || timer_->endDate > now) return false;
    TimerRecord before = *timer_;
    timer_->firing = true;
    // The ring is dated to the planned end, not to the check: a timer due at 100 and noticed at
    // 103 records 100. The state stays kQZTimerRunning while it rings, and the firing flag
    // prevents a second ring.
    timer_->firedDate = timer_->endDate;
    timer_->remaining = 0;
    if (!saveTimer()) {
        // With the old record back the timer is still running and overdue, so the next call tries
        // again.
        timer_ = before;
        return false;
    }
    if (timerChanged_) timerChanged_();
    return true;
}

Value TimeAppsService::handleTimer(const Request &request, bool control) {
    double now = clock::absoluteTime();
    // The "Timer" entry is left out when there is no timer, which is how a client tells that case
    // apart.
    auto reply = [&](bool changed) {
        Value r(Value::Dictionary{{"Changed", Value(changed)}});
        if (timer_) r.set("Timer", timer_->toValue());
        return r;
    };
    if (request.kind == Request::Kind::kTimerGet) return reply(false);
    // The cases below change timer_ in place; this copy undoes that if the save fails.
    std::optional<TimerRecord> before = timer_;
    auto start = [&](double duration) {
        static unsigned counter = 0;
        TimerRecord t;
        // The counter separates timers started within one second: at 1000 the first two are
        // timer-1000-1 and timer-1000-2. It begins again with each process, so across restarts the
        // time part tells them apart.
        t.timerID = "timer-" + std::to_string(static_cast<int64_t>(now)) + "-" + std::to_string(++counter);
        t.state = kQZTimerRunning;
        t.duration = duration;
        t.endDate = now + duration;
        timer_ = t;
    };
    switch (request.kind) {
        case Request::Kind::kTimerStart:
            start(request.duration);
            break;
        case Request::Kind::kTimerPause:
            if (!timer_ || timer_->state != kQZTimerRunning || timer_->firing) return reply(false);
            // With an end at 1000, a pause at 940 leaves 60 seconds. A pause at 1005, before
            // fireDueTimer has noticed the end, would give -5 and is held at 0; resuming then
            // makes the timer due at once.
            timer_->remaining = std::max(0.0, timer_->endDate - now);
            timer_->endDate = 0;
            timer_->state = kQZTimerPaused;
            break;
        case Request::Kind::kTimerResume:
            if (!timer_ || timer_->state != kQZTimerPaused) return reply(false);
            timer_->endDate = now + timer_->remaining;
            timer_->state = kQZTimerRunning;
            break;
        case Request::Kind::kTimerDismiss:
            if (!timer_ || !timer_->firing) return reply(false);
            timer_->firing = false;
            // The record stays in place as stopped, so later replies still carry it.
            timer_->state = kQZTimerStopped;
            timer_->endDate = 0;
            break;
        case Request::Kind::kTimerRepeat:
            if (!timer_ || !timer_->firing) return reply(false);
            // The duration is passed by value, so it survives start replacing timer_. The repeated
            // timer gets a new ID.
            start(timer_->duration);
            break;
        case Request::Kind::kTimerFire:
            if (!control) return failure("not entitled");
            if (!timer_ || timer_->state != kQZTimerRunning || timer_->firing) return reply(false);
            // Moving the end to now sends this through the same path as a timer that ran out.
            // fireDueTimer saves and notifies by itself, so this case returns directly; breaking
            // out would do both twice. On failure fireDueTimer restores a record that already has
            // the moved end, so the earlier copy is put back here.
            timer_->endDate = now;
            if (!fireDueTimer(now)) {
                timer_ = before;
                return failure("cannot store the timer");
            }
            return reply(true);
        default:
            return failure("malformed request");
    }
    if (!saveTimer()) {
        timer_ = before;
        return failure("cannot store the timer");
    }
    if (timerChanged_) timerChanged_();
    return reply(true);
}

// Only keeps account of what clients say they play; no sound is made here. Keys in playing_ are
// unique, so a repeated play adds nothing and a single stop removes the entry.
Value TimeAppsService::handleSound(const Request &request) {
    auto playing = [&] { return Value(Value::Dictionary{{"Playing", Value(!playing_.empty())}}); };
    if (request.kind == Request::Kind::kSoundGet) {
        Value r = playing();
        r.set("Events", Value(soundEvents_));
        return r;
    }
    // The prefix keeps an alarm and a timer with the same ID apart.
    std::string key = std::string(request.timerSound ? "timer:" : "alarm:") + request.alarmID;
    auto it = std::find(playing_.begin(), playing_.end(), key);
    bool play = request.kind == Request::Kind::kSoundPlay;
    if (play && it == playing_.end()) playing_.push_back(key);
    if (!play && it != playing_.end()) playing_.erase(it);
    // A bounded record of what played and stopped.
    if (soundEvents_.size() >= 256) soundEvents_.erase(soundEvents_.begin());
    // Requests that change nothing are recorded too: two plays in a row give two events but one
    // entry in playing_.
    soundEvents_.push_back(Value(Value::Dictionary{{"Event", Value(play ? "play" : "stop")},
                                                   {"Kind", Value(request.timerSound ? "timer" : "alarm")},
                                                   {"ID", Value(request.alarmID)},
                                                   {"Nightstand", Value(request.nightstand)}}));
    return playing();
}

Value TimeAppsService::handle(const Value &message, const PeerRights &rights) {
    if (!rights.client && !rights.control) return failure("not entitled");
    auto request = decodeRequest(message);
    if (!request) return failure("malformed request");
    // These comparisons rely on the order of Request::Kind: stopwatch kinds first, then alarms,
    // timer and sound. They run from the last group down, so a new kind must be declared within
    // its own group or it reaches the wrong handler.
    if (request->kind >= Request::Kind::kSoundPlay) return handleSound(*request);
    if (request->kind >= Request::Kind::kTimerGet) return handleTimer(*request, rights.control);
    if (request->kind >= Request::Kind::kAlarmsList) return handleAlarms(*request, rights.control);

    // Reads stopwatch_ when called, so it must run after the change. A get has no "Changed" entry.
    auto answer = [&](bool changed) {
        Value reply(Value::Dictionary{{"Stopwatch", stopwatch_.toValue()}});
        if (request->kind != Request::Kind::kStopwatchGet) reply.set("Changed", Value(changed));
        return reply;
    };
    switch (request->kind) {
        case Request::Kind::kStopwatchGet:
            return answer(false);
        case Request::Kind::kStopwatchCommand: {
            StopwatchRecord before = stopwatch_;
            // A command that apply turns down is neither stored nor announced; the reply still
            // shows the stopwatch.
            if (!stopwatch_.apply(request->command, clock::absoluteTime())) return answer(false);
            if (!save()) {
                stopwatch_ = before;
                return failure("cannot store the stopwatch");
            }
            serviceLog().debug("Stopwatch %s: state %lld, %zu laps", stopwatchCommandName(request->command),
                               static_cast<long long>(stopwatch_.state), stopwatch_.laps.size());
            if (changed_) changed_();
            return answer(true);
        }
        case Request::Kind::kStopwatchTestPrep: {
            if (!testHarnessEnabled()) return failure("the test harness is not running");
            StopwatchRecord prepared;
            // A paused stopwatch with a screenful and more of varied laps.
            double total = 0;
            for (int i = 0; i < 50; ++i) {
                // Gives fixed but uneven laps: the first three are 20.0, 27.25 and 23.5 seconds.
                double lap = 20.0 + (i * 7 % 11) + (i % 3) * 0.25;
                prepared.laps.push_back(lap);
                total += lap;
            }
            // The current lap began at total, so the extra 5.5 seconds show as time already spent
            // on it.
            prepared.banked = total + 5.5;
            prepared.lapStart = total;
            prepared.state = kStopwatchPaused;
            StopwatchRecord before = stopwatch_;
            stopwatch_ = prepared;
            if (!save()) {
                stopwatch_ = before;
                return failure("cannot store the stopwatch");
            }
            if (changed_) changed_();
            return answer(true);
        }
        default:
            break;
    }
    return failure("malformed request");
}

// Reads a store without a service. The path is used as given, without the paths::resolve that open
// applies, and a missing file is not created. A file that cannot be opened or a row that fails its
// checks gives nothing, while a table without a row gives a default stopwatch.
std::optional<StopwatchRecord> readStopwatchFromStore(const std::string &hostPath) {
    sqlite::Db db;
    sqlite::Options options;
    options.create = false;
    if (sqlite::open(db, hostPath, options)) return std::nullopt;
    bool present = false;
    return loadRow(db.db, &present);
}

}  // namespace platform::timeapps
