#pragma once
// Alarms as apps see them: the alarm store (QZAlarmManager, one per
// caller), its alarms (one client object per alarm ID while it is listed,
// updated in place), the editable copy, and the alarm firing-alert queue.
// Every manager posts its notifications on the main thread for every
// change, whichever process made it.

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"
#include "platform/timeapps/alarm_record.h"
#include "platform/timeapps/timer_record.h"

namespace platform::timeapps {

using runtime::Id;
using runtime::QFObject;

inline constexpr const char *QZAlarmManagerAlarmsChanged = "QZAlarmManagerAlarmsChanged";
inline constexpr const char *QZAlarmManagerNextAlarmChanged = "QZAlarmManagerNextAlarmChanged";
inline constexpr const char *QZAlarmManagerStateReset = "QZAlarmManagerStateReset";
inline constexpr const char *QZAlarmManagerAlarmsAdded = "QZAlarmManagerAlarmsAdded";
inline constexpr const char *QZAlarmManagerAlarmsUpdated = "QZAlarmManagerAlarmsUpdated";
inline constexpr const char *QZAlarmManagerAlarmsRemoved = "QZAlarmManagerAlarmsRemoved";
inline constexpr const char *QZAlarmManagerFiringAlarmChanged = "QZAlarmManagerFiringAlarmChanged";
inline constexpr const char *QZAlarmManagerAlarmsKey = "QZAlarmManagerAlarmsKey";
inline constexpr const char *TKSAlarmModelFiringAlarmsDidChange = "TKSAlarmModelFiringAlarmsDidChange";
inline constexpr const char *TKSTimerModelFiringTimersDidChange = "TKSTimerModelFiringTimersDidChange";
inline constexpr const char *QZTimerManagerStateReset = "QZTimerManagerStateReset";
inline constexpr int64_t kQZNotFound = 0x7FFFFFFF;

// Bulletins of the alarm and timer sections (section identifiers).
inline constexpr const char *kQZAlarmBulletinSection = "com.ovrin.WakeAlarmsApp";
inline constexpr const char *kQZTimerBulletinSection = "com.ovrin.TikoTimer";

// An alert sound; the default one of a category.
class QZSound : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QZSound, QFObject)
    static std::shared_ptr<QZSound> defaultSoundForCategory(int64_t category);
    int64_t category() const { return category_; }

  private:
    int64_t category_ = 0;
};

// Whether a bulletin (an object answering "sectionID") is of the section.
bool bulletinIsOfSection(const Id &bulletin, const char *section);

class QZAlarm : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QZAlarm, QFObject)
    std::string alarmID() const { return record_.alarmID; }
    std::string alarmIDString() const { return record_.alarmID; }
    std::string title() const { return record_.title; }
    // The title, or "Alarm" when it has none.
    std::string displayTitle() const { return record_.title.empty() ? "Alarm" : record_.title; }
    int64_t hour() const { return record_.hour; }
    int64_t minute() const { return record_.minute; }
    int64_t repeatSchedule() const { return record_.repeatSchedule; }
    bool allowsSnooze() const { return record_.allowsSnooze; }
    bool isEnabled() const { return record_.enabled; }
    bool isSleepAlarm() const { return record_.sleepAlarm; }
    int64_t bedtimeHour() const { return record_.bedtimeHour; }
    int64_t bedtimeMinute() const { return record_.bedtimeMinute; }
    bool isActiveAnywhere() const { return record_.enabled; }
    // QFDates, or null.
    Id nextFireDate() const;
    Id firedDate() const;
    bool isSnoozed() const { return record_.snoozed; }
    bool isFiring() const { return record_.firing; }
    // Identifier, dates and state; never the title, which is the user's.
    std::string description() const override;
    static bool defaultActiveStatus() { return true; }
    static bool supportsBulletin(const Id &bulletin) { return bulletinIsOfSection(bulletin, kQZAlarmBulletinSection); }

    const AlarmRecord &_record() const { return record_; }
    void _setRecord(const AlarmRecord &r) { record_ = r; }

  protected:
    AlarmRecord record_;
};

class QZMutableAlarm : public QZAlarm {
  public:
    PLATFORM_RUNTIME_CLASS(QZMutableAlarm, QZAlarm)
    // A new alarm with a new ID, at 0:00, enabled.
    Id init();
    Id initWithAlarm(const std::shared_ptr<QZAlarm> &alarm);
    void setTitle(const std::string &t) { record_.title = t; }
    void setHour(int64_t h) { record_.hour = h; }
    void setMinute(int64_t m) { record_.minute = m; }
    void setRepeatSchedule(int64_t mask) { record_.repeatSchedule = mask; }
    void setAllowsSnooze(bool a) { record_.allowsSnooze = a; }
    void setEnabled(bool e) { record_.enabled = e; }
    void setActive(bool a) { record_.enabled = a; }
    void setSleepAlarm(bool s) { record_.sleepAlarm = s; }
    void setBedtimeHour(int64_t h) { record_.bedtimeHour = h; }
    void setBedtimeMinute(int64_t m) { record_.bedtimeMinute = m; }
    void setFiring(bool f) { record_.firing = f; }
    void setFiredDate(const Id &date);
    void setSound(const Id &sound) { sound_ = sound; }
    Id sound() const { return sound_; }

  private:
    Id sound_;
};

class QZAlarmManager : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QZAlarmManager, QFObject)
    ~QZAlarmManager() override;
    // Reads the store and follows its changes.
    Id init();
    static void warmUp() {}
    // The enabled alarm that rings next, or null. A service that does not
    // answer within kSyncAnswerMilliseconds gets the last answer known.
    Id nextAlarmSync();
    uint64_t alarmCount() const { return order_.size(); }
    Id alarmAtIndex(uint64_t index) const;
    Id alarmWithIDString(const std::string &alarmID) const;
    int64_t indexForAlarm(const Id &alarm) const;
    void addAlarm(const Id &alarm);
    void updateAlarm(const Id &alarm);
    void removeAlarm(const Id &alarm);
    static std::string daySettingToStringLongVersionEveryWeekdayVersionShowNever(int64_t mask, bool longVersion,
                                                                                bool everyWeekdayVersion, bool showNever);

    // The alarm firing queue's view of the same store (firing, earliest first).
    std::vector<std::shared_ptr<QZAlarm>> _firing() const;
    // Reads the store again and tells observers what changed.
    void _refresh();
    void _snooze(const std::string &alarmID);
    void _dismiss(const std::string &alarmID);

    static constexpr int kSyncAnswerMilliseconds = 200;

  private:
    // False when the store did not answer or refused.
    bool send(const Value &request, const char *what);
    void adopt(const Value &list);
    // Tells observers the alarm is as stored (an update of it was not taken).
    void tellKept(const std::string &alarmID);
    std::map<std::string, std::shared_ptr<QZAlarm>> byID_;
    std::vector<std::string> order_;
    std::string lastNextID_;
    std::vector<std::string> lastFiring_;
    int changeToken_ = -1;
    bool listed_ = false;

  public:
    // The firing queue's own store also posts the queue's notification.
    bool firingQueue_ = false;
};

class QZTimer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QZTimer, QFObject)
    int64_t state() const { return record_.state; }
    double duration() const { return record_.duration; }
    // A QFDate, or null.
    Id firedDate() const;
    std::string timerIDString() const { return record_.timerID; }
    std::string description() const override;
    static bool supportsBulletin(const Id &bulletin) { return bulletinIsOfSection(bulletin, kQZTimerBulletinSection); }
    const TimerRecord &_record() const { return record_; }
    void _setRecord(const TimerRecord &r) { record_ = r; }

  protected:
    TimerRecord record_;
};

class QZMutableTimer : public QZTimer {
  public:
    PLATFORM_RUNTIME_CLASS(QZMutableTimer, QZTimer)
    Id initWithStateDuration(int64_t state, double duration);
    void setFiredDate(const Id &date);
};

// The current timer of the device.
class QZTimerManager : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QZTimerManager, QFObject)
    ~QZTimerManager() override;
    Id init();
    static void warmUp() {}
    // The current timer, or null; the last known one when the service does
    // not answer within kSyncAnswerMilliseconds.
    Id getCurrentTimerSync();
    // Starts a new timer of the duration (seconds).
    void _start(double duration);
    void _command(const char *command);
    void _refresh();
    std::shared_ptr<QZTimer> _current() const { return current_; }
    bool firingQueue_ = false;
    static constexpr int kSyncAnswerMilliseconds = 200;

  private:
    void send(const Value &request, const char *what, std::chrono::milliseconds timeout);
    void adopt(const Value *timer);
    std::shared_ptr<QZTimer> current_;
    bool read_ = false, wasFiring_ = false;
    int changeToken_ = -1;
};

// A firing alarm or timer handed to a queue.
class TKSFiringAlert : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSFiringAlert, QFObject)
    Id initWithAlertableBulletinAlertProvider(const Id &alertable, const Id &bulletin, const Id &provider);
    Id alertable() const { return alertable_; }

  private:
    Id alertable_, bulletin_;
    std::weak_ptr<QFObject> provider_;
};

// The firing-alert queues, one per kind: the alarms that ring (earliest
// first) and the timer that ended.
class TKSFiringAlertManager : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSFiringAlertManager, QFObject)
    static std::shared_ptr<TKSFiringAlertManager> sharedAlarmManager();
    static std::shared_ptr<TKSFiringAlertManager> sharedTimerManager();
    static void _resetShared();
    Id firingAlerts() const;
    uint64_t numFiringAlerts() const;
    Id nextFiringAlert() const;
    void snoozeFiringAlert(const Id &alert);
    void dismissFiringAlert(const Id &alert);
    void repeatFiringAlert(const Id &alert);
    // An alert handed in by a provider (its alarm or timer) joins the queue
    // in this process, by its fired date; one without a fired date is
    // stamped with now, so it sorts like any other.
    void addAlert(const Id &firingAlert);
    // Bulletins: this system has none to stand in for.
    bool alertProviderWantsAlertForBulletin(const Id &, const Id &) const { return false; }
    void alertProviderAddBulletin(const Id &, const Id &) {}
    void alertProviderAddBulletinReplaceBulletin(const Id &, const Id &, const Id &) {}
    void alertProviderModifyBulletin(const Id &, const Id &) {}
    void alertProviderRemoveBulletin(const Id &, const Id &) {}
    void alertProviderInvalidateBulletinIDs(const Id &, const Id &) {}
    std::shared_ptr<QZAlarmManager> _store() const { return store_; }
    std::shared_ptr<QZTimerManager> _timerStore() const { return timerStore_; }

  private:
    std::vector<Id> alerts() const;
    void dropAdded(const Id &alert);
    std::vector<Id> added_;
    std::shared_ptr<QZAlarmManager> store_;
    std::shared_ptr<QZTimerManager> timerStore_;
};

// The alert sound, simulated by the service: what plays and stops is
// recorded there.
class TKSAlarmTimerAlertSoundController : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSAlarmTimerAlertSoundController, QFObject)
    static std::shared_ptr<TKSAlarmTimerAlertSoundController> sharedAlertSoundController();
    void playSoundForAlarm(const Id &alarm) { playSoundForAlarmNightstand(alarm, false); }
    void stopSoundForAlarm(const Id &alarm) { stopSoundForAlarmNightstand(alarm, false); }
    void playSoundForAlarmNightstand(const Id &alarm, bool nightstand);
    void stopSoundForAlarmNightstand(const Id &alarm, bool nightstand);
    void playSoundForQZTimer(const Id &timer);
    void stopSoundForQZTimer(const Id &timer);
    bool isPlayingSound() const { return playing_; }

  private:
    struct Playing {
        std::string kind, id;
        bool nightstand = false;
        bool operator==(const Playing &) const = default;
    };
    void sound(const char *command, const char *kind, const std::string &id, bool nightstand);
    void ask(const char *command, const Playing &what);
    // Asked again of a service that was started anew.
    void playAgain();
    bool playing_ = false;
    // What this process asked to play and has not stopped, on the main queue.
    std::vector<Playing> asked_;
};

class QZUserNotificationActionDispatcher : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QZUserNotificationActionDispatcher, QFObject)
    Id initWithAlarmManagerTimerManager(const Id &alarms, const Id &timers);
    static void warmUp() {}
    Id alarmManager() const { return alarms_; }
    Id timerManager() const { return timers_; }

  private:
    Id alarms_, timers_;
};

// Ticks, once a second on the main thread, for snooze countdowns.
class TKSAlarmSnoozeTimer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSAlarmSnoozeTimer, QFObject)
    static std::shared_ptr<TKSAlarmSnoozeTimer> sharedAlarmSnoozeTimer();
    Id startUpdatesWithHandler(std::function<void()> handler);
    void stopUpdatesForToken(const Id &token);
    size_t _subscriberCount() const { return handlers_.size(); }

  private:
    std::map<int64_t, std::function<void()>> handlers_;
    std::shared_ptr<void> timer_;
    int64_t next_ = 1;
};

class TKSPushAlertsMonitor : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSPushAlertsMonitor, QFObject)
    bool pushAlertsEnabled() const { return true; }
};

}  // namespace platform::timeapps
