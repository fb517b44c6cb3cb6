/*
 * Converts reminders and lists between the assistant's property-form Values and the EventKit-like
 * records of an EKEventStore, in both directions. An incoming form is routed by its identifier: a
 * reminder-scheme URI loads and updates the stored reminder, and other identifiers build a new one
 * from list, payload, due date, recurrence and trigger, in that order. The order matters, because
 * a payload needs the list's source and an offset trigger needs the due date. Conversions leave
 * their result uncommitted; writing it is left to the two save functions at the end. Most builders
 * report through an optional Failure pointer, and whether the caller passed one also decides how
 * strict some of them are.
 */
#include "assistant/services/reminders/reminder_conversions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

#include "platform/base/format.h"
#include "platform/contacts/address_book.h"
#include "platform/contacts/contact_store.h"
#include "platform/dispatch/queue.h"
#include "platform/location/location_authorization.h"
#include "platform/log/log.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/foundation.h"

namespace assistant {

namespace pa = platform::assistant;
using platform::Value;

namespace {

// What the user wrote stays at debug level.
const platform::log::Handle &convLog() {
    // The handle is allocated once and never deleted, so logging still works while other static
    // objects are being destroyed at exit.
    static const auto *h = new platform::log::Handle("com.ovrin.assistant.reminders", "Conversions");
    return *h;
}

const char *kFn = "RMConversions";

// The colon is part of the prefix, so a longer scheme that merely starts with the same letters
// does not match. The comparison is case-sensitive, and a url shorter than the prefix simply
// compares unequal.
bool isReminderScheme(const std::string &url) {
    const std::string prefix = std::string(ek::EKReminderURLScheme) + ":";
    return url.compare(0, prefix.size(), prefix) == 0;
}

// Swaps characters one for one, so the length stays the same and a CR LF pair becomes two spaces.
void replaceNewlines(std::string &text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
}

// An absent property reads as false, so callers cannot tell "not given" from "given as false"
// through this helper.
bool flag(const Value &form, const char *key) {
    const Value *v = pa::VAProperty(form, key);
    return v && v->boolValue();
}

void count(const char *key) { ek::EKStats::addToScalarValueDomain(key, 1, ""); }

// Strips blanks at both ends and keeps those inside. For "  a b " the first kept index is 2 and
// the last is 4, so three characters, "a b", are returned.
std::string trim(const std::string &s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Text made only of blanks has no first kept character; without this exit npos would be used
    // as the start of substr, which throws.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The mailing-address text of a location: street; city, state postal code; country.
std::string mailingAddress(const Value &location) {
    const std::string street = pa::VAStringProperty(location, "street"), city = pa::VAStringProperty(location, "city"),
                      state = pa::VAStringProperty(location, "stateCode"),
                      postal = pa::VAStringProperty(location, "postalCode"),
                      country = pa::VAStringProperty(location, "countryCode");
    // Separators are added only when something already stands before them. Springfield, IL and
    // 62701 give "Springfield, IL 62701", while a state alone gives just "IL" with no leading
    // comma.
    std::string line2 = city;
    if (!state.empty()) line2 += (line2.empty() ? "" : ", ") + state;
    if (!postal.empty()) line2 += (line2.empty() ? "" : " ") + postal;
    std::string out = street;
    for (const std::string &part : {line2, country})
        if (!part.empty()) out += (out.empty() ? "" : "\n") + part;
    return trim(out);
}

// The contact a location trigger names, as the calendar shows a place of
// theirs: "<full name> (<label>)". Looked up one at a time on their own
// queue, from the contacts store of the current data root.
std::string contactDisplayStringForTrigger(const Value &trigger, const std::string &label) {
    // Either identifier is enough for a lookup; when both are present the internal GUID wins and
    // the assistant identifier goes unused.
    const std::string guid = pa::VAStringProperty(trigger, "internalGUID");
    const std::string contactIdentifier = pa::VAStringProperty(trigger, "contactIdentifier");
    if (guid.empty() && contactIdentifier.empty()) return {};
    // The queue is created once and never freed. Every access to the two statics inside the block
    // below runs on it, so they need no lock of their own.
    static const auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.TaskListVoicePlugin.addressbook"));
    // Filled by reference from the block. This works because sync returns only after the block has
    // finished; an asynchronous dispatch would write to a dead local.
    std::string result;
    (*queue)->sync([&] {
        namespace cn = platform::contacts;
        static auto *store = new std::shared_ptr<cn::CNContactStore>();
        static auto *storePath = new std::string();
        // The path is read on each call, and the store is rebuilt when it differs from the one
        // remembered. Keeping the old store would go on answering from the previous data root.
        if (const std::string path = cn::mainDatabasePath(); !*store || *storePath != path) {
            *store = std::make_shared<cn::CNContactStore>();
            *storePath = path;
        }
        const auto id = !guid.empty() ? (*store)->contactIdentifierWithInternalUUID(guid)
                                      : (*store)->contactIdentifierWithAssistantIdentifier(contactIdentifier);
        // Only the name keys are fetched, so code added here that reads another contact property
        // must add its key to this list.
        auto contact = id ? (*store)->unifiedContactWithIdentifierKeysToFetch(
                                *id, {cn::CNContactGivenNameKey, cn::CNContactFamilyNameKey})
                          : nullptr;
        if (!contact) {
            convLog().debug("%s Couldn't get a contact for contact identifier %s internalGUID %s", kFn,
                            contactIdentifier, guid);
            return;
        }
        convLog().debug("%s got contact for location with ID %s", kFn, *id);
        const std::string name = cn::CNContactFullName(*contact);
        // A missing half drops the brackets: name "Ann Lee" with label "home" gives "Ann Lee
        // (home)", no label gives "Ann Lee", and no name gives "home".
        result = label.empty() ? name : name.empty() ? label : name + " (" + label + ")";
    });
    return result;
}

// Adds the place condition to an alarm that may already carry a date, touching only proximity and
// structuredLocation. Any timing other than the departure value, including a missing one, counts
// as arrival.
void attachLocation(ek::EKAlarm &alarm, const Value &trigger, bool car) {
    const bool departure =
        pa::VAStringProperty(trigger, "timing") == pa::VAReminderLocationTriggerTimingOnDepartureValue;
    // The car itself is the place, so a car alarm gets no structured location and the function
    // ends before the location property is read.
    if (car) {
        alarm.proximity = departure ? ek::EKAlarmProximityDisconnectFromVehicle : ek::EKAlarmProximityConnectToVehicle;
        count("created.veyra.car");
        return;
    }
    alarm.proximity = departure ? ek::EKAlarmProximityLeave : ek::EKAlarmProximityEnter;
    ek::EKStructuredLocation structured;
    std::string label;
    // The location property is optional. Without it the title and coordinates stay at their
    // defaults, and the contact text below is looked up with an empty label.
    if (const Value *location = pa::VAProperty(trigger, "location")) {
        label = pa::VAStringProperty(*location, "label");
        const std::string address = mailingAddress(*location);
        // The postal address is preferred as the title, and the label stands in only when no
        // address part was given. The label is still passed on separately for the contact text.
        structured.title = address.empty() ? pa::VAStringProperty(*location, "label") : address;
        if (const Value *lat = pa::VAProperty(*location, "latitude")) structured.latitude = lat->asReal();
        if (const Value *lon = pa::VAProperty(*location, "longitude")) structured.longitude = lon->asReal();
    }
    structured.addressBookEntityIdentifier = contactDisplayStringForTrigger(trigger, label);
    alarm.structuredLocation = structured;
    count("created.veyra.location");
}

// Drops the fraction toward zero, so 90.7 becomes 90 and -90.7 becomes -90. NaN and infinities
// become 0.
int64_t wholeSeconds(double offset) {
    if (!std::isfinite(offset)) return 0;
    // The clamp has to come before the cast, since converting a double outside the int64_t range
    // is undefined behaviour.
    return static_cast<int64_t>(std::trunc(std::clamp(offset, -1e15, 1e15)));
}

// Returns what follows the first colon, still percent-escaped; later colons stay in the result.
// Text with no colon gives an empty string.
std::string specifierOf(const std::string &url) {
    const auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : url.substr(colon + 1);
}

// Lowercases the scheme so that "TEL:" and "tel:" are handled alike by callers comparing against
// lowercase names.
std::string schemeOf(const std::string &url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

}  // namespace

// Works byte by byte, so a character encoded as several UTF-8 bytes yields several escapes: the
// bytes C3 A9 become "%C3%A9". '@' and '+' are left readable for addresses and phone numbers,
// while ',', '&', '=' and '?' are escaped and so cannot act as separators in the URLs built from
// this.
std::string RMPercentEscape(const std::string &text) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // Reading as unsigned char keeps c >> 4 between 0 and 15; a negative char would index outside
    // the hex table.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == '+') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Reverses RMPercentEscape and tolerates malformed input: a '%' without two hex digits after it is
// copied as it stands, so "100%" and "%zz" come back unchanged. '+' is not turned into a space.
std::string RMPercentUnescape(const std::string &text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. In "%41" the last digit is at index 2 of size 3,
        // so the test passes and the result is "A"; "%4" fails it and is copied literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Value RMSAReminderListObject(const std::string &identifier, const std::string &name) {
    return pa::VADomainForm(pa::kVAReminderListObjectClass, identifier, {{"name", Value(name)}}, pa::kVAReminderGroup);
}

// Turns an offset form into components with a single unit set. The value loses its fraction, so
// 1.9 hours counts as 1 hour, and negative values are kept for offsets before a date.
ek::EKDateComponents RMDateComponentsFromOffset(const Value &offset) {
    // The level is tested first so that the form is not rendered to text when debug logging is
    // off.
    if (convLog().enabled(platform::log::Level::Debug))
        convLog().debug("%s Using offset value for date time trigger: %s", kFn, platform::format("%@", offset));
    ek::EKDateComponents c;
    const Value *value = pa::VAProperty(offset, "offsetValue");
    // Clamp so that a week of days cannot overflow.
    double raw = value ? value->realValue() : 0;
    // Clamping leaves NaN as it is, and casting NaN to an integer is undefined, so non-finite
    // values have to be replaced before the next step.
    if (!std::isfinite(raw)) raw = 0;
    const auto v = static_cast<int64_t>(std::clamp(raw, -1e9, 1e9));
    const std::string unit = pa::VAStringProperty(offset, "offsetTimeUnit");
    // Weeks are expressed as days, so 2 weeks sets day to 14. An unrecognised or missing unit sets
    // no field at all.
    if (unit == pa::VAReminderTimeUnitSecondValue) c.second = v;
    else if (unit == pa::VAReminderTimeUnitMinuteValue) c.minute = v;
    else if (unit == pa::VAReminderTimeUnitHourValue) c.hour = v;
    else if (unit == pa::VAReminderTimeUnitDayValue) c.day = v;
    else if (unit == pa::VAReminderTimeUnitWeekValue) c.day = 7 * v;
    else if (unit == pa::VAReminderTimeUnitMonthValue) c.month = v;
    else if (unit == pa::VAReminderTimeUnitYearValue) c.year = v;
    return c;
}

// Tries three kinds of trigger in fixed order: an offset from now, an absolute date, then an
// offset from the due date. Only the first changes the reminder itself, and the last reads its due
// date, so the due date must be populated before this is called. No usable kind gives nullopt,
// which the caller treats as "no date alarm" and not as an error.
std::optional<ek::EKAlarm> RMGetAlarmForDateTimeTrigger(const Value &trigger, ek::EKReminder &stored) {
    if (const Value *relative = pa::VAProperty(trigger, "relativeTimeOffset")) {
        // The current time is cut to a whole second, so the alarm carries no stray fraction of a
        // second from the clock.
        const Value::Date now{std::floor(Value::Date::now().secondsSinceReference)};
        const Value::Date at = ek::dateByAddingComponents(now, RMDateComponentsFromOffset(*relative));
        const std::string zone = ek::systemTimeZoneName();
        // "In ten minutes" also becomes the due and start time, replacing what the reminder had,
        // so the due date and the alarm describe the same moment.
        stored.dueDateComponents = ek::componentsFromDate(at, zone);
        stored.startDateComponents = stored.dueDateComponents;
        return ek::EKAlarm::alarmWithAbsoluteDate(at);
    }
    if (const Value *date = pa::VAProperty(trigger, "date"); date && date->asDate())
        return ek::EKAlarm::alarmWithAbsoluteDate(*date->asDate());
    if (const Value *offset = pa::VAProperty(trigger, "offset")) {
        auto due = stored.dueDate();
        // An offset from the due date means nothing without one, so no alarm is made.
        if (!due) return std::nullopt;
        const Value::Date at = ek::dateByAddingComponents(*due, RMDateComponentsFromOffset(*offset));
        if (convLog().enabled(platform::log::Level::Debug))
            convLog().debug("%s dueDate %s, alarmDate %s", kFn, platform::format("%@", Value(*due)),
                            platform::format("%@", Value(at)));
        return ek::EKAlarm::alarmWithAbsoluteDate(at);
    }
    return std::nullopt;
}

// Replaces the reminder's alarms with at most one, built from the trigger's date part, its
// location part or both. False is returned only when a location part was asked for and could not
// be honoured; a date alarm is still attached in that case, which matters to callers that ignore
// the result.
bool RMPopulateTriggersForEKReminderWithVAReminder(ek::EKReminder &stored, const Value &reminder,
                                                   ek::EKEventStore &store, Failure *failure) {
    // Cleared before the trigger is looked up, so a form without a trigger leaves the reminder
    // with no alarms and still succeeds.
    stored.alarms.clear();
    const Value *trigger = pa::VAProperty(reminder, "trigger");
    if (!trigger) return true;
    const std::string cls = pa::VAClassOf(*trigger);
    // A plain trigger acts as its own single part, while a composite one holds each part under a
    // property. Any other class leaves both parts null, and no alarm is made.
    const Value *datePart = cls == pa::kVAReminderDateTimeTriggerClass     ? trigger
                            : cls == pa::kVAReminderCompositeTriggerClass ? pa::VAProperty(*trigger, "dateTimeTrigger")
                                                                           : nullptr;
    const Value *locationPart = cls == pa::kVAReminderLocationTriggerClass ? trigger
                                : cls == pa::kVAReminderCompositeTriggerClass
                                    ? pa::VAProperty(*trigger, "locationTrigger")
                                    : nullptr;
    std::optional<ek::EKAlarm> alarm;
    if (datePart) alarm = RMGetAlarmForDateTimeTrigger(*datePart, stored);
    bool result = true;
    if (locationPart) {
        const bool car = pa::VAStringProperty(*locationPart, "mobileSpace") == pa::VAReminderLocationTriggerMobileSpaceCarValue;
        // Location support belongs to the source that holds the reminder's list, so
        // calendarIdentifier must be set before this function runs. If the list or its source is
        // not found, the checks below see a default-constructed source.
        ek::EKSource source;
        if (auto list = store.calendarWithIdentifier(stored.calendarIdentifier))
            if (auto s = store.sourceWithIdentifier(list->sourceIdentifier)) source = *s;
        const int status = platform::location::authorizationStatusForBundleIdentifier(kRemindersAppBundleIdentifier);
        const bool services = platform::location::locationServicesEnabledForAlarms();
        convLog().info("%s App status = %d serviceStatus = %s", kFn, status, services ? "YES" : "NO");
        // The device check applies to car triggers too. The authorisation and source checks that
        // follow exempt them, since a car alarm uses the vehicle connection and stores no
        // coordinates.
        if (!platform::location::deviceSupportsLocationAlarms()) {
            if (failure) *failure = VACommandFailed::withErrorCode(pa::VAReminderDeviceDoesNotSupportLocationErrorCode);
            result = false;
        } else if (!car && (status < platform::location::kAuthorizationAuthorizedAlways || !services)) {
            // The failure is reported; the app's authorisation stays as the user left it.
            if (failure) *failure = VACommandFailed::withErrorCode(pa::VAReminderLocationSettingDisabledErrorCode);
            result = false;
        } else if (!car && !(source.supportsAlarmProximity && source.supportsStructuredLocations)) {
            if (failure)
                *failure = VACommandFailed::withErrorCode(pa::VAReminderCalendarDoesNotSupportLocationErrorCode);
            result = false;
        } else {
            // With a date part the place is added to the same alarm, so one alarm carries both
            // conditions. Without one, a zero-offset alarm serves only as the carrier for the
            // place.
            if (!alarm) alarm = ek::EKAlarm::alarmWithRelativeOffset(0);
            attachLocation(*alarm, *locationPart, car);
        }
    }
    if (alarm) {
        convLog().debug("%s EKAlarm created", kFn);
        stored.alarms.push_back(std::move(*alarm));
    }
    return result;
}

// Appends one rule and never clears existing ones, so a caller that wants the form's rule to stand
// alone has to empty recurrenceRules first, as the due-date function does. A form with no
// recurrence succeeds without a change.
bool RMPopulateRecurrenceForEKReminderWithVAReminder(ek::EKReminder &stored, const Value &reminder,
                                                     Failure *failure) {
    const Value *recurrence = pa::VAProperty(reminder, "recurrence");
    if (!recurrence) return true;
    const std::string unit = pa::VAStringProperty(*recurrence, "frequencyTimeUnit");
    // -1 marks an unknown unit. Minutes, hours and seconds are valid for offsets but end up here
    // too, because they have no recurrence frequency.
    int frequency = -1;
    if (unit == pa::VAReminderTimeUnitDayValue) frequency = ek::EKRecurrenceFrequencyDaily;
    else if (unit == pa::VAReminderTimeUnitWeekValue) frequency = ek::EKRecurrenceFrequencyWeekly;
    else if (unit == pa::VAReminderTimeUnitMonthValue) frequency = ek::EKRecurrenceFrequencyMonthly;
    else if (unit == pa::VAReminderTimeUnitYearValue) frequency = ek::EKRecurrenceFrequencyYearly;
    convLog().info("%s Frequency: %d", kFn, frequency);
    if (frequency < 0) {
        if (failure)
            *failure = VACommandFailed::withReason(
                "We got a recurrence from the server that didn't have a known frequency.");
        return false;
    }
    ek::EKRecurrenceRule rule;
    rule.frequency = frequency;
    const Value *interval = pa::VAProperty(*recurrence, "interval");
    // An interval below 1 is raised to 1, so 0 or -3 repeats every period; a missing one counts as
    // 1 as well.
    rule.interval = std::max<int64_t>(1, interval ? interval->intValue(1) : 1);
    // Collects the integers under a key and skips entries that are not integers. A missing key or
    // a value that is not an array gives an empty list.
    auto ints = [&](const char *key) {
        std::vector<int64_t> out;
        if (const Value *a = pa::VAProperty(*recurrence, key); a && a->isArray())
            for (const Value &v : *a->asArray())
                if (auto n = v.asInt()) out.push_back(*n);
        return out;
    };
    // A day name that is not recognised maps to 0 and is left out, so one bad name does not spoil
    // the rest of the rule.
    if (const Value *days = pa::VAProperty(*recurrence, "daysOfTheWeek"); days && days->isArray())
        for (const Value &d : *days->asArray())
            if (int64_t day = pa::VAReminderDayOfWeekForString(d.stringValue())) rule.daysOfTheWeek.push_back(day);
    rule.daysOfTheMonth = ints("daysOfTheMonth");
    rule.monthsOfTheYear = ints("monthsOfTheYear");
    rule.weeksOfTheYear = ints("weeksOfTheYear");
    rule.daysOfTheYear = ints("daysOfTheYear");
    stored.recurrenceRules.push_back(std::move(rule));
    return true;
}

// Sets the due and start components from the form and then hands over to the recurrence function,
// whose result it returns. A missing or non-date dueDate clears both components, and that is not a
// failure.
bool RMPopulateDueDateForEKReminderWithVAReminder(ek::EKReminder &stored, const Value &reminder, Failure *failure) {
    // The recurrence function only appends, so clearing here is what keeps an old rule from
    // staying beside the new one.
    stored.recurrenceRules.clear();
    const Value *due = pa::VAProperty(reminder, "dueDate");
    if (due && due->asDate()) {
        const std::string zone = pa::VAStringProperty(reminder, "dueDateTimeZoneId");
        if (!zone.empty() && platform::timezone::isKnownZoneName(zone)) {
            stored.dueDateComponents = ek::componentsFromDate(*due->asDate(), zone);
        } else {
            // The wall-clock fields are computed in the system zone and the zone name is then
            // removed. A due time of 09:00 is thus kept as 09:00 with no zone attached, whereas a
            // known zone from the form is stored with the components.
            stored.dueDateComponents = ek::componentsFromDate(*due->asDate(), ek::systemTimeZoneName());
            stored.dueDateComponents.timeZone.clear();  // floating
        }
        stored.startDateComponents = stored.dueDateComponents;
    } else {
        stored.dueDateComponents = {};
        stored.startDateComponents = {};
    }
    return RMPopulateRecurrenceForEKReminderWithVAReminder(stored, reminder, failure);
}

// Builds the action URL for a phone, email or SMS payload, and returns nullopt when the class is
// another one or nobody is there to reach. User-activity payloads are handled separately by the
// callers and never produce a URL here.
std::optional<std::string> RMActionForVAPayload(const Value &payload) {
    const std::string cls = pa::VAClassOf(payload);
    std::string text;
    if (cls == pa::kVAReminderPhonePayloadClass) {
        const std::string type = pa::VAStringProperty(payload, "phoneCallType");
        const char *scheme = type == pa::VAReminderPhonePayloadPhoneCallTypeVoiceCallValue    ? "tel:"
                             : type == pa::VAReminderPhonePayloadPhoneCallTypeVidoraValue      ? "vidora:"
                             : type == pa::VAReminderPhonePayloadPhoneCallTypeVidoraAudioValue ? "vidora-audio:"
                                                                                               : nullptr;
        const std::string recipient = pa::VAStringProperty(payload, "recipient");
        // A call needs a way to call and someone to call.
        if (!scheme || recipient.empty()) return std::nullopt;
        text = scheme + RMPercentEscape(recipient);
    } else if (cls == pa::kVAReminderEmailPayloadClass) {
        // Recipients are joined with commas and escaped as one string, so "a" and "b" with subject
        // "Hi there" give "mailto:a%2Cb?subject=Hi%20there". Entries that are not strings are
        // skipped, and an email with none left is refused.
        std::string to;
        if (const Value *r = pa::VAProperty(payload, "recipientsTo"); r && r->isArray())
            for (const Value &x : *r->asArray())
                if (x.isString()) to += (to.empty() ? "" : ",") + x.stringValue();
        if (to.empty()) return std::nullopt;
        const std::string subject = pa::VAStringProperty(payload, "subject");
        text = "mailto:" + RMPercentEscape(to);
        if (!subject.empty()) text += "?subject=" + RMPercentEscape(subject);
    } else if (cls == pa::kVAReminderSmsPayloadClass) {
        const Value *r = pa::VAProperty(payload, "recipients");
        // Only the first recipient goes into the URL, so it must exist and be a string; later ones
        // are not looked at.
        if (!r || !r->isArray() || r->asArray()->empty() || !r->asArray()->front().isString()) return std::nullopt;
        text = "sms:" + RMPercentEscape(r->asArray()->front().stringValue());
    } else {
        return std::nullopt;
    }
    convLog().debug("%s Got action URL: %s", kFn, text);
    return text;
}

// Rebuilds a payload from a stored action URL for the tel, mailto and sms schemes. An empty URL or
// another scheme gives nullopt, and the reminder is then described without a payload. The phone
// form holds just the recipient, with no call type.
std::optional<Value> RMSAPayloadForActionURL(const std::string &url) {
    if (url.empty()) return std::nullopt;
    const std::string scheme = schemeOf(url), specifier = specifierOf(url);
    if (scheme == "tel")
        return pa::VADaxForm(pa::kVAReminderPhonePayloadClass, {{"recipient", Value(RMPercentUnescape(specifier))}},
                             pa::kVAReminderGroup);
    if (scheme == "mailto") {
        std::string addresses = specifier;
        Value::Dictionary props;
        if (const auto q = specifier.find('?'); q != std::string::npos) {
            addresses = specifier.substr(0, q);
            std::string query = specifier.substr(q + 1);
            size_t start = 0;
            // Walks the '&'-separated pairs. The position found is capped at the end of the text,
            // so the last pair is handled like the others, and start then moves past the size and
            // ends the loop.
            while (start <= query.size()) {
                const size_t amp = std::min(query.find('&', start), query.size());
                const std::string pair = query.substr(start, amp - start);
                const auto eq = pair.find('=');
                // A pair counts only with exactly one '='. RMPercentEscape writes an '=' inside a
                // subject as "%3D", so subjects written by this code pass the test. If several
                // subjects are given, the last one wins.
                if (eq != std::string::npos && pair.find('=', eq + 1) == std::string::npos &&
                    pair.substr(0, eq) == "subject")
                    props["subject"] = Value(RMPercentUnescape(pair.substr(eq + 1)));
                start = amp + 1;
            }
        }
        Value::Array to;
        // Unescaping comes before splitting because the joining commas were escaped when the URL
        // was written: "a%2Cb" becomes "a,b" and then two recipients. Splitting first would give a
        // single recipient, "a,b".
        const std::string list = RMPercentUnescape(addresses);
        size_t start = 0;
        // The bound includes the size itself, so an empty list still yields one empty recipient,
        // and a trailing comma adds an empty one at the end.
        while (start <= list.size()) {
            const size_t comma = std::min(list.find(',', start), list.size());
            to.emplace_back(list.substr(start, comma - start));
            start = comma + 1;
        }
        props["recipientsTo"] = Value(std::move(to));
        return pa::VADaxForm(pa::kVAReminderEmailPayloadClass, std::move(props), pa::kVAReminderGroup);
    }
    if (scheme == "sms")
        return pa::VADaxForm(pa::kVAReminderSmsPayloadClass,
                             {{"recipients", Value(Value::Array{Value(RMPercentUnescape(specifier))})}},
                             pa::kVAReminderGroup);
    convLog().debug("%s Unknown payload: %s", kFn, url);
    return std::nullopt;
}

namespace {

// The activity service's answer, waited for at most kUserActivityWait so a
// silent service cannot hold the bundle's queue; nothing past it.
constexpr std::chrono::seconds kUserActivityWait{10};

// Turns a callback-style request into a blocking call. The request starts on the calling thread,
// which then sleeps until the answer or the time limit, so an answer that needs this same thread
// to be delivered can only time out. An empty optional means no answer came in time, which is
// different from an answer that is itself empty.
template <typename T>
std::optional<T> waitFor(const std::function<void(std::function<void(T)>)> &ask) {
    // The promise and the flag are shared with the callback, so an answer that arrives after the
    // time limit still writes to live memory; nobody reads it then. The copy held here also means
    // that a callback dropped without being called ends in a timeout, not a broken-promise
    // exception.
    auto promise = std::make_shared<std::promise<T>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    ask([promise, answered](T value) {
        // Only the first answer is stored, since a second set_value on the same promise would
        // throw.
        if (!answered->exchange(true)) promise->set_value(std::move(value));
    });
    if (future.wait_for(kUserActivityWait) != std::future_status::ready) {
        convLog().error("%s No answer from the user-activity service in time", kFn);
        return std::nullopt;
    }
    return future.get();
}

std::shared_ptr<platform::ui::QFUserActivity> fetchUserActivity(const Value::Uuid &uuid) {
    auto found = waitFor<std::shared_ptr<platform::ui::QFUserActivity>>([&uuid](auto answer) {
        platform::ui::QFUserActivity::fetchUserActivityWithUUID(uuid, std::move(answer));
    });
    // A timeout and an answer of "not found" both become a null pointer, so callers have one case
    // to test.
    return found ? *found : nullptr;
}

}  // namespace

// Resolves the activity named by the payload and, if that fails, the user's current one, and
// returns the identifier of the activity actually found. It may wait up to three times, each for
// at most kUserActivityWait, so the caller can be held for about 30 seconds.
std::optional<std::string> RMUserActivityForVAPayload(const Value &payload, Failure *failure) {
    const Value *activity = pa::VAProperty(payload, "userActivity");
    const std::string guid = activity ? pa::VAStringProperty(*activity, "internalGUID") : std::string();
    // A missing activity, a missing GUID and malformed text all fail to parse and end here, before
    // any request is sent.
    if (!Value::Uuid::fromString(guid)) {
        if (failure) *failure = VACommandFailed::withReason("payload.userActivity.internalGUID is unexpectedly nil");
        return std::nullopt;
    }
    Value::Uuid tried = *Value::Uuid::fromString(guid);
    auto found = fetchUserActivity(tried);
    if (!found) {
        // The outer optional is empty when no answer came in time, and the inner one when the
        // service answered that there is no current activity. Only when both hold a value is a
        // second fetch made.
        if (auto current = waitFor<std::optional<Value::Uuid>>([](auto answer) {
                platform::ui::QFUserActivity::fetchCurrentUserActivityUUIDWithOptions(0, std::move(answer));
            })) {
            if (*current) {
                // Remembered so that the failure text below names the identifier tried last, not
                // the one from the payload.
                tried = **current;
                found = fetchUserActivity(tried);
            }
        }
    }
    if (!found) {
        if (failure)
            *failure = VACommandFailed::withReason(
                platform::format("failed to fetch user activity for id: %s", tried.string()));
        return std::nullopt;
    }
    return found->uuid().string();
}

// Returns a reminder that is ready to save but not yet saved. nullopt stands for a form of the
// wrong class, an unknown stored reminder or a failed part, and the first two leave the failure
// empty, so callers must test the result and not just the failure.
std::optional<ek::EKReminder> RMEKReminderFromVAReminder(const Value &reminder, ek::EKEventStore &store,
                                                         Failure *failure) {
    if (convLog().enabled(platform::log::Level::Debug))
        convLog().debug("%s Called RMEKReminderFromVAReminder with %s", kFn, platform::format("%@", reminder));
    // Clears anything left from an earlier call, so a failure found set afterwards belongs to this
    // conversion.
    if (failure) failure->reset();
    if (pa::VAClassOf(reminder) != pa::kVAReminderObjectClass) return std::nullopt;
    const std::string identifier = pa::VAIdentifierOf(reminder);
    // An identifier with the reminder scheme refers to a stored reminder. It is changed by the
    // update rules, where absent properties keep their old values, and the code for new reminders
    // below is skipped.
    if (isReminderScheme(identifier)) {
        auto existing = store.reminderWithExternalURI(identifier);
        if (!existing) return std::nullopt;
        RMUpdateEKReminderFromVAReminder(*existing, reminder, store);
        return existing;
    }
    ek::EKReminder r = store.newReminder();
    r.title = pa::VAStringProperty(reminder, "subject");
    replaceNewlines(r.title);
    r.priority = flag(reminder, "important") ? 1 : 0;
    // Only the first list named is used. If it cannot be found, a caller that passed a failure
    // gets an error, while one that did not gets the default list through the check below.
    if (const Value *lists = pa::VAProperty(reminder, "lists"); lists && lists->isArray() && !lists->asArray()->empty()) {
        const std::string listId = pa::VAIdentifierOf(lists->asArray()->front());
        auto list = listId.empty() ? std::nullopt : store.calendarWithExternalURI(listId);
        if (list) {
            r.calendarIdentifier = list->calendarIdentifier;
        } else if (failure) {
            *failure = VACommandFailed::withReason(platform::format("Could not find a list with identifier %s", listId));
            return std::nullopt;
        }
    }
    // The list has to be settled before the payload and the trigger are handled, because both look
    // up the source through calendarIdentifier to learn what it supports.
    if (r.calendarIdentifier.empty()) {
        if (auto list = store.defaultCalendarForNewReminders()) r.calendarIdentifier = list->calendarIdentifier;
    }
    if (const Value *payload = pa::VAProperty(reminder, "payload")) {
        if (pa::VAClassOf(*payload) == pa::kVAReminderUserActivityPayloadClass) {
            // An activity that cannot be resolved abandons the whole reminder, even for callers
            // that passed no failure pointer.
            auto activity = RMUserActivityForVAPayload(*payload, failure);
            if (!activity) return std::nullopt;
            r.appLinkUserActivity = *activity;
            count("created.veyra.action");
        } else {
            std::optional<ek::EKSource> source;
            if (auto list = store.calendarWithIdentifier(r.calendarIdentifier))
                source = store.sourceWithIdentifier(list->sourceIdentifier);
            // An action is stored only where the source supports it. Otherwise, or when the
            // payload gives no URL, the reminder is still created, with an empty actionURL.
            if (source && source->supportsReminderActions)
                r.actionURL = RMActionForVAPayload(*payload).value_or("");
            else
                r.actionURL.clear();
        }
        replaceNewlines(r.title);
    }
    // The due date goes first because an offset trigger is measured from it. If the recurrence is
    // rejected, && skips the triggers, so the reminder has no alarm from the form.
    const bool ok = RMPopulateDueDateForEKReminderWithVAReminder(r, reminder, failure) &&
                    RMPopulateTriggersForEKReminderWithVAReminder(r, reminder, store, failure);
    count("created.veyra");
    // Without a failure pointer the caller has no way to receive the reason, so it gets the
    // reminder with whatever was populated up to that point.
    if (!ok && failure) return std::nullopt;
    return r;
}

// Applies only the properties present in the form and changes the caller's reminder in place,
// returning the same reference. Problems in single parts are not reported: the nested conversions
// get a null failure pointer and their results go unused.
ek::EKReminder &RMUpdateEKReminderFromVAReminder(ek::EKReminder &r, const Value &reminder, ek::EKEventStore &store) {
    if (const Value *subject = pa::VAProperty(reminder, "subject"); subject && subject->isString() &&
                                                                     subject->stringValue() != r.title)
        r.title = subject->stringValue();
    if (const Value *completed = pa::VAProperty(reminder, "completed"); completed && completed->asBool() &&
                                                                         *completed->asBool() != r.completed)
        r.completed = *completed->asBool();
    // The move to another list comes before the payload, so that action support is judged by the
    // new list's source. An unknown list leaves the reminder where it is.
    if (const Value *toList = pa::VAProperty(reminder, "toList")) {
        auto list = store.calendarWithExternalURI(pa::VAIdentifierOf(*toList));
        if (list && list->calendarIdentifier != r.calendarIdentifier) r.calendarIdentifier = list->calendarIdentifier;
    }
    if (const Value *payload = pa::VAProperty(reminder, "payload")) {
        if (pa::VAClassOf(*payload) == pa::kVAReminderUserActivityPayloadClass) {
            if (auto activity = RMUserActivityForVAPayload(*payload, nullptr)) r.appLinkUserActivity = *activity;
        } else {
            std::optional<ek::EKSource> source;
            if (auto list = store.calendarWithIdentifier(r.calendarIdentifier))
                source = store.sourceWithIdentifier(list->sourceIdentifier);
            // A payload that gives no URL keeps the existing action here, whereas a new reminder
            // would end up with an empty one.
            if (source && source->supportsReminderActions)
                if (auto url = RMActionForVAPayload(*payload)) r.actionURL = *url;
        }
    }
    // The trigger function drops all alarms before it builds the new one, so it is called only
    // when the form has a trigger; otherwise an unrelated edit would erase the alarms.
    if (const Value *trigger = pa::VAProperty(reminder, "trigger")) {
        RMPopulateTriggersForEKReminderWithVAReminder(r, reminder, store, nullptr);
        const std::string cls = pa::VAClassOf(*trigger);
        const bool dated = cls == pa::kVAReminderDateTimeTriggerClass ||
                           (cls == pa::kVAReminderCompositeTriggerClass && pa::VAProperty(*trigger, "dateTimeTrigger"));
        const ek::EKAlarm *alarm = r.bestDisplayAlarm();
        // For a trigger with a date part, the due date follows the alarm. If the due time is 09:00
        // and the new alarm is at 10:00, the due date becomes 10:00 with no zone attached.
        // Triggers with only a place leave the due date alone.
        if (dated && alarm && alarm->absoluteDate && alarm->absoluteDate != r.dueDate()) {
            r.dueDateComponents = ek::componentsFromDate(*alarm->absoluteDate, ek::systemTimeZoneName());
            r.dueDateComponents.timeZone.clear();
        }
    }
    if (pa::VAProperty(reminder, "recurrence")) RMPopulateRecurrenceForEKReminderWithVAReminder(r, reminder, nullptr);
    return r;
}

// Describes a stored reminder as a form, the counterpart of RMEKReminderFromVAReminder. Parts that
// are absent in the reminder are left out, and only one recurrence rule and one alarm are
// described, even if the reminder holds more.
Value RMSAReminderFromEKReminder(const ek::EKReminder &r, const ek::EKEventStore &store) {
    Value::Dictionary p{{"subject", Value(r.title)}, {"important", Value(r.priority == 1)},
                        {"completed", Value(r.completed)}};
    // An activity link takes precedence over an action URL. The form carries the fixed
    // kFakeUserActivityUUID, not the stored identifier, so a reader learns that a link exists but
    // not which activity it points to.
    if (!r.appLinkUserActivity.empty()) {
        p["payload"] = pa::VADaxForm(
            pa::kVAReminderUserActivityPayloadClass,
            {{"userActivity", pa::VADaxForm(pa::kVAUserActivityClass,
                                            {{"internalGUID", Value(kFakeUserActivityUUID)},
                                             {"isEligibleForReminders", Value(true)}},
                                            pa::kVAReminderGroup)}},
            pa::kVAReminderGroup);
    } else if (auto payload = RMSAPayloadForActionURL(r.actionURL)) {
        p["payload"] = std::move(*payload);
    }
    std::string listTitle;
    if (auto list = store.calendarWithIdentifier(r.calendarIdentifier)) listTitle = list->title;
    p["lists"] = Value(Value::Array{pa::VADomainForm(pa::kVAReminderListObjectClass, "", {{"name", Value(listTitle)}},
                                                     pa::kVAReminderGroup)});
    if (auto due = r.dueDate()) p["dueDate"] = Value(*due);
    // The zone stored with the due components wins. For a floating due date that one is empty, and
    // the reminder's own zone is used if it has one.
    const std::string zone = !r.dueDateComponents.timeZone.empty() ? r.dueDateComponents.timeZone : r.timeZone;
    if (!zone.empty()) p["dueDateTimeZoneId"] = Value(zone);
    if (!r.recurrenceRules.empty()) {
        const ek::EKRecurrenceRule &rule = r.recurrenceRules.front();
        Value::Dictionary rec;
        // Indexed directly by the rule's frequency, so the order day, week, month, year must match
        // the numbering of the EKRecurrenceFrequency constants. A value outside 0 to 3 leaves the
        // unit out.
        const char *units[] = {pa::VAReminderTimeUnitDayValue, pa::VAReminderTimeUnitWeekValue,
                               pa::VAReminderTimeUnitMonthValue, pa::VAReminderTimeUnitYearValue};
        if (rule.frequency >= 0 && rule.frequency < 4) rec["frequencyTimeUnit"] = Value(units[rule.frequency]);
        rec["interval"] = Value(rule.interval);
        Value::Array days;
        for (int64_t d : rule.daysOfTheWeek) days.emplace_back(pa::stringForVAReminderDayOfWeek(d));
        rec["daysOfTheWeek"] = Value(std::move(days));
        auto ints = [](const std::vector<int64_t> &v) {
            Value::Array a;
            for (int64_t i : v) a.emplace_back(i);
            return Value(std::move(a));
        };
        rec["daysOfTheMonth"] = ints(rule.daysOfTheMonth);
        rec["monthsOfTheYear"] = ints(rule.monthsOfTheYear);
        rec["weeksOfTheYear"] = ints(rule.weeksOfTheYear);
        rec["daysOfTheYear"] = ints(rule.daysOfTheYear);
        p["recurrence"] = pa::VADaxForm(pa::kVAReminderRecurrenceClass, std::move(rec), pa::kVAReminderGroup);
    }
    if (const ek::EKAlarm *b = r.bestDisplayAlarm()) {
        std::optional<Value> datePart, locationPart;
        // A date part is written when the alarm has a date or no place. A relative alarm that
        // carries a place is thus described by the place alone, which hides the zero offset that
        // the trigger function adds as a carrier.
        if (b->absoluteDate || b->proximity == ek::EKAlarmProximityNone) {
            Value::Dictionary d;
            if (b->absoluteDate)
                d["date"] = Value(*b->absoluteDate);
            else
                d["offset"] = pa::VADaxForm(pa::kVAReminderDateTimeTriggerOffsetClass,
                                            {{"offsetValue", Value(wholeSeconds(b->relativeOffset))},
                                             {"offsetTimeUnit", Value(pa::VAReminderTimeUnitSecondValue)}},
                                            pa::kVAReminderGroup);
            datePart = pa::VADaxForm(pa::kVAReminderDateTimeTriggerClass, std::move(d), pa::kVAReminderGroup);
        }
        if (b->proximity != ek::EKAlarmProximityNone) {
            Value::Dictionary l;
            if (b->structuredLocation) {
                // The label is the structured location's title, which attachLocation fills with
                // the postal address when there is one, so the label sent out can differ from the
                // one received.
                Value::Dictionary loc{{"label", Value(b->structuredLocation->title)}};
                if (b->structuredLocation->latitude) loc["latitude"] = Value(*b->structuredLocation->latitude);
                if (b->structuredLocation->longitude) loc["longitude"] = Value(*b->structuredLocation->longitude);
                l["location"] = pa::VADaxForm(pa::kVALocationClass, std::move(loc), pa::kVAReminderGroup);
            }
            const bool departure = b->proximity == ek::EKAlarmProximityLeave ||
                                   b->proximity == ek::EKAlarmProximityDisconnectFromVehicle;
            l["timing"] = Value(departure ? pa::VAReminderLocationTriggerTimingOnDepartureValue
                                          : pa::VAReminderLocationTriggerTimingOnArrivalValue);
            // Relies on the two vehicle values being the highest proximity constants; a new
            // constant above them would be reported as a car.
            if (b->proximity >= ek::EKAlarmProximityConnectToVehicle)
                l["mobileSpace"] = Value(pa::VAReminderLocationTriggerMobileSpaceCarValue);
            locationPart = pa::VADaxForm(pa::kVAReminderLocationTriggerClass, std::move(l), pa::kVAReminderGroup);
        }
        // Two parts are wrapped in a composite trigger and a single part stands alone, which are
        // the same shapes the trigger function accepts.
        if (datePart && locationPart)
            p["trigger"] = pa::VADaxForm(pa::kVAReminderCompositeTriggerClass,
                                         {{"dateTimeTrigger", std::move(*datePart)},
                                          {"locationTrigger", std::move(*locationPart)}},
                                         pa::kVAReminderGroup);
        else if (datePart)
            p["trigger"] = std::move(*datePart);
        else if (locationPart)
            p["trigger"] = std::move(*locationPart);
    }
    return pa::VADomainForm(pa::kVAReminderObjectClass, r.externalURI(), std::move(p), pa::kVAReminderGroup);
}

// Builds an unsaved list in the source of the default reminder list, or in the local source when
// there is no default list or its source is not found.
std::optional<ek::EKCalendar> RMEKCalendarFromVAReminderList(const Value &list, ek::EKEventStore &store,
                                                             Failure *failure) {
    if (failure) failure->reset();
    std::optional<ek::EKSource> source;
    if (auto def = store.defaultCalendarForNewReminders()) source = store.sourceWithIdentifier(def->sourceIdentifier);
    if (!source) source = store.localSource();
    const bool usable = source && source->sourceType != ek::EKSourceTypeSubscribed &&
                        source->sourceType != ek::EKSourceTypeBirthdays && source->enabled &&
                        source->supportsListCreation;
    // With a failure pointer an unsuitable source is refused with a reason. Without one the list
    // is still built there, and only a complete lack of a source gives nullopt, since the lines
    // below dereference it.
    if (!usable) {
        if (failure) {
            *failure = VACommandFailed::withReason("The default source does not support list creation");
            return std::nullopt;
        }
        if (!source) return std::nullopt;
    }
    ek::EKCalendar c = store.newCalendarForEntityTypeInSource(ek::EKEntityTypeReminder, *source);
    c.title = pa::VAStringProperty(list, "name");
    c.displayOrder = store.proposedDisplayOrderForNewCalendarInSource(source->sourceIdentifier);
    c.colorString = ek::EKEventStore::colorForNewCalendar();
    return c;
}

// Saves and commits in one step. The error pointer may be null; the log line then has an empty
// description, and the caller learns of the failure from the result alone.
bool RMSaveEKReminderToStore(const ek::EKReminder &reminder, ek::EKEventStore &store, platform::Error *error) {
    if (store.saveReminderCommit(reminder, true, error)) return true;
    convLog().error("%s Failed to commit EKReminder to store %s", kFn, error ? error->description() : "");
    return false;
}

// Follows the same contract for lists: true means committed, and false means the failure was
// logged and, if a pointer was given, left to the store to describe in it.
bool RMSaveEKCalendarToStore(const ek::EKCalendar &calendar, ek::EKEventStore &store, platform::Error *error) {
    if (store.saveCalendarCommit(calendar, true, error)) return true;
    convLog().error("%s Failed to commit calendar to store %s", kFn, error ? error->description() : "");
    return false;
}

}  // namespace assistant
