/*
 * Checks the conversions between assistant forms and stored reminders, lists, alarms, payloads and
 * recurrences, in both directions. Most tests build a form with the fixture's helpers, convert it
 * against the fixture's store and inspect the result together with the failure argument.
 * Conversions that depend on location, contacts or user activities first set up that platform
 * state, and several tests change it midway, so the order of their steps matters. The last test
 * needs no store and checks offset lengths through the snooze interval.
 */
#include "assistant/services/reminders/tests/reminders_fixture.h"

#include <cmath>

#include "platform/contacts/contact_store.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/foundation.h"

namespace assistant::testing {
namespace {

using Conversions = RemindersFixture;

// Whole seconds, so that times derived from it can be compared exactly after a conversion.
double now() { return std::floor(Value::Date::now().secondsSinceReference); }

// A new reminder gets each newline replaced by a blank, while an update of a stored one keeps the
// title as sent.
TEST_F(Conversions, NewlinesBecomeBlanksOnCreateOnly) {
    Failure failure;
    auto r = RMEKReminderFromVAReminder(reminderForm({{"subject", Value("Buy\nmilk\nnow")}}), *store, &failure);
    ASSERT_TRUE(r);
    EXPECT_FALSE(failure);
    EXPECT_EQ(r->title, "Buy milk now");
    EXPECT_EQ(r->calendarIdentifier, defaultList().calendarIdentifier);
    // The reminder must be in the store before the second conversion, which finds it by its
    // external URI and so takes the update path.
    ASSERT_TRUE(store->saveReminderCommit(*r, true));

    auto updated = RMEKReminderFromVAReminder(reminderForm({{"subject", Value("Two\nlines")}}, r->externalURI()),
                                              *store, &failure);
    ASSERT_TRUE(updated);
    // The same item identifier shows that the stored reminder was changed and no second one was
    // made.
    EXPECT_EQ(updated->calendarItemIdentifier, r->calendarItemIdentifier);
    EXPECT_EQ(updated->title, "Two\nlines");
}

// The same form is converted twice: with a failure argument the unknown list stops it and is named
// in the reason; with a null argument the reminder lands in the default list.
TEST_F(Conversions, UnknownListFailsOnlyWithAFailureArgument) {
    Value a = reminderForm({{"subject", Value("x")},
                            {"lists", Value(Value::Array{RMSAReminderListObject("x-ovrin-calendar://nope", "N")})}});
    Failure failure;
    EXPECT_FALSE(RMEKReminderFromVAReminder(a, *store, &failure));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "Could not find a list with identifier x-ovrin-calendar://nope");
    auto kept = RMEKReminderFromVAReminder(a, *store, nullptr);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->calendarIdentifier, defaultList().calendarIdentifier);
}

TEST_F(Conversions, RelativeOffsetsFromNowAndFromTheDueDate) {
    // Taken before the conversion, so the alarm can't lie earlier than two weeks from this moment
    // except through a clock change. The tolerance of 3601 is one hour for that change plus a
    // second for the rounding down.
    const double before = now();
    auto r = RMEKReminderFromVAReminder(
        reminderForm({{"subject", Value("Later")},
                      {"trigger", form(pa::kVAReminderDateTimeTriggerClass,
                                       {{"relativeTimeOffset", offset(2, pa::VAReminderTimeUnitWeekValue)}})}}),
        *store, nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->alarms.size(), 1u);
    const double at = r->alarms[0].absoluteDate->secondsSinceReference;
    // Fourteen calendar days; a daylight-saving change may move it by an hour.
    EXPECT_NEAR(at - before, 14 * 86400, 3601);
    EXPECT_EQ(at, std::floor(at));
    // The form has no due date, so the reminder takes the alarm's time as its own.
    EXPECT_EQ(r->dueDate()->secondsSinceReference, at);

    // Here "offset" counts from the due date, where "relativeTimeOffset" above counts from now.
    // The given due date must stay put, and only the alarm lies two weeks after it.
    const Value::Date due{now() + 86400};
    auto fromDue = RMEKReminderFromVAReminder(
        reminderForm({{"subject", Value("Due")},
                      {"dueDate", Value(due)},
                      {"dueDateTimeZoneId", Value("UTC")},
                      {"trigger", form(pa::kVAReminderDateTimeTriggerClass,
                                       {{"offset", offset(2, pa::VAReminderTimeUnitWeekValue)}})}}),
        *store, nullptr);
    ASSERT_TRUE(fromDue);
    EXPECT_EQ(fromDue->dueDate()->secondsSinceReference, due.secondsSinceReference);
    EXPECT_NEAR(fromDue->alarms[0].absoluteDate->secondsSinceReference - due.secondsSinceReference, 14 * 86400, 3601);
}

TEST_F(Conversions, LocationTriggersFollowSourceAndAuthorisation) {
    // Authorisation is granted first, so that the refusal further down can only come from the
    // source.
    platform::location::setAuthorizationStatusForBundleIdentifier(3, kRemindersAppBundleIdentifier);
    setSource(false, false);
    struct Case {
        bool car, departure;
        int proximity;
    } cars[] = {{true, false, 3}, {true, true, 4}};
    // Car triggers must work even with a source that refuses places: arrival gives proximity 3,
    // departure 4.
    for (const Case &c : cars) {
        Failure failure;
        auto r = RMEKReminderFromVAReminder(
            reminderForm({{"subject", Value("Car")}, {"trigger", locationTrigger(c.car, c.departure)}}), *store,
            &failure);
        ASSERT_TRUE(r);
        EXPECT_FALSE(failure);
        ASSERT_EQ(r->alarms.size(), 1u);
        EXPECT_EQ(r->alarms[0].proximity, c.proximity);
    }
    Failure failure;
    // The same source turns down a trigger for a place, with the calendar's error code and not the
    // one for the location setting.
    EXPECT_FALSE(RMEKReminderFromVAReminder(
        reminderForm({{"subject", Value("Shop")}, {"trigger", locationTrigger(false)}}), *store, &failure));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCode, pa::VAReminderCalendarDoesNotSupportLocationErrorCode);

    // Supported: the structured location carries the address and coordinates.
    setSource(true, true);
    // The failure from the refusal above isn't reset, so this case is judged by the returned
    // reminder alone.
    auto r = RMEKReminderFromVAReminder(
        reminderForm({{"subject", Value("Shop")}, {"trigger", locationTrigger(false, true)}}), *store, &failure);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->alarms[0].structuredLocation);
    EXPECT_EQ(r->alarms[0].proximity, ek::EKAlarmProximityLeave);
    EXPECT_EQ(r->alarms[0].structuredLocation->title, "1 Main St\nSpringfield");
    EXPECT_EQ(r->alarms[0].structuredLocation->latitude, 48.5);
}

// A trigger can name its contact by internalGUID or by the assistant's own identifier. Either one
// puts the contact's name into the structured location.
TEST_F(Conversions, LocationTriggerNamesTheContactItIsAbout) {
    platform::location::setAuthorizationStatusForBundleIdentifier(3, kRemindersAppBundleIdentifier);
    setSource(true, true);
    namespace cn = platform::contacts;
    cn::CNContactStore contacts;
    const auto anna = contacts.addContact("Anna", "Berg", {}, "anna@example.com");
    ASSERT_TRUE(anna);
    // Both external identifiers must be attached to the contact before the loop, as they are what
    // the cases search by.
    ASSERT_TRUE(contacts.setExternalIdentifiers(*anna, "5C1F0E1A-0000-4000-8000-000000000001", "x-assistant://anna"));
    struct Case {
        const char *key, *value, *expected;
    } cases[] = {{"internalGUID", "5C1F0E1A-0000-4000-8000-000000000001", "Anna Berg (Shop)"},
                 {"contactIdentifier", "x-assistant://anna", "Anna Berg (Shop)"},
                 {"internalGUID", "5C1F0E1A-0000-4000-8000-00000000FFFF", ""},
                 {"contactIdentifier", "x-assistant://anna' OR '1'='1", ""}};
    // Each case adds a single key to a fresh trigger, so the two ways of finding a contact are
    // tried apart. The last value holds quotes and an OR clause; it must be compared as plain text
    // and so match nobody.
    for (const Case &c : cases) {
        Value trigger = locationTrigger(false);
        Value::Dictionary props = pa::VAPropertiesOf(trigger);
        props[c.key] = Value(c.value);
        Failure failure;
        auto r = RMEKReminderFromVAReminder(
            reminderForm({{"subject", Value("Visit")},
                          {"trigger", form(pa::kVAReminderLocationTriggerClass, std::move(props))}}),
            *store, &failure);
        // A contact that isn't found doesn't fail the conversion: the location is still there and
        // only its entity identifier is empty.
        ASSERT_TRUE(r) << c.value;
        ASSERT_TRUE(r->alarms[0].structuredLocation);
        EXPECT_EQ(r->alarms[0].structuredLocation->addressBookEntityIdentifier, c.expected) << c.value;
    }
    // A removed contact is found no more.
    ASSERT_TRUE(contacts.removeContact(*anna));
    EXPECT_FALSE(contacts.contactIdentifierWithAssistantIdentifier("x-assistant://anna"));
}

// An activity is looked for by the payload's identifier first and then as the current activity.
// The test walks through a direct hit, a miss with nothing current, a miss with a current one, and
// an invalidated one.
TEST_F(Conversions, UserActivityByIdentifierThenTheCurrentOne) {
    namespace ui = platform::ui;
    auto payload = [](const std::string &guid) {
        return form(pa::kVAReminderUserActivityPayloadClass,
                    {{"userActivity", form(pa::kVAUserActivityClass, {{"internalGUID", Value(guid)}})}});
    };
    auto reading = std::make_shared<ui::QFUserActivity>();
    reading->initWithActivityType("com.ovrin.reader.article");
    auto browsing = std::make_shared<ui::QFUserActivity>();
    browsing->initWithActivityType("com.ovrin.browser.page");
    // A well-formed UUID that belongs to neither activity, so a failure comes from the lookup and
    // not from parsing.
    const std::string unknown = Value::Uuid::random().string();

    Failure failure;
    EXPECT_EQ(RMUserActivityForVAPayload(payload(reading->uuid().string()), &failure), reading->uuid().string());
    EXPECT_FALSE(failure);

    // No current activity: the unknown identifier is the last one tried.
    EXPECT_FALSE(RMUserActivityForVAPayload(payload(unknown), &failure));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "failed to fetch user activity for id: " + unknown);

    // The same unknown identifier that failed above now resolves, since there is a current
    // activity to fall back on.
    browsing->becomeCurrent();
    failure.reset();
    EXPECT_EQ(RMUserActivityForVAPayload(payload(unknown), &failure), browsing->uuid().string());
    // The full conversion takes the same fallback and stores the UUID of the activity that was
    // found, not the one in the payload.
    auto stored = RMEKReminderFromVAReminder(reminderForm({{"subject", Value("Read later")}, {"payload", payload(unknown)}}),
                                             *store, &failure);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->appLinkUserActivity, browsing->uuid().string());

    // An invalidated activity is found no more, not even as the current one.
    browsing->invalidate();
    EXPECT_FALSE(RMUserActivityForVAPayload(payload(browsing->uuid().string()), &failure));
    // A text that isn't a UUID fails earlier, with its own reason. The failure was already set by
    // the line before, so the reason checked next also shows that it gets replaced.
    EXPECT_FALSE(RMUserActivityForVAPayload(payload("not a uuid"), &failure));
    EXPECT_EQ(failure->reason, "payload.userActivity.internalGUID is unexpectedly nil");
}

// A composite trigger is handled date first: when its location half is refused, the call fails but
// the date alarm is already on the reminder. The full conversion, in contrast, returns no reminder
// at all.
TEST_F(Conversions, FailedLocationCheckKeepsDateAlarmAndAuthorisation) {
    platform::location::setAuthorizationStatusForBundleIdentifier(1, kRemindersAppBundleIdentifier);
    Value composite = form(pa::kVAReminderCompositeTriggerClass,
                           {{"dateTimeTrigger", form(pa::kVAReminderDateTimeTriggerClass,
                                                     {{"date", Value(Value::Date{now() + 600})}})},
                            {"locationTrigger", locationTrigger(false)}});
    ek::EKReminder r = store->newReminder();
    Failure failure;
    EXPECT_FALSE(RMPopulateTriggersForEKReminderWithVAReminder(r, reminderForm({{"trigger", composite}}), *store,
                                                               &failure));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCode, pa::VAReminderLocationSettingDisabledErrorCode);
    ASSERT_EQ(r.alarms.size(), 1u);
    EXPECT_TRUE(r.alarms[0].absoluteDate);
    // The check must only read the authorisation; the refused status has to be the same
    // afterwards.
    EXPECT_EQ(platform::location::authorizationStatusForBundleIdentifier(kRemindersAppBundleIdentifier), 1);
    EXPECT_FALSE(RMEKReminderFromVAReminder(reminderForm({{"subject", Value("x")}, {"trigger", composite}}), *store,
                                            &failure));

    // The status is still 1, so getting the device's error code here shows that device support is
    // tested before authorisation.
    platform::prefs::setValue(platform::location::kLocationDomain, platform::location::kLocationAlarmsSupportedKey,
                              Value(false));
    EXPECT_FALSE(RMPopulateTriggersForEKReminderWithVAReminder(r, reminderForm({{"trigger", composite}}), *store,
                                                               &failure));
    EXPECT_EQ(failure->errorCode, pa::VAReminderDeviceDoesNotSupportLocationErrorCode);
}

// Goes from stored alarms back to triggers: a date with a place gives a composite trigger, a
// vehicle alarm with a relative offset only a location trigger, and a plain relative alarm an
// offset in seconds.
TEST_F(Conversions, StoredAlarmsBecomeTriggers) {
    ek::EKReminder r = store->newReminder();
    r.calendarIdentifier = defaultList().calendarIdentifier;
    r.title = "T";
    r.priority = 1;
    ek::EKAlarm absolute = ek::EKAlarm::alarmWithAbsoluteDate(Value::Date{1000});
    absolute.proximity = ek::EKAlarmProximityEnter;
    absolute.structuredLocation = ek::EKStructuredLocation{"Home", 1.0, 2.0, ""};
    r.alarms = {absolute};
    // The converted form is kept in a variable because VAProperty hands out pointers, and the
    // trigger read below must not outlive the form it belongs to.
    Value out = RMSAReminderFromEKReminder(r, *store);
    EXPECT_EQ(pa::VAIdentifierOf(out), r.externalURI());
    // Priority 1 in the store comes back as the important flag.
    EXPECT_TRUE(pa::VAProperty(out, "important")->boolValue());
    const Value *trigger = pa::VAProperty(out, "trigger");
    ASSERT_TRUE(trigger);
    EXPECT_EQ(pa::VAClassOf(*trigger), pa::kVAReminderCompositeTriggerClass);
    const Value *loc = pa::VAProperty(*pa::VAProperty(*trigger, "locationTrigger"), "location");
    EXPECT_EQ(pa::VAStringProperty(*loc, "label"), "Home");

    ek::EKAlarm relative = ek::EKAlarm::alarmWithRelativeOffset(-600);
    relative.proximity = ek::EKAlarmProximityConnectToVehicle;
    r.alarms = {relative};
    const Value locationOnly = RMSAReminderFromEKReminder(r, *store);
    trigger = pa::VAProperty(locationOnly, "trigger");
    EXPECT_EQ(pa::VAClassOf(*trigger), pa::kVAReminderLocationTriggerClass);
    EXPECT_EQ(pa::VAStringProperty(*trigger, "mobileSpace"), pa::VAReminderLocationTriggerMobileSpaceCarValue);

    r.alarms = {ek::EKAlarm::alarmWithRelativeOffset(-600.7)};
    Value t = RMSAReminderFromEKReminder(r, *store);
    const Value *off = pa::VAProperty(*pa::VAProperty(t, "trigger"), "offset");
    // The fraction is cut towards zero: -600.7 gives -600, where rounding down would give -601.
    EXPECT_EQ(pa::VAProperty(*off, "offsetValue")->intValue(), -600);
    EXPECT_EQ(pa::VAStringProperty(*off, "offsetTimeUnit"), pa::VAReminderTimeUnitSecondValue);
    EXPECT_EQ(pa::VAStringProperty(pa::VAProperty(t, "lists")->asArray()->front(), "name"), defaultList().title);
}

TEST_F(Conversions, PayloadsAndActionURLs) {
    // Recipients are split at the comma and the subject is unescaped, so "Hi%20there" reads "Hi
    // there" again.
    auto payload = RMSAPayloadForActionURL("mailto:r1,r2?subject=Hi%20there");
    ASSERT_TRUE(payload);
    EXPECT_EQ(pa::VAClassOf(*payload), pa::kVAReminderEmailPayloadClass);
    EXPECT_EQ(*pa::VAProperty(*payload, "recipientsTo"), Value(Value::Array{Value("r1"), Value("r2")}));
    EXPECT_EQ(pa::VAStringProperty(*payload, "subject"), "Hi there");
    EXPECT_EQ(pa::VAStringProperty(*RMSAPayloadForActionURL("tel:%2B1%20555"), "recipient"), "+1 555");
    // A URL of another kind, or an empty one, gives no payload rather than an empty payload.
    EXPECT_FALSE(RMSAPayloadForActionURL("https://example.com"));
    EXPECT_FALSE(RMSAPayloadForActionURL(""));

    // An empty url means that the payload has no action: a phone payload without a call type, or a
    // message without recipients.
    struct Case {
        Value payload;
        std::optional<std::string> url;
    } cases[] = {
        {form(pa::kVAReminderPhonePayloadClass,
              {{"recipient", Value("+1 555")},
               {"phoneCallType", Value(pa::VAReminderPhonePayloadPhoneCallTypeVoiceCallValue)}}),
         "tel:+1%20555"},
        {form(pa::kVAReminderPhonePayloadClass,
              {{"recipient", Value("a@b.c")},
               {"phoneCallType", Value(pa::VAReminderPhonePayloadPhoneCallTypeVidoraAudioValue)}}),
         "vidora-audio:a@b.c"},
        {form(pa::kVAReminderPhonePayloadClass, {{"recipient", Value("1")}}), std::nullopt},
        {form(pa::kVAReminderEmailPayloadClass,
              {{"recipientsTo", Value(Value::Array{Value("r1"), Value("r2")})}, {"subject", Value("Hi there")}}),
         "mailto:r1%2Cr2?subject=Hi%20there"},
        {form(pa::kVAReminderSmsPayloadClass, {{"recipients", Value(Value::Array{Value("555"), Value("666")})}}),
         "sms:555"},
        {form(pa::kVAReminderSmsPayloadClass, {}), std::nullopt},
    };
    // Escaping differs by kind: a phone number keeps its "+" and has only the blank escaped, while
    // the comma between mail recipients becomes "%2C". Of the two message recipients only the
    // first, "555", is used.
    for (const Case &c : cases) EXPECT_EQ(RMActionForVAPayload(c.payload), c.url);
    // Both ways.
    auto back = RMSAPayloadForActionURL(*RMActionForVAPayload(cases[3].payload));
    // The fourth case is the mail payload; its subject must survive being escaped into a URL and
    // read back.
    EXPECT_EQ(pa::VAStringProperty(*back, "subject"), "Hi there");
}

TEST_F(Conversions, Recurrences) {
    ek::EKReminder r = store->newReminder();
    Failure failure;
    Value hourly = reminderForm(
        {{"recurrence", form(pa::kVAReminderRecurrenceClass, {{"frequencyTimeUnit", Value(pa::VAReminderTimeUnitHourValue)}})}});
    // An hour is a valid unit for offsets but not for a recurrence, so it is refused with a
    // reason.
    EXPECT_FALSE(RMPopulateRecurrenceForEKReminderWithVAReminder(r, hourly, &failure));
    EXPECT_EQ(failure->reason, "We got a recurrence from the server that didn't have a known frequency.");

    Value weekly = reminderForm({{"recurrence", form(pa::kVAReminderRecurrenceClass,
                                                     {{"frequencyTimeUnit", Value(pa::VAReminderTimeUnitWeekValue)},
                                                      {"interval", Value(2)},
                                                      {"daysOfTheWeek", Value(Value::Array{Value("Monday"),
                                                                                           Value("Friday")})}})}});
    ASSERT_TRUE(RMPopulateRecurrenceForEKReminderWithVAReminder(r, weekly, &failure));
    ASSERT_EQ(r.recurrenceRules.size(), 1u);
    EXPECT_EQ(r.recurrenceRules[0].frequency, ek::EKRecurrenceFrequencyWeekly);
    // Weekdays are numbered from Sunday as 1, which makes Monday 2 and Friday 6.
    EXPECT_EQ(r.recurrenceRules[0].daysOfTheWeek, (std::vector<int64_t>{2, 6}));
    const Value converted = RMSAReminderFromEKReminder(r, *store);
    const Value *rec = pa::VAProperty(converted, "recurrence");
    // Converting back must give the day names in the order they were sent.
    EXPECT_EQ(*pa::VAProperty(*rec, "daysOfTheWeek"), Value(Value::Array{Value("Monday"), Value("Friday")}));
}

TEST_F(Conversions, ListsNeedASourceThatTakesThem) {
    Failure failure;
    // An empty identifier asks for a new list, which goes to the default source and so depends on
    // what that source allows.
    auto list = RMEKCalendarFromVAReminderList(RMSAReminderListObject("", "Groceries"), *store, &failure);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->title, "Groceries");
    // This is a copy of the source, so the change takes effect only once it has been saved back.
    ek::EKSource s = *store->localSource();
    s.supportsListCreation = false;
    ASSERT_TRUE(store->saveSource(s));
    EXPECT_FALSE(RMEKCalendarFromVAReminderList(RMSAReminderListObject("", "G"), *store, &failure));
    EXPECT_EQ(failure->reason, "The default source does not support list creation");
}

// Each unit is checked through the snooze interval, which also fixes the approximate lengths: a
// week is 604800 seconds, a month 30 days and a year 365. "Fortnight" isn't a known unit and falls
// back to five minutes, as does a null offset.
TEST(ReminderOffsets, Components) {
    struct Case {
        const char *unit;
        int64_t value;
        double seconds;
    } cases[] = {{pa::VAReminderTimeUnitSecondValue, 30, 30}, {pa::VAReminderTimeUnitMinuteValue, 5, 300},
                 {pa::VAReminderTimeUnitHourValue, 2, 7200},  {pa::VAReminderTimeUnitDayValue, 1, 86400},
                 {pa::VAReminderTimeUnitWeekValue, 1, 604800}, {pa::VAReminderTimeUnitMonthValue, 1, 2592000},
                 {pa::VAReminderTimeUnitYearValue, 1, 31536000}, {"Fortnight", 1, 300}};
    for (const Case &c : cases) {
        Value o = RemindersFixture::offset(c.value, c.unit);
        EXPECT_EQ(RemindersAssistantSnoozeInterval(&o), c.seconds) << c.unit;
    }
    EXPECT_EQ(RemindersAssistantSnoozeInterval(nullptr), 300);
}

}  // namespace
}  // namespace assistant::testing
