#pragma once
// The assistant's reminder objects (reminders, lists, payloads, triggers,
// recurrences), home entities and playback answers, in their dictionary
// form ({"class", "group", "identifier"?, "properties"}); their constants;
// the day names; the command answers plug-ins make.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::assistant {

inline constexpr const char *kVAReminderGroup = "com.ovrin.ace.reminder";
inline constexpr const char *kVASystemGroup = "com.ovrin.ace.system";

// Encoded class names.
inline constexpr const char *kVAReminderObjectClass = "ReminderObject";
inline constexpr const char *kVAReminderListObjectClass = "ReminderListObject";
inline constexpr const char *kVAReminderUserActivityPayloadClass = "ReminderUserActivityPayload";
inline constexpr const char *kVAReminderPhonePayloadClass = "ReminderPhonePayload";
inline constexpr const char *kVAReminderEmailPayloadClass = "ReminderEmailPayload";
inline constexpr const char *kVAReminderSmsPayloadClass = "ReminderSmsPayload";
inline constexpr const char *kVAReminderDateTimeTriggerClass = "ReminderDateTimeTrigger";
inline constexpr const char *kVAReminderDateTimeTriggerOffsetClass = "ReminderDateTimeTriggerOffset";
inline constexpr const char *kVAReminderLocationTriggerClass = "ReminderLocationTrigger";
inline constexpr const char *kVAReminderCompositeTriggerClass = "ReminderCompositeTrigger";
inline constexpr const char *kVALocationClass = "Location";
inline constexpr const char *kVAReminderRecurrenceClass = "ReminderRecurrence";
inline constexpr const char *kVAUserActivityClass = "UserActivity";

inline constexpr const char *VAReminderTimeUnitSecondValue = "Second";
inline constexpr const char *VAReminderTimeUnitMinuteValue = "Minute";
inline constexpr const char *VAReminderTimeUnitHourValue = "Hour";
inline constexpr const char *VAReminderTimeUnitDayValue = "Day";
inline constexpr const char *VAReminderTimeUnitWeekValue = "Week";
inline constexpr const char *VAReminderTimeUnitMonthValue = "Month";
inline constexpr const char *VAReminderTimeUnitYearValue = "Year";

inline constexpr const char *VAReminderLocationTriggerTimingOnArrivalValue = "OnArrival";
inline constexpr const char *VAReminderLocationTriggerTimingOnDepartureValue = "OnDeparture";
inline constexpr const char *VAReminderLocationTriggerMobileSpaceCarValue = "Car";

inline constexpr const char *VAReminderPhonePayloadPhoneCallTypeVoiceCallValue = "VoiceCall";
inline constexpr const char *VAReminderPhonePayloadPhoneCallTypeVidoraValue = "Vidora";
inline constexpr const char *VAReminderPhonePayloadPhoneCallTypeVidoraAudioValue = "VidoraAudio";

inline constexpr int64_t VAReminderDeviceDoesNotSupportLocationErrorCode = 1700;
inline constexpr int64_t VAReminderLocationSettingDisabledErrorCode = 1701;
inline constexpr int64_t VAReminderCalendarDoesNotSupportLocationErrorCode = 1702;

// Day numbers: 1 Sunday … 7 Saturday; 0 for a name that is none of them.
int64_t VAReminderDayOfWeekForString(const std::string &name);
// "Sunday" … "Saturday"; empty for any other number.
std::string stringForVAReminderDayOfWeek(int64_t day);

// An assistant object's form.
Value VADaxForm(const std::string &className, Value::Dictionary properties, const std::string &group);
Value VADomainForm(const std::string &className, const std::string &identifier, Value::Dictionary properties,
                   const std::string &group);
// The form's class name, identifier and properties (empty when absent).
std::string VAClassOf(const Value &form);
std::string VAIdentifierOf(const Value &form);
const Value::Dictionary &VAPropertiesOf(const Value &form);
// A property of the form, or null.
const Value *VAProperty(const Value &form, const char *key);
std::string VAStringProperty(const Value &form, const char *key);

// Command answers.
Value VACommandSucceededForm();
struct VACommandFailed {
    std::string reason;
    int64_t errorCode = 0;
    static VACommandFailed withReason(std::string reason) { return {std::move(reason), 0}; }
    static VACommandFailed withErrorCode(int64_t code) { return {{}, code}; }
    Value dictionary() const;
};

}  // namespace platform::assistant

namespace platform::assistant {

// A home entity (VAHAEntity) from one of the home daemon's entity
// dictionaries: its form ("HAEntity", the dictionary's "identifier", the
// other entries as properties), or nothing for a dictionary without a
// non-empty text "identifier".
inline constexpr const char *kVAHAEntityClass = "HAEntity";
inline constexpr const char *kVAHomeGroup = "com.ovrin.ace.homeautomation";
std::optional<Value> VAHAEntityInitWithDictionary(const Value &dictionary);

}  // namespace platform::assistant
