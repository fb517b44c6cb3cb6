// The contacts store's upkeep on a database of its own folder: sort data
// with the search index, default sources, the linker's batches and the
// social-account migrator's merge and delete.

#include "platform/contacts/repair.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace contacts = platform::contacts;
namespace fs = std::filesystem;

// Each test gets a fresh address book in its own folder, plus a second SQLite connection, db_, to
// the same database file. Through db_ a test plants rows and reads results without going through
// the book, so it sees only what the book has committed.
class ContactsRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Static, so it counts across the tests of one process: the first test works in repair-1,
        // the next in repair-2.
        static int serial = 0;
        dir_ = corvel::testing::processTempRoot().path() + "/repair-" + std::to_string(++serial);
        book_ = contacts::AddressBook::createFromDirectory(dir_, true, true, false);
        ASSERT_TRUE(book_);
        // Opened after the book is made, because the tests insert into ABPerson without ever
        // creating it and so count on the book's tables being there.
        ASSERT_EQ(sqlite3_open((dir_ + "/" + contacts::kMainDatabaseName).c_str(), &db_), SQLITE_OK);
    }
    void TearDown() override {
        // Both connections go before the folder is removed. If SetUp stopped early db_ is still
        // null, which sqlite3_close accepts.
        sqlite3_close(db_);
        book_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // ASSERT leaves only this helper, not the calling test, so after a failed statement the test
    // still runs on.
    void sql(const std::string &text) { ASSERT_EQ(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text; }
    // Gives the first column of the first row, or -1 when the query can't be prepared or yields no
    // row. A text column is converted to a number by SQLite.
    int64_t number(const std::string &text) {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, text.c_str(), -1, &s, nullptr), SQLITE_OK) << text;
        const int64_t n = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return n;
    }
    // Adds the account and source tables, which a test must ask for. The default-source test
    // relies on their absence for its first check.
    void sources() {
        sql("CREATE TABLE ABAccount (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT);"
            "CREATE TABLE ABStore (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER, enabled INTEGER,"
            " is_default INTEGER);"
            "CREATE TABLE ABRecordStore (kind INTEGER, record_id INTEGER, store_id INTEGER, PRIMARY KEY (kind, record_id));");
    }

    std::string dir_;
    std::unique_ptr<contacts::AddressBook> book_;
    sqlite3 *db_ = nullptr;
};

TEST_F(ContactsRepairTest, IntegrityAndSortDataAskForARebuildOfTheSearchIndex) {
    sql("INSERT INTO ABPerson (First, Last) VALUES ('Ada', 'Lovelace'), ('Grace', 'Hopper')");
    contacts::ABDatabaseRepair repair(*book_);
    EXPECT_TRUE(repair.integrityCheck());
    bool rebuild = false;
    // The rows came in by plain SQL, so they have neither sort keys nor index entries yet.
    EXPECT_FALSE(repair.checkSortData(&rebuild));
    EXPECT_TRUE(rebuild);
    EXPECT_TRUE(repair.searchIndexMatches("Hopper").empty());
    ASSERT_TRUE(repair.rebuildSearchIndex());
    ASSERT_TRUE(book_->resetSortData(100));
    EXPECT_EQ(repair.searchIndexMatches("Hopper"), std::vector<int64_t>{2});
    EXPECT_EQ(repair.searchIndexMatches("Ada OR Grace"), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(repair.checkSortData(&rebuild));
    // rebuild was still true from the first check, so this shows that a passing check writes false
    // itself.
    EXPECT_FALSE(rebuild);
    // A query the index's syntax refuses finds nothing.
    EXPECT_TRUE(repair.searchIndexMatches("\"unbalanced").empty());
}

TEST_F(ContactsRepairTest, ASortDataResetThatFailsPartWaySaysSoAndKeepsTheOldKeys) {
    // The trigger refuses a sort key for person 2 only. ABORT undoes just the failing statement,
    // so a key already given to person 1 by an earlier statement disappears only if the reset
    // rolls back its transaction.
    sql("INSERT INTO ABPerson (First, Last) VALUES ('Ada', 'Lovelace'), ('Grace', 'Hopper');"
        "CREATE TRIGGER refuse_second BEFORE UPDATE OF SortKey ON ABPerson WHEN OLD.ROWID = 2"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(book_->resetSortData(100));
    EXPECT_EQ(number("SELECT count() FROM ABPerson WHERE SortKey IS NOT NULL"), 0);
    // The book is free again: the next pass writes.
    contacts::ABDatabaseRepair repair(*book_);
    EXPECT_TRUE(repair.rebuildSearchIndex());
    // This write comes from the other connection and would be refused as busy if the book still
    // held a write transaction.
    sql("DROP TRIGGER refuse_second");
    EXPECT_TRUE(book_->resetSortData(100));
    EXPECT_TRUE(book_->sortDataValid());
}

TEST_F(ContactsRepairTest, EachAccountKeepsExactlyOneDefaultSource) {
    contacts::ABDatabaseRepair repair(*book_);
    EXPECT_TRUE(repair.checkDefaultSourceIntegrity(false)) << "no sources: nothing to hold";
    sources();
    // Account 0 without a default, account 1 with two.
    sql("INSERT INTO ABStore (account_id, enabled, is_default) VALUES (0, 1, 0), (1, 1, 0), (1, 1, 1), (1, 1, 1)");
    EXPECT_FALSE(repair.checkDefaultSourceIntegrity(false));
    // The check without repair only reports: the two defaults of account 1 are still there.
    EXPECT_EQ(number("SELECT sum(is_default) FROM ABStore"), 2);
    EXPECT_TRUE(repair.checkDefaultSourceIntegrity(true));
    // The sum would be 2 after the repair as well, so the flags are read in row order instead.
    // Account 0's only source becomes the default (0 to 1), and account 1 goes from 0,1,1 to
    // 0,1,0, keeping the first of its defaults. The joined text "1010" is read back as the number
    // 1010.
    EXPECT_EQ(number("SELECT group_concat(is_default, '') FROM (SELECT is_default FROM ABStore ORDER BY ROWID)"), 1010);
    EXPECT_TRUE(repair.checkDefaultSourceIntegrity(false));
}

TEST_F(ContactsRepairTest, TheLinkerJoinsSameNamesInBatchesAndSkipsNamelessPeople) {
    // People 1, 3 and 6 share a full name, 2 and 4 have empty names, and 5 has the same first name
    // but no last name.
    sql("INSERT INTO ABPerson (First, Last) VALUES ('Ada', 'Lovelace'), ('', ''), ('Ada', 'Lovelace'), ('', ''),"
        " ('Ada', NULL), ('Ada', 'Lovelace')");
    ASSERT_TRUE(contacts::ABPersonLinker::linkDataValidForAddressBook(*book_));
    contacts::ABPersonLinker linker(*book_);
    EXPECT_FALSE(linker.linkRecentlyAddedPeopleWithLimit(0));
    // True means people are left over: a batch of 4 covers persons 1 to 4, so 5 has no link yet.
    // The second batch takes 5 and 6 and returns false.
    EXPECT_TRUE(linker.linkRecentlyAddedPeopleWithLimit(4));
    EXPECT_FALSE(linker.linkOfPerson(5));
    EXPECT_FALSE(linker.linkRecentlyAddedPeopleWithLimit(4));
    // A link carries the number of the first person in it. Person 6 joins link 1 although that was
    // made in the earlier batch, while the nameless 2 and 4 stay apart despite equal names, and 5
    // is not matched on the first name alone.
    for (auto [person, link] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 2}, {3, 1}, {4, 4}, {5, 5}, {6, 1}})
        EXPECT_EQ(linker.linkOfPerson(person), link) << person;
    // A link of someone gone makes the data invalid.
    sql("DELETE FROM ABPerson WHERE ROWID = 3");
    EXPECT_FALSE(contacts::ABPersonLinker::linkDataValidForAddressBook(*book_));
}

TEST_F(ContactsRepairTest, TheMigratorMergesOrDeletesASocialAccountsContacts) {
    sources();
    // Source 1 belongs to account 0, the local one, source 2 to account 1 and source 3 to account
    // 2. In ABRecordStore kind 0 is a person and kind 1 a group: person 2 sits in source 2, person
    // 3 and group 1 in source 3. Person 1 has no row there, which is how a local person looks.
    sql("INSERT INTO ABAccount (identifier) VALUES ('merged'), ('deleted');"
        "INSERT INTO ABStore (account_id, enabled, is_default) VALUES (0, 1, 1), (1, 1, 1), (2, 1, 1);"
        "INSERT INTO ABPerson (First) VALUES ('local'), ('of merged'), ('of deleted');"
        "INSERT INTO ABGroup (Name) VALUES ('group of deleted');"
        "INSERT INTO ABRecordStore VALUES (0, 2, 2), (0, 3, 3), (1, 1, 3);");
    // Links are made before the migration so that person 3 has one when deleted; the validity
    // check at the end would fail if it were left behind.
    contacts::ABPersonLinker(*book_).linkRecentlyAddedPeopleWithLimit(10);
    using M = contacts::ABSocialAccountContactMigrator;
    ASSERT_TRUE(M::setPendingActionForAccount(*book_, 1, M::kMerge));
    ASSERT_TRUE(M::setPendingActionForAccount(*book_, 2, M::kDelete));
    EXPECT_FALSE(M::setPendingActionForAccount(*book_, 0, M::kDelete)) << "the local source is no social account";
    ASSERT_TRUE(M(*book_).performPendingMergeOrDeleteAction());
    EXPECT_EQ(number("SELECT count() FROM ABPerson WHERE First IN ('local', 'of merged')"), 2);
    // Together with the count by name this proves that the two people left are the local and the
    // merged one.
    EXPECT_EQ(number("SELECT count() FROM ABPerson"), 2);
    EXPECT_EQ(number("SELECT count() FROM ABGroup"), 0);
    EXPECT_EQ(number("SELECT count() FROM ABRecordStore"), 0) << "merged people are local";
    EXPECT_EQ(number("SELECT count() FROM ABAccount"), 0);
    EXPECT_EQ(number("SELECT count() FROM ABStore"), 1);
    EXPECT_EQ(number("SELECT count() FROM ABSocialAccountPendingAction"), 0);
    EXPECT_TRUE(contacts::ABPersonLinker::linkDataValidForAddressBook(*book_));
    EXPECT_TRUE(M(*book_).performPendingMergeOrDeleteAction()) << "nothing pending";
}

}  // namespace
