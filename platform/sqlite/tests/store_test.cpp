#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite/store.h"
#include "tests/support/test_support.h"

namespace sqlite = platform::sqlite;

namespace {

constexpr const char *kV1 = "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);";
constexpr const char *kV2 = "ALTER TABLE notes ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"
                            "INSERT INTO notes (text) VALUES ('added by step 2');";

class SqliteStore : public ::testing::Test {
  protected:
    std::string path() const { return root_.path() + "/var/db/notes/notes.db"; }

    std::string text(sqlite3 *db, const char *sql) {
        sqlite::Statement s(db, sql);
        if (!s || sqlite3_step(s.stmt) != SQLITE_ROW) return "<none>";
        const auto *t = sqlite3_column_text(s.stmt, 0);
        return t ? reinterpret_cast<const char *>(t) : "<null>";
    }

    corvel::testing::TempRoot root_;
};

TEST_F(SqliteStore, ANewStoreIsMadeInItsFolderAtTheLastVersionInWriteAheadMode) {
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
    EXPECT_EQ(sqlite::schemaVersion(db.db), 2);
    EXPECT_EQ(text(db.db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text(db.db, "SELECT pinned FROM notes"), "0");
}

TEST_F(SqliteStore, EachStepRunsOnceAndKeepsWhatTheStoreHeld) {
    {
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1}}), std::nullopt);
        ASSERT_EQ(sqlite::exec(db.db, "INSERT INTO notes (text) VALUES ('kept')"), std::nullopt);
    }
    for (int i = 0; i < 2; ++i) {
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
        EXPECT_EQ(sqlite::schemaVersion(db.db), 2);
        EXPECT_EQ(text(db.db, "SELECT group_concat(text, '|') FROM notes ORDER BY id"), "kept|added by step 2");
    }
}

TEST_F(SqliteStore, AStoreWrittenBeforeItHadAVersionIsTakenUpAsItIs) {
    {
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, path(), {.schema = {}}), std::nullopt);
        ASSERT_EQ(sqlite::exec(db.db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);"
                                      "INSERT INTO notes (text) VALUES ('old');"),
                  std::nullopt);
        ASSERT_EQ(sqlite::schemaVersion(db.db), 0);
    }
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1}}), std::nullopt);
    EXPECT_EQ(sqlite::schemaVersion(db.db), 1);
    EXPECT_EQ(text(db.db, "SELECT text FROM notes"), "old");
}

TEST_F(SqliteStore, WhatCannotBeOpenedAsAskedIsRefusedAndLeftAsItWas) {
    {
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
    }
    struct Case {
        const char *name;
        sqlite::Options options;
        std::string path;
    } cases[] = {
        {"a store newer than its steps", {.schema = {kV1}}, path()},
        {"a step that fails", {.schema = {kV1, kV2, "ALTER TABLE notes ADD COLUMN x;", "NOT SQL"}}, path()},
        {"a missing store not to be made", {.create = false, .schema = {kV1}}, root_.path() + "/missing.db"},
    };
    for (const Case &c : cases) {
        sqlite::Db db;
        EXPECT_NE(sqlite::open(db, c.path, c.options), std::nullopt) << c.name;
        EXPECT_EQ(db.db, nullptr) << c.name;
    }
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
    EXPECT_EQ(sqlite::schemaVersion(db.db), 2);
    EXPECT_EQ(text(db.db, "SELECT count(*) FROM pragma_table_info('notes') WHERE name = 'x'"), "0");
}

TEST_F(SqliteStore, AnOwnerOnlyRollbackStoreKeepsItsModeAndJournal) {
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(),
                           {.folderMode = 0700,
                            .fileMode = 0600,
                            .journal = sqlite::Journal::kRollback,
                            .sync = sqlite::Sync::kFull,
                            .schema = {kV1}}),
              std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root_.path() + "/var/db/notes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(text(db.db, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(text(db.db, "PRAGMA synchronous"), "2");
}

}  // namespace

// Several processes may meet a store that does not exist yet (the first boot):
// each open makes or finds it whole, and each then writes.
TEST_F(SqliteStore, OpensThatMeetAFreshStoreAllSucceedAndWrite) {
    constexpr int kOpeners = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string file = root_.path() + "/var/db/race/" + std::to_string(round) + ".db";
        std::vector<std::optional<std::string>> outcomes(kOpeners);
        std::vector<std::thread> threads;
        for (int i = 0; i < kOpeners; ++i)
            threads.emplace_back([&, i] {
                sqlite::Db db;
                outcomes[i] = sqlite::open(db, file, {.schema = {kV1, kV2}});
                if (!outcomes[i]) outcomes[i] = sqlite::exec(db.db, "INSERT INTO notes (text) VALUES ('mine')");
            });
        for (auto &t : threads) t.join();
        for (const auto &o : outcomes) EXPECT_EQ(o, std::nullopt) << "round " << round;
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, file, {.schema = {kV1, kV2}}), std::nullopt);
        EXPECT_EQ(text(db.db, "SELECT count(*) FROM notes"), std::to_string(kOpeners + 1));
    }
}

TEST(SqliteCachedStatement, EachUseStartsUnboundAndLeavesNoReadOpen) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/var/db/notes/notes.db";
    sqlite::Db reader, writer;
    ASSERT_EQ(sqlite::open(reader, path, {.schema = {kV1}}), std::nullopt);
    ASSERT_EQ(sqlite::open(writer, path, {}), std::nullopt);
    ASSERT_EQ(sqlite::exec(writer.db, "INSERT INTO notes (text) VALUES ('a'), ('b')"), std::nullopt);

    sqlite::CachedStatement cache;
    auto firstText = [&](sqlite3 *db, std::optional<std::string> atLeast) -> std::string {
        sqlite::CachedStatement::Use use(cache, db, "SELECT text FROM notes WHERE text >= ?1 OR ?1 IS NULL ORDER BY id");
        if (!use) return "<unprepared>";
        if (atLeast) sqlite::bindText(use.stmt, 1, *atLeast);
        // One row of several: the use ends mid-read.
        if (sqlite3_step(use.stmt) != SQLITE_ROW) return "<none>";
        return reinterpret_cast<const char *>(sqlite3_column_text(use.stmt, 0));
    };
    EXPECT_EQ(firstText(reader.db, "b"), "b");
    // The binding of the last use is gone, and its read with it: a row
    // written since is seen.
    ASSERT_EQ(sqlite::exec(writer.db, "DELETE FROM notes WHERE text = 'a'"), std::nullopt);
    EXPECT_EQ(firstText(reader.db, std::nullopt), "b");
    {
        // Nor does a reader hold back the log's checkpoint.
        sqlite::Statement checkpoint(writer.db, "PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint);
        ASSERT_EQ(sqlite3_step(checkpoint.stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(checkpoint.stmt, 0), 0) << "busy";
    }
    // Another connection gets its own statement.
    EXPECT_EQ(firstText(writer.db, "a"), "b");

    sqlite::CachedStatement broken;
    sqlite::CachedStatement::Use bad(broken, reader.db, "SELECT nothing FROM nowhere");
    EXPECT_FALSE(bad);
}
