/*
 * Registers the two delegate protocols with the runtime and gives editors one plain function per
 * send. Each function asks whether the delegate answers the selector before sending it, the
 * required methods included, so a delegate that lacks one turns the call into nothing. The edit
 * protocol inherits the query of the first, so one delegate can serve both.
 */
#include "apps/clock/alarms/edit_delegate.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::Id;
using platform::runtime::Requirement;
using platform::runtime::respondsToSelector;
using platform::runtime::send;

PLATFORM_RUNTIME_PROTOCOL(kWakeAlarmsAppDelegateProtocol) {
    p.instanceMethod("pushAlertsEnabled", Requirement::Optional);
}

PLATFORM_RUNTIME_PROTOCOL(kWakeAlarmsAppEditDelegateProtocol) {
    p.inherits(kWakeAlarmsAppDelegateProtocol);
    p.instanceMethod("alarmWasModified");
    p.instanceMethod("saveEditedAlarm:");
    p.instanceMethod("dropEditedAlarm", Requirement::Optional);
    p.instanceMethod("requestDeleteAlarm:", Requirement::Optional);
}

bool WakeAlarmsAppDelegatePushAlertsEnabled(const Id &d) {
    // A delegate without the method counts as push alerts being off: && stops before the send.
    return respondsToSelector(d, "pushAlertsEnabled"_sel) && send<bool>(d, "pushAlertsEnabled"_sel);
}

void WakeAlarmsAppDelegateAlarmWasModified(const Id &d) {
    if (respondsToSelector(d, "alarmWasModified"_sel)) send<void>(d, "alarmWasModified"_sel);
}

void WakeAlarmsAppDelegateSaveEditedAlarm(const Id &d, bool forget) {
    if (respondsToSelector(d, "saveEditedAlarm:"_sel)) send<void(bool)>(d, "saveEditedAlarm:"_sel, forget);
}

void WakeAlarmsAppDelegateDropEditedAlarm(const Id &d) {
    if (respondsToSelector(d, "dropEditedAlarm"_sel)) send<void>(d, "dropEditedAlarm"_sel);
}

void WakeAlarmsAppDelegateRequestDeleteAlarm(const Id &d, const Id &alarm) {
    if (respondsToSelector(d, "requestDeleteAlarm:"_sel)) send<void(Id)>(d, "requestDeleteAlarm:"_sel, alarm);
}

}  // namespace apps
