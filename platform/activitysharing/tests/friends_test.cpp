// The sharing friends: import and its refusals, goals carried forward,
// sections by display mode, recipients, the account's status and the
// friend-list notification a change of the store brings.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/activitysharing/friends_control.h"
#include "platform/activitysharing/sharing.h"
#include "platform/health/store.h"
#include "platform/health/types.h"
#include "platform/paths/paths.h"
#include "platform/ui/foundation.h"
#include "tests/support/test_support.h"

namespace as = platform::activitysharing;
using platform::Value;

namespace {

// Builds one day's record as the import takes it. A goal of 0 also zeroes the brisk and hours
// goals, which makes a day sent with no goals at all, as day(102, 150, 0) is below. Above 0 they
// are 30 and 12. Brisk is fixed at 20, so the exercise fraction of a day with goals is 20 / 30.
Value day(int64_t index, double energy, double goal, double steps = 0) {
    return Value(Value::Dictionary{{"day", Value(index)},
                                   {"energy", Value(energy)},
                                   {"energyGoal", Value(goal)},
                                   {"brisk", Value(20.0)},
                                   {"briskGoal", Value(goal > 0 ? 30.0 : 0.0)},
                                   {"hours", Value(6.0)},
                                   {"hoursGoal", Value(goal > 0 ? 12.0 : 0.0)},
                                   {"steps", Value(steps)}});
}

// The address key is left out when no address is given, so such a person has no address rather
// than an empty one. The workouts and the sharing date are set by the tests that need them.
Value person(const std::string &uuid, const std::string &name, Value::Array days, bool me = false, std::string address = {}) {
    Value::Dictionary d{{"uuid", Value(uuid)}, {"name", Value(name)}, {"isMe", Value(me)}, {"days", Value(std::move(days))}};
    if (!address.empty()) d["address"] = Value(address);
    return Value(std::move(d));
}

// GoogleTest makes a new fixture for each test, so each has a root, and with it a sharing store,
// of its own. Friends or an account set by one test are not there in the next.
class Friends : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

TEST_F(Friends, ImportReadsBackAndTheStoreIsTheOwnersOnly) {
    // The times are 100 to 1900, so the end lies after the start as the import requires. The type
    // 37 is only a value to find again when the workout is read back.
    Value w(Value::Dictionary{{"day", Value(int64_t{9000})}, {"activityType", Value(int64_t{37})}, {"start", Value(100.0)},
                              {"end", Value(1900.0)}, {"energy", Value(210.0)}});
    Value f = person("b", "Bea", {day(9000, 300, 400, 5000)}, false, "bea@example.com");
    f.set("workouts", Value(Value::Array{w}));
    f.set("sharingSince", Value(Value::Date{700000000}));
    platform::Error error;
    ASSERT_TRUE(as::importSharing(Value(Value::Dictionary{{"friends", Value(Value::Array{f, person("me", "Me", {}, true)})},
                                                         {"accountActive", Value(true)}}),
                                  &error))
        << error.description();
    struct stat st {};
    // The mode is masked with 0777 because st_mode also carries the file type. What is left must
    // be exactly 0600, read and write for the owner.
    ASSERT_EQ(stat(platform::paths::resolve(as::kDatabasePath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Bea is imported before the user, yet the user is read back first, so the order is not the
    // order of the import.
    auto all = as::allFriends();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0]->isMe()) << "the user comes first";
    auto bea = all[1];
    EXPECT_EQ(bea->displayName(), "Bea");
    EXPECT_EQ(bea->contact()->primaryDestinationForMessaging().value_or(""), "bea@example.com");
    // The user was built without an address, and the contact then answers with no destination, not
    // an empty text.
    EXPECT_FALSE(all[0]->contact()->primaryDestinationForMessaging());
    // Workouts are looked up by day index. A day with none, such as 9001, gives an empty list.
    ASSERT_EQ(bea->workoutsForSnapshotIndex(9000).size(), 1u);
    EXPECT_EQ(bea->workoutsForSnapshotIndex(9000)[0]->vkWorkoutFromFriendWorkout()->workoutActivityType(), 37);
    EXPECT_TRUE(bea->workoutsForSnapshotIndex(9001).empty());
    // Only Bea's record has sharingSince. Without that date there is no duration to word, so the
    // string is absent for the user.
    EXPECT_TRUE(bea->as_simpleSharingDurationString().has_value());
    EXPECT_FALSE(all[0]->as_simpleSharingDurationString().has_value());
    // 300 of a goal of 400 is 0.75. The day has goals of its own, so none are carried forward into
    // it.
    auto s = bea->snapshotWithGoalsCarriedForwardForSnapshotIndex(9000);
    EXPECT_DOUBLE_EQ(s->energyBurnedGoalPercentage(), 0.75);
    EXPECT_FALSE(s->hasCarriedForwardGoals());
    EXPECT_EQ(as::accountActive(), std::optional(true));
}

TEST_F(Friends, BadRecordsAreRefusedWholeAndWriteNothing) {
    // Each record breaks one rule: an energy that is no number, a negative energy, no uuid, a day
    // given as text, a wheelchair value of 7, and a workout that ends at 1 but starts at 5.
    Value nan = person("x", "X", {day(9000, NAN, 400)});
    Value negative = person("x", "X", {day(9000, -1, 400)});
    Value noUuid(Value::Dictionary{{"name", Value("X")}});
    Value badDay = person("x", "X", {Value(Value::Dictionary{{"day", Value("yesterday")}})});
    Value wheel = person("x", "X", {Value(Value::Dictionary{{"day", Value(int64_t{1})}, {"wheelchair", Value(int64_t{7})}})});
    Value badWorkout = person("x", "X", {});
    badWorkout.set("workouts", Value(Value::Array{Value(Value::Dictionary{{"day", Value(int64_t{1})}, {"start", Value(5.0)},
                                                                          {"end", Value(1.0)}})}));
    // A good friend stands before the bad one in each import. An import that wrote records as it
    // checked them would leave "Ok" behind, which the check after the loop would find.
    for (const Value &bad : {nan, negative, noUuid, badDay, wheel, badWorkout}) {
        platform::Error error;
        EXPECT_FALSE(as::importSharing(Value(Value::Dictionary{{"friends", Value(Value::Array{person("ok", "Ok", {}), bad})}}),
                                       &error));
        EXPECT_FALSE(error.description().empty());
    }
    // The text "yes" is refused as the account flag, not read as true. The error argument may be
    // left out.
    EXPECT_FALSE(as::importSharing(Value(Value::Dictionary{{"accountActive", Value("yes")}})));
    EXPECT_TRUE(as::allFriends().empty()) << "nothing of a refused import is written";
}

// A store write that fails midway (here a full store, as a trigger tells it)
// leaves every friend as it was: the one being replaced is neither removed
// nor written in part.
TEST_F(Friends, AnImportThatCannotBeWrittenWholeLeavesTheStoreAsItWas) {
    // This is the state the failed import must leave untouched: one friend, Bea, with one day.
    ASSERT_TRUE(as::importSharing(Value(Value::Dictionary{{"friends", Value(Value::Array{person("b", "Bea", {day(9000, 300, 400)})})}})));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::paths::resolve(as::kDatabasePath).c_str(), &db), SQLITE_OK);
    // The trigger is kept in the database file, so it also acts on the handle the import opens. It
    // fires only for a day with energy 777. RAISE(ABORT) undoes just the failing statement and
    // leaves a transaction open, so undoing the rows written before it is left to the import.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER full BEFORE INSERT ON friend_days WHEN NEW.energy = 777"
                           " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    platform::Error error;
    // The failing day is the last in the import. A new friend, a new name for "b", a good day 9001
    // and the account flag come with it, and none of them may remain.
    EXPECT_FALSE(as::importSharing(
        Value(Value::Dictionary{{"friends", Value(Value::Array{person("n", "Nia", {day(9000, 10, 20)}),
                                                               person("b", "Beatrice", {day(9001, 50, 60), day(9002, 777, 800)})})},
                                {"accountActive", Value(true)}}),
        &error));
    EXPECT_FALSE(error.description().empty());
    auto all = as::allFriends();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->displayName(), "Bea");
    // A day that was never sent has no summary, so a summary here shows that day 9000 is still
    // stored and not made up from carried goals.
    EXPECT_FALSE(all[0]->snapshotWithGoalsCarriedForwardForSnapshotIndex(9000)->activitySummary() == nullptr);
    EXPECT_DOUBLE_EQ(all[0]->snapshotWithGoalsCarriedForwardForSnapshotIndex(9000)->energyBurned(), 300);
    // The check passes for an inactive account and for no status alike. What matters is that the
    // refused import's true was not kept.
    EXPECT_NE(as::accountActive(), std::optional(true));
}

// Runs SQL on the store through a handle of its own.
void execOnStore(const std::string &sql) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. sqlite3_open
    // creates a missing file, so the tests write something through the platform first to have the
    // tables there.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::paths::resolve(as::kDatabasePath).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Friends, days or workouts that stop reading part way (a damaged page)
// are no friend list: not the friends read so far, nor a friend with the
// days or workouts read so far, but an error.
TEST_F(Friends, FriendsThatFailToReadPartWayAreAnErrorNotFewer) {
    Value workout(Value::Dictionary{{"day", Value(int64_t{9001})}, {"activityType", Value(int64_t{37})},
                                    {"start", Value(100.0)}, {"end", Value(1900.0)}, {"energy", Value(210.0)}});
    Value bo = person("b", "Bo", {day(9000, 300, 400), day(9001, 350, 400)});
    Value second = workout;
    // The energy of 99 is all that tells the second workout from the first, and the third case
    // below uses it to choose the row that fails.
    second.set("energy", Value(99.0));
    bo.set("workouts", Value(Value::Array{workout, second}));
    ASSERT_TRUE(as::importSharing(Value(Value::Dictionary{
        {"friends", Value(Value::Array{person("me", "Me", {day(9001, 10, 20)}, true), bo, person("c", "Cy", {})})}})));
    // Each case makes one column of the table fail to read on one row; the
    // column comes back afterwards.
    struct Case {
        const char *table, *column, *failsWhen;
    } cases[] = {
        {"friends", "name", "kept = 'Cy'"},
        {"friend_days", "energy", "day = 9001 AND friend = 'b'"},
        {"friend_workouts", "energy", "kept = 99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        const std::string t = c.table, col = c.column;
        // The real column is renamed to "kept" and a computed one takes its name. abs() of the
        // smallest 64-bit integer is an overflow error in SQLite, and the number is written as a
        // subtraction because its digits alone would be read as a floating point value. A VIRTUAL
        // column is computed when read, so the ALTER succeeds and the error comes only when a
        // query reaches the chosen row.
        execOnStore("ALTER TABLE " + t + " RENAME COLUMN " + col + " TO kept;"
                    "ALTER TABLE " + t + " ADD COLUMN " + col + " GENERATED ALWAYS AS (CASE WHEN " + c.failsWhen +
                    " THEN abs(-9223372036854775807 - 1) ELSE kept END) VIRTUAL");
        platform::Error error;
        // Other rows of the table still read, so a reader that took the error for the end of the
        // rows would answer with a shorter list. The list must be empty and the code must say why.
        EXPECT_TRUE(as::allFriends(&error).empty()) << "friends read in part were answered";
        EXPECT_EQ(error.code(), as::kErrorStore);
        // The plain friend list has no days or workouts in it, so only the case on the friends
        // table concerns it.
        if (t == "friends") {
            platform::Error listError;
            EXPECT_TRUE(as::friends(&listError).empty()) << "friends read in part were answered";
            EXPECT_EQ(listError.code(), as::kErrorStore);
        }
        // The computed column has to go first, since "kept" cannot take its old name while that is
        // in use. The values were never changed, so the checks below find the three friends whole
        // and the next case starts from a sound table.
        execOnStore("ALTER TABLE " + t + " DROP COLUMN " + col + "; ALTER TABLE " + t + " RENAME COLUMN kept TO " + col);
        auto all = as::allFriends();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1]->displayName(), "Bo");
        EXPECT_EQ(all[1]->snapshotWithGoalsCarriedForwardForSnapshotIndex(9001)->energyBurned(), 350);
        EXPECT_EQ(all[1]->workoutsForSnapshotIndex(9001).size(), 2u);
    }
}

// Sample friends go only into a store with no friend set up: a store whose
// friends fail to read is not taken for one.
TEST_F(Friends, SampleFriendsAreNotSeededOverFriendsThatFailToRead) {
    ASSERT_TRUE(as::importSharing(
        Value(Value::Dictionary{{"friends", Value(Value::Array{person("me", "Me", {}, true), person("ana", "Ana", {})})}})));
    const std::string file = platform::paths::resolve(as::kDatabasePath);
    // Pages still in the write-ahead log are moved into the main file and the log is emptied.
    // Without this the record might not be in the file yet, or the log's copy could hide the edit
    // made below.
    execOnStore("PRAGMA wal_checkpoint(TRUNCATE)");
    // The friend's record claims a name longer than the row, as a damaged
    // page leaves it.
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Its header: two three-letter texts, two zeros, an empty text, a zero.
    const std::string record = std::string("\x07\x13\x13\x08\x08\x0d\x08", 7) + "anaAna";
    const size_t at = bytes.find(record);
    ASSERT_NE(at, std::string::npos);
    // This is the type byte of the second text, the name. SQLite gives a text of n bytes the type
    // 13 + 2n, so 0x13 (19) stands for 3 bytes and 0x7f (127) for 57, far more than the row holds.
    // The type still fits one byte, so nothing else in the file moves.
    bytes[at + 2] = 0x7f;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    platform::Error error;
    // Seeding has to tell "no friends" from "friends not read". Here it must refuse with the
    // store's error and add nothing.
    EXPECT_FALSE(as::seedSampleFriends(9000, true, &error)) << "sample friends were seeded over friends not read";
    EXPECT_EQ(error.code(), as::kErrorStore);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // Counting rows does not read the name, so the count works on the damaged record. It must
    // still be the two imported friends.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM friends", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// An account status that does not read (a damaged page) is no status, not
// an inactive account: the client says it failed, and the friend list does
// not ask the user to sign in.
TEST_F(Friends, AnAccountStatusThatFailsToReadIsAnError) {
    ASSERT_TRUE(as::setAccountActive(true));
    // The same computed column as in the friends test, made to fail for a stored status of 1,
    // which is what was just set.
    execOnStore("ALTER TABLE account RENAME COLUMN active TO kept;"
                "ALTER TABLE account ADD COLUMN active GENERATED ALWAYS AS"
                " (CASE WHEN kept = 1 THEN abs(-9223372036854775807 - 1) ELSE kept END) VIRTUAL");
    platform::Error error;
    EXPECT_EQ(as::accountActive(&error), std::nullopt) << "an unread status was answered";
    EXPECT_EQ(error.code(), as::kErrorStore);

    auto client = std::make_shared<as::ASClient>();
    client->initWithHealthStore(nullptr);
    // The completion runs on the client's queue, hence the atomics. "ok" starts as true so that
    // the check below can pass only if the completion set it to false.
    std::atomic<int> calls{0};
    std::atomic<bool> ok{true};
    platform::runtime::Id failure;
    // The count is raised last. Once the wait sees it, "failure", which is not atomic, has been
    // written too.
    client->skykitAccountStatusWithCompletion([&](bool, bool success, const platform::runtime::Id &e) {
        ok = success;
        failure = e;
        ++calls;
    });
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return calls.load() == 1; }));
    EXPECT_FALSE(ok.load());
    EXPECT_NE(failure, nullptr);

    // With the column restored the account reads as active again, so the failed read did not
    // change what is stored.
    execOnStore("ALTER TABLE account DROP COLUMN active; ALTER TABLE account RENAME COLUMN kept TO active");
    EXPECT_EQ(as::accountActive(), std::optional(true));
}

TEST_F(Friends, GoalsCarryForwardFromTheLatestEarlierDayWithGoals) {
    // Day 100 has a goal of 500, day 101 was never sent and day 102 was sent without goals.
    ASSERT_TRUE(as::importSharing(
        Value(Value::Dictionary{{"friends", Value(Value::Array{person("c", "Cy", {day(100, 200, 500), day(102, 150, 0)})})}})));
    auto cy = as::allFriends().at(0);
    // The goal of 500 comes from day 100 while the energy of 150 stays that of day 102 itself.
    auto carried = cy->snapshotWithGoalsCarriedForwardForSnapshotIndex(102);
    EXPECT_TRUE(carried->hasCarriedForwardGoals());
    EXPECT_DOUBLE_EQ(carried->energyBurnedGoal(), 500);
    EXPECT_DOUBLE_EQ(carried->energyBurned(), 150);
    EXPECT_NE(carried->activitySummary(), nullptr);
    auto missing = cy->snapshotWithGoalsCarriedForwardForSnapshotIndex(101);
    EXPECT_TRUE(missing->hasCarriedForwardGoals());
    EXPECT_EQ(missing->activitySummary(), nullptr) << "a day never sent has no summary";
    // Goals are carried forward only. Day 99 lies before the first day with goals and gets none,
    // although day 100 has them.
    auto before = cy->snapshotWithGoalsCarriedForwardForSnapshotIndex(99);
    EXPECT_FALSE(before->hasCarriedForwardGoals());
    EXPECT_DOUBLE_EQ(before->energyBurnedGoalPercentage(), 0) << "no goal: no fraction, no division by zero";
}

TEST_F(Friends, SectionsPutTheUserFirstAndSortFriendsByTheMode) {
    int64_t today = platform::runtime::QFCalendar::dayIndex(platform::dispatch::currentDateSinceReferenceDate());
    // By move, Bo has 390 / 400 and Al 100 / 400. By steps, Al leads with 9000 to 100. The user is
    // lowest in both, with 50 / 400 and 0 steps, so sorting alone would never put "Me" first.
    ASSERT_TRUE(as::importSharing(Value(Value::Dictionary{
        {"friends", Value(Value::Array{person("a", "Al", {day(today, 100, 400, 9000)}, false, "al@example.com"),
                                       person("b", "Bo", {day(today, 390, 400, 100)}, false, "bo@example.com"),
                                       person("m", "Me", {day(today, 50, 400)}, true, "me@example.com")})}})));
    auto manager = std::make_shared<as::ASFriendListSectionManager>();
    auto context = std::make_shared<as::ASFriendListDisplayContext>();
    // The rows of all sections are joined into one list of names, so only the order is checked and
    // not where a section ends. One context serves both modes, so a new mode must take effect on
    // the next call.
    auto names = [&](int64_t mode) {
        context->setDisplayMode(mode);
        std::vector<std::string> out;
        for (const auto &section : manager->sectionsForDisplayContext(context))
            for (const auto &row : section->rows()) out.push_back(row->friendObject()->displayName());
        return out;
    };
    EXPECT_EQ(names(as::ASDisplayModeMovePercent), (std::vector<std::string>{"Me", "Bo", "Al"}));
    EXPECT_EQ(names(as::ASDisplayModeSteps), (std::vector<std::string>{"Me", "Al", "Bo"}));
    EXPECT_TRUE(manager->hasAnyFriendsSetup());
    // The user has an address as well, so being left out is due to being the user and not to a
    // missing address.
    EXPECT_EQ(manager->allActiveFriendsAsRecipients().value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"al@example.com", "bo@example.com"}))
        << "the user is no recipient";
    EXPECT_EQ(manager->friendWithUUID("b")->displayName(), "Bo");
    EXPECT_EQ(manager->friendWithUUID("nobody"), nullptr);
    std::vector<int64_t> modes;
    manager->enumerateValidDisplayModesForFilterUsingBlock(as::kASDisplayFilterAllActive, [&](int64_t m) { modes.push_back(m); });
    EXPECT_EQ(modes.size(), 6u);
    // For a filter it does not know, the manager must not call the block even once. The mode names
    // do likewise below: a mode without a name gives an empty text.
    manager->enumerateValidDisplayModesForFilterUsingBlock(7, [&](int64_t) { FAIL() << "no mode for an unknown filter"; });
    EXPECT_EQ(as::ASDisplayModeToString(3), "Steps");
    EXPECT_EQ(as::ASDisplayModeToString(6), "");
}

// The list's percentages group their digits as the detail's numbers do.
TEST_F(Friends, ListPercentagesGroupTheirDigits) {
    // 40109 of 100 is 40109 percent, enough digits to need grouping. 1 of 100 is 1 percent and
    // must get no separator.
    ASSERT_TRUE(as::importSharing(Value(Value::Dictionary{
        {"friends", Value(Value::Array{person("a", "Al", {day(100, 40109, 100)}), person("b", "Bo", {day(100, 1, 100)})})}})));
    // The separator is asked of the formatter, so the expected text fits whatever separator is in
    // use.
    const std::string sep = platform::ui::QFNumberFormatter::groupingSeparator();
    const struct {
        const char *uuid;
        std::string move;
    } cases[] = {{"a", "40" + sep + "109%"}, {"b", "1%"}};
    auto manager = std::make_shared<as::ASFriendListSectionManager>();
    for (const auto &c : cases) {
        auto summary = manager->friendWithUUID(c.uuid)->snapshotWithGoalsCarriedForwardForSnapshotIndex(100)->activitySummary();
        ASSERT_NE(summary, nullptr) << c.uuid;
        EXPECT_EQ(as::as_movePercentStringWithContext(summary, nullptr)->string(), c.move) << c.uuid;
        // 20 of 30 brisk minutes is 66.7 percent, which is shown rounded to 67.
        EXPECT_EQ(as::as_exerciseProgressStringWithContext(summary, nullptr)->string(), "67%") << c.uuid;
    }
}

// The user's row follows the user's own day in the health store, whatever
// day the phone last sent for the user; a friend's row stays what was sent.
TEST_F(Friends, TheUsersRowIsTodayAsTheHealthStoreHasIt) {
    namespace health = platform::health;
    // The day index and the start of the day come from one reading of the clock, so they cannot
    // fall on two sides of midnight.
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    const int64_t today = platform::runtime::QFCalendar::dayIndex(now);
    const double start = platform::runtime::QFCalendar::startOfDay(now);
    // The samples lie in the first minute of the day, which keeps them in today at whatever hour
    // the test runs.
    ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, start, start + 60, 300},
                                    {health::VKQuantityTypeIdentifierStepCount, start, start + 60, 4200}}));
    ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierActiveEnergyBurned, today, 400}));
    // The user is sent first with no days, then with yesterday and with today at 10 of 200. Both
    // times the row must show the health store's 300 of 400, which is 0.75. Al keeps the 100 of
    // 500 that was sent, 0.2.
    for (const Value &me : {person("m", "Me", {}, true), person("m", "Me", {day(today - 1, 50, 200), day(today, 10, 200)}, true)}) {
        ASSERT_TRUE(as::importSharing(
            Value(Value::Dictionary{{"friends", Value(Value::Array{me, person("a", "Al", {day(today, 100, 500)})})}})));
        auto manager = std::make_shared<as::ASFriendListSectionManager>();
        auto user = manager->friendWithUUID("m")->currentSnapshot();
        EXPECT_EQ(user->snapshotIndex(), today);
        EXPECT_DOUBLE_EQ(user->energyBurned(), 300);
        EXPECT_DOUBLE_EQ(user->energyBurnedGoalPercentage(), 0.75);
        EXPECT_DOUBLE_EQ(user->stepCount(), 4200);
        EXPECT_FALSE(user->hasCarriedForwardGoals());
        EXPECT_NE(user->activitySummary(), nullptr);
        EXPECT_DOUBLE_EQ(manager->friendWithUUID("a")->currentSnapshot()->energyBurnedGoalPercentage(), 0.2);
    }
}

TEST_F(Friends, AChangeOfTheStoreIsToldAsTheFriendListsAndTheAccountStatusFollows) {
    auto manager = std::make_shared<as::ASFriendListSectionManager>();
    manager->initWithModelAndWorkoutDataProvider(nullptr, nullptr);
    std::atomic<int> told{0};
    auto center = platform::ui::QFNotificationCenter::defaultCenter();
    // The block may run on another thread, so the count is atomic. The checks ask for at least one
    // more call and not an exact number, as one change may be told more than once.
    auto token = center->addObserverForNameObjectQueueUsingBlock(as::kASFriendListChangedNotificationKey, nullptr, nullptr,
                                                                 [&](const auto &) { ++told; });
    ASSERT_TRUE(as::setSharingFriend({"z", "Zed", false, "", 0}));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return told.load() >= 1; }));
    // The user's own activity is the user's row: a write to the health store is told too.
    const int before = told.load();
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    ASSERT_TRUE(platform::health::addSamples({{platform::health::VKQuantityTypeIdentifierStepCount, now - 60, now, 80}}));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return told.load() > before; }));
    // The block holds a reference to the local count, so it is removed before the test ends.
    center->removeObserver(token);

    auto client = std::make_shared<as::ASClient>();
    client->initWithHealthStore(nullptr);
    // Turns the completion into a plain answer by waiting for its one call. The locals are
    // captured by reference, so the wait must come before the return. "ok" starts as false, which
    // shows a missing call even when the expected answer is the initial true.
    auto status = [&] {
        std::atomic<int> calls{0};
        std::atomic<bool> active{true}, ok{false};
        client->skykitAccountStatusWithCompletion([&](bool a, bool success, const platform::runtime::Id &) {
            active = a;
            ok = success;
            ++calls;
        });
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return calls.load() == 1; }));
        EXPECT_TRUE(ok.load());
        return active.load();
    };
    // With no account set, the answer is inactive with success. That differs from a status that
    // fails to read, which is reported as a failure.
    EXPECT_FALSE(status()) << "no account until one is set";
    ASSERT_TRUE(as::setAccountActive(true));
    EXPECT_TRUE(status());
}

}  // namespace
