/*
 * Exercises the consent store through its public calls, each test on its own fresh home folder.
 * The first statement after a reset opens the file, and that opening also creates, upgrades,
 * replaces or removes the store, so tests prepare the file with raw SQL first and then trigger the
 * work with a plain query. The statement and transaction calls return true for failure, which is
 * why success is checked with EXPECT_FALSE. Raw connections from the fixture are used where the
 * store itself refuses to open or where an old file has to be built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "system/consent/database.h"
#include "system/consent/tests/consent_fixture.h"

namespace sys {
namespace {

using testing::ConsentTest;

// Reads one integer through the store's own connection, opening the store if it is closed. The
// result of db_statement is dropped, so a failed statement and one without rows both give -1, a
// value no test here expects.
int64_t selectInt(const char *sql) {
    int64_t out = -1;
    db_statement(sql, nullptr, [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
    return out;
}

std::set<std::string> columnsOf(const std::string &table) {
    std::set<std::string> out;
    db_statement(
        "SELECT name FROM pragma_table_info(?1)", [&](sqlite3_stmt *s) { db_bind_text(s, 1, table); },
        [&](sqlite3_stmt *s) { out.insert(db_column_text(s, 1 - 1)); });
    return out;
}

TEST_F(ConsentTest, AFreshHomeGetsTheStoreFolderAndVersionNine) {
    // This first query is what creates the folder and the file; the checks of the disk below
    // depend on it having run.
    EXPECT_EQ(selectInt("SELECT value FROM admin WHERE key = 'version'"), 9);
    struct stat st {};
    ASSERT_EQ(::stat(store_directory().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, so only the permissions are compared: full
    // access for the owner and none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(home_ + "/Library/CNS/CNS.db"));

    EXPECT_EQ(columnsOf("access"), (std::set<std::string>{"service", "client", "client_type", "allowed",
                                                          "prompt_count", "csreq", "policy_id"}));
    EXPECT_EQ(columnsOf("access_times"),
              (std::set<std::string>{"service", "client", "client_type", "last_used_time", "policy_id"}));
    EXPECT_EQ(columnsOf("policies"), (std::set<std::string>{"id", "bundle_id", "uuid", "display"}));
    EXPECT_EQ(columnsOf("active_policy"), (std::set<std::string>{"client", "client_type", "policy_id"}));
    EXPECT_EQ(columnsOf("access_overrides"), (std::set<std::string>{"service"}));
    EXPECT_EQ(selectInt("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'active_policy_id'"), 1);
    // SQLite keeps the column text of the CREATE statement as it was written, so this pins the
    // tabs between the words as well as the column itself.
    EXPECT_EQ(selectInt("SELECT instr(sql, 'service\tTEXT\tNOT NULL') > 0 FROM sqlite_master WHERE name = 'access'"),
              1);
    // SQLite holds this setting per connection and not in the file, so it has to be on in the
    // connection the store uses. Without it the cascade from policies to access would not happen.
    EXPECT_EQ(selectInt("PRAGMA foreign_keys"), 1);
}

TEST_F(ConsentTest, DeletingAPolicyDeletesItsRows) {
    ASSERT_FALSE(db_statement("INSERT INTO policies (id, bundle_id, uuid, display) VALUES (7, 'a', 'u', 'd')"));
    // The values go by position: client_type 2, allowed 1, prompt_count 1, no csreq, policy_id 7.
    // The policy row has to be inserted first, as the foreign key is checked when this statement
    // runs.
    ASSERT_FALSE(db_statement(
        "INSERT INTO access VALUES ('kCNSServiceCamera', 'a:u', 2, 1, 1, NULL, 7)"));
    ASSERT_FALSE(db_statement("DELETE FROM policies WHERE id = 7"));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access"), 0);
}

TEST_F(ConsentTest, OnlyTheFirstStatementOfATextRuns) {
    // SQLite compiles one statement at a time and leaves the rest of the text alone. The call
    // still reports success, so the tail with 'b' is dropped without an error, and the counts
    // below find the row 'a' alone.
    EXPECT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('a'); INSERT INTO access_overrides VALUES ('b')"));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides"), 1);
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides WHERE service = 'a'"), 1);
}

TEST_F(ConsentTest, BoundTextStaysData) {
    // Pasted into the SQL, this text would close the literal and the value list, then drop the
    // table. Bound as ?1 it must come back unchanged, character for character.
    const std::string hostile = "x'); DROP TABLE access; --";
    EXPECT_FALSE(db_statement("INSERT INTO access_overrides VALUES (?1)",
                              [&](sqlite3_stmt *s) { db_bind_text(s, 1, hostile); }));
    // A dropped table would give an empty set here, so seven columns show that access still
    // exists.
    EXPECT_EQ(columnsOf("access").size(), 7u);
    std::string read;
    db_statement("SELECT service FROM access_overrides", nullptr, [&](sqlite3_stmt *s) { read = db_column_text(s, 0); });
    EXPECT_EQ(read, hostile);
}

TEST_F(ConsentTest, AFailedStatementReportsFailureAndTheNextOneReopens) {
    EXPECT_TRUE(db_statement("SELECT * FROM no_such_table"));
    // A statement that fails differs from a store that cannot be opened: the first affects that
    // call alone, and the next call opens the connection again.
    EXPECT_FALSE(db_unavailable());
    EXPECT_EQ(selectInt("SELECT value FROM admin WHERE key = 'version'"), 9);
}

TEST_F(ConsentTest, ATransactionWhoseBodyFailsLeavesNothingAndNoOpenTransaction) {
    // The body's return value decides the outcome, with true meaning failure. Here the insert
    // itself succeeds, so the rollback can come from the return value alone. The last argument
    // marks the statement as part of the running transaction.
    EXPECT_TRUE(db_transaction([] {
        EXPECT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('a')", nullptr, nullptr, true));
        return true;  // failed without a statement error
    }));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides"), 0);
    // SQLite refuses a BEGIN inside an open transaction, so a second transaction that succeeds
    // shows that the first one was really ended.
    EXPECT_FALSE(db_transaction(
        [] { return db_statement("INSERT INTO access_overrides VALUES ('b')", nullptr, nullptr, true); }));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides"), 1);
}

TEST_F(ConsentTest, ATransactionWithAFailingStatementLeavesNothing) {
    EXPECT_TRUE(db_transaction([] {
        // This insert succeeds and its result is ignored on purpose; the failure of the next
        // statement must take it back too.
        db_statement("INSERT INTO access_overrides VALUES ('a')", nullptr, nullptr, true);
        return db_statement("INSERT INTO nowhere VALUES (1)", nullptr, nullptr, true);
    }));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides"), 0);
}

TEST_F(ConsentTest, AStatementAfterAFailedOneInATransactionDoesNotRunOnItsOwn) {
    // The failure closed the connection and with it the transaction: what
    // follows in the body must not reopen and commit by itself.
    EXPECT_TRUE(db_transaction([] {
        EXPECT_TRUE(db_statement("INSERT INTO nowhere VALUES (1)", nullptr, nullptr, true));
        EXPECT_TRUE(db_statement("INSERT INTO access_overrides VALUES ('a')", nullptr, nullptr, true));
        return false;
    }));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides"), 0);
    // The failed state must end with its transaction: a new one opens the connection again and
    // commits its row.
    EXPECT_FALSE(db_transaction(
        [] { return db_statement("INSERT INTO access_overrides VALUES ('b')", nullptr, nullptr, true); }));
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_overrides WHERE service = 'b'"), 1);
}

// Old shapes of the store, as each version left it.
constexpr const char *kAdmin = "CREATE TABLE admin (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL);";
// The five-column access table, used for versions 1 to 4.
constexpr const char *kAccessNoCsreq =
    "CREATE TABLE access (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, allowed "
    "INTEGER NOT NULL, prompt_count INTEGER NOT NULL, PRIMARY KEY (service, client, client_type));";
// Adds csreq to the five columns; used for versions 5 to 7 and for the failing and the too new
// store.
constexpr const char *kAccessCsreq =
    "CREATE TABLE access (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, allowed "
    "INTEGER NOT NULL, prompt_count INTEGER NOT NULL, csreq BLOB, PRIMARY KEY (service, client, client_type));";
// The access_times table has no policy_id yet, so the upgrade has to add it: the test expects five
// columns afterwards.
constexpr const char *kTimes =
    "CREATE TABLE access_times (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, "
    "last_used_time INTEGER NOT NULL, PRIMARY KEY (service, client, client_type));"
    "CREATE TABLE access_overrides (service TEXT NOT NULL PRIMARY KEY);";
// The version 8 shape brings its own access_times and access_overrides, so kTimes must not follow
// it: a second CREATE TABLE of the same name would fail.
constexpr const char *kAccess8 =
    "CREATE TABLE policies (id INTEGER NOT NULL PRIMARY KEY, bundle_id TEXT NOT NULL, uuid TEXT NOT NULL, display "
    "TEXT NOT NULL, UNIQUE (bundle_id, uuid));"
    "CREATE TABLE access (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, allowed "
    "INTEGER NOT NULL, prompt_count INTEGER NOT NULL, csreq BLOB, policy_id INTEGER, PRIMARY KEY (service, client, "
    "client_type), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON UPDATE CASCADE);"
    "CREATE TABLE access_times (service TEXT NOT NULL, client TEXT NOT NULL, client_type INTEGER NOT NULL, "
    "last_used_time INTEGER NOT NULL, policy_id INTEGER, PRIMARY KEY (service, client, client_type));"
    "CREATE TABLE access_overrides (service TEXT NOT NULL PRIMARY KEY);";
// Columns are named so that the same rows fit each old shape. Of the four access rows, three have
// a service starting with kCNSServicePhotos and one is for the camera; the single time also
// belongs to the camera.
constexpr const char *kRows =
    "INSERT INTO access (service, client, client_type, allowed, prompt_count) VALUES "
    "('kCNSServiceCamera', 'com.a', 0, 1, 1), ('kCNSServicePhotos', 'com.a', 0, 0, 1), "
    "('kCNSServicePhotos', 'com.b', 0, 1, 1), ('kCNSServicePhotosAdd', 'com.a', 0, 1, 1);"
    "INSERT INTO access_times (service, client, client_type, last_used_time) VALUES ('kCNSServiceCamera', 'com.a', 0, 1000);";

struct UpgradeCase {
    int version;
    const char *access;  // with its times and overrides tables after it, unless it has them itself
    int64_t rowsLeft;       // of access
    int64_t timesLeft;      // of access_times
    // How many access-changed posts the upgrade makes.
    uint64_t posts;
};

class Upgrade : public ConsentTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(Upgrade, AnOldStoreComesToVersionNine) {
    const UpgradeCase c = GetParam();
    // sqlite3_open creates a missing file but not a missing folder.
    std::filesystem::create_directories(store_directory());
    // The comparison is of pointers and not of text; it works because the version 8 case holds the
    // constant kAccess8 itself.
    ASSERT_TRUE(rawExec(database_path(), std::string(kAdmin) + c.access + (c.access == kAccess8 ? "" : kTimes) + kRows +
                                             "INSERT INTO admin VALUES ('version', " + std::to_string(c.version) +
                                             ");"));
    // Taken before the first store call, since that call runs the upgrade. Comparing the
    // difference keeps posts of earlier tests out.
    const uint64_t before = access_changed_post_count();
    EXPECT_EQ(selectInt("SELECT value FROM admin WHERE key = 'version'"), 9);
    EXPECT_EQ(access_changed_post_count() - before, c.posts);
    EXPECT_EQ(selectInt("SELECT count(*) FROM access"), c.rowsLeft);
    EXPECT_EQ(selectInt("SELECT count(*) FROM access_times"), c.timesLeft);
    // The pattern ends in a wildcard, so it covers kCNSServicePhotosAdd as well.
    EXPECT_EQ(selectInt("SELECT count(*) FROM access WHERE service LIKE 'kCNSServicePhotos%'"), 0);
    EXPECT_EQ(selectInt("SELECT count(*) FROM access WHERE policy_id IS NOT NULL"), 0);
    EXPECT_EQ(columnsOf("access").size(), 7u);
    EXPECT_EQ(columnsOf("access_times").size(), 5u);
}

// Versions 1 to 3 lose all access rows. From version 4 the three photo rows go and the camera row
// stays, so 4 - 3 = 1. The time row survives from version 6 on. Versions 4 to 6 post twice, the
// others once.
INSTANTIATE_TEST_SUITE_P(
    Versions, Upgrade,
    ::testing::Values(UpgradeCase{1, kAccessNoCsreq, 0, 0, 1}, UpgradeCase{2, kAccessNoCsreq, 0, 0, 1},
                      UpgradeCase{3, kAccessNoCsreq, 0, 0, 1}, UpgradeCase{4, kAccessNoCsreq, 1, 0, 2},
                      UpgradeCase{5, kAccessCsreq, 1, 0, 2}, UpgradeCase{6, kAccessCsreq, 1, 1, 2},
                      UpgradeCase{7, kAccessCsreq, 1, 1, 1}, UpgradeCase{8, kAccess8, 1, 1, 1}));

TEST_F(ConsentTest, AnUpgradeThatFailsMidwayChangesNothing) {
    std::filesystem::create_directories(store_directory());
    // A table in the way of the rebuild of access: the steps before it must not stay.
    ASSERT_TRUE(rawExec(database_path(), std::string(kAdmin) + kAccessCsreq + kTimes + kRows +
                                             "CREATE TABLE NEW_access (x);"
                                             "INSERT INTO admin VALUES ('version', 6);"));
    // The first call tries the upgrade and fails; the second, below, must fail too, as the store
    // stays unavailable.
    EXPECT_TRUE(db_statement("SELECT 1"));
    EXPECT_TRUE(db_unavailable());
    EXPECT_TRUE(db_statement("SELECT 1"));
    // Read over a separate connection, because the store's own calls no longer answer.
    EXPECT_EQ(rawInt(database_path(), "SELECT value FROM admin WHERE key = 'version'"), 6);
    // The two rows are those of com.a and com.b. A finished upgrade from version 6 removes them,
    // so finding both shows that the steps before the failure were rolled back.
    EXPECT_EQ(rawInt(database_path(), "SELECT count(*) FROM access WHERE service = 'kCNSServicePhotos'"), 2);
}

TEST_F(ConsentTest, ANewerStoreIsThrownAwayWithEverythingBesideIt) {
    std::filesystem::create_directories(store_directory());
    // Version 12 is above the 9 this code knows, so there is no upgrade path and the store starts
    // empty at version 9, with one post for the loss of the records.
    ASSERT_TRUE(rawExec(database_path(), std::string(kAdmin) + kAccessCsreq + kTimes + kRows +
                                             "INSERT INTO admin VALUES ('version', 12);"));
    std::ofstream(store_directory() + "/leftover") << "x";
    const uint64_t before = access_changed_post_count();
    EXPECT_EQ(selectInt("SELECT value FROM admin WHERE key = 'version'"), 9);
    EXPECT_EQ(access_changed_post_count() - before, 1u);
    EXPECT_EQ(selectInt("SELECT count(*) FROM access"), 0);
    EXPECT_FALSE(std::filesystem::exists(store_directory() + "/leftover"));
}

TEST_F(ConsentTest, AFileThatIsNoDatabaseIsRemovedAndTheStoreStaysShutUntilRestart) {
    std::filesystem::create_directories(store_directory());
    {
        std::ofstream out(database_path());
        // 22 characters written 256 times make 5632 bytes, well past the 100-byte SQLite header,
        // so the file is judged by its content and not as an empty new database. The block closes
        // the stream, which flushes it before the store looks.
        for (int i = 0; i < 256; ++i) out << "not a database at all ";
    }
    EXPECT_TRUE(db_statement("SELECT 1"));
    EXPECT_TRUE(db_unavailable());
    EXPECT_FALSE(std::filesystem::exists(database_path()));
    // The bad file is already gone, yet the call still fails: a new store is not made until the
    // reset below.
    EXPECT_TRUE(db_statement("SELECT 1"));
    db_reset_for_testing();  // the next process
    EXPECT_EQ(selectInt("SELECT value FROM admin WHERE key = 'version'"), 9);
}

}  // namespace
}  // namespace sys
