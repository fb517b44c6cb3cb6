#pragma once
// What the alarm app's screens share: its localized texts, the
// notification observers a screen holds while it is on screen, and the
// bounds an alarm's time is held to before it is shown.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace apps {

// The main bundle's default table, with an empty default text.
std::string WakeAlarmsAppLocalizedString(const std::string &key);

// Observers on the default centre, each holding its owner weakly; all are
// removed by clear() and when the set goes.
class WakeAlarmsAppObservers {
  public:
    ~WakeAlarmsAppObservers() { clear(); }
    void observe(const std::string &name,
                 std::function<void(const std::shared_ptr<platform::ui::QFNotification> &)> handler);
    void clear();
    bool empty() const { return tokens_.empty(); }

  private:
    std::vector<platform::ui::Id> tokens_;
};

// The alarms under QZAlarmManagerAlarmsKey of a notification's user info.
std::vector<platform::ui::Id> WakeAlarmsAppAlarmsOfNotification(const std::shared_ptr<platform::ui::QFNotification> &note);

// An hour or minute from the store brought into 0-23 or 0-59.
int64_t WakeAlarmsAppClampHour(int64_t hour);
int64_t WakeAlarmsAppClampMinute(int64_t minute);

// Today's date at the hour and minute in the calendar's zone (only its
// time of day is shown).
platform::ui::Id WakeAlarmsAppDateForHourMinute(const std::shared_ptr<platform::runtime::QFCalendar> &calendar,
                                                int64_t hour, int64_t minute);

}  // namespace apps
