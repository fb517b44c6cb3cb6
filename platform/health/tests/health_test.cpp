/*
 * Tests the health store from unit conversion and the raw SQLite tables up to daily summaries,
 * record imports, achievement definitions and the command-line tool, mostly against a real
 * database in a temporary root. The HealthStore fixture gives a test its own root and the UTC
 * zone, so days worked out from kNoon come out the same on any machine. Data goes in through the
 * store's functions, an import or the tool run as a child process, and is read back through the
 * same functions or a VKHealthStore. Some tests open the database file themselves to plant a
 * trigger, a view or an older schema that the store then has to deal with. A test that loops over
 * damaged stores makes another root in each round, which starts that round empty.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <future>
#include <vector>

#include "platform/health/achievements.h"
#include "platform/health/directory_size.h"
#include "platform/health/fitness_week.h"
#include "platform/health/objects.h"
#include "platform/health/records.h"
#include "platform/health/sample_day.h"
#include "platform/paths/paths.h"
#include "platform/runtime/calendar.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tests/support/time_zone.h"

namespace health = platform::health;
using health::VKQuantity;
using health::VKUnit;
using platform::runtime::QFCalendar;
using platform::runtime::QFDate;

namespace {

// 2025-06-14 12:00:00 UTC.
constexpr double kNoon = 771595200;

// Each case goes through a VKQuantity made in one unit and read in another: 100 kcal is 100 ×
// 4.184 = 418.4 kJ, and back. The 1e-9 tolerance leaves room for rounding in the factors.
TEST(Units, ConvertWithinAKindAndRefuseAcrossKinds) {
    struct Case {
        std::shared_ptr<VKUnit> from;
        double value;
        std::shared_ptr<VKUnit> to;
        double expected;
    } cases[] = {
        {VKUnit::kilocalorieUnit(), 100, VKUnit::kilojouleUnit(), 418.4},
        {VKUnit::kilojouleUnit(), 418.4, VKUnit::kilocalorieUnit(), 100},
        {VKUnit::hourUnit(), 1.5, VKUnit::minuteUnit(), 90},
        {VKUnit::secondUnit(), 30, VKUnit::minuteUnit(), 0.5},
        {VKUnit::mileUnit(), 1, VKUnit::meterUnit(), 1609.344},
        {VKUnit::kilometerUnit(), 5.02, VKUnit::meterUnit(), 5020},
        {VKUnit::countUnit(), 12, VKUnit::countUnit(), 12},
    };
    for (const Case &c : cases) {
        auto q = VKQuantity::quantityWithUnitDoubleValue(c.from, c.value);
        EXPECT_NEAR(q->doubleValueForUnit(c.to), c.expected, 1e-9) << c.from->unitString() << " to " << c.to->unitString();
        EXPECT_TRUE(q->isCompatibleWithUnit(c.to));
    }
    auto energy = VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), 5);
    // Reading a quantity in a unit of another kind gives NaN, not 0, so a mix-up cannot pass for a
    // real amount. isCompatibleWithUnit tells beforehand.
    EXPECT_TRUE(std::isnan(energy->doubleValueForUnit(VKUnit::meterUnit())));
    EXPECT_FALSE(energy->isCompatibleWithUnit(VKUnit::countUnit()));
    // The comparison converts first: 5 kcal is 20.92 kJ, above 20 and below 30. Comparing the bare
    // numbers would put 5 below both.
    EXPECT_EQ(energy->compare(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilojouleUnit(), 20)), 1);
    EXPECT_EQ(energy->compare(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilojouleUnit(), 30)), -1);
    // Quantities of different kinds compare as 0, the same as equal ones, so a 0 means equality
    // only between compatible units.
    EXPECT_EQ(energy->compare(VKQuantity::quantityWithUnitDoubleValue(VKUnit::meterUnit(), 1)), 0);
    EXPECT_TRUE(VKQuantity::quantityWithUnitDoubleValue(VKUnit::countUnit(), 0)->_isZero());
    // An unknown unit name gives null, which a caller must check before using the unit.
    EXPECT_EQ(VKUnit::unitFromString("furlong"), nullptr);
}

// GoogleTest makes a new fixture object for each test, so no test sees another's data. A test that
// needs another zone or a second root declares its own inside its body.
class HealthStore : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
    corvel::testing::ScopedTimeZone zone_{"UTC"};
};

// The control reads a date as typed: a day its month does not have is bad
// use, never the day the calendar would roll it over to.
TEST_F(HealthStore, TheControlTakesNoDayPastItsMonth) {
    using namespace std::chrono_literals;
    const std::string output = root_.path() + "/healthctl.txt";
    // Runs the tool and gives its exit code, or -1 when it did not exit by itself within 30
    // seconds. As -1 is neither 0 nor 2, such a run also fails the caller's check.
    auto run = [&](std::vector<std::string> args) {
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_HEALTHCTL_PATH, args);
        const auto status = child.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    // 2027 is no leap year, so both 29 and 30 February are wrong, and April and June end on the
    // 30th. The dates stand in different places, as arguments and as the value of an option, since
    // each has to be checked.
    const std::vector<std::vector<std::string>> bad = {
        {"add-sample", "steps", "5", "2027-02-30T10:00"},
        {"add-sample", "steps", "5", "2027-02-29T10:00"},
        {"add-workout", "37", "2027-04-31T08:00", "2027-04-31T08:30"},
        {"summary", "2027-06-31"},
        {"add-definition", "com.example.challenge", "Challenge", "--ends", "2027-02-30T00:00"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args.back());
        // Exit code 2 means bad use, where 1 means that good arguments met a failure, as for the
        // unreadable definitions below.
        EXPECT_EQ(run(args), 2);
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the usage text.
        EXPECT_EQ(corvel::testing::readFile(output).rfind("usage: corvel-healthctl", 0), 0u);
    }
    // A leap year's February has its 29th.
    EXPECT_EQ(run({"summary", "2028-02-29"}), 0) << corvel::testing::readFile(output);
}

// A healthctl killed while it wrote the achievement definitions left its
// temporary beside them; the next write takes it away and writes them whole.
TEST_F(HealthStore, AnAchievementWriteTakesAKilledWritersTemporaryAway) {
    using namespace std::chrono_literals;
    const std::string folder = root_.path() + "/var/mobile/Library/Health/Achievements";
    ASSERT_TRUE(platform::paths::makeDirectories(folder));
    // The name has the form of a writer's temporary: a dot, the name of the file being written and
    // a random suffix. It must lie in the same folder as the definitions to be found.
    const std::string left = folder + "/.Definitions.plist.Kq7zP2";
    ASSERT_TRUE(platform::paths::writeFileWhole(left, "bplist00"));
    // Both file times are set an hour back, so the file looks abandoned. One made just now could
    // as well belong to a writer still at work.
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);

    const std::string output = root_.path() + "/healthctl.txt";
    auto child = corvel::testing::ChildProcess::startWithOutputIn(
        output, CORVEL_HEALTHCTL_PATH, {"add-definition", "com.example.walk", "Walk"});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << corvel::testing::readFile(output);

    EXPECT_FALSE(std::filesystem::exists(left));
    // Beside the list only its writers' lock stays: no temporary of this write either.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Definitions.plist", "Definitions.plist.lock"}));
    // The file is also read as a property list, since the right names in the folder would not show
    // that its content is whole.
    auto written = platform::plist::readFile(folder + "/Definitions.plist");
    ASSERT_TRUE(written && written->get("definitions") && written->get("definitions")->asArray());
    EXPECT_EQ(written->get("definitions")->asArray()->size(), 1u);
}

// The coach's times are seconds as typed: a word strtod reads only in part,
// or not at all, is bad use, never a stand reminder that times out at once.
TEST_F(HealthStore, TheCoachsSecondsAreNumbersAsTyped) {
    using namespace std::chrono_literals;
    const std::string output = root_.path() + "/healthctl.txt";
    // "abc" and the empty string give strtod nothing to read, and "5s" is read only up to the s.
    // "nan" is read in full, so checking that the whole word was used is not enough: the value
    // must be a number too.
    const std::vector<std::vector<std::string>> bad = {
        {"sedentary", "1", "--timeout", "abc"},
        {"sedentary", "1", "--timeout", "5s"},
        {"sedentary", "1", "--timeout", "nan"},
        {"sedentary", "1", "--timeout", ""},
        {"coach", "request", "com.ovrin.coaching.manager.daily-goal-progress", "--wait", "5s"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args[0] + " " + args.back());
        // No coaching service is started in this test, so the exit code 2 has to come from reading
        // the arguments, before any connection matters.
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_HEALTHCTL_PATH, args);
        const auto status = child.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_EQ(corvel::testing::readFile(output).rfind("usage: corvel-healthctl coach", 0), 0u)
            << corvel::testing::readFile(output);
    }
}

// Challenges added by tools run at once are all kept, none written over by
// another tool's list.
TEST_F(HealthStore, DefinitionsAddedAtOnceAreAllKept) {
    using namespace std::chrono_literals;
    constexpr int kTools = 12;
    std::vector<corvel::testing::ChildProcess> tools;
    // All the tools are started before the first is waited for, so that their reads and writes of
    // the list overlap. Each has its own output file, which keeps a failing tool's message apart
    // from the others'.
    for (int i = 0; i < kTools; ++i)
        tools.push_back(corvel::testing::ChildProcess::startWithOutputIn(
            root_.path() + "/add-" + std::to_string(i) + ".txt", CORVEL_HEALTHCTL_PATH,
            {"add-definition", "com.example.challenge-" + std::to_string(i), "Challenge " + std::to_string(i)}));
    for (int i = 0; i < kTools; ++i) {
        const auto status = tools[i].wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << corvel::testing::readFile(root_.path() + "/add-" + std::to_string(i) + ".txt");
    }
    // Exit codes alone would not show a loss: a tool whose entry was later written over has still
    // ended with 0. So each of the 12 definitions is looked up by its identifier.
    const auto &loader = health::VKAchievementDefinitionLoader::sharedInstance();
    for (int i = 0; i < kTools; ++i) {
        const auto d = loader.definitionForIdentifier("com.example.challenge-" + std::to_string(i));
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(d->title, "Challenge " + std::to_string(i));
    }
}

// A stored list that does not read is left as it is, not replaced by the one definition.
TEST_F(HealthStore, ADefinitionIsNotAddedOverAListThatDoesNotRead) {
    using namespace std::chrono_literals;
    const std::string folder = root_.path() + "/var/mobile/Library/Health/Achievements";
    ASSERT_TRUE(platform::paths::makeDirectories(folder));
    // The first eight bytes are the header of a binary property list and the rest is no valid
    // body, so the file looks like a list and fails only when parsed.
    ASSERT_TRUE(platform::paths::writeFileWhole(folder + "/Definitions.plist", "bplist00 damaged"));
    const std::string output = root_.path() + "/healthctl.txt";
    auto child = corvel::testing::ChildProcess::startWithOutputIn(
        output, CORVEL_HEALTHCTL_PATH, {"add-definition", "com.example.walk", "Walk"});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    // The arguments are right and the stored file is not, so the code is 1 and not the 2 of bad
    // use.
    EXPECT_EQ(WEXITSTATUS(*status), 1) << corvel::testing::readFile(output);
    EXPECT_NE(corvel::testing::readFile(output).find("cannot read the stored definitions"), std::string::npos)
        << corvel::testing::readFile(output);
    // Compared byte for byte: a list that cannot be read today may still be recovered, which a new
    // list in its place would rule out.
    EXPECT_EQ(corvel::testing::readFile(folder + "/Definitions.plist"), "bplist00 damaged");
}

TEST_F(HealthStore, TheSampleDaySumsIntoItsSummaryAndItsCharts) {
    // The seeded day supplies all the figures expected below: samples, workouts, goals and a
    // setting. Changing what seedSampleDay writes means changing them too.
    ASSERT_TRUE(health::seedSampleDay(kNoon));
    auto store = std::make_shared<health::VKHealthStore>();
    auto s = store->_activitySummaryForDate(kNoon);
    EXPECT_EQ(s->_activitySummaryIndex(), QFCalendar::dayIndex(kNoon));
    EXPECT_FALSE(s->_isDataLoading());
    EXPECT_NEAR(s->activeEnergyBurned()->doubleValueForUnit(VKUnit::kilocalorieUnit()), 272.9, 1e-9);
    // 272.9 of 500 kcal is 0.5458.
    EXPECT_NEAR(s->_activeEnergyCompletionPercentage(), 272.9 / 500, 1e-12);
    // 32.3 of 30 minutes is about 1.077: a completion is not capped at 1, so whoever draws it must
    // expect more than a full ring.
    EXPECT_NEAR(s->_exerciseTimeCompletionPercentage(), 32.3 / 30, 1e-12);
    EXPECT_EQ(s->ovrinStandHours()->doubleValueForUnit(VKUnit::countUnit()), 7) << "idle hours do not count";
    EXPECT_EQ(s->stepCount()->doubleValueForUnit(VKUnit::countUnit()), 8240);
    EXPECT_EQ(s->_flightsClimbed()->doubleValueForUnit(VKUnit::countUnit()), 7);
    EXPECT_EQ(s->distanceWalkingRunning()->doubleValueForUnit(VKUnit::meterUnit()), 8120);
    // The range ends where the next day starts, and the end is not part of it. The next start
    // comes from the calendar, as a day need not have 24 hours.
    EXPECT_EQ(store->_workoutsFromTo(QFCalendar::startOfDay(kNoon), QFCalendar::startOfDayByAddingDays(1, kNoon)).size(), 2u);

    auto move = platform::runtime::cast<platform::runtime::QFArray>(store->_moveStatisticsForDay(QFCalendar::startOfDay(kNoon)));
    ASSERT_EQ(move->count(), 16u);
    auto first = platform::runtime::cast<health::VKActivityStatisticsQuantityInfo>(move->objectAtIndex(0));
    // The first bar begins at 07:00, not at midnight: the array starts with the first hour that
    // has data, and a chart must place bars by their start dates, not by their index.
    EXPECT_EQ(platform::runtime::cast<QFDate>(first->startDate())->timeIntervalSinceReferenceDate(),
              QFCalendar::startOfDay(kNoon) + 7 * 3600);
    auto stand = platform::runtime::cast<platform::runtime::QFArray>(store->_standHoursForDay(QFCalendar::startOfDay(kNoon)));
    // Eight hours against the summary's seven: the chart keeps the idle hour, here at index 4 with
    // state 1, while the summary leaves it out.
    ASSERT_EQ(stand->count(), 8u);
    auto idle = platform::runtime::cast<health::VKActivityStatisticsStandHourInfo>(stand->objectAtIndex(4));
    EXPECT_EQ(idle->state(), 1);
    // Seeding also marks the ring explanation as already presented.
    EXPECT_EQ(platform::health::setting(health::kSettingHasPresentedRingExplanation).boolValue(), true);
}

// An import the store refuses part way (a trigger stands for a full disk at
// its goal) keeps none of it, so the same file imported again once the
// store takes it adds each sample once.
TEST_F(HealthStore, AnImportThatFailsPartWayKeepsNothingAndTheSameImportLaterCountsOnce) {
    const std::string steps = health::VKQuantityTypeIdentifierStepCount;
    health::Records records;
    // The second sample starts at the moment the first ends. The different values, 100 and 200,
    // let the sum below tell a missing sample from a doubled one.
    records.samples = {{steps, kNoon, kNoon + 60, 100}, {steps, kNoon + 60, kNoon + 120, 200}};
    records.goals = {{health::VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(kNoon), 450}};
    records.settings = {{health::kSettingDistanceUnit, platform::Value("mi")}};
    // The setting has a value before the import, so that a failed import can be seen to leave "km"
    // and not merely to write nothing.
    ASSERT_TRUE(health::setSetting(health::kSettingDistanceUnit, platform::Value("km")));
    // Runs SQL on the database file over a connection of its own, closed again at once, because
    // the store's functions offer no way to plant a trigger.
    auto onStore = [](const char *sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(health::databasePath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so rows
    // written before it go away only if the import rolls back as a whole.
    onStore("CREATE TRIGGER refuse_goals BEFORE INSERT ON goals BEGIN SELECT RAISE(ABORT, 'no room'); END");
    platform::Error error;
    EXPECT_FALSE(health::importRecords(records, &error));
    // Neither samples nor setting may have changed, whichever of them the import writes before the
    // goal that fails.
    EXPECT_TRUE(health::samples(steps, kNoon - 3600, kNoon + 3600).empty());
    EXPECT_EQ(health::setting(health::kSettingDistanceUnit).stringValue(), "km");

    onStore("DROP TRIGGER refuse_goals");
    ASSERT_TRUE(health::importRecords(records, &error)) << error.localizedDescription();
    // Had the failed import kept its samples, there would now be 4 of them with a sum of 600, not
    // 2 and 300.
    EXPECT_EQ(health::samples(steps, kNoon - 3600, kNoon + 3600).size(), 2u);
    EXPECT_EQ(health::sumOfSamples(steps, kNoon - 3600, kNoon + 3600), 300);
    EXPECT_EQ(health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(kNoon)), 450);
    EXPECT_EQ(health::setting(health::kSettingDistanceUnit).stringValue(), "mi");
}

TEST_F(HealthStore, AZeroOrMissingGoalFillsNothingAndGoalsHoldFromTheirDay) {
    int64_t today = QFCalendar::dayIndex(kNoon);
    auto store = std::make_shared<health::VKHealthStore>();
    ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, kNoon, kNoon, 120}}));
    // With no goal set at all, the Move goal reads as zero, while exercise and standing fall back
    // to 30 minutes and 12 hours.
    auto s = store->_activitySummaryForDate(kNoon);
    EXPECT_TRUE(s->activeEnergyBurnedGoal()->_isZero()) << "no Move goal yet";
    // 120 kcal over a goal of 0 would divide to infinity, so a zero goal is answered with a
    // completion of 0.
    EXPECT_EQ(s->_activeEnergyCompletionPercentage(), 0) << "not infinity";
    EXPECT_EQ(s->ovrinExerciseTimeGoal()->doubleValueForUnit(VKUnit::minuteUnit()), 30) << "the default";
    EXPECT_EQ(s->ovrinStandHoursGoal()->doubleValueForUnit(VKUnit::countUnit()), 12);
    ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierActiveEnergyBurned, today, 0}));
    EXPECT_EQ(store->_activitySummaryForDate(kNoon)->_activeEnergyCompletionPercentage(), 0) << "not NaN";

    ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierActiveEnergyBurned, today - 3, 400}));
    ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierActiveEnergyBurned, today + 1, 600}));
    // The goals are now 400 from three days ago, 0 from today and 600 from tomorrow. Yesterday
    // still has the 400, and five days on the 600 holds. Today's stored 0 counts as a goal and is
    // not skipped in favour of the 400, and the day before the first goal has none.
    EXPECT_EQ(health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, today - 1), 400);
    EXPECT_EQ(health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, today), 0);
    EXPECT_EQ(health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, today + 5), 600);
    EXPECT_EQ(health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, today - 4), std::nullopt);
}

TEST_F(HealthStore, MovingTheDayKeepsTimesOfDayAcrossAClockChange) {
    // This nested zone takes over from the fixture's UTC for the rest of the test. UTC has no
    // clock change and could not show the difference.
    corvel::testing::ScopedTimeZone berlin("Europe/Berlin");
    // Turns a wall-clock hour in Berlin into seconds by way of the calendar. Adding hours to a
    // fixed date would make the very mistake that the test looks for.
    auto at = [](int month, int day, int hour) {
        auto c = std::make_shared<platform::runtime::QFDateComponents>();
        c->setYear(2025);
        c->setMonth(month);
        c->setDay(day);
        c->setHour(hour);
        return platform::runtime::cast<QFDate>(QFCalendar::currentCalendar()->dateFromComponents(c))->timeIntervalSinceReferenceDate();
    };
    // Saturday 29 March, the day before the clocks go forward.
    ASSERT_TRUE(health::seedSampleDay(at(3, 29, 12)));
    ASSERT_TRUE(health::moveDays(1));
    EXPECT_EQ(health::countOfSamples(at(3, 29, 0), at(3, 30, 0)), 0u);
    auto steps = health::samples(health::VKQuantityTypeIdentifierStepCount, at(3, 30, 0), at(3, 31, 0));
    ASSERT_EQ(steps.size(), 8u);
    // 30 March has only 23 hours. Adding 86400 seconds to 7:00 on the 29th would land at 8:00, so
    // the move has to go by calendar days.
    EXPECT_EQ(steps.front().start, at(3, 30, 7)) << "still 7:00 on the shorter day";
    // The end moves with the start, so an hour's sample still lasts an hour.
    EXPECT_EQ(steps.front().end - steps.front().start, 3600);
    auto s = std::make_shared<health::VKHealthStore>()->_activitySummaryForDate(at(3, 30, 12));
    EXPECT_EQ(s->activeEnergyBurnedGoal()->doubleValueForUnit(VKUnit::kilocalorieUnit()), 500) << "the goal moved too";
    // The day being cleared is the short one, so its end too has to come from the calendar.
    ASSERT_TRUE(health::clearDay(at(3, 30, 0)));
    EXPECT_EQ(health::countOfSamples(at(3, 30, 0), at(3, 31, 0)), 0u);
}

// A goal is keyed by its type and day, so goals on neighbouring days can collide while they move:
// shifted by +1, the first lands on the second's day before that one has left. The cases cover
// both directions and both orders of entry, since a fix for one order of updating can break the
// other.
TEST_F(HealthStore, GoalsOnDaysInARowAllMoveEitherWay) {
    const std::string move = health::VKQuantityTypeIdentifierActiveEnergyBurned;
    const int64_t today = QFCalendar::dayIndex(kNoon);
    struct Case {
        int64_t days;
        bool newestFirst;  // the order the goals were set in
    } cases[] = {{1, false}, {1, true}, {-1, false}, {-1, true}, {2, false}};
    for (const Case &c : cases) {
        // All rounds share one store, so the goals moved in the round before are removed first.
        ASSERT_TRUE(health::clearGoals(move));
        for (int64_t i = 0; i < 3; ++i) {
            // With newestFirst the offsets run 2, 1, 0, otherwise 0, 1, 2. The value depends on
            // the offset alone, so day 0 has 400, day 1 has 500 and day 2 has 600 in either order.
            const int64_t offset = c.newestFirst ? 2 - i : i;
            ASSERT_TRUE(health::setGoal({move, today + offset, 400 + 100 * static_cast<double>(offset)}));
        }
        platform::Error error;
        ASSERT_TRUE(health::moveDays(c.days, &error)) << c.days << ": " << error.localizedDescription();
        for (int64_t offset = 0; offset < 3; ++offset)
            EXPECT_EQ(health::goal(move, today + offset + c.days), 400 + 100 * offset) << c.days << " day " << offset;
        // The day before the first moved goal must have none. For a move of +1 that day is today,
        // where a goal left behind on its old day would show up.
        EXPECT_EQ(health::goal(move, today + c.days - 1), std::nullopt) << c.days;
    }
}

// A table whose later rows no longer read, as a damaged page leaves them:
// it stands behind a view that fails part way through a read, while moves
// of samples and workouts through the view still reach the rows kept.
void damageAfterFirstRow(const std::string &table, const std::string &columns, const std::string &failing) {
    // Called once the rows are in place, since the view that takes the table's name accepts no
    // inserts. The real rows live on under the table's name with _kept added.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(health::databasePath().c_str(), &db), SQLITE_OK);
    std::string select = columns;
    // In SQLite abs() of the smallest 64-bit integer is an error, so reading this column fails
    // from the second row on while row 1 still reads. The number is written as a subtraction
    // because 9223372036854775808 alone is too large for an integer and would become a real, for
    // which abs() works. The first match of the name is replaced, so the failing column must not
    // occur earlier in the list as part of another name.
    select.replace(select.find(failing), failing.size(),
                   "CASE WHEN rowid > 1 THEN abs(-9223372036854775807 - 1) ELSE " + failing + " END AS " + failing);
    // The view gives the rowid out as id, so that statements that pick rows by id still work on
    // it.
    std::string sql = "ALTER TABLE " + table + " RENAME TO " + table + "_kept;"
                      "CREATE VIEW " + table + " AS SELECT rowid AS id, " + select + " FROM " + table + "_kept;";
    // SQLite refuses an UPDATE on a view without such a trigger, and then a move would fail for
    // that reason, even if it had wrongly accepted a partial read. With the trigger, a wrong move
    // really changes the kept rows and is caught. Goals and settings have no start column and get
    // none.
    if (columns.find("start") != std::string::npos)
        sql += "CREATE TRIGGER " + table + "_update INSTEAD OF UPDATE ON " + table + " BEGIN UPDATE " + table +
               "_kept SET start = NEW.start, end = NEW.end WHERE rowid = OLD.id; END;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// What a table holds, read past the view.
std::vector<std::string> keptRows(const std::string &table, const std::string &columns) {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(health::databasePath().c_str(), &db), SQLITE_OK);
    // Ordered by rowid, so that lists taken before and after a move can be compared row by row.
    const std::string sql = "SELECT " + columns + " FROM " + table + "_kept ORDER BY rowid";
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // A statement that did not prepare is null; the loop is then skipped and the list stays empty.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        // Joins the columns with "|", as in "a|b|c". The columns asked for must hold no NULL, for
        // which SQLite gives a null pointer as the text.
        for (int i = 0; i < sqlite3_column_count(s); ++i)
            row += (i ? "|" : "") + std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, i)));
        out.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Moving the days reads every row before it writes: a read that stops at
// an error moves nothing (no rows left behind on their old days while the
// others and the goals move) and says it failed.
TEST_F(HealthStore, MovingTheDaysOverRowsThatFailToReadMovesNothing) {
    const std::string move = health::VKQuantityTypeIdentifierActiveEnergyBurned;
    const std::string steps = health::VKQuantityTypeIdentifierStepCount;
    const int64_t today = QFCalendar::dayIndex(kNoon);
    struct Case {
        const char *table;
        const char *columns;
        const char *failing;
    } cases[] = {
        {"samples", "type, start, end, value", "end"},
        {"workouts", "activity, start, end, energy, distance, goal_type, goal, indoor, swimming", "end"},
    };
    for (const Case &c : cases) {
        // Hides the fixture's root for this round. The damage done to one table would otherwise
        // still be there in the next case.
        corvel::testing::TempRoot root;
        ASSERT_TRUE(health::addSamples({{steps, kNoon, kNoon + 60, 10}, {steps, kNoon + 60, kNoon + 120, 20},
                                        {steps, kNoon + 120, kNoon + 180, 30}}));
        // Three workouts of 5 minutes, starting 10 minutes apart. There are three rows in each
        // table, so that rows both before and after the point of failure exist.
        std::vector<health::Workout> workouts(3);
        for (int i = 0; i < 3; ++i) {
            workouts[i].activityType = 37;
            workouts[i].start = kNoon + 600 * i;
            workouts[i].end = workouts[i].start + 300;
        }
        ASSERT_TRUE(health::addWorkouts(workouts));
        for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(health::setGoal({move, today + i, 400 + 100 * static_cast<double>(i)}));
        // Only the table under test is damaged; the others stay readable and could be moved, which
        // is what must not happen.
        damageAfterFirstRow(c.table, c.columns, c.failing);
        const auto before = keptRows(c.table, c.columns);
        // Makes sure that there are rows to compare: two empty lists would be equal and prove
        // nothing.
        ASSERT_EQ(before.size(), 3u) << c.table;

        platform::Error error;
        EXPECT_FALSE(health::moveDays(1, &error)) << c.table << ": a move that read part of its rows succeeded";
        EXPECT_EQ(error.code(), health::kErrorStore) << c.table;
        EXPECT_EQ(keptRows(c.table, c.columns), before) << c.table << ": the rows were changed";
        // Goals are 400, 500 and 600 from today on. Had they moved by a day, today would have no
        // goal at all.
        EXPECT_EQ(health::goal(move, today), 400) << c.table << ": the goals moved without the rows";
    }
}

// A read that stops at an error is no answer, not the rows read so far
// (a day's rings and weekly figures would count the rest as never
// recorded), nor nothing told as the empty answer.
TEST_F(HealthStore, AReadThatFailsPartWayIsAnErrorNotFewerRows) {
    const std::string move = health::VKQuantityTypeIdentifierActiveEnergyBurned;
    const std::string steps = health::VKQuantityTypeIdentifierStepCount;
    const int64_t today = QFCalendar::dayIndex(kNoon);
    const double from = kNoon - 3600, to = kNoon + 3600;
    // Each case names a table, the column that fails and one read that has to go through it. The
    // reads differ in what nothing looks like: an empty list, a sum of 0, no goal or a null value.
    struct Case {
        const char *table;
        const char *columns;
        const char *failing;
        // The read; true when it gave something.
        std::function<bool(platform::Error *)> read;
    } cases[] = {
        {"samples", "type, start, end, value, metadata", "value",
         [&](platform::Error *e) { return !health::samples(steps, from, to, e).empty(); }},
        {"samples", "type, start, end, value, metadata", "value",
         [&](platform::Error *e) { return !health::samplesWithMetadata(steps, from, to, e).empty(); }},
        {"samples", "type, start, end, value, metadata", "value",
         [&](platform::Error *e) { return health::sumOfSamples(steps, from, to, e) != 0; }},
        {"workouts", "activity, start, end, energy, distance, goal_type, goal, indoor, swimming", "energy",
         [&](platform::Error *e) { return !health::workouts(from, to, e).empty(); }},
        {"goals", "type, day, value", "value",
         [&](platform::Error *e) { return health::goal(move, today + 2, e).has_value(); }},
        {"settings", "key, value", "value",
         [&](platform::Error *e) { return !health::setting(health::kSettingDistanceUnit, e).isNull(); }},
    };
    for (const Case &c : cases) {
        corvel::testing::TempRoot root;
        // The first sample still reads after the damage, so a sum that stopped at the error would
        // give 10 and a list one row. Either would count as something given.
        ASSERT_TRUE(health::addSamples({{steps, kNoon, kNoon + 60, 10}, {steps, kNoon + 60, kNoon + 120, 20}}));
        std::vector<health::Workout> workouts(2);
        for (int i = 0; i < 2; ++i) {
            workouts[i].activityType = 37;
            workouts[i].start = kNoon + 600 * i;
            workouts[i].end = workouts[i].start + 300;
            workouts[i].energyBurned = 50;
        }
        ASSERT_TRUE(health::addWorkouts(workouts));
        // The read asks for the goal of the third day, whose row is one of the damaged ones.
        for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(health::setGoal({move, today + i, 400}));
        // Written first so that it takes the first row. The distance unit, which the case reads,
        // then stands in a later row and fails.
        ASSERT_TRUE(health::setSetting(health::kSettingActiveEnergyUnit, platform::Value("kJ")));
        ASSERT_TRUE(health::setSetting(health::kSettingDistanceUnit, platform::Value("mi")));
        damageAfterFirstRow(c.table, c.columns, c.failing);

        platform::Error error;
        // Both halves are needed: an empty result without an error would look like a day on which
        // nothing was recorded.
        EXPECT_FALSE(c.read(&error)) << c.table << ": rows read in part were given";
        EXPECT_EQ(error.code(), health::kErrorStore) << c.table << ": the failure was not told";
    }
}

// The chart's hours agree with the summary, which counts an hour stood
// only at 0: whatever else a stored hour holds (a fraction, a value past
// any integer) draws as idle.
TEST_F(HealthStore, StandHoursOfAnyStoredValueChartAsTheSummaryCountsThem) {
    const std::string stand = health::VKCategoryTypeIdentifierOvrinStandHour;
    const double day = QFCalendar::startOfDay(kNoon);
    // Cut to an integer, 0.5 and -0.25 would both become 0 and pass for hours stood. 1e300 and the
    // infinities fit no integer, and converting them is undefined in C++, so the value has to be
    // compared as a double.
    const struct {
        double value;
        int64_t state;
    } cases[] = {{0, 0}, {1, 1}, {0.5, 1}, {-0.25, 1}, {1e300, 1}, {-INFINITY, 1}, {INFINITY, 1}};
    std::vector<health::Sample> hours;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const double start = day + 3600.0 * static_cast<double>(i);
        hours.push_back({stand, start, start + 3600, cases[i].value});
    }
    ASSERT_TRUE(health::addSamples(hours));
    auto store = std::make_shared<health::VKHealthStore>();
    auto chart = platform::runtime::cast<platform::runtime::QFArray>(store->_standHoursForDay(day));
    // No hour is dropped for an odd value: seven are stored and seven are drawn.
    ASSERT_EQ(chart->count(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(platform::runtime::cast<health::VKActivityStatisticsStandHourInfo>(chart->objectAtIndex(i))->state(),
                  cases[i].state)
            << cases[i].value;
    // Only the first of the seven holds exactly 0, so the summary counts 1, as many as the chart
    // shows with state 0.
    EXPECT_EQ(store->_activitySummaryForDate(kNoon)->ovrinStandHours()->doubleValueForUnit(VKUnit::countUnit()), 1);
}

// Files may claim sizes whose sum passes 64 bits (sparse files of the
// largest size a memory file system allows): the store's size is held at
// the largest count, never wrapped to a small one.
TEST(HealthDirectorySize, ASumPastTheLargestCountIsHeldThere) {
    namespace fs = std::filesystem;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no memory file system to hold files of that size";
    const char *oldTmp = getenv("TMPDIR");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::optional<std::string> saved = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
    // TMPDIR points at the memory file system only while the temporary root is made. It is put
    // back, or unset if it was not set, before anything else reads it.
    setenv("TMPDIR", "/dev/shm", 1);
    corvel::testing::TempRoot root;
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
    const fs::path folder = fs::path(health::databasePath()).parent_path();
    fs::create_directories(folder / "sub");
    for (const char *name : {"a", "sub/b"}) {
        std::ofstream(folder / name).close();
        // truncate gives the file its length without writing data, so two files of this size take
        // up almost no memory. A file system that does not allow it skips the test.
        if (::truncate((folder / name).c_str(), INT64_MAX) != 0) GTEST_SKIP() << "files cannot be that large here";
    }
    // The two large files make 2 × (2^63 - 1) = 2^64 - 2, which still fits in 64 bits. These three
    // bytes take the sum to 2^64 + 1, which would wrap to 1. The file in the subfolder has to be
    // counted too, or the sum would stay far below the limit.
    std::ofstream(folder / "c", std::ios::binary) << "xyz";
    // The answer comes through a completion that may run on another thread. The test blocks on the
    // future, which also keeps the captured locals alive until it has come.
    std::promise<std::optional<uint64_t>> answered;
    health::getDirectorySizeInBytes([&](std::optional<uint64_t> size, std::optional<platform::Error> error) {
        EXPECT_FALSE(error);
        answered.set_value(size);
    });
    auto size = answered.get_future().get();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, UINT64_MAX);
}

// A move the calendar cannot make (days past its reach, or past any
// integer) moves nothing and fails: the samples and workouts are not moved
// some other number of days than the goals.
TEST_F(HealthStore, AMovePastTheCalendarsReachMovesNothing) {
    const std::string move = health::VKQuantityTypeIdentifierActiveEnergyBurned;
    const std::string steps = health::VKQuantityTypeIdentifierStepCount;
    const int64_t today = QFCalendar::dayIndex(kNoon);
    ASSERT_TRUE(health::addSamples({{steps, kNoon, kNoon + 60, 10}}));
    ASSERT_TRUE(health::setGoal({move, today, 400}));
    // Two million days are about 5,476 years. The extreme integers also overflow when added to a
    // day number, so the distance must be checked before it is used.
    for (const int64_t days : {int64_t{2'000'000}, int64_t{-2'000'000}, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min()}) {
        platform::Error error;
        EXPECT_FALSE(health::moveDays(days, &error)) << days;
        EXPECT_EQ(health::samples(steps, kNoon - 60, kNoon + 60).size(), 1u) << days << ": the sample moved";
        // A goal moved forward would leave today without one.
        EXPECT_EQ(health::goal(move, today), 400) << days << ": the goal moved";
        // A goal holds for later days as well, so one moved far back would still give 400 today
        // and pass the check above. Only the day before shows it.
        EXPECT_EQ(health::goal(move, today - 1), std::nullopt) << days;
    }
}

// An observer of the wheelchair cache, which reports by a runtime selector and not through a C++
// interface. It keeps each value it is told and whether the last call came on the main queue.
class Watcher : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Watcher, platform::runtime::QFObject)
    void changed(const platform::runtime::Id &, bool now) {
        std::lock_guard lock(mutex);
        told.push_back(now);
        onMain = platform::dispatch::Queue::main()->isCurrent();
    }
    std::mutex mutex;
    std::vector<bool> told;
    // Starts as true so that a watcher that is never called fails the check that it was told off
    // the main queue.
    bool onMain = true;
};

TEST_F(HealthStore, AWriteIsHeardByEveryStoreObjectAndTheWheelchairCacheTellsOnlyChanges) {
    auto store = std::make_shared<health::VKHealthStore>();
    std::atomic<int> heard{0};
    store->addStoreChangeObserver([&] { ++heard; });
    ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierStepCount, kNoon, kNoon, 10}}));
    // At least one, not exactly one: the test does not depend on how many notifications a single
    // write leads to.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return heard.load() >= 1; }));

    auto cache = std::make_shared<health::VKWheelchairUseCharacteristicCache>();
    cache->initWithHealthStore(store);
    // No value has been set yet, and that reads as not using a wheelchair.
    EXPECT_FALSE(cache->isWheelchairUser());
    auto watcher = std::make_shared<Watcher>();
    auto removed = std::make_shared<Watcher>();
    // Added and removed again before the first write, so anything this one hears is a failure of
    // the removal.
    cache->addObserver(removed);
    cache->addObserver(watcher);
    cache->removeObserver(removed);
    // 2 stands for yes. The cache is not told directly; it has to hear of the write through the
    // store and read the value again.
    ASSERT_TRUE(health::setCharacteristic(health::kCharacteristicWheelchairUse, 2));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return cache->isWheelchairUser(); }));
    // The count is taken before the same value is written once more. Waiting for it to rise shows
    // that this second write was announced, so the watcher's single entry means the cache kept
    // quiet and not that nothing was sent.
    int before = heard.load();
    ASSERT_TRUE(health::setCharacteristic(health::kCharacteristicWheelchairUse, 2));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return heard.load() > before; }));
    std::lock_guard lock(watcher->mutex);
    EXPECT_EQ(watcher->told, std::vector<bool>{true}) << "the same value again tells nobody";
    EXPECT_FALSE(watcher->onMain) << "told on the store's queue";
    std::lock_guard removedLock(removed->mutex);
    EXPECT_TRUE(removed->told.empty()) << "a removed observer hears nothing";
}

TEST_F(HealthStore, SummariesCopyApartAndKeepTheirValuesOutOfTheirDescription) {
    ASSERT_TRUE(health::seedSampleDay(kNoon));
    auto s = std::make_shared<health::VKHealthStore>()->_activitySummaryForDate(kNoon);
    auto copy = platform::runtime::cast<health::VKActivitySummary>(s->copy());
    // Sets a value on the copy alone; the original must keep its 8240 steps.
    copy->setStepCount(VKQuantity::quantityWithUnitDoubleValue(VKUnit::countUnit(), 0));
    EXPECT_EQ(s->stepCount()->doubleValueForUnit(VKUnit::countUnit()), 8240);
    // The copy shares the quantity objects that it has not replaced. That works because a setter
    // puts another object in place and does not change the one that is shared.
    EXPECT_EQ(copy->activeEnergyBurnedGoal(), s->activeEnergyBurnedGoal());
    std::string text = s->description();
    // The figures looked for are the day's steps and the whole part of its 272.9 kcal, so an
    // energy cut to 272 is caught as well.
    EXPECT_EQ(text.find("8240"), std::string::npos) << text;
    EXPECT_EQ(text.find("272"), std::string::npos) << text;
    // A null calendar is accepted here and still gives the year and day.
    auto day = platform::runtime::cast<platform::runtime::QFDateComponents>(s->dateComponentsForCalendar(nullptr));
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->year(), 2025);
    EXPECT_EQ(day->day(), 14);
    // The components name a day and not a moment: the hour is left undefined, which is different
    // from 0, midnight.
    EXPECT_EQ(day->hour(), platform::runtime::QFDateComponents::kUndefinedComponent);
}

// Turns a value into XML property-list bytes, the form in which readRecords takes its input. The
// value must be one that a property list can hold.
platform::Bytes xml(const platform::Value &v) {
    return *platform::plist::serialize(v, platform::plist::Format::Xml);
}

TEST_F(HealthStore, SamplesKeepTheirMetadataAndADatabaseFromBeforeMetadataStillReads) {
    {
        // A store as a release without sample metadata left it.
        platform::sqlite::Db old;
        // open and exec return an error that is false on success, hence ASSERT_FALSE. The samples
        // table here has no metadata column, which is the point of the test. The handle goes out
        // of scope with this block, before the store opens the same file.
        ASSERT_FALSE(platform::sqlite::open(
            old, health::databasePath(),
            {.protectionClass = health::kDatabaseProtectionClass,
             .schema = {"CREATE TABLE samples (id INTEGER PRIMARY KEY, type TEXT NOT NULL, start REAL NOT NULL,"
                        " end REAL NOT NULL, value REAL NOT NULL);"
                        "CREATE INDEX samples_by_type ON samples (type, start);"
                        "CREATE TABLE workouts (id INTEGER PRIMARY KEY, activity INTEGER NOT NULL,"
                        " start REAL NOT NULL, end REAL NOT NULL, energy REAL NOT NULL, distance REAL NOT NULL,"
                        " goal_type INTEGER NOT NULL, goal REAL NOT NULL, indoor INTEGER NOT NULL, swimming INTEGER NOT NULL);"
                        "CREATE TABLE goals (type TEXT NOT NULL, day INTEGER NOT NULL, value REAL NOT NULL,"
                        " PRIMARY KEY (type, day));"
                        "CREATE TABLE characteristics (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
                        "CREATE TABLE settings (key TEXT PRIMARY KEY, value BLOB NOT NULL);"}}));
        ASSERT_FALSE(platform::sqlite::exec(
            old.db, "INSERT INTO samples (type, start, end, value) VALUES ('VKQuantityTypeIdentifierStepCount', 10, 20, 7)"));
    }
    const std::string steps = health::VKQuantityTypeIdentifierStepCount;
    // migrateDatabase is not called first, so an ordinary read has to cope with the older table by
    // itself.
    EXPECT_EQ(health::samples(steps, 0, 100), (std::vector<health::Sample>{{steps, 10, 20, 7}}));
    auto old = health::samplesWithMetadata(steps, 0, 100);
    ASSERT_EQ(old.size(), 1u);
    // A row from before metadata existed reads as null and not as an empty dictionary.
    EXPECT_TRUE(old[0].second.isNull());

    const std::string coaching = health::VKCategoryTypeIdentifierCoachingEvent;
    // The metadata holds an integer and a fraction, so that the comparison below covers both kinds
    // of number.
    auto sample = health::VKCategorySample::categorySampleWithTypeValueStartDateEndDateMetadata(
        coaching, 6, 30, 40,
        platform::Value(platform::Value::Dictionary{
            {health::VKMetadataKeyCoachingEventDismissReason, platform::Value(int64_t{3})},
            {health::VKMetadataKeyCoachingEventDwellTime, platform::Value(2.5)}}));
    auto store = std::make_shared<health::VKHealthStore>();
    std::promise<bool> saved;
    // Saving reports through a completion, so the promise makes the test wait for it before it
    // reads.
    store->saveObjectWithCompletion(sample, [&](bool success, const platform::Error &) { saved.set_value(success); });
    ASSERT_TRUE(saved.get_future().get());
    auto kept = health::samplesWithMetadata(coaching, 0, 100);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, (health::Sample{coaching, 30, 40, 6}));
    EXPECT_EQ(kept[0].second, sample->metadata());
    // The older step sample and the new one: saving did not drop what the file already held.
    EXPECT_EQ(health::countOfSamples(0, 100), 2u);

    platform::Error error;
    // Metadata must be a dictionary or null. The code is that of an invalid record, not of a
    // failing store, and the count after it shows that the sample was not added without its
    // metadata either.
    EXPECT_FALSE(health::addSample({coaching, 50, 60, 3}, platform::Value("not a dictionary"), &error));
    EXPECT_EQ(error.code(), health::kErrorInvalidRecord);
    EXPECT_EQ(health::countOfSamples(0, 100), 2u);
}

TEST(Records, RefuseWhatTheStoreMustNotBeGivenAndReadTheRest) {
    using D = platform::Value::Dictionary;
    using A = platform::Value::Array;
    // Wraps one sample's fields in a record that holds nothing else, so a refusal can only be
    // about that sample.
    auto sample = [](D fields) { return platform::Value(D{{"samples", A{platform::Value(std::move(fields))}}}); };
    // Each entry breaks one rule and is otherwise well formed. Some values are of the right type
    // but out of range: a stand hour is 0 or 1, wheelchair use is 0 to 2, and 1e12 seconds is over
    // 31,000 years away.
    struct Case {
        const char *what;
        platform::Value records;
    } refused[] = {
        {"not a dictionary", A{}},
        {"unknown top key", D{{"bananas", A{}}}},
        {"unknown type", sample({{"type", "sugar"}, {"start", 1.0}, {"value", 1.0}})},
        {"NaN value", sample({{"type", "steps"}, {"start", 1.0}, {"value", std::nan("")}})},
        {"infinite start", sample({{"type", "steps"}, {"start", INFINITY}, {"value", 1.0}})},
        {"far date", sample({{"type", "steps"}, {"start", 1e12}, {"value", 1.0}})},
        {"end before start", sample({{"type", "steps"}, {"start", 10.0}, {"end", 5.0}, {"value", 1.0}})},
        {"negative", sample({{"type", "energy"}, {"start", 1.0}, {"value", -3.0}})},
        {"stand hour 2", sample({{"type", "stand"}, {"start", 1.0}, {"value", 2.0}})},
        {"unknown sample key", sample({{"type", "steps"}, {"start", 1.0}, {"value", 1.0}, {"x", 1}})},
        {"goal without day", D{{"goals", A{D{{"type", "move"}, {"value", 500}}}}}},
        {"goal on 31 February", D{{"goals", A{D{{"type", "move"}, {"day", "2025-02-31"}, {"value", 500}}}}}},
        {"workout goal type", D{{"workouts", A{D{{"activityType", 37}, {"start", 1.0}, {"end", 2.0}, {"goalType", 9}}}}}},
        {"wheelchair 5", D{{"characteristics", D{{"wheelchairUse", 5}}}}},
        {"unknown setting", D{{"settings", D{{"Shout", true}}}}},
        {"energy unit", D{{"settings", D{{"ActiveEnergyUnit", "hp"}}}}},
    };
    for (const Case &c : refused) {
        platform::Error error;
        EXPECT_FALSE(health::readRecords(xml(c.records), &error)) << c.what;
        EXPECT_EQ(error.code(), health::kErrorInvalidRecord) << c.what;
    }
    // A type no one knows is named, so a misspelt one can be found, with the
    // names that are known.
    const std::pair<platform::Value, std::string> unknown[] = {
        {sample({{"type", "heartRate"}, {"start", 1.0}, {"value", 1.0}}),
         "(energy, exercise, steps, pushes, flights, distance, breathing, stand or an identifier)"},
        {platform::Value(D{{"goals", A{D{{"type", "heartRate"}, {"day", "2025-06-14"}, {"value", 1}}}}}),
         "(move, exercise, stand or an identifier)"},
    };
    // The names offered depend on where the type stands: a sample's list is longer than a goal's,
    // which has only move, exercise and stand. "heartRate" is tried in both places.
    for (const auto &[records, names] : unknown) {
        platform::Error error;
        EXPECT_FALSE(health::readRecords(xml(records), &error));
        EXPECT_NE(error.localizedDescription().find("no known type \"heartRate\" " + names), std::string::npos)
            << error.localizedDescription();
    }
    platform::Error error;
    // Bytes that are no property list at all are refused as well, before any record rule can
    // apply.
    EXPECT_FALSE(health::readRecords(platform::Bytes{'<', 'x'}, &error));

    // A goal's day is given as a calendar date and turned into an index in the current zone. This
    // test has no fixture, so it sets the zone itself.
    corvel::testing::ScopedTimeZone zone("UTC");
    auto good = health::readRecords(
        xml(D{{"samples", A{D{{"type", "steps"}, {"start", platform::Value::Date{kNoon}}, {"value", 12}}}},
              {"goals", A{D{{"type", "move"}, {"day", "2025-06-14"}, {"value", 450}}}},
              {"characteristics", D{{"wheelchairUse", 2}}}}),
        &error);
    ASSERT_TRUE(good) << error.localizedDescription();
    ASSERT_EQ(good->samples.size(), 1u);
    // The short name "steps" is stored as the full type identifier, and a sample given without an
    // end ends at its start.
    EXPECT_EQ(good->samples[0], (health::Sample{health::VKQuantityTypeIdentifierStepCount, kNoon, kNoon, 12}));
    ASSERT_EQ(good->goals.size(), 1u);
    // "2025-06-14" and kNoon are the same day in UTC, so the parsed date and the calendar must
    // give the same index.
    EXPECT_EQ(good->goals[0].day, QFCalendar::dayIndex(kNoon));
    EXPECT_EQ(good->characteristics.at("wheelchairUse").intValue(), 2);
}

}  // namespace

// Binds the method to the selector by which the cache calls its observers. Without this the
// runtime would not find changed() on a Watcher, and the test would wait for a call that cannot
// come.
PLATFORM_RUNTIME_REGISTER(Watcher) { c.method<&Watcher::changed>("wheelchairUseCharacteristicCache:wheelchairUsageDidChange:"); }

namespace {

TEST_F(HealthStore, TheFitnessWeekBeginsOnTheSettingsWeekdayAndRefusesOthers) {
    // kNoon is a Saturday (7).
    EXPECT_EQ(health::VKWeekdayOfDate(kNoon), 7);
    // Weekdays run from 1 to 7 and start over: the day after Saturday, 7, is Sunday, 1.
    EXPECT_EQ(health::VKWeekdayOfDate(kNoon + 86400), 1);
    EXPECT_EQ(health::VKFirstDayOfWeekForWeeklyGoalCalculations(), 1) << "Sunday unless set";
    // The days back are (7 - first + 7) mod 7 for this Saturday. A week from Sunday gives 13 mod 7
    // = 6, one from Friday gives 8 mod 7 = 1, and one from Saturday gives 0: the day itself begins
    // the week.
    struct Case {
        int64_t first;
        int64_t daysBack;
    } cases[] = {{1, 6}, {2, 5}, {7, 0}, {6, 1}};
    for (const Case &c : cases) {
        ASSERT_TRUE(health::setSetting(health::kSettingFirstDayOfWeekForWeeklyGoalCalculations, platform::Value(c.first)));
        EXPECT_EQ(health::VKStartOfFitnessWeekBeforeDate(kNoon), QFCalendar::startOfDayByAddingDays(-c.daysBack, kNoon)) << c.first;
    }
    // 0 and 8 lie just outside the range of 1 to 7, and a weekday's name is not taken for its
    // number. The refusal is tested where records are read, the way by which an imported file
    // would bring such a value in.
    for (const platform::Value &bad : {platform::Value(int64_t{0}), platform::Value(int64_t{8}), platform::Value("Monday")}) {
        platform::Value::Dictionary settings{{health::kSettingFirstDayOfWeekForWeeklyGoalCalculations, bad}};
        platform::Error error;
        EXPECT_FALSE(health::recordsFromValue(platform::Value(platform::Value::Dictionary{{"settings", platform::Value(settings)}}), &error))
            << bad.description();
    }
}

}  // namespace
