// PeopleUpgradeMover over a fresh root: the estimate by version and size,
// the forced migration with the sort data repaired, and the picker's keys
// moved to the formatter by their table.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "platform/contacts/address_book.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "software/migration/plugins/PeopleUpgradeMover/address_book_upgradeshiftd.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace contacts = platform::contacts;
namespace prefs = platform::prefs;
namespace fs = std::filesystem;
using software::AddressBookUpgradeshiftd;

void sql(const std::string &path, const char *statements) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

int64_t single(const std::string &path, const char *query) {
    sqlite3 *db = nullptr;
    int64_t v = -1;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
}

class PeopleUpgradeMoverTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
    platform::log::MemorySink sink_;
};

TEST_F(PeopleUpgradeMoverTest, TheEstimateFollowsVersionsAndSizes) {
    fs::create_directories(contacts::databaseDirectory());
    {
        std::ofstream out(contacts::mainDatabasePath(), std::ios::binary);
        out << std::string(1536000, '\0');
    }
    EXPECT_NEAR(AddressBookUpgradeshiftd().estimatedDuration(), 72.7, 0.01);
    EXPECT_TRUE(sink_.contains("AB Migration estimate - Regular DB (v0) Size: 1536000"));

    fs::remove(contacts::mainDatabasePath());
    sql(contacts::mainDatabasePath(), "CREATE TABLE ABPerson (First TEXT); INSERT INTO ABPerson VALUES ('a'); PRAGMA user_version = 69;");
    sql(contacts::imageDatabasePath(), "CREATE TABLE t (x); PRAGMA user_version = 7;");
    sink_.clear();
    EXPECT_EQ(AddressBookUpgradeshiftd().estimatedDuration(), 0.0f);
    EXPECT_TRUE(sink_.contains("AB Migration estimate - Regular DB (v69) Size: 0 - estimated duration: 0.000000 (0.002200)"));
    EXPECT_TRUE(sink_.contains("AB Migration estimate - Images DB (v7) Size: 0 - duration: 0.000000"));
}

TEST_F(PeopleUpgradeMoverTest, AnOldStoreIsMigratedWithItsSortDataRepaired) {
    sql(contacts::mainDatabasePath(),
        "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Nickname TEXT, SortKey TEXT);"
        "INSERT INTO ABPerson (First, Last, SortKey) VALUES ('Ada', 'Lovelace', 'stale'), ('Alan', NULL, NULL);");
    EXPECT_TRUE(AddressBookUpgradeshiftd().performMigration());
    EXPECT_EQ(single(contacts::mainDatabasePath(), "PRAGMA user_version"), 69);
    EXPECT_EQ(single(contacts::imageDatabasePath(), "PRAGMA user_version"), 7);
    EXPECT_EQ(single(contacts::mainDatabasePath(), "SELECT count() FROM ABPerson WHERE SortKey = 'LOVELACE ADA'"), 1);
    EXPECT_EQ(single(contacts::mainDatabasePath(), "SELECT count() FROM ABPerson WHERE SortKey = 'ALAN'"), 1);
    EXPECT_TRUE(sink_.contains("AB Migration - main db migration took"));
    // A store that cannot be opened fails the run.
    fs::remove(contacts::mainDatabasePath());
    fs::create_directories(contacts::mainDatabasePath());
    EXPECT_FALSE(AddressBookUpgradeshiftd().performMigration());
}

TEST_F(PeopleUpgradeMoverTest, PickerKeysMoveToTheFormatterByTheirTable) {
    contacts::QFPersonNameComponentsFormatterPreferences formatter;
    struct Case {
        const char *key;
        Value value;
        int64_t wantOrder, wantFormat;
    } cases[] = {
        {"personNameOrdering", Value(int64_t(0)), 1, 0}, {"personNameOrdering", Value(int64_t(5)), 2, 0},
        {"personShortNameFormat", Value(int64_t(0)), 0, 1}, {"personShortNameFormat", Value(int64_t(3)), 0, 4},
        {"personShortNameFormat", Value(int64_t(7)), 0, 0}, {"personShortNameFormat", Value("2"), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.description());
        prefs::removeValue(".GlobalPreferences", "PersonNameDefaultDisplayNameOrder");
        prefs::removeValue(".GlobalPreferences", "PersonNameDefaultShortNameFormat");
        prefs::setValue(contacts::kPickerDomain, c.key, c.value);
        EXPECT_TRUE(AddressBookUpgradeshiftd().migrateUserDefaultsToQFPersonNameComponentsFormatter());
        EXPECT_EQ(formatter.defaultDisplayNameOrder(), c.wantOrder);
        EXPECT_EQ(formatter.shortNameFormat(), c.wantFormat);
        EXPECT_TRUE(prefs::copyAll(contacts::kPickerDomain).empty());
    }
    prefs::setValue(contacts::kPickerDomain, "personShortNameFormatEnabled", Value(true));
    prefs::setValue(contacts::kPickerDomain, "personShortNamePreferNicknames", Value(true));
    EXPECT_TRUE(AddressBookUpgradeshiftd().migrateUserDefaultsToQFPersonNameComponentsFormatter());
    EXPECT_TRUE(formatter.shortNameEnabled());
    EXPECT_TRUE(formatter.preferNicknames());
    // No keys: nothing moved, and the run still succeeds.
    EXPECT_FALSE(AddressBookUpgradeshiftd().migrateUserDefaultsToQFPersonNameComponentsFormatter());
    EXPECT_TRUE(AddressBookUpgradeshiftd().performMigration());
}

}  // namespace
