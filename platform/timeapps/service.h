#pragma once
// The time-app service: what corvel-timeappsd keeps and answers. The
// stopwatch lives in a SQLite store under the data root, so it outlives
// the daemon and its clients. Requests are dictionaries with "Operation";
// replies carry what was asked for or "Error".
//
//   {"Operation": "Stopwatch", "Command": "get"}            → {"Stopwatch": record}
//   {"Operation": "Stopwatch", "Command": "start"|"stop"|"lap"|"reset"}
//                                                          → {"Stopwatch": record, "Changed": bool}
//   {"Operation": "Stopwatch", "Command": "pptTestPrep"}    → a paused stopwatch with laps to show
//                                                            (only while the test harness runs)
//
//   {"Operation": "Alarms", "Command": "list"}               → {"Alarms": [record…]}, display order
//   {"Operation": "Alarms", "Command": "add"|"update", "Alarm": record}
//   {"Operation": "Alarms", "Command": "remove"|"snooze"|"dismiss", "ID": id}
//   {"Operation": "Alarms", "Command": "fire", "ID": id}     (the control tool only)
//                                                          → {"Alarms": [record…], "Changed": bool}
//
//   {"Operation": "Timer", "Command": "get"}                → {"Timer": record} (none: no timer)
//   {"Operation": "Timer", "Command": "start", "Duration": s} a new running timer
//   {"Operation": "Timer", "Command": "pause"|"resume"|"dismiss"|"repeat"}
//   {"Operation": "Timer", "Command": "fire"}                 (the control tool only) it ends now
//                                                          → {"Timer": record, "Changed": bool}
//   {"Operation": "Sound", "Command": "play"|"stop", "Kind": "alarm"|"timer", "ID": id,
//    "Nightstand": bool}                                    → {"Playing": bool}
//   {"Operation": "Sound", "Command": "get"}                → {"Playing": bool, "Events": [...]}
//
// A running timer ends at its date into the timer firing queue; dismissed
// it stops, repeated it runs its duration again. The alert sound is
// simulated: what plays and stops is recorded, in memory, for the tool.
//
// An alarm fires at its next date: it joins the firing queue (firing, its
// fired date now). Snoozed, it leaves the queue and rings again after the
// snooze length (the setting kSnoozeDurationKey of kSettingsDomain, in
// seconds); dismissed, it leaves the queue and a one-shot alarm turns off.
// At most kMaxAlarms alarms; titles are logged only at debug level.
//
// Clients need kClientEntitlement, the control tool kControlEntitlement
// (which also lets it drive the stopwatch). After every change the service
// posts the named notification kStopwatchChangedNotification, so each
// client re-reads the record and tells its own observers.

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "platform/timeapps/alarm_record.h"
#include "platform/timeapps/stopwatch_record.h"
#include "platform/timeapps/timer_record.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::timeapps {

inline constexpr const char *kServiceName = "com.ovrin.corvel-timeappsd";
inline constexpr const char *kClientEntitlement = "com.ovrin.timeapps.client";
inline constexpr const char *kControlEntitlement = "com.ovrin.timeapps.control";
inline constexpr const char *kStopwatchChangedNotification = "com.ovrin.timeapps.stopwatch.changed";
inline constexpr const char *kAlarmsChangedNotification = "com.ovrin.timeapps.alarms.changed";
inline constexpr const char *kTimerChangedNotification = "com.ovrin.timeapps.timer.changed";
inline constexpr const char *kSettingsDomain = "com.ovrin.timeapps";
inline constexpr const char *kSnoozeDurationKey = "SnoozeDuration";
// How often corvel-timeappsd looks for due alarms and the timer, in seconds
// (kDefaultDueCheckSeconds unless set; read when it starts).
inline constexpr const char *kDueCheckIntervalKey = "DueCheckInterval";
inline constexpr double kDefaultDueCheckSeconds = 1;
inline constexpr const char *kStorePath = "/var/mobile/Library/TimeApps/TimeApps.sqlite";

struct Request {
    enum class Kind {
        kStopwatchGet,
        kStopwatchCommand,
        kStopwatchTestPrep,
        kAlarmsList,
        kAlarmAdd,
        kAlarmUpdate,
        kAlarmRemove,
        kAlarmSnooze,
        kAlarmDismiss,
        kAlarmFire,
        kTimerGet,
        kTimerStart,
        kTimerPause,
        kTimerResume,
        kTimerDismiss,
        kTimerRepeat,
        kTimerFire,
        kSoundPlay,
        kSoundStop,
        kSoundGet,
    };
    Kind kind = Kind::kStopwatchGet;
    StopwatchCommand command = StopwatchCommand::kStart;
    AlarmRecord alarm;     // add, update
    std::string alarmID;  // remove, snooze, dismiss, fire; the sound's alarm or timer
    double duration = 0;  // timer start
    bool timerSound = false, nightstand = false;
};

// A request as received; nothing for anything malformed or unknown.
std::optional<Request> decodeRequest(const Value &message);

// What a peer may do.
struct PeerRights {
    bool client = false;
    bool control = false;
};

// The service's state, on one queue of the caller's (not thread-safe).
class TimeAppsService {
  public:
    // Opens (or makes) the store at the device path; a store that cannot be
    // read is logged and the stopwatch starts stopped. Null when the store
    // cannot be opened at all, or its alarms cannot be read to their end.
    static std::unique_ptr<TimeAppsService> open(const std::string &devicePath, Error *error);
    ~TimeAppsService();

    // Answers one request; changed is called after a change was stored.
    Value handle(const Value &message, const PeerRights &rights);
    void setChangeHandler(std::function<void()> changed) { changed_ = std::move(changed); }
    void setAlarmsChangeHandler(std::function<void()> changed) { alarmsChanged_ = std::move(changed); }
    void setTimerChangeHandler(std::function<void()> changed) { timerChanged_ = std::move(changed); }
    // Ends the running timer whose date has come; whether it did.
    bool fireDueTimer(double now);
    const std::optional<TimerRecord> &timer() const { return timer_; }
    // Fires every enabled alarm whose date has come by now; whether any did.
    // First, when the device's zone is not the one the alarms' dates were
    // last worked out in, the dates still to come move to the new zone.
    bool fireDueAlarms(double now);

    const StopwatchRecord &stopwatch() const { return stopwatch_; }
    // In display order (time of day, then ID).
    std::vector<AlarmRecord> alarms() const;

    struct State;
    explicit TimeAppsService(std::unique_ptr<State> state);

  private:
    bool save();
    bool saveAlarm(const AlarmRecord &alarm);
    bool deleteAlarm(const std::string &alarmID);
    Value handleAlarms(const Request &request, bool control);
    Value alarmsReply(bool changed) const;
    Value handleTimer(const Request &request, bool control);
    Value handleSound(const Request &request);
    bool saveTimer();
    double snoozeSeconds() const;
    void followZone(double now);
    std::unique_ptr<State> s_;
    StopwatchRecord stopwatch_;
    std::map<std::string, AlarmRecord> alarms_;
    // The zone the alarms' dates were last checked in; none before the first
    // check, since the zone may have changed while the service was down.
    std::optional<std::string> zone_;
    // The time of that check: a later one at an earlier time saw the clock set back.
    double lastCheck_ = 0;
    std::function<void()> changed_, alarmsChanged_, timerChanged_;
    std::optional<TimerRecord> timer_;
    std::vector<std::string> playing_;
    Value::Array soundEvents_;
};

// Reads the stopwatch from a store file as the service would; nothing when
// the file is not a readable store. Used to check damaged files.
std::optional<StopwatchRecord> readStopwatchFromStore(const std::string &hostPath);

// Whether the test harness runs in this process (CORVEL_UI_TEST_HOOKS=1).
bool testHarnessEnabled();

}  // namespace platform::timeapps
