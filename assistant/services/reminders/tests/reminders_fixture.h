/*
 * Lets a test seed the store directly and then drive a command with nothing but a property
 * dictionary. The list and reminder helpers commit at once, so a command run afterwards finds
 * their data, while the form helpers only build values and touch no store. The run method ties the
 * two together: it wraps the properties in a command object, performs it and turns the callback
 * into a return value.
 */
#pragma once
// A fresh data root and calendar store per test, and the assistant objects
// the tests build.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "assistant/services/reminders/reminder_conversions.h"
#include "assistant/services/reminders/reminders_commands.h"
#include "platform/archive/value_objects.h"
#include "platform/location/location_authorization.h"
#include "tests/support/test_support.h"

namespace assistant::testing {

namespace pa = platform::assistant;

// GoogleTest constructs a new instance for each test, so nothing held in these members carries
// over.
class RemindersFixture : public ::testing::Test {
  public:
    // Must stay declared before store: members are built in this order and destroyed in reverse,
    // so the root exists before the store opens and outlasts it.
    corvel::testing::TempRoot root;
    std::shared_ptr<ek::EKEventStore> store = ek::EKEventStore::initWithOptions(4);

    // Needs a store that has a default list, as the result is dereferenced directly.
    ek::EKCalendar defaultList() { return *store->defaultCalendarForNewReminders(); }
    ek::EKCalendar addList(const std::string &title, const std::string &id = "") {
        ek::EKCalendar list = store->newCalendarForEntityTypeInSource(ek::EKEntityTypeReminder, *store->localSource());
        // Replaced before the save, so the list is stored under the given identifier. An empty id
        // keeps the one the store assigned.
        if (!id.empty()) list.calendarIdentifier = id;
        list.title = title;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions.
        EXPECT_TRUE(store->saveCalendarCommit(list, true));
        return list;
    }
    ek::EKReminder addReminder(const std::string &title) {
        ek::EKReminder r = store->newReminder();
        r.title = title;
        r.calendarIdentifier = defaultList().calendarIdentifier;
        EXPECT_TRUE(store->saveReminderCommit(r, true));
        return r;
    }
    void setSource(bool proximity, bool structured) {
        // A copy, so the changed flags take effect only through saveSource.
        ek::EKSource s = *store->localSource();
        s.supportsAlarmProximity = proximity;
        s.supportsStructuredLocations = structured;
        ASSERT_TRUE(store->saveSource(s));
    }

    // An empty identifier stands for a reminder that isn't saved yet, as in create and commit;
    // delete and update pass an external URI.
    static Value reminderForm(Value::Dictionary props, const std::string &identifier = "") {
        return pa::VADomainForm(pa::kVAReminderObjectClass, identifier, std::move(props), pa::kVAReminderGroup);
    }
    static Value form(const char *cls, Value::Dictionary props) {
        return pa::VADaxForm(cls, std::move(props), pa::kVAReminderGroup);
    }
    // The unit is one of the assistant's constants: offset(2, pa::VAReminderTimeUnitHourValue)
    // makes a snooze last 7200 seconds.
    static Value offset(int64_t value, const char *unit) {
        return form(pa::kVAReminderDateTimeTriggerOffsetClass,
                    {{"offsetValue", Value(value)}, {"offsetTimeUnit", Value(unit)}});
    }
    static Value locationTrigger(bool car, bool departure = false) {
        Value::Dictionary p{{"timing", Value(departure ? pa::VAReminderLocationTriggerTimingOnDepartureValue
                                                       : pa::VAReminderLocationTriggerTimingOnArrivalValue)},
                            {"location", form(pa::kVALocationClass, {{"label", Value("Shop")},
                                                                     {"latitude", Value(48.5)},
                                                                     {"longitude", Value(2.25)},
                                                                     {"street", Value("1 Main St")},
                                                                     {"city", Value("Springfield")}})}};
        // The car marker is added beside the location and doesn't replace it, so a car trigger
        // still has coordinates and an address.
        if (car) p["mobileSpace"] = Value(pa::VAReminderLocationTriggerMobileSpaceCarValue);
        return form(pa::kVAReminderLocationTriggerClass, std::move(p));
    }

    // Runs a command built from its properties; its answer.
    template <class Command>
    Value run(Value::Dictionary properties) {
        auto command = std::make_shared<Command>();
        command->initWithDictionary(platform::archive::objectFromValue(
            pa::VADaxForm("Command", std::move(properties), pa::kVAReminderGroup)));
        // The callback holds a reference to this local promise, so it must answer before run
        // returns. It may answer only once, since a second set_value throws. The future allows the
        // answer to come during the call or later from another thread.
        std::promise<Value> answer;
        auto done = answer.get_future();
        command->performValue([&answer](Value v) { answer.set_value(std::move(v)); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return done.get();
    }
};

}  // namespace assistant::testing
