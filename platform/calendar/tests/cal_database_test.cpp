// The calendar database's moves of calendars between stores.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <vector>

#include "platform/calendar/cal_database.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace platform::calendar {
namespace {

// A move that fails part way changes nothing: the calendars moved before
// the failure stay in their store, with their items, even once saved.
TEST(CalDatabaseTest, AMoveThatFailsPartWayMovesNothing) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto from = db->createStore(), to = db->createStore();
    ASSERT_TRUE(from && to);
    for (const char *title : {"first", "stuck"}) {
        CalCalendar c;
        c.store = from->rowid;
        c.title = title;
        auto added = db->addCalendar(c);
        ASSERT_TRUE(added);
        ASSERT_TRUE(db->addItem(added->rowid, kCalEntityTypeEvent, title));
    }
    ASSERT_TRUE(db->save());
    {
        // The second calendar cannot be changed.
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(paths::resolve(kCalDatabasePath).c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw,
                               "CREATE TRIGGER stuck BEFORE UPDATE ON Calendar WHEN OLD.title = 'stuck'"
                               " BEGIN SELECT RAISE(ABORT, 'stuck'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    ASSERT_TRUE(db->setProperty("kept", "yes"));
    EXPECT_FALSE(db->migrateCalendarsWithEntityTypeFromStoreToStore(kCalEntityTypeEvent, from->rowid, to->rowid));
    EXPECT_TRUE(db->save());
    EXPECT_EQ(db->calendarsInStore(from->rowid).size(), 2u);
    EXPECT_TRUE(db->calendarsInStore(to->rowid).empty());
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, from->rowid), 2);
    EXPECT_EQ(db->property("kept"), "yes");

    // Once the calendar can change again the move goes through whole.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(paths::resolve(kCalDatabasePath).c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "DROP TRIGGER stuck", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_TRUE(db->migrateCalendarsWithEntityTypeFromStoreToStore(kCalEntityTypeEvent, from->rowid, to->rowid));
    EXPECT_TRUE(db->save());
    EXPECT_TRUE(db->calendarsInStore(from->rowid).empty());
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, to->rowid), 2);
}

// The local store cannot be removed, and trying leaves its calendars and
// their items as they were.
TEST(CalDatabaseTest, RemovingTheLocalStoreFailsAndKeepsItsCalendars) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto local = db->localStore();
    ASSERT_TRUE(local);
    CalCalendar c;
    c.store = local->rowid;
    c.title = "On this device";
    auto added = db->addCalendar(c);
    ASSERT_TRUE(added);
    ASSERT_TRUE(db->addItem(added->rowid, kCalEntityTypeEvent, "kept"));
    ASSERT_TRUE(db->save());
    EXPECT_FALSE(db->removeStore(local->rowid));
    EXPECT_TRUE(db->save());
    EXPECT_EQ(db->calendarsInStore(local->rowid).size(), 1u);
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, local->rowid), 1);
    EXPECT_FALSE(db->removeStore(local->rowid + 1000));
}

// Runs SQL on the database file through a handle of its own.
void execOnFile(const char *sql) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(paths::resolve(kCalDatabasePath).c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(raw);
}

// A store, a calendar or a new calendar that cannot be written whole is
// not written in part: what the handle saves afterwards holds none of it.
TEST(CalDatabaseTest, ChangesThatFailPartWayLeaveNothingToSave) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto store = db->createStore();
    ASSERT_TRUE(store);
    std::vector<int64_t> calendars;
    for (const char *title : {"first", "stuck"}) {
        CalCalendar c;
        c.store = store->rowid;
        c.title = title;
        auto added = db->addCalendar(c);
        ASSERT_TRUE(added);
        calendars.push_back(added->rowid);
        ASSERT_TRUE(db->addItem(added->rowid, kCalEntityTypeEvent, title));
    }
    ASSERT_TRUE(db->save());
    execOnFile(
        "CREATE TRIGGER stuck_delete BEFORE DELETE ON Calendar WHEN OLD.title = 'stuck'"
        " BEGIN SELECT RAISE(ABORT, 'stuck'); END;"
        "CREATE TRIGGER stuck_update BEFORE UPDATE ON Calendar WHEN NEW.title = 'stuck'"
        " BEGIN SELECT RAISE(ABORT, 'stuck'); END;");

    // The store: its first calendar would go before the second refuses.
    EXPECT_FALSE(db->removeStore(store->rowid));
    // The calendar: its items would go before it refuses.
    EXPECT_FALSE(db->removeCalendar(calendars[1]));
    // A new calendar: its row would be made before its fields are refused.
    CalCalendar blank;
    blank.store = store->rowid;
    blank.title = "stuck";
    EXPECT_FALSE(db->addCalendar(blank));
    ASSERT_TRUE(db->setProperty("kept", "yes"));
    EXPECT_TRUE(db->save());

    auto reopened = CalDatabase::open(0);
    ASSERT_TRUE(reopened);
    const auto left = reopened->calendarsInStore(store->rowid);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].title, "first");
    EXPECT_EQ(left[1].title, "stuck");
    EXPECT_EQ(reopened->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, store->rowid), 2);
    EXPECT_EQ(reopened->property("kept"), "yes");

    // Once the calendar can go, the store goes whole.
    execOnFile("DROP TRIGGER stuck_delete");
    EXPECT_TRUE(db->removeStore(store->rowid));
    EXPECT_TRUE(db->save());
    EXPECT_TRUE(db->calendarsInStore(store->rowid).empty());
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, store->rowid), 0);
}

// A store's calendars that stop reading part way are not taken as all of
// them: a move of its events that would leave the calendars not read
// behind, or a removal of the store that would leave them under a store
// that is gone, does nothing and says so.
TEST(CalDatabaseTest, CalendarsThatFailToReadPartWayAreNotActedOn) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto from = db->createStore(), to = db->createStore();
    ASSERT_TRUE(from && to);
    // A calendar of tasks, then one of events.
    for (int type : {kCalEntityTypeTask, kCalEntityTypeEvent}) {
        CalCalendar c;
        c.store = from->rowid;
        c.title = type == kCalEntityTypeTask ? "first" : "second";
        c.allowsEvents = type == kCalEntityTypeEvent;
        c.allowsTasks = type == kCalEntityTypeTask;
        auto added = db->addCalendar(c);
        ASSERT_TRUE(added);
        ASSERT_TRUE(db->addItem(added->rowid, type, c.title));
    }
    ASSERT_TRUE(db->save());
    // The second calendar's title no longer reads, as a damaged page
    // leaves it; its row can still go.
    execOnFile(
        "ALTER TABLE Calendar RENAME COLUMN title TO kept_title;"
        "ALTER TABLE Calendar ADD COLUMN title TEXT GENERATED ALWAYS AS"
        " (CASE WHEN kept_title = 'second' THEN abs(-9223372036854775807 - 1) ELSE kept_title END) VIRTUAL");

    Error error;
    EXPECT_TRUE(db->calendarsInStore(from->rowid, &error).empty()) << "calendars read in part were answered";
    EXPECT_EQ(error.domain(), kCalDatabaseErrorDomain);
    EXPECT_FALSE(db->migrateCalendarsWithEntityTypeFromStoreToStore(kCalEntityTypeEvent, from->rowid, to->rowid));
    EXPECT_FALSE(db->removeStore(from->rowid));
    EXPECT_TRUE(db->save());

    // Once the title reads again, the store is there with both calendars
    // and their items.
    execOnFile("ALTER TABLE Calendar DROP COLUMN title; ALTER TABLE Calendar RENAME COLUMN kept_title TO title");
    auto reopened = CalDatabase::open(0);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->stores().size(), 3u);
    const auto kept = reopened->calendarsInStore(from->rowid);
    ASSERT_EQ(kept.size(), 2u) << "a calendar was left under a store that is gone";
    EXPECT_EQ(kept[1].title, "second");
    EXPECT_TRUE(reopened->calendarsInStore(to->rowid).empty());
    EXPECT_EQ(reopened->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, from->rowid), 1);
    EXPECT_EQ(reopened->countItemsOfEntityTypeInStore(kCalEntityTypeTask, from->rowid), 1);
}

// Items that fail to count (a damaged page) are no empty store: the count
// says so, and it is taken again once they read.
TEST(CalDatabaseTest, ItemsThatFailToCountAreAnErrorNotNone) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto store = db->createStore();
    ASSERT_TRUE(store);
    CalCalendar c;
    c.store = store->rowid;
    auto added = db->addCalendar(c);
    ASSERT_TRUE(added);
    for (const char *summary : {"first", "second"}) ASSERT_TRUE(db->addItem(added->rowid, kCalEntityTypeEvent, summary));
    ASSERT_TRUE(db->save());
    // The second item's type no longer reads.
    execOnFile(
        "ALTER TABLE CalendarItem RENAME COLUMN entity_type TO kept_type;"
        "ALTER TABLE CalendarItem ADD COLUMN entity_type INTEGER GENERATED ALWAYS AS"
        " (CASE WHEN summary = 'second' THEN abs(-9223372036854775807 - 1) ELSE kept_type END) VIRTUAL");
    Error error;
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, store->rowid, &error), 0);
    EXPECT_EQ(error.domain(), kCalDatabaseErrorDomain) << "an uncounted store was answered as empty";

    execOnFile("ALTER TABLE CalendarItem DROP COLUMN entity_type;"
               "ALTER TABLE CalendarItem RENAME COLUMN kept_type TO entity_type");
    Error none;
    EXPECT_EQ(db->countItemsOfEntityTypeInStore(kCalEntityTypeEvent, store->rowid, &none), 2);
    EXPECT_TRUE(none.domain().empty());
}

// Stores that fail to read (a damaged page) are not missing ones: a lookup
// says so, where no store there is nothing without an error, and a list of
// them is not the stores read so far.
TEST(CalDatabaseTest, StoresThatFailToReadAreAnErrorNotNone) {
    corvel::testing::TempRoot root;
    auto db = CalDatabase::open(0);
    ASSERT_TRUE(db);
    auto work = db->createStore();
    ASSERT_TRUE(work);
    work->externalIdentifier = "acct";
    work->name = "Work";
    ASSERT_TRUE(db->updateStore(*work));
    ASSERT_TRUE(db->save());
    // The names of both stores no longer read.
    execOnFile(
        "ALTER TABLE Store RENAME COLUMN name TO kept_name;"
        "ALTER TABLE Store ADD COLUMN name TEXT GENERATED ALWAYS AS"
        " (CASE WHEN kept_name IN ('Local', 'Work') THEN abs(-9223372036854775807 - 1) ELSE kept_name END) VIRTUAL");
    {
        Error error;
        EXPECT_TRUE(db->stores(&error).empty()) << "stores read in part were answered";
        EXPECT_EQ(error.domain(), kCalDatabaseErrorDomain);
    }
    {
        Error error;
        EXPECT_FALSE(db->localStore(&error));
        EXPECT_EQ(error.domain(), kCalDatabaseErrorDomain) << "an unread local store was answered as none";
    }
    {
        Error error;
        EXPECT_FALSE(db->storeWithExternalIdentifier("acct", &error));
        EXPECT_EQ(error.domain(), kCalDatabaseErrorDomain) << "an unread store was answered as none";
    }
    {
        Error error;
        EXPECT_FALSE(db->storeWithExternalIdentifier("nobody", &error));
        EXPECT_TRUE(error.domain().empty()) << "no such store is no error";
    }

    execOnFile("ALTER TABLE Store DROP COLUMN name; ALTER TABLE Store RENAME COLUMN kept_name TO name");
    Error none;
    EXPECT_EQ(db->stores(&none).size(), 2u);
    ASSERT_TRUE(db->localStore(&none));
    EXPECT_EQ(db->localStore()->name, "Local");
    ASSERT_TRUE(db->storeWithExternalIdentifier("acct", &none));
    EXPECT_EQ(db->storeWithExternalIdentifier("acct")->name, "Work");
    EXPECT_TRUE(none.domain().empty());
}

}  // namespace
}  // namespace platform::calendar
