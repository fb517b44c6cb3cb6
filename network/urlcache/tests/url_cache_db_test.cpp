/*
 * Tests the cache database class directly, without queues: opening, schema rebuilds, busy retries,
 * recovery from damage, access checks and usage totals. Many tests prepare the file with plain
 * SQLite calls, let the class work on it, and read the outcome over a separate read-only
 * connection, so they see what reached the file and not what the object remembers. The seeding
 * helpers leave both rows and a body file on disk, because a rebuild has to clear both. Whether a
 * test passes true as the last constructor argument matters: with it the schema is checked, and
 * rebuilt if need be, on construction; without it an old or damaged file stays as it was until a
 * later call meets it.
 */
#include "network/urlcache/url_cache_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/urlload/file_store.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using network::QFURLStorageURLCacheDB;
using platform::urlload::FileResponseStore;
using platform::urlload::OneResponseStore;

constexpr int32_t kLimit = network::kMinimumPersistentCacheSize;

// Rows of a query on a connection of the test's own.
std::vector<std::vector<std::string>> query(const std::string &file, const char *sql) {
    sqlite3 *db = nullptr;
    std::vector<std::vector<std::string>> rows;
    // Read-only without the create flag, so querying a missing file doesn't make one. A failure to
    // open or prepare gives no rows, so callers that index [0][0] rely on the query succeeding.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const auto *text = sqlite3_column_text(st, i);
                    // SQLite returns a null pointer for an SQL NULL, from which a string can't be
                    // built. The text is copied at once because the next step invalidates the
                    // pointer.
                    row.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
                }
                rows.push_back(std::move(row));
            }
        sqlite3_finalize(st);
    }
    // Needed even after a failed open, since SQLite may still have allocated the handle. The
    // statement is finalized first, because an unfinalized one would keep the connection from
    // closing.
    sqlite3_close(db);
    return rows;
}

// Creates the file if it is missing, which the busy test relies on, and runs all the statements in
// the string. A failed ASSERT here leaves only this helper: the test is marked as failed but goes
// on.
void run(const std::string &file, const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class UrlCacheDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        // Makes the folder but no database, so a test can check whether the class creates the
        // file.
        fs::create_directories(dir);
    }
    void TearDown() override { platform::log::setStderrEnabled(true); }

    // A store of the current schema holding one entry and its body file.
    std::string seedEntry() {
        // The final true builds the schema on construction, so the tables are there for the
        // inserts that follow over another connection.
        QFURLStorageURLCacheDB db(dir, kLimit, ::getpid(), true);
        run(file, "INSERT INTO cfurl_cache_response (request_key) VALUES ('https://a.example/');"
                  "INSERT INTO cfurl_cache_receiver_data VALUES (1, 1, 'x');");
        // The rows above don't hold this name, so a rebuild that removes the file can't have found
        // it through them.
        const std::string name = FileResponseStore::newBodyFileName();
        EXPECT_EQ(OneResponseStore::create(dir, platform::Bytes(10, 'b'), name)->writeBodyFile(), 10u);
        return name;
    }

    // The entry seeded, then everything after the file's header damaged
    // (or the header too); the body file's name.
    std::string seedDamagedStore(bool wholeFile) {
        const std::string body = seedEntry();
        // Moves the write-ahead log into the main file and leaves that mode, so that no intact
        // copy of a page remains in a companion file to hide the damage. Leaving the mode needs
        // the file to itself, which holds because seedEntry's object is already destroyed.
        run(file, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"
                  "CREATE TABLE filler(x); INSERT INTO filler VALUES (randomblob(20000));");
        const int fd = ::open(file.c_str(), O_WRONLY);
        EXPECT_GE(fd, 0);
        const std::string junk(24000, '\xA5');
        // An SQLite header takes 100 bytes. Writing from offset 100 keeps it, so the file still
        // passes for a database whose pages are broken; writing from 0 destroys it, and SQLite no
        // longer takes the file for a database.
        EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), wholeFile ? 0 : 100), ssize_t(junk.size()));
        ::close(fd);
        return body;
    }

    corvel::testing::TempRoot root;
    platform::log::MemorySink logs;
    std::string dir = root.path() + "/Library/Caches/com.example.app";
    std::string file = dir + "/Cache.db";
};

TEST_F(UrlCacheDbTest, OpensOnlyForALimitOfAtLeastFiveMebibytes) {
    // Zero and negative limits are refused silently, while a positive one below the minimum, such
    // as kLimit - 1, is refused with a message. The case that opens stands last, since its file
    // would still exist for any case after it.
    const struct {
        int32_t limit;
        bool opens;
        bool tooSmall;
    } cases[] = {{0, false, false}, {-1, false, false}, {kLimit - 1, false, true}, {kLimit, true, false}};
    for (const auto &c : cases) {
        // The sink lives for the whole test, so without this an earlier case's message would count
        // for the next one.
        logs.clear();
        QFURLStorageURLCacheDB db(dir, c.limit, ::getpid());
        EXPECT_EQ(db.openCacheDB(), c.opens) << c.limit;
        EXPECT_EQ(db.openAndPrepareWriteCacheDB_NoLock(), c.opens) << c.limit;
        EXPECT_EQ(logs.contains("size of DB specified too small (" + std::to_string(c.limit) +
                                ").  No persistent DB opened at " + dir + "."),
                  c.tooSmall)
            << c.limit;
        if (c.limit <= 0) {
            EXPECT_EQ(logs.records().size(), 0u) << c.limit;
        }
        // Opening creates the file; the access check looked at the folder.
        EXPECT_EQ(fs::exists(file), c.opens) << c.limit;
    }
}

TEST_F(UrlCacheDbTest, SchemaWriteLeavesOneVersionRowAndEmptyTablesInWriteAheadMode) {
    // Seeds a row first, so that the empty tables below show that writing the schema drops old
    // content.
    seedEntry();
    {
        QFURLStorageURLCacheDB db(dir, kLimit, ::getpid());
        ASSERT_TRUE(db.openCacheDB());
        ASSERT_TRUE(db._setDBSchemaAndPragmas());
        EXPECT_TRUE(db.isSchemaCurrent());
        EXPECT_EQ(db.schemaVersion(), 202);
    }
    EXPECT_EQ(query(file, "SELECT schema_version FROM cfurl_cache_schema_version"),
              (std::vector<std::vector<std::string>>{{"202"}}));
    for (const char *table : {"cfurl_cache_response", "cfurl_cache_blob_data", "cfurl_cache_receiver_data"})
        EXPECT_EQ(query(file, (std::string("SELECT count(*) FROM ") + table).c_str())[0][0], "0") << table;
    // Write-ahead mode is recorded in the file itself, which is why a new connection can see it.
    EXPECT_EQ(query(file, "PRAGMA journal_mode")[0][0], "wal");
    // SQLite reports 2 for incremental auto-vacuum.
    EXPECT_EQ(query(file, "PRAGMA auto_vacuum")[0][0], "2");
    // Leaves out the indexes that SQLite names and creates by itself.
    EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"proto_props_index"}, {"receiver_data_index"}, {"request_key_index"}, {"time_stamp_index"}}));
}

TEST_F(UrlCacheDbTest, OlderVersionIsRebuiltEmptyWithItsBodyFiles) {
    const std::string body = seedEntry();
    run(file, "UPDATE cfurl_cache_schema_version SET schema_version = 201;");
    // Opened without the schema check, so version 201 is still in place to be reported. Asking
    // whether the schema is current changes nothing; the rebuild happens in
    // updateToCurrentSchema().
    QFURLStorageURLCacheDB db(dir, kLimit, ::getpid());
    EXPECT_FALSE(db.isSchemaCurrent());
    EXPECT_EQ(db.schemaVersion(), 201);
    db.updateToCurrentSchema();
    EXPECT_TRUE(db.isSchemaCurrent());
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
    EXPECT_FALSE(fs::exists(dir + "/" + body));
    EXPECT_EQ(db.currentFSBackedUsage(), 0u);
    EXPECT_GT(db.currentSQLiteDBUsage(), 0u);

    // A file without the version table is not current either; the schema
    // check at creation rebuilds it.
    run(file, "DROP TABLE cfurl_cache_schema_version;");
    QFURLStorageURLCacheDB checked(dir, kLimit, ::getpid(), true);
    EXPECT_EQ(checked.schemaVersion(), 202);
    EXPECT_EQ(query(file, "SELECT schema_version FROM cfurl_cache_schema_version")[0][0], "202");
}

TEST_F(UrlCacheDbTest, BusyVersionQueryIsTakenAsCurrentAndBusyStatementsGiveUpAfterTenAttempts) {
    // A file in rollback mode that another connection holds exclusively.
    run(file, "CREATE TABLE cfurl_cache_schema_version(schema_version INTEGER); CREATE TABLE t(x);");
    // No schema check here either: it would rebuild the file in write-ahead mode, where a reader
    // is not shut out by a writer's lock as it is in rollback mode.
    QFURLStorageURLCacheDB db(dir, kLimit, ::getpid());
    // Keeps ten attempts to about 20 ms in all.
    db.setBusyRetryDelay(std::chrono::milliseconds(2));
    sqlite3 *connection = db.openReadWriteConnection();
    ASSERT_TRUE(connection);
    sqlite3_stmt *insert = nullptr;
    // Prepared before the lock is taken, because preparing has to read the schema and would itself
    // meet the busy file.
    ASSERT_EQ(sqlite3_prepare_v2(connection, "INSERT INTO t VALUES (2);", -1, &insert, nullptr), SQLITE_OK);
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    // A busy file counts as current even though no version could be read and schemaVersion() is 0.
    // Otherwise a moment of contention would make a caller rebuild, and so empty, a good cache.
    EXPECT_TRUE(db.isSchemaCurrent());
    EXPECT_EQ(db.schemaVersion(), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld("INSERT INTO t VALUES (1);",
                                                                                 connection, 10, false),
              SQLITE_BUSY);
    // Ten attempts, each followed by its pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(db.stepSQLStatementToCompletionWithRetry(insert, 10), SQLITE_BUSY);
    sqlite3_reset(insert);
    // With no attempts allowed the result is SQLITE_ERROR, not SQLITE_BUSY, although the file is
    // still locked.
    EXPECT_EQ(db.stepSQLStatementToCompletionWithRetry(insert, 0), SQLITE_ERROR);
    EXPECT_EQ(db.stepSQLStatementToCompletionWithRetry(nullptr, 10), SQLITE_ERROR);
    EXPECT_TRUE(logs.contains("nil statement, nothing to step."));
    EXPECT_EQ(db.execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(nullptr, connection, 10, false),
              SQLITE_ERROR);

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The same statement goes through once the lock is gone, and its completion is reported as
    // SQLITE_OK, not SQLITE_DONE. The table now holds only 2, as the insert of 1 never succeeded,
    // so inserting 2 again breaks the unique index made below.
    EXPECT_EQ(db.stepSQLStatementToCompletionWithRetry(insert, 10), SQLITE_OK);
    sqlite3_reset(insert);
    // A second row of the same key is a constraint violation.
    run(file, "CREATE UNIQUE INDEX tx ON t(x);");
    EXPECT_EQ(db.execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld("INSERT INTO t VALUES (2);",
                                                                                 connection, 10, false),
              SQLITE_CONSTRAINT);
    sqlite3_finalize(insert);
    db.closeConnection(connection);
    sqlite3_close(holder);
}

TEST_F(UrlCacheDbTest, DamagedFileIsEmptiedAndRebuiltTheFirstTimeAStatementMeetsIt) {
    for (const bool wholeFile : {false, true}) {
        SCOPED_TRACE(wholeFile ? "not a database" : "damaged pages");
        // The second pass seeds the file that the first one left rebuilt. Its CREATE TABLE filler
        // can succeed only because the rebuild removed the earlier table.
        const std::string body = seedDamagedStore(wholeFile);
        QFURLStorageURLCacheDB db(dir, kLimit, ::getpid());
        sqlite3 *connection = db.openReadWriteConnection();
        ASSERT_TRUE(connection);
        // Only SQLITE_BUSY is ruled out. What matters is the state of the file afterwards, not the
        // code returned by the statement that met the damage.
        EXPECT_NE(db.execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                      "SELECT count(*) FROM cfurl_cache_response;", connection, 10, false),
                  SQLITE_BUSY);
        db.closeConnection(connection);
        EXPECT_TRUE(db.isSchemaCurrent());
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
        EXPECT_EQ(query(file, "PRAGMA journal_mode")[0][0], "wal");
        EXPECT_EQ(query(file, "PRAGMA auto_vacuum")[0][0], "2");
        EXPECT_FALSE(fs::exists(dir + "/" + body));
        EXPECT_EQ(query(file, "PRAGMA integrity_check")[0][0], "ok");
    }
}

// Met by the schema writing on the write connection itself, the damage is
// recovered from by a rebuild that closes that connection: the writing ends
// with the rebuild instead of going on with the closed connection.
TEST_F(UrlCacheDbTest, DamageMetWhileWritingTheSchemaEndsWithTheRebuild) {
    for (const bool wholeFile : {false, true}) {
        SCOPED_TRACE(wholeFile ? "not a database" : "damaged pages");
        const std::string body = seedDamagedStore(wholeFile);
        QFURLStorageURLCacheDB db(dir, kLimit, ::getpid());
        // Drops what was logged so far, so the check for a schema error covers only the calls
        // below.
        logs.clear();
        // What a client's first request does with a store of another version.
        EXPECT_FALSE(db.isSchemaCurrent());
        db.updateToCurrentSchema();
        EXPECT_FALSE(logs.contains("ERROR: QFURLStorageURLCacheDB _setDBSchema"));
        EXPECT_EQ(db.schemaVersion(), network::kCurrentCacheSchemaVersion);
        EXPECT_TRUE(db.isSchemaCurrent());
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
        EXPECT_EQ(query(file, "PRAGMA journal_mode")[0][0], "wal");
        EXPECT_FALSE(fs::exists(dir + "/" + body));
        EXPECT_EQ(query(file, "PRAGMA integrity_check")[0][0], "ok");
    }
}

TEST_F(UrlCacheDbTest, ClientWithoutAccessGetsNoConnection) {
    // No such process: nothing it could read or write.
    const int32_t gone = INT32_MAX - 1;
    // Even with the schema check asked for on construction, no file may appear for a client
    // without access.
    QFURLStorageURLCacheDB db(dir, kLimit, gone, true);
    EXPECT_FALSE(db.openCacheDB());
    EXPECT_FALSE(db.openAndPrepareReadCacheDB());
    EXPECT_EQ(db.openReadWriteConnection(), nullptr);
    EXPECT_TRUE(logs.contains("Process " + std::to_string(gone) + " does not have access to path " +
                              fs::canonical(dir).string()));
    EXPECT_FALSE(fs::exists(file));

    // A sandboxed client whose policy does not let it write.
    platform::Value entry = platform::Value::dictionary();
    entry.set("sandboxed", true);
    entry.set("operations", platform::Value(platform::Value::Array{platform::Value("file-read-data")}));
    platform::Value policy = platform::Value::dictionary();
    // The policy is keyed by the path of the running executable, because the test passes its own
    // pid as the client. Only reading is granted, and that isn't enough to open the database.
    policy.set(fs::read_symlink("/proc/self/exe").string(), entry);
    const std::string policyFile = root.resolve(platform::sandbox::kSandboxPolicyFile);
    fs::create_directories(fs::path(policyFile).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(policyFile, policy, platform::plist::Format::Xml, nullptr));
    QFURLStorageURLCacheDB readOnly(dir, kLimit, ::getpid());
    EXPECT_FALSE(readOnly.openCacheDB());
    fs::remove(policyFile);
    // The same object opens once the policy file is gone, so the earlier refusal isn't remembered:
    // access is judged again at each attempt.
    EXPECT_TRUE(readOnly.openCacheDB());
    EXPECT_TRUE(readOnly.openAndPrepareReadCacheDB());
    EXPECT_TRUE(readOnly.isDBOpen());

    QFURLStorageURLCacheDB missing(root.path() + "/nowhere", kLimit, ::getpid());
    EXPECT_FALSE(missing.openCacheDB());
    EXPECT_TRUE(logs.contains("realpath() returned NULL for " + root.path() + "/nowhere"));
}

TEST_F(UrlCacheDbTest, UsageCountsPastFourGibibytesAndTheReplySaturates) {
    QFURLStorageURLCacheDB db(dir, kLimit, ::getpid(), true);
    const uint64_t dbBytes = db.getcurrentTotalPersistentCacheUsage();
    EXPECT_GT(dbBytes, 0u);
    EXPECT_EQ(db.currentFSBackedUsage(), 0u);
    // A sparse body file of 5 GiB takes no disk.
    const std::string body = dir + "/" + FileResponseStore::newBodyFileName();
    const int fd = ::open(body.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB is 5368709120 bytes, past the 4294967295 that 32 bits can hold. The cast comes before
    // the shift because 5 << 30 would overflow an int.
    ASSERT_EQ(::ftruncate(fd, off_t(5) << 30), 0);
    ::close(fd);
    // This call measures the disk again and refreshes the totals read below, so it must come
    // first. Its own result stops at UINT32_MAX, while the stored totals keep the full size.
    EXPECT_EQ(db.getcurrentTotalPersistentCacheUsage(), UINT32_MAX);
    EXPECT_EQ(db.currentFSBackedUsage(), uint64_t(5) << 30);
    EXPECT_EQ(db.currentTotalPersistentCacheUsage(), (uint64_t(5) << 30) + db.currentSQLiteDBUsage());
    fs::remove(body);
    // The companions count with the database file.
    EXPECT_EQ(db.getcurrentTotalPersistentCacheUsage(),
              fs::file_size(file) + (fs::exists(file + "-wal") ? fs::file_size(file + "-wal") : 0) +
                  (fs::exists(file + "-shm") ? fs::file_size(file + "-shm") : 0));
}

}  // namespace
