// The conflict scanner over the calendar database: which events overlap an
// event and its other occurrences, in its own store only, itself left out.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include "platform/calendar/conflict_scanner.h"
#include "tests/support/test_support.h"

namespace platform::calendar {
namespace {

constexpr double kHour = 3600;

class ConflictScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        db_ = CalDatabase::open(0);
        ASSERT_TRUE(db_);
        // Each case its own stores: the names are the case's.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        work_ = storeNamed(name + "-work");
        other_ = storeNamed(name + "-home");
        ASSERT_TRUE(db_->save());
    }
    int64_t storeNamed(const std::string &identifier) {
        auto store = db_->createStore();
        EXPECT_TRUE(store);
        store->externalIdentifier = identifier;
        EXPECT_TRUE(db_->updateStore(*store));
        CalCalendar calendar;
        calendar.store = store->rowid;
        auto added = db_->addCalendar(calendar);
        EXPECT_TRUE(added);
        calendars_[store->rowid] = added->rowid;
        return store->rowid;
    }
    void event(int64_t store, const std::string &title, double start, double end, const std::string &url = "") {
        CalEvent e;
        e.calendar = calendars_.at(store);
        e.summary = title;
        e.startDate = start;
        e.endDate = end;
        e.externalURL = url;
        ASSERT_TRUE(db_->addEvent(e));
        ASSERT_TRUE(db_->save());
    }
    std::string scan(double start, std::optional<double> end, const std::vector<double> &potential = {},
                     const std::string &url = "x-event:self") {
        const std::string source = ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("-work");
        return conflictDetailsForEvent(*db_, url, source, start, end, potential).textForm();
    }

    std::shared_ptr<CalDatabase> db_;
    int64_t work_ = 0, other_ = 0;
    std::map<int64_t, int64_t> calendars_;
};

TEST_F(ConflictScannerTest, EventsThatOverlapAreListedByStartAndTheRestAreNot) {
    const double t = 800000000;
    event(work_, "Lunch", t + kHour, t + 2 * kHour);                  // starts inside
    event(work_, "Standup", t - 0.5 * kHour, t + 0.25 * kHour);       // runs into it
    event(work_, "Before", t - kHour, t);                             // ends as it starts
    event(work_, "After", t + 2 * kHour, t + 3 * kHour);              // starts as it ends
    event(work_, "Myself", t, t + 2 * kHour, "x-event:self");         // the event itself
    event(other_, "Gym", t, t + 2 * kHour);                           // another store
    event(work_, "Tomorrow", t + 24 * kHour, t + 25 * kHour);         // another occurrence's
    EXPECT_EQ(scan(t, t + 2 * kHour), "Standup\nLunch");
    // The event's other occurrence, as long as it is, finds its own.
    EXPECT_EQ(scan(t, t + 2 * kHour, {t + 23.5 * kHour}), "Standup\nLunch\nTomorrow");
    // Occurrences that find the same events list them once.
    EXPECT_EQ(scan(t, t + 2 * kHour, {t, t + 24 * kHour, t + 23.5 * kHour}), "Standup\nLunch\nTomorrow");
    // Without an end the event is an instant: what runs at it.
    EXPECT_EQ(scan(t, std::nullopt), "Standup");
    EXPECT_EQ(scan(t + 1.5 * kHour, std::nullopt), "Lunch");
    // An end before the start counts as none.
    EXPECT_EQ(scan(t, t - kHour), "Standup");
    // Without an external address of its own, an event at the same time is a conflict.
    EXPECT_EQ(scan(t, t + 2 * kHour, {}, ""), "Standup\nMyself\nLunch");
}

TEST_F(ConflictScannerTest, NoSourceAnUnknownOneOrNoDateFindsNothing) {
    const double t = 800000000;
    event(work_, "Lunch", t, t + kHour);
    EXPECT_TRUE(conflictDetailsForEvent(*db_, "", "", t, t + kHour, {}).conflictingEvents.empty());
    EXPECT_TRUE(conflictDetailsForEvent(*db_, "", "nobody", t, t + kHour, {}).conflictingEvents.empty());
    EXPECT_TRUE(conflictDetailsForEvent(*db_, "", "", std::nan(""), t + kHour, {}).conflictingEvents.empty());
    EXPECT_EQ(scan(t - kHour, t + 2 * kHour, {std::nan(""), -std::numeric_limits<double>::infinity()}), "Lunch");
}

TEST_F(ConflictScannerTest, ABusyHourListsFiveTitlesAndCountsTheRest) {
    const double t = 800000000;
    for (int i = 0; i < 8; ++i) event(work_, "E" + std::to_string(i), t + i * 60, t + kHour);
    EXPECT_EQ(scan(t, t + kHour), "E0\nE1\nE2\nE3\nE4\n+3");
}

// Events or stores that fail to read part way (a damaged page) give no
// conflicts, with an error: not the conflicts read so far as all of them.
TEST(ConflictScannerReadTest, ConflictsThatFailToReadPartWayAreAnErrorNotFewer) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto store = db->createStore();
    ASSERT_TRUE(store);
    store->externalIdentifier = "work";
    store->name = "Work";
    ASSERT_TRUE(db->updateStore(*store));
    CalCalendar calendar;
    calendar.store = store->rowid;
    auto added = db->addCalendar(calendar);
    ASSERT_TRUE(added);
    const double t = 800000000;
    for (const auto &[title, start] : {std::pair{"Standup", t - 0.5 * kHour}, std::pair{"Lunch", t + kHour}}) {
        CalEvent e;
        e.calendar = added->rowid;
        e.summary = title;
        e.startDate = start;
        e.endDate = t + 2 * kHour;
        ASSERT_TRUE(db->addEvent(e));
    }
    ASSERT_TRUE(db->save());
    auto exec = [&](const std::string &sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(root.resolve(kCalDatabasePath).c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    };
    // Each case makes one column fail to read on one row; it comes back afterwards.
    const struct {
        const char *table, *column, *failsWhen;
    } cases[] = {
        {"CalendarItem", "summary", "kept = 'Lunch'"},
        {"Store", "name", "kept = 'Work'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        const std::string table = c.table, column = c.column;
        exec("ALTER TABLE " + table + " RENAME COLUMN " + column + " TO kept;"
             "ALTER TABLE " + table + " ADD COLUMN " + column + " TEXT GENERATED ALWAYS AS (CASE WHEN " + c.failsWhen +
             " THEN abs(-9223372036854775807 - 1) ELSE kept END) VIRTUAL");
        Error error;
        const auto details = conflictDetailsForEvent(*db, "", "work", t, t + 2 * kHour, {}, &error);
        EXPECT_EQ(details.textForm(), "") << "conflicts read in part were answered";
        EXPECT_EQ(error.domain(), kCalDatabaseErrorDomain);
        exec("ALTER TABLE " + table + " DROP COLUMN " + column + "; ALTER TABLE " + table + " RENAME COLUMN kept TO " +
             column);
        Error none;
        EXPECT_EQ(conflictDetailsForEvent(*db, "", "work", t, t + 2 * kHour, {}, &none).textForm(), "Standup\nLunch");
        EXPECT_TRUE(none.domain().empty());
    }
}

TEST(CalDatabaseSchemaTest, AStoreMadeBeforeEventTimesTakesThemUpAndKeepsItsItems) {
    const std::string path = corvel::testing::processTempRoot().resolve(kCalDatabasePath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    {
        // The first shape, as an earlier release left it.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE Store (ROWID INTEGER PRIMARY KEY, external_id TEXT, type INTEGER, name TEXT,"
                               " account_id TEXT, allows_events INTEGER, allows_tasks INTEGER,"
                               " allows_calendar_changes INTEGER, facebook INTEGER, is_local INTEGER);"
                               "CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, store_id INTEGER, title TEXT, uid TEXT,"
                               " type TEXT, subscribed INTEGER, inbox INTEGER, notifications INTEGER,"
                               " sharing_status INTEGER, read_only INTEGER, allows_events INTEGER, allows_tasks INTEGER);"
                               "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, calendar_id INTEGER,"
                               " entity_type INTEGER, summary TEXT);"
                               "INSERT INTO Store VALUES (1, 'old', 2, 'Old', '', 1, 1, 1, 0, 0);"
                               "INSERT INTO Calendar (ROWID, store_id) VALUES (1, 1);"
                               "INSERT INTO CalendarItem VALUES (1, 1, 2, 'Untimed');"
                               "PRAGMA user_version = 1;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, 1), 1);
    CalEvent e;
    e.calendar = 1;
    e.summary = "Timed";
    e.startDate = 100;
    e.endDate = 200;
    ASSERT_TRUE(db->addEvent(e));
    ASSERT_TRUE(db->save());
    // The untimed item is no conflict of anything.
    EXPECT_EQ(conflictDetailsForEvent(*db, "", "old", 0, 1e9, {}).textForm(), "Timed");
}

}  // namespace
}  // namespace platform::calendar
