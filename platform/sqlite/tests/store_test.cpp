#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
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

// Counting them would take a process-wide lock at each allocation of every
// store; the library turns it off before the program first uses SQLite.
TEST_F(SqliteStore, SQLiteKeepsNoCountOfItsAllocations) {
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
    ASSERT_EQ(text(db.db, "SELECT count(*) FROM notes"), "1");
    EXPECT_EQ(sqlite3_memory_used(), 0);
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

// A file that is no store, or one damaged from its first page, is set aside
// byte for byte and a new store begun; without the option
// it is refused and left as it was.
TEST_F(SqliteStore, ADamagedStoreIsSetAsideWhenAskedAndANewOneBegun) {
    const std::string garbage(5000, '\x5a');
    struct Case {
        const char *name;
        sqlite::Journal journal;
        bool truncateHeader;  // else garbage over the whole file
    } cases[] = {
        {"garbage, write-ahead", sqlite::Journal::kWriteAhead, false},
        {"garbage, rollback", sqlite::Journal::kRollback, false},
        {"a torn header, write-ahead", sqlite::Journal::kWriteAhead, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(std::filesystem::path(path()).parent_path());
        const sqlite::Options options{.journal = c.journal, .schema = {kV1, kV2}, .setAsideDamaged = true};
        {
            sqlite::Db db;
            ASSERT_EQ(sqlite::open(db, path(), options), std::nullopt);
        }
        std::string content = garbage;
        if (c.truncateHeader) content = corvel::testing::readFile(path()).substr(0, 20) + garbage;
        ASSERT_TRUE(platform::paths::writeFileWhole(path(), content));

        sqlite::Db refused;
        sqlite::Options asIs = options;
        asIs.setAsideDamaged = false;
        EXPECT_NE(sqlite::open(refused, path(), asIs), std::nullopt);
        EXPECT_EQ(corvel::testing::readFile(path()), content);

        sqlite::Db db;
        std::string why;
        ASSERT_EQ(sqlite::open(db, path(), options, &why), std::nullopt);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(sqlite::schemaVersion(db.db), 2);
        EXPECT_EQ(text(db.db, "SELECT text FROM notes"), "added by step 2");
        EXPECT_EQ(corvel::testing::readFile(path() + ".unreadable"), content);
    }
}

// Damage that only a step meets (its header and schema read well) is
// damage all the same.
TEST_F(SqliteStore, AStoreFoundDamagedByAStepIsSetAsideAndANewOneBegun) {
    const sqlite::Options first{.journal = sqlite::Journal::kRollback, .schema = {kV1}};
    {
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, path(), first), std::nullopt);
        ASSERT_EQ(sqlite::exec(db.db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                      "INSERT INTO notes (text) SELECT printf('%0200d', i) FROM n"),
                  std::nullopt);
    }
    // The last page is the rightmost leaf of the notes, where step 2's row goes.
    std::string content = corvel::testing::readFile(path());
    ASSERT_GT(content.size(), 8u * 4096);
    content.replace(content.size() - 4096, 4096, std::string(4096, '\x5a'));
    ASSERT_TRUE(platform::paths::writeFileWhole(path(), content));

    sqlite::Db db;
    std::string why;
    ASSERT_EQ(sqlite::open(db, path(), {.journal = sqlite::Journal::kRollback, .schema = {kV1, kV2}, .setAsideDamaged = true},
                           &why),
              std::nullopt);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(sqlite::schemaVersion(db.db), 2);
    EXPECT_EQ(text(db.db, "SELECT text FROM notes"), "added by step 2");
    EXPECT_EQ(corvel::testing::readFile(path() + ".unreadable"), content);
}

// A store damaged again later never takes the place of one set aside
// before: that copy may be all that is left of what the first one held.
TEST_F(SqliteStore, AStoreSetAsideKeepsOneSetAsideBefore) {
    const sqlite::Options options{.schema = {kV1, kV2}, .setAsideDamaged = true};
    const std::string first(5000, '\x5a'), second(5000, '\x7e');
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    for (const std::string &content : {first, second}) {
        ASSERT_TRUE(platform::paths::writeFileWhole(path(), content));
        sqlite::Db db;
        std::string why;
        ASSERT_EQ(sqlite::open(db, path(), options, &why), std::nullopt);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(text(db.db, "SELECT text FROM notes"), "added by step 2");
    }
    EXPECT_EQ(corvel::testing::readFile(path() + ".unreadable"), first);
    EXPECT_EQ(corvel::testing::readFile(path() + ".unreadable.2"), second);
}

// A store that fails for any other reason keeps its data in place.
TEST_F(SqliteStore, AStoreRefusedForAnotherReasonIsNeverSetAside) {
    const sqlite::Options options{.journal = sqlite::Journal::kRollback,
                                  .busyTimeoutMs = 10,
                                  .schema = {kV1},
                                  .setAsideDamaged = true};
    sqlite::Db holder;
    ASSERT_EQ(sqlite::open(holder, path(), {.journal = sqlite::Journal::kRollback, .schema = {kV1, kV2}}),
              std::nullopt);
    struct Case {
        const char *name;
        const char *holderSql;  // what the other connection holds meanwhile
    } cases[] = {
        {"a store newer than its steps", nullptr},
        {"a store another process holds locked", "BEGIN EXCLUSIVE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.holderSql) {
            ASSERT_EQ(sqlite::exec(holder.db, c.holderSql), std::nullopt);
        }
        sqlite::Db db;
        std::string why;
        EXPECT_NE(sqlite::open(db, path(), options, &why), std::nullopt);
        EXPECT_TRUE(why.empty()) << why;
        EXPECT_FALSE(std::filesystem::exists(path() + ".unreadable"));
        if (c.holderSql) {
            ASSERT_EQ(sqlite::exec(holder.db, "COMMIT"), std::nullopt);
        }
    }
    EXPECT_EQ(text(holder.db, "SELECT text FROM notes"), "added by step 2");
}

// A version is the file's: one below zero (a damaged or foreign store)
// names no step of ours, and the store is refused and left as it was.
TEST_F(SqliteStore, AStoreOfAVersionBelowZeroIsRefusedAndLeftAsItWas) {
    for (const int version : {-1, -2147483647 - 1}) {
        SCOPED_TRACE(version);
        std::filesystem::remove_all(std::filesystem::path(path()).parent_path());
        {
            sqlite::Db db;
            ASSERT_EQ(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
            ASSERT_EQ(sqlite::exec(db.db, ("PRAGMA user_version = " + std::to_string(version)).c_str()),
                      std::nullopt);
        }
        for (const bool onDisk : {false, true}) {
            sqlite::Db db;
            if (!onDisk) {
                EXPECT_NE(sqlite::open(db, path(), {.schema = {kV1, kV2}}), std::nullopt);
                EXPECT_EQ(db.db, nullptr);
                continue;
            }
            ASSERT_EQ(sqlite::open(db, path(), {.schema = {}}), std::nullopt);
            EXPECT_EQ(sqlite::schemaVersion(db.db), version);
            EXPECT_EQ(text(db.db, "SELECT text FROM notes"), "added by step 2");
        }
    }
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

// SQLite's own file system, with syncs that wait while the disk is held.
// Default for the connections opened while it lives.
class HeldSyncs {
  public:
    HeldSyncs() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
        vfs_.zName = "held-syncs";
        vfs_.pAppData = this;
        vfs_.xOpen = &HeldSyncs::open;
        instance_ = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~HeldSyncs() {
        release();
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
        instance_ = nullptr;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags) {
        auto *self = static_cast<HeldSyncs *>(vfs->pAppData);
        const int rc = self->real_->xOpen(self->real_, name, file, flags, outFlags);
        if (rc == SQLITE_OK && file->pMethods) file->pMethods = self->wrap(file->pMethods);
        return rc;
    }
    const sqlite3_io_methods *wrap(const sqlite3_io_methods *methods) {
        std::lock_guard lock(mutex_);
        auto &mine = wrapped_[methods];
        if (!mine) {
            mine = std::make_unique<sqlite3_io_methods>(*methods);
            mine->xSync = &HeldSyncs::sync;
            originals_[mine.get()] = methods;
        }
        return mine.get();
    }
    static int sync(sqlite3_file *file, int flags) {
        HeldSyncs *self = instance_;
        const sqlite3_io_methods *original;
        {
            std::unique_lock lock(self->mutex_);
            ++self->waiting_;
            self->changed_.wait(lock, [&] { return !self->held_; });
            --self->waiting_;
            original = self->originals_.at(file->pMethods);
        }
        return original->xSync(file, flags);
    }

    static inline HeldSyncs *instance_ = nullptr;
    sqlite3_vfs *real_;
    sqlite3_vfs vfs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
    std::map<const sqlite3_io_methods *, std::unique_ptr<sqlite3_io_methods>> wrapped_;
    std::map<const sqlite3_io_methods *, const sqlite3_io_methods *> originals_;
};

// The log's frames: a page and a small header each, behind the log's header.
uintmax_t walFrames(const std::string &path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path + "-wal", ec);
    return ec || size < 32 ? 0 : (size - 32) / (4096 + 24);
}

class BackgroundCheckpointTest : public SqliteStore {
  protected:
    const sqlite::Options options_{.sync = sqlite::Sync::kNormal, .schema = {kV1}};
    const std::string insert_ = "INSERT INTO notes (text) VALUES ('" + std::string(4000, 'x') + "')";

    // Once the database file itself holds rows of insert_, a page each.
    bool holdsInTheDatabase(int rows) {
        return corvel::testing::waitUntil([&] {
            std::error_code ec;
            return std::filesystem::file_size(path(), ec) >= static_cast<uintmax_t>(rows) * 4096 && !ec;
        }, std::chrono::seconds(30));
    }
};

TEST_F(BackgroundCheckpointTest, CommitsGoOnWhileItWaitsForTheDisk) {
    HeldSyncs disk;
    int written = 0;
    {
        sqlite::Db db;
        ASSERT_EQ(sqlite::open(db, path(), options_), std::nullopt);
        std::string why;
        auto checkpoint = sqlite::BackgroundCheckpoint::start(db.db, path(), options_, &why);
        ASSERT_TRUE(checkpoint) << why;
        disk.hold();
        // Past the log's mark for a checkpoint, short of the writer's own,
        // and on until a checkpoint waits at its sync: one the writer's
        // commit kept busy is asked again a few pages on.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const auto more = [&] {
                const uintmax_t frames = walFrames(path());
                return (frames < sqlite::BackgroundCheckpoint::kPages + 50 || disk.waiting() == 0) &&
                       frames < sqlite::BackgroundCheckpoint::kWriterPages - 50;
            };
            while (more() && !sqlite::exec(db.db, insert_.c_str())) ++written;
            done = true;
        });
        // The checkpoint the log's growth asked for waits at its sync; the
        // writer's commits never do.
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return disk.waiting() > 0 && done; }, std::chrono::seconds(30)))
            << walFrames(path()) << " frames, " << disk.waiting() << " syncs waiting";
        disk.release();
        writer.join();
        // Then it copies the log into the database while the writer stays open.
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::error_code ec;
            return std::filesystem::file_size(path(), ec) >= static_cast<uintmax_t>(written / 2) * 4096 && !ec;
        }));
        EXPECT_EQ(text(db.db, "SELECT count(*) FROM notes"), std::to_string(written));
    }
    // The last close copies what is left and takes the log away.
    EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
    sqlite::Db again;
    ASSERT_EQ(sqlite::open(again, path(), options_), std::nullopt);
    EXPECT_EQ(text(again.db, "SELECT count(*) FROM notes"), std::to_string(written));
}

// Past the mark, a log that goes on growing while a checkpoint waits for the
// disk asks for the next one soon after, not only at twice the mark: what
// came in meanwhile is synced and copied too, before the writer's own turn.
TEST_F(BackgroundCheckpointTest, ALogThatGrowsPastTheMarkIsFollowed) {
    HeldSyncs disk;
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), options_), std::nullopt);
    auto checkpoint = sqlite::BackgroundCheckpoint::start(db.db, path(), options_);
    ASSERT_TRUE(checkpoint);
    disk.hold();
    int written = 0;
    constexpr uintmax_t kFollowed =
        sqlite::BackgroundCheckpoint::kPages + 2 * sqlite::BackgroundCheckpoint::kFollowPages + 20;
    static_assert(kFollowed < sqlite::BackgroundCheckpoint::kWriterPages);
    while (walFrames(path()) < kFollowed) {
        ASSERT_EQ(sqlite::exec(db.db, insert_.c_str()), std::nullopt);
        ++written;
    }
    // The first checkpoint waits at its sync with the log as it was at the mark.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return disk.waiting() > 0; }, std::chrono::seconds(30)));
    disk.release();
    // With no commit after, every row reaches the database: each takes a page.
    EXPECT_TRUE(holdsInTheDatabase(written)) << std::filesystem::file_size(path()) / 4096 << " pages for " << written
                                             << " rows";
}

// Commits without a pause outrun every checkpoint's sync, so the log never
// starts over by itself; it still stays within the writer's mark.
TEST_F(BackgroundCheckpointTest, ALogWrittenWithoutPauseStaysBounded) {
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), options_), std::nullopt);
    auto checkpoint = sqlite::BackgroundCheckpoint::start(db.db, path(), options_);
    ASSERT_TRUE(checkpoint);
    constexpr int kRows = 3 * sqlite::BackgroundCheckpoint::kWriterPages;
    const auto bound = static_cast<uintmax_t>(sqlite::BackgroundCheckpoint::kWriterPages + 10);
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(sqlite::exec(db.db, insert_.c_str()), std::nullopt);
    EXPECT_LE(walFrames(path()), bound);
    // Without it the writer checkpoints itself again.
    checkpoint.reset();
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(sqlite::exec(db.db, insert_.c_str()), std::nullopt);
    EXPECT_LE(walFrames(path()), bound);
    EXPECT_EQ(text(db.db, "SELECT count(*) FROM notes"), std::to_string(2 * kRows));
}

// A store that is never synced checkpoints with every sync held: nothing
// of it waits for the disk.
TEST_F(BackgroundCheckpointTest, AStoreNeverSyncedNeverWaitsForTheDisk) {
    HeldSyncs disk;
    sqlite::Options unsynced = options_;
    unsynced.sync = sqlite::Sync::kOff;
    sqlite::Db db;
    ASSERT_EQ(sqlite::open(db, path(), unsynced), std::nullopt);
    auto checkpoint = sqlite::BackgroundCheckpoint::start(db.db, path(), unsynced);
    ASSERT_TRUE(checkpoint);
    disk.hold();
    int written = 0;
    // Up to the mark: the checkpoint it asks for copies every row.
    while (walFrames(path()) < sqlite::BackgroundCheckpoint::kPages) {
        ASSERT_EQ(sqlite::exec(db.db, insert_.c_str()), std::nullopt);
        ++written;
    }
    EXPECT_TRUE(holdsInTheDatabase(written)) << std::filesystem::file_size(path()) / 4096 << " pages for " << written
                                             << " rows";
    EXPECT_EQ(disk.waiting(), 0);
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
