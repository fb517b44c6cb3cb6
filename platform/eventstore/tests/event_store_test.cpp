/*
 * Exercises the reminder store end to end: lists and reminders are saved through one handle and
 * read back through it or through another, which tells changes merely held on a handle from those
 * written by a commit. The store tests share a fixture that opens its handle anew for each test,
 * so nothing held on a handle carries over. The matcher and date tests use no store and run tables
 * of inputs through the text matching and the calendar arithmetic, mostly at the edges of their
 * ranges.
 */
#include "platform/eventstore/event_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace platform::eventstore {
namespace {

class EventStoreTest : public ::testing::Test {
  protected:
    // Must stay declared above the store: members are built in order and destroyed in reverse, so
    // the root is there before the store opens and outlasts it.
    corvel::testing::TempRoot root;
    std::shared_ptr<EKEventStore> store = EKEventStore::initWithOptions(4);

    // Commits at once, so the reminder is visible to other handles too. The returned value is the
    // local copy that was saved, not one read back. A due day counts whole days from the reference
    // date of Value::Date: 10 gives 864,000 seconds.
    EKReminder add(const std::string &title, std::optional<int> dueDay = std::nullopt, bool completed = false) {
        EKReminder r = store->newReminder();
        r.title = title;
        r.calendarIdentifier = store->defaultCalendarForNewReminders()->calendarIdentifier;
        r.completed = completed;
        // Tests presence, not value, so day 0 would still be a due date. The fixed UTC zone keeps
        // the due moment the same whatever zone the system is in.
        if (dueDay) r.dueDateComponents = componentsFromDate(Value::Date{86400.0 * *dueDay}, "UTC");
        EXPECT_TRUE(store->saveReminderCommit(r, true));
        return r;
    }
    // Keeps the order of the results, so comparing against a list of titles checks sorting as well
    // as filtering.
    static std::vector<std::string> titles(const std::vector<EKReminder> &rs) {
        std::vector<std::string> out;
        for (const EKReminder &r : rs) out.push_back(r.title);
        return out;
    }
};

TEST_F(EventStoreTest, NewStoreHasLocalSourceAndDefaultList) {
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->localSource());
    auto list = store->defaultCalendarForNewReminders();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->externalURI(), "x-ovrin-calendar://" + list->calendarIdentifier);
    EXPECT_EQ(store->calendarWithExternalURI(list->externalURI())->title, list->title);
}

TEST_F(EventStoreTest, SavesReachOtherHandlesOnlyWhenCommitted) {
    EKReminder r = store->newReminder();
    r.title = "Milk";
    r.calendarIdentifier = store->defaultCalendarForNewReminders()->calendarIdentifier;
    r.alarms.push_back(EKAlarm::alarmWithRelativeOffset(-600));
    r.alarms.front().proximity = EKAlarmProximityEnter;
    r.alarms.front().structuredLocation = EKStructuredLocation{"Shop", 1.5, 2.5, ""};
    // Filled by position: weekly, every 2 weeks, on days 1 and 3, with the four remaining lists
    // empty.
    r.recurrenceRules.push_back(EKRecurrenceRule{EKRecurrenceFrequencyWeekly, 2, {1, 3}, {}, {}, {}, {}});
    ASSERT_TRUE(store->saveReminderCommit(r, false));
    auto other = EKEventStore::initWithOptions(4);
    EXPECT_FALSE(other->reminderWithExternalURI(r.externalURI()));
    EXPECT_TRUE(store->reminderWithExternalURI(r.externalURI()));  // its own handle sees it
    ASSERT_TRUE(store->commit());
    // This handle was opened before the commit and still finds the reminder, so reads must not be
    // served from a snapshot taken at opening.
    auto back = other->reminderWithExternalURI(r.externalURI());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title, "Milk");
    EXPECT_EQ(back->alarms, r.alarms);
    EXPECT_EQ(back->recurrenceRules, r.recurrenceRules);

    // A handle dropped without committing changes nothing.
    {
        // The inner scope holds the only reference, so its closing brace destroys the handle with
        // the removal still pending.
        auto dropped = EKEventStore::initWithOptions(4);
        ASSERT_TRUE(dropped->removeReminderCommit(r.calendarItemIdentifier, false));
    }
    EXPECT_TRUE(other->reminderWithExternalURI(r.externalURI()));
}

TEST_F(EventStoreTest, SaveWithoutAListFailsAndFailedCommitKeepsTheStore) {
    EKReminder r = store->newReminder();
    r.title = "Nowhere";
    Error error;
    // A new reminder belongs to no list until one is set, and that is what makes this fail.
    EXPECT_FALSE(store->saveReminderCommit(r, true, &error));
    EXPECT_EQ(error.code(), EKErrorNoCalendar);

    // The switch is static and reaches every handle in the process. The check that follows is an
    // EXPECT, not an ASSERT, so the line clearing the switch runs even if the check fails.
    EKEventStore::setFailCommitsForTesting(true);
    r.calendarIdentifier = store->defaultCalendarForNewReminders()->calendarIdentifier;
    EXPECT_FALSE(store->saveReminderCommit(r, true, &error));
    EKEventStore::setFailCommitsForTesting(false);
    // Asks a fresh handle because the one that made the save can see its own unwritten changes.
    EXPECT_FALSE(EKEventStore::initWithOptions(4)->reminderWithExternalURI(r.externalURI()));
}

// Texts the store cannot encode fail the commit with that reason, not with
// the database's last (empty) complaint, and nothing is written.
TEST_F(EventStoreTest, ACommitOfTextsThatAreNotUtf8SaysSo) {
    EKCalendar list = store->newCalendarForEntityTypeInSource(EKEntityTypeReminder, *store->localSource());
    // The byte 0xFF never occurs in UTF-8, so this title cannot be encoded.
    list.title = "Groceries \xff";
    Error error;
    EXPECT_FALSE(store->saveCalendarCommit(list, true, &error));
    EXPECT_NE(error.localizedDescription().find("UTF-8"), std::string::npos) << error.description();
    EXPECT_FALSE(EKEventStore::initWithOptions(4)->calendarWithIdentifier(list.calendarIdentifier));
    // Drops whatever the failed commit left on the handle, so the next failure can come only from
    // the reminder's title.
    store->reset();

    EKReminder r = store->newReminder();
    r.title = "Milk \xfe";
    r.calendarIdentifier = store->defaultCalendarForNewReminders()->calendarIdentifier;
    EXPECT_FALSE(store->saveReminderCommit(r, true, &error));
    EXPECT_NE(error.localizedDescription().find("UTF-8"), std::string::npos) << error.description();
    EXPECT_FALSE(EKEventStore::initWithOptions(4)->reminderWithExternalURI(r.externalURI()));
}

TEST_F(EventStoreTest, PredicateFiltersSortsAndLimits) {
    add("Late", 30);
    add("Early", 10);
    add("Undated");
    add("Done one", 5, true);
    EKReminderPredicate p;
    // Due days 5, 10 and 30 come in ascending order and the undated reminder last; without a limit
    // on completion, the completed one is included.
    EXPECT_EQ(titles(store->remindersMatchingPredicate(p)),
              (std::vector<std::string>{"Done one", "Early", "Late", "Undated"}));
    // With the limit set, the completed flag picks the side: false here keeps the three open
    // reminders, true below keeps the finished one.
    p.limitToCompletedOrIncomplete = true;
    EXPECT_EQ(titles(store->remindersMatchingPredicate(p)), (std::vector<std::string>{"Early", "Late", "Undated"}));
    p.completed = true;
    p.sortOrder = EKReminderSortOrderCompletionDateDescending;
    EXPECT_EQ(titles(store->remindersMatchingPredicate(p)), (std::vector<std::string>{"Done one"}));

    EKReminderPredicate range;
    // The window from day 6 to day 20 holds only day 10. Days 5 and 30 fall outside, and a
    // reminder without a due date matches no window.
    range.dueAfter = Value::Date{86400.0 * 6};
    range.dueBefore = Value::Date{86400.0 * 20};
    EXPECT_EQ(titles(store->remindersMatchingPredicate(range)), (std::vector<std::string>{"Early"}));

    EKReminderPredicate limited;
    limited.maxResults = 2;
    EXPECT_EQ(store->remindersMatchingPredicate(limited).size(), 2u);

    EKReminderPredicate list;
    list.listTitle = "no such list";
    EXPECT_TRUE(store->remindersMatchingPredicate(list).empty());
    list.listTitle = store->defaultCalendarForNewReminders()->title;
    EXPECT_EQ(store->remindersMatchingPredicate(list).size(), 4u);

    // Quotes and SQL in a title are plain text.
    add("Robert'); DROP TABLE reminders;--");
    EKReminderPredicate title;
    // Title matching ignores case and accepts a part of the title.
    title.title = "drop table";
    EXPECT_EQ(store->remindersMatchingPredicate(title).size(), 1u);
    // The four earlier reminders plus the quoted one: the table survived the insert and the
    // search.
    EXPECT_EQ(store->remindersMatchingPredicate(EKReminderPredicate{}).size(), 5u);
}

// In whole-word mode the order of words does not matter, but each must be present: "buy milk"
// matches "Milk to buy" and not "Buy bread". An empty search has no words to miss and matches.
// "STRASSE" finds "Hauptstraße" only if ß folds to two letters, which lowercasing letter by letter
// would not do.
TEST(EventStoreMatcherTest, WholeWordsIgnoringCase) {
    struct Case {
        const char *search, *text;
        bool whole, matches;
    } cases[] = {
        {"groceries", "Groceries", true, true},  {"work", "Work", true, true},
        {"gro", "Groceries", true, false},       {"gro", "Groceries", false, true},
        {"buy milk", "Milk to buy", true, true}, {"buy milk", "Buy bread", true, false},
        {"", "anything", true, true},            {"café", "Café list", true, true},
        // Letters past ASCII fold too, in both directions.
        {"épicerie", "Épicerie du Marché", true, true},
        {"MARCHÉ", "Épicerie du Marché", true, true},
        {"STRASSE", "Hauptstraße", false, true},
        {"ΣΟΦΊΑ", "σοφία", true, true},
        {"épi", "Épicerie", true, false},
        // Bytes that are no UTF-8 are not letters to fold: each matches only itself.
        {"caf\xE9", "caf\xE8 list", true, false},
        {"\xFF", "\xFE", true, false},
        {"CAF\xE9", "caf\xE9 list", true, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EKSearchStringMatcher(c.search, c.whole).matchesString(c.text), c.matches)
            << c.search << " / " << c.text;
}

TEST_F(EventStoreTest, AccessFollowsTheControl) {
    // The completion runs on the store's queue, so a promise carries its answer back and get()
    // blocks until it arrives. A completion that is never called would hang the test.
    auto ask = [&] {
        std::promise<bool> answer;
        store->requestAccessToEntityTypeCompletion(EKEntityTypeReminder,
                                                   [&](bool granted, std::optional<Error>) { answer.set_value(granted); });
        return answer.get_future().get();
    };
    EXPECT_TRUE(ask());
    // Changed while the store is already open: the second request must read the setting again, not
    // reuse an answer from opening or from the first request.
    ASSERT_TRUE(prefs::setValue(kEventStorePreferencesDomain, kRemindersAccessKey, Value(false)));
    EXPECT_FALSE(ask());
}

TEST_F(EventStoreTest, SnoozeMovesTheShownAlarm) {
    EKReminder r = add("Call");
    const double before = Value::Date::now().secondsSinceReference;
    // The reminder has no alarm yet, so snoozing must create one.
    r.snoozeAlarmFromNow(300);
    ASSERT_EQ(r.alarms.size(), 1u);
    // The clock was read before the call, so the two seconds allow for the time spent in between.
    EXPECT_NEAR(r.alarms[0].absoluteDate->secondsSinceReference - before, 300, 2);
    r.alarms[0] = EKAlarm::alarmWithRelativeOffset(-60);
    // The old offset of -60 must not count: the alarm becomes absolute, 7200 seconds from now.
    r.snoozeAlarmFromNow(7200);
    EXPECT_NEAR(r.alarms[0].absoluteDate->secondsSinceReference - before, 7200, 2);
}

TEST_F(EventStoreTest, AListRemovedInTheCommitThatSavesAReminderIntoItTakesTheReminder) {
    EKCalendar list = store->newCalendarForEntityTypeInSource(EKEntityTypeReminder, *store->localSource());
    list.title = "Errands";
    ASSERT_TRUE(store->saveCalendarCommit(list, true));
    EKReminder r = store->newReminder();
    r.title = "Stamps";
    r.calendarIdentifier = list.calendarIdentifier;
    // The save comes first and the removal of its list second, both pending in one commit. Writing
    // the reminder without regard to the removal would leave it in a list that no longer exists.
    ASSERT_TRUE(store->saveReminderCommit(r, false));
    ASSERT_TRUE(store->removeCalendarCommit(list.calendarIdentifier, false));
    ASSERT_TRUE(store->commit());
    auto other = EKEventStore::initWithOptions(4);
    EXPECT_FALSE(other->calendarWithIdentifier(list.calendarIdentifier));
    EXPECT_FALSE(other->reminderWithExternalURI(r.externalURI()));
    EXPECT_TRUE(titles(other->remindersMatchingPredicate({})).empty());
}

TEST_F(EventStoreTest, ANewListComesAfterOneStoredAtTheEndOfTheOrder) {
    const std::string source = store->localSource()->sourceIdentifier;
    EKCalendar last = store->newCalendarForEntityTypeInSource(EKEntityTypeReminder, *store->localSource());
    last.title = "Last";
    last.displayOrder = INT64_MAX;
    ASSERT_TRUE(store->saveCalendarCommit(last, true));
    // One past the highest order would overflow a signed 64-bit number, so the proposal stays at
    // INT64_MAX and equals the last list's order.
    EXPECT_EQ(EKEventStore::initWithOptions(4)->proposedDisplayOrderForNewCalendarInSource(source), INT64_MAX);
}

TEST(EventStoreDatesTest, ComponentsRoundTripInTheirZone) {
    const Value::Date d = Value::Date::fromUnixTime(1700000000);
    EKDateComponents c = componentsFromDate(d, "Europe/Paris");
    // Paris is one hour ahead of UTC in November.
    EXPECT_EQ(c.hour, 23);  // 22:13 UTC
    EXPECT_EQ(c.timeZone, "Europe/Paris");
    EXPECT_EQ(dateFromComponents(c)->unixTime(), 1700000000);
    EKDateComponents twoWeeks;
    twoWeeks.day = 14;
    // Days are added on the calendar in the system's zone, so a clock change within the two weeks
    // may shift the result by an hour from 1,209,600 seconds.
    EXPECT_NEAR(dateByAddingComponents(d, twoWeeks).unixTime() - d.unixTime(), 14 * 86400, 3600);
}

TEST(EventStoreDatesTest, ComponentsPastTheCalendarsRangeNameNoMoment) {
    EKDateComponents base;
    base.year = 2027;
    base.month = 1;
    base.day = 1;
    base.timeZone = "UTC";
    // Shows that the base is valid, so each failure below is due to the one field replaced.
    ASSERT_TRUE(dateFromComponents(base));
    const int64_t past = (int64_t{1} << 32) + 1;  // wraps to 1 when cut to 32 bits
    struct Case {
        const char *name;
        // A pointer to member lets one loop overwrite a different field in each row.
        std::optional<int64_t> EKDateComponents::*field;
        int64_t value;
    } cases[] = {
        {"year", &EKDateComponents::year, (int64_t{1} << 32) + 2027},
        {"month", &EKDateComponents::month, INT64_MIN},
        {"month", &EKDateComponents::month, past},
        {"day", &EKDateComponents::day, past},
        {"hour", &EKDateComponents::hour, INT64_MAX},
        {"minute", &EKDateComponents::minute, past},
        {"second", &EKDateComponents::second, INT64_MIN},
        {"era", &EKDateComponents::era, past},
        // Within 32 bits, but farther than the calendar counts: no wrap to the other side.
        {"year", &EKDateComponents::year, INT32_MAX},
        {"year", &EKDateComponents::year, INT32_MIN + 1},
        {"year", &EKDateComponents::year, 6'000'000},
        {"month", &EKDateComponents::month, INT32_MAX},
        {"day", &EKDateComponents::day, INT32_MAX},
        {"day", &EKDateComponents::day, INT32_MIN + 1},
    };
    for (const Case &k : cases) {
        EKDateComponents c = base;
        c.*k.field = k.value;
        EXPECT_FALSE(dateFromComponents(c)) << k.name << " " << k.value;
    }
}

TEST(EventStoreDatesTest, FarButCountableComponentsKeepTheirMoment) {
    EKDateComponents c;
    c.year = 100'000;
    c.month = 1;
    c.day = 1;
    c.timeZone = "UTC";
    auto far = dateFromComponents(c);
    ASSERT_TRUE(far);
    EXPECT_GT(far->unixTime(), 3e12);
    EXPECT_EQ(componentsFromDate(*far, "UTC").year, 100'000);
    c.year = 2027;
    // The limit lies on the resulting moment, not on the field: this many hours is still
    // countable, while the same number of days, some 5.9 million years, is refused above.
    c.hour = INT32_MAX;  // some 245,000 years on
    auto hours = dateFromComponents(c);
    ASSERT_TRUE(hours);
    EXPECT_GT(hours->unixTime(), 7e12);
}

TEST(EventStoreDatesTest, DatesOfNoNumberOrPastTheCalendarHaveNoComponents) {
    // Even the smallest of these, 1e15 seconds, is over 31 million years away. Converting NaN or a
    // double beyond the integer's range to an integer is undefined in C++, so such dates have to
    // be turned away before any conversion.
    for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 1e15, -1e15}) {
        const EKDateComponents c = componentsFromDate(Value::Date{d}, "UTC");
        EXPECT_FALSE(c.year) << d << " gives year " << c.year.value_or(0);
        // Without a year the components name no moment, so a bad date stays absent on the way back
        // instead of turning into some other date.
        EXPECT_FALSE(dateFromComponents(c)) << d;
    }
}

}  // namespace
}  // namespace platform::eventstore
