#pragma once
// Conversions between the assistant's reminder objects (in their dictionary
// form) and the calendar store's reminders and lists. A failure goes to the
// optional out-argument; without one, the conversions go on where they would
// otherwise fail.

#include <optional>
#include <string>

#include "platform/assistant/reminder_objects.h"
#include "platform/eventstore/event_store.h"
#include "platform/value/value.h"

namespace assistant {

using platform::Value;
using platform::assistant::VACommandFailed;
namespace ek = platform::eventstore;
using Failure = std::optional<VACommandFailed>;

// The bundle identifier whose location authorisation location alarms need.
inline constexpr const char *kRemindersAppBundleIdentifier = "com.ovrin.reminders";
inline constexpr const char *kFakeUserActivityUUID = "com.ovrin.reminders.fakeUserActivityUUID";

std::optional<ek::EKReminder> RMEKReminderFromVAReminder(const Value &reminder, ek::EKEventStore &store,
                                                         Failure *failure);
ek::EKReminder &RMUpdateEKReminderFromVAReminder(ek::EKReminder &stored, const Value &reminder,
                                                 ek::EKEventStore &store);
Value RMSAReminderFromEKReminder(const ek::EKReminder &stored, const ek::EKEventStore &store);
std::optional<ek::EKCalendar> RMEKCalendarFromVAReminderList(const Value &list, ek::EKEventStore &store,
                                                             Failure *failure);
bool RMPopulateDueDateForEKReminderWithVAReminder(ek::EKReminder &stored, const Value &reminder, Failure *failure);
bool RMPopulateRecurrenceForEKReminderWithVAReminder(ek::EKReminder &stored, const Value &reminder,
                                                     Failure *failure);
bool RMPopulateTriggersForEKReminderWithVAReminder(ek::EKReminder &stored, const Value &reminder,
                                                   ek::EKEventStore &store, Failure *failure);
std::optional<ek::EKAlarm> RMGetAlarmForDateTimeTrigger(const Value &trigger, ek::EKReminder &stored);
ek::EKDateComponents RMDateComponentsFromOffset(const Value &offset);
std::optional<std::string> RMActionForVAPayload(const Value &payload);
std::optional<Value> RMSAPayloadForActionURL(const std::string &url);
// The user activity's UUID text, or nothing with the failure set.
std::optional<std::string> RMUserActivityForVAPayload(const Value &payload, Failure *failure);
bool RMSaveEKReminderToStore(const ek::EKReminder &reminder, ek::EKEventStore &store, platform::Error *error);
bool RMSaveEKCalendarToStore(const ek::EKCalendar &calendar, ek::EKEventStore &store, platform::Error *error);

// A list's assistant object.
Value RMSAReminderListObject(const std::string &identifier, const std::string &name);

// Percent escapes as UTF-8 (unreserved characters stay).
std::string RMPercentEscape(const std::string &text);
std::string RMPercentUnescape(const std::string &text);

}  // namespace assistant
