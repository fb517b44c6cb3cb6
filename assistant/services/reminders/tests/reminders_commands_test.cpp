/*
 * Runs the reminder commands against a real event store and checks both the answer and what the
 * store holds afterwards. A test seeds lists and reminders straight through the store, builds a
 * property dictionary, and passes it to run, which hands back the command's answer as a Value.
 * Success and failure are told apart by the answer's class name, and a failure carries its text in
 * the reason property. Tests that make the store or the access setting fail do so through switches
 * outside the command, so the order of seeding, switching and running matters.
 */
#include <algorithm>
#include <cmath>

#include "assistant/services/reminders/tests/reminders_fixture.h"
#include "platform/prefs/prefs.h"

namespace assistant::testing {
namespace {

using Commands = RemindersFixture;

// The placeholder for other classes can't equal an expected reason, so comparing the result also
// proves that the command failed. It also lets the text be streamed into an assertion message for
// an answer of any class.
std::string failureReason(const Value &answer) {
    return pa::VAClassOf(answer) == "CommandFailed" ? pa::VAStringProperty(answer, "reason") : "(not a failure)";
}

TEST_F(Commands, SearchPredicateFollowsCompletionStatus) {
    // An absent status and a false one both leave completed false and the order at 4; only limited
    // tells "everything" from "incomplete only". A true status is the one case that changes the
    // order, to 1.
    struct Case {
        std::optional<bool> status;
        bool limited, completed;
        uint32_t order;
    } cases[] = {{std::nullopt, false, false, 4}, {true, true, true, 1}, {false, true, false, 4}};
    for (const Case &c : cases) {
        Value::Dictionary p;
        if (c.status) p["completionStatus"] = Value(*c.status);
        const ek::EKReminderPredicate predicate = RemindersAssistantSearchPredicate(p);
        EXPECT_EQ(predicate.limitToCompletedOrIncomplete, c.limited);
        EXPECT_EQ(predicate.completed, c.completed);
        EXPECT_EQ(predicate.sortOrder, c.order);
        // The cap holds for all three statuses, so it doesn't depend on the filter.
        EXPECT_EQ(predicate.maxResults, 26);
    }
}

TEST_F(Commands, SearchAnswersAtMost26Conversions) {
    // Thirty reminders exceed the cap of 26, so the size check below proves that the answer is cut
    // and not just complete.
    for (int i = 0; i < 30; ++i) addReminder("Item " + std::to_string(i));
    Value answer = run<RemindersAssistantSearch>({});
    ASSERT_EQ(pa::VAClassOf(answer), "ReminderSearchCompleted");
    const Value *results = pa::VAProperty(answer, "results");
    ASSERT_TRUE(results);
    EXPECT_EQ(results->asArray()->size(), 26u);
    EXPECT_EQ(pa::VAClassOf(results->asArray()->front()), pa::kVAReminderObjectClass);

    // The lower-case subject has to find "Item 7", so matching ignores case. Among Item 0 to Item
    // 29 no other title contains "item 7": "Item 17" has a 1 before the 7.
    Value one = run<RemindersAssistantSearch>({{"subject", Value("item 7")}});
    ASSERT_EQ(pa::VAProperty(one, "results")->asArray()->size(), 1u);
}

TEST_F(Commands, EveryCommandAsksForAccess) {
    // Denial is expected from the commands only: addList still saves through the store after this
    // setting and expects success.
    ASSERT_TRUE(platform::prefs::setValue(ek::kEventStorePreferencesDomain, ek::kRemindersAccessKey, Value(false)));
    addList("Groceries");
    const std::string denied = "We weren't granted access to EventStore. Access to reminders is denied.";
    EXPECT_EQ(failureReason(run<RemindersAssistantSearch>({})), denied);
    EXPECT_EQ(failureReason(run<RemindersAssistantListSearch>({{"name", Value("groceries")}})), denied);
    // Snooze gets no reminder identifiers here, yet must report the denial, so access has to be
    // checked before the arguments are judged.
    EXPECT_EQ(failureReason(run<RemindersAssistantSnooze>({})), denied);
    EXPECT_EQ(failureReason(run<RemindersAssistantCommitReminder>(
                  {{"identifier", reminderForm({{"subject", Value("x")}})}})),
              denied);
    // The denied commit must leave nothing behind, not merely answer with a failure.
    EXPECT_TRUE(store->remindersMatchingPredicate({}).empty());
}

TEST_F(Commands, ListSearchMatchesWholeWordsAndKeepsSameNames) {
    const ek::EKCalendar groceries = addList("Groceries");
    // The fixed identifiers make the expected order of the two equal names certain: a-work comes
    // before b-work.
    const ek::EKCalendar work1 = addList("Work", "a-work"), work2 = addList("work", "b-work");
    addList("Homework");
    Value found = run<RemindersAssistantListSearch>({{"name", Value("groceries")}});
    ASSERT_EQ(pa::VAClassOf(found), "ReminderListSearchCompleted");
    const Value::Array &lists = *pa::VAProperty(found, "results")->asArray();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(pa::VAIdentifierOf(lists[0]), groceries.externalURI());
    EXPECT_EQ(pa::VAStringProperty(lists[0], "name"), "Groceries");

    // The answer is kept in a named value because works refers into it; binding to an array inside
    // a temporary would leave a dangling reference.
    const Value workAnswer = run<RemindersAssistantListSearch>({{"name", Value("Work")}});
    const Value::Array &works = *pa::VAProperty(workAnswer, "results")->asArray();
    // "Work" finds "Work" and "work" but not "Homework", so case is ignored while a match inside a
    // longer word doesn't count. Lists that share a name are both returned, not merged.
    ASSERT_EQ(works.size(), 2u);
    EXPECT_EQ(pa::VAIdentifierOf(works[0]), work1.externalURI());
    EXPECT_EQ(pa::VAIdentifierOf(works[1]), work2.externalURI());
    // Without a name the search returns all lists: the four added here and the one the store
    // already had.
    EXPECT_EQ(pa::VAProperty(run<RemindersAssistantListSearch>({}), "results")->asArray()->size(), 5u);
}

TEST_F(Commands, ListSearchGroupsNamesThatDifferInCaseBeyondASCII) {
    // "Über" sorts between the two spellings of "Été" unless both are lowered.
    const ek::EKCalendar upper = addList("ÉTÉ", "a-ete"), over = addList("Über", "b-uber"),
                         lower = addList("été", "c-ete");
    const Value answer = run<RemindersAssistantListSearch>({});
    const Value::Array &lists = *pa::VAProperty(answer, "results")->asArray();
    ASSERT_EQ(lists.size(), 4u);
    std::vector<std::string> ids;
    for (const Value &list : lists) ids.push_back(pa::VAIdentifierOf(list));
    // Gives a list's position in the answer, or ids.size() when it is absent. Positions are
    // compared with one another because the store's own list also takes a place.
    const auto at = [&ids](const ek::EKCalendar &list) {
        return std::find(ids.begin(), ids.end(), list.externalURI()) - ids.begin();
    };
    EXPECT_EQ(at(lower), at(upper) + 1) << answer.description();
    EXPECT_NE(at(over), at(upper) + 1) << answer.description();
}

TEST_F(Commands, RetrieveByScheme) {
    const ek::EKReminder r = addReminder("Call mum");
    const ek::EKCalendar list = addList("Errands");
    // One reminder, one list, one unknown scheme and one reminder that doesn't exist. The last two
    // are skipped without failing the command, and the two objects found keep the order of the
    // request.
    Value answer = run<RemindersAssistantRetrieveReminder>(
        {{"identifiers", Value(Value::Array{Value(r.externalURI()), Value(list.externalURI()), Value("weird://1"),
                                            Value("x-ovrin-reminder://missing")})}});
    ASSERT_EQ(pa::VAClassOf(answer), "DomainObjectRetrieveCompleted");
    const Value::Array &objects = *pa::VAProperty(answer, "objects")->asArray();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(pa::VAStringProperty(objects[0], "subject"), "Call mum");
    EXPECT_EQ(pa::VAStringProperty(objects[1], "name"), "Errands");

    // When nothing can be resolved the answer still has an objects array, just an empty one.
    Value unknown = run<RemindersAssistantRetrieveReminder>({{"identifiers", Value(Value::Array{Value("weird://1")})}});
    EXPECT_TRUE(pa::VAProperty(unknown, "objects")->asArray()->empty());
}

TEST_F(Commands, CreateValidatesWithoutSaving) {
    const ek::EKCalendar list = addList("Errands");
    Value reminder = reminderForm({{"subject", Value("Stamps")},
                                   {"lists", Value(Value::Array{RMSAReminderListObject(list.externalURI(), "")})}});
    // A null answer is how this command reports a valid object. The saving is left to the commit
    // command, hence the empty store below.
    EXPECT_TRUE(run<RemindersAssistantCreateReminder>({{"object", reminder}}).isNull());
    EXPECT_TRUE(store->remindersMatchingPredicate({}).empty());
    // The same form with a list identifier that the store doesn't know: validation has to look the
    // list up, and the reason names the identifier.
    Value bad = reminderForm({{"subject", Value("Stamps")},
                              {"lists", Value(Value::Array{RMSAReminderListObject("x-ovrin-calendar://gone", "")})}});
    EXPECT_EQ(failureReason(run<RemindersAssistantCreateReminder>({{"object", bad}})),
              "Could not find a list with identifier x-ovrin-calendar://gone");
}

TEST_F(Commands, CommitSavesRemindersAndLists) {
    // The identifier property carries the whole object to commit, not a string. The answer's
    // identifier is a string again, the external URI under which the store finds the saved object.
    Value answer = run<RemindersAssistantCommitReminder>({{"identifier", reminderForm({{"subject", Value("Bread")}})}});
    ASSERT_EQ(pa::VAClassOf(answer), "DomainObjectCommitCompleted") << failureReason(answer);
    auto saved = store->reminderWithExternalURI(pa::VAStringProperty(answer, "identifier"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->title, "Bread");

    // An empty form and a list with an empty name are both refused, each with a reason that fits
    // its kind of object.
    EXPECT_EQ(failureReason(run<RemindersAssistantCommitReminder>({{"identifier", reminderForm({})}})),
              "Reminders should at least have a subject");
    EXPECT_EQ(failureReason(run<RemindersAssistantCommitReminder>({{"identifier", RMSAReminderListObject("", "")}})),
              "Lists should at least have a title");
    Value list = run<RemindersAssistantCommitReminder>({{"identifier", RMSAReminderListObject("", "Garden")}});
    ASSERT_EQ(pa::VAClassOf(list), "DomainObjectCommitCompleted");
    EXPECT_EQ(store->calendarWithExternalURI(pa::VAStringProperty(list, "identifier"))->title, "Garden");

    // The switch is set on the class and not on this store, so it is turned back off before
    // anything is checked.
    ek::EKEventStore::setFailCommitsForTesting(true);
    Value failed = run<RemindersAssistantCommitReminder>({{"identifier", reminderForm({{"subject", Value("x")}})}});
    ek::EKEventStore::setFailCommitsForTesting(false);
    EXPECT_EQ(failureReason(failed), "Failed to commit reminder: The store could not be written.");
}

TEST_F(Commands, DeleteAndUpdate) {
    const ek::EKReminder r = addReminder("Old");
    // The form needs only the identifier to delete. Repeating the same request must fail, because
    // the first one has removed the reminder.
    Value gone = run<RemindersAssistantDeleteReminder>({{"identifier", reminderForm({}, r.externalURI())}});
    EXPECT_EQ(pa::VAClassOf(gone), "DomainObjectDeleteCompleted");
    EXPECT_FALSE(store->reminderWithExternalURI(r.externalURI()));
    EXPECT_EQ(failureReason(run<RemindersAssistantDeleteReminder>({{"identifier", reminderForm({}, r.externalURI())}})),
              "No such object to delete");
    const ek::EKCalendar list = addList("Spare");
    EXPECT_EQ(pa::VAClassOf(run<RemindersAssistantDeleteReminder>(
                  {{"identifier", RMSAReminderListObject(list.externalURI(), "")}})),
              "DomainObjectDeleteCompleted");

    // Unlike delete, update completes for an identifier that was never saved, and echoes it back.
    Value updated = run<RemindersAssistantUpdate>({{"identifier", reminderForm({}, "x-ovrin-reminder://nothing")}});
    EXPECT_EQ(pa::VAClassOf(updated), "DomainObjectUpdateCompleted");
    EXPECT_EQ(pa::VAStringProperty(updated, "identifier"), "x-ovrin-reminder://nothing");
}

TEST_F(Commands, SnoozeDelaysByTheOffset) {
    // No offset means 300 seconds, or five minutes. Two hours are 2 * 3600 = 7200 and one week is
    // 7 * 86400 = 604800.
    struct Case {
        std::optional<Value> offset;
        double seconds;
    } cases[] = {{std::nullopt, 300},
                 {offset(2, pa::VAReminderTimeUnitHourValue), 7200},
                 {offset(1, pa::VAReminderTimeUnitWeekValue), 604800}};
    for (const Case &c : cases) {
        // A new reminder per case keeps the count of alarms at one; reusing it could mix in the
        // alarm of the case before.
        const ek::EKReminder r = addReminder("Nap");
        Value::Dictionary p{{"reminderIdentifierList", Value(Value::Array{Value(r.externalURI())})}};
        if (c.offset) p["offset"] = *c.offset;
        // Rounded down so that an alarm time cut to whole seconds can't fall before it. The
        // tolerance of 2 below absorbs this rounding and the time the command takes.
        const double before = std::floor(Value::Date::now().secondsSinceReference);
        EXPECT_EQ(pa::VAClassOf(run<RemindersAssistantSnooze>(p)), "CommandSucceeded");
        // Reads through a newly requested store and not the fixture's, to check what the command
        // saved.
        auto snoozed = ek::EKEventStore::initWithOptions(4)->reminderWithExternalURI(r.externalURI());
        ASSERT_TRUE(snoozed);
        ASSERT_EQ(snoozed->alarms.size(), 1u);
        EXPECT_NEAR(snoozed->alarms[0].absoluteDate->secondsSinceReference - before, c.seconds, 2);
    }
}

TEST_F(Commands, SnoozeThatCannotCommitFails) {
    // Has to come before the switch, since addReminder itself commits and expects success.
    const ek::EKReminder r = addReminder("Nap");
    ek::EKEventStore::setFailCommitsForTesting(true);
    Value answer = run<RemindersAssistantSnooze>({{"reminderIdentifierList", Value(Value::Array{Value(r.externalURI())})}});
    ek::EKEventStore::setFailCommitsForTesting(false);
    EXPECT_EQ(pa::VAClassOf(answer), "CommandFailed");
    // A failed commit must not leave the alarm on the reminder that the store hands out.
    EXPECT_TRUE(store->reminderWithExternalURI(r.externalURI())->alarms.empty());
}

}  // namespace
}  // namespace assistant::testing
