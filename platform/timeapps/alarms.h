#pragma once
// Alarms as apps see them: the alarm store (QZAlarmManager, one per
// caller), its alarms (one client object per alarm ID while it is listed,
// updated in place), the editable copy, and the alarm firing-alert queue.
// Every manager posts its notifications on the main thread for every
// change, whichever process made it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"
#include "platform/timeapps/alarm_record.h"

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
inline constexpr int64_t kQZNotFound = 0x7FFFFFFF;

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
    static bool defaultActiveStatus() { return true; }
    static bool supportsBulletin(const Id &) { return true; }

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
    void send(const Value &request, const char *what);
    void adopt(const Value &list);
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

// The firing-alert queue of one kind; the alarm one is kept here.
class TKSFiringAlertManager : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSFiringAlertManager, QFObject)
    static std::shared_ptr<TKSFiringAlertManager> sharedAlarmManager();
    static void _resetShared();
    Id firingAlerts() const;
    uint64_t numFiringAlerts() const;
    Id nextFiringAlert() const;
    void snoozeFiringAlert(const Id &alert);
    void dismissFiringAlert(const Id &alert);
    std::shared_ptr<QZAlarmManager> _store() const { return store_; }

  private:
    std::shared_ptr<QZAlarmManager> store_;
};

}  // namespace platform::timeapps
