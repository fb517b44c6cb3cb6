#pragma once
// The editors' way back to the list that owns the alarm being edited
// (protocols WakeAlarmsAppDelegate and WakeAlarmsAppEditDelegate). Editors
// hold their delegate weakly and ask whether it answers an optional call
// before sending it:
//   pushAlertsEnabled      optional query (bool)
//   alarmWasModified       required: the edited alarm was changed in place
//   saveEditedAlarm:       required (bool forget): write the edited alarm now
//   dropEditedAlarm        optional: forget the edited alarm unwritten
//   requestDeleteAlarm:    optional (an alarm): delete it

#include "platform/runtime/runtime.h"

namespace apps {

inline constexpr const char *kWakeAlarmsAppDelegateProtocol = "WakeAlarmsAppDelegate";
inline constexpr const char *kWakeAlarmsAppEditDelegateProtocol = "WakeAlarmsAppEditDelegate";

// The sends an editor makes, each checked against what the delegate answers.
bool WakeAlarmsAppDelegatePushAlertsEnabled(const platform::runtime::Id &delegate);
void WakeAlarmsAppDelegateAlarmWasModified(const platform::runtime::Id &delegate);
void WakeAlarmsAppDelegateSaveEditedAlarm(const platform::runtime::Id &delegate, bool forget);
void WakeAlarmsAppDelegateDropEditedAlarm(const platform::runtime::Id &delegate);
void WakeAlarmsAppDelegateRequestDeleteAlarm(const platform::runtime::Id &delegate, const platform::runtime::Id &alarm);

}  // namespace apps
