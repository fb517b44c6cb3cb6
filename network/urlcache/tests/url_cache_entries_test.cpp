#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "network/urlcache/storage_tasks.h"
#include "network/urlcache/url_cache_db.h"
#include "platform/log/log.h"
#include "platform/urlload/file_store.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using network::QFURLStorageURLCacheDB;
using platform::Value;

std::vector<std::vector<std::string>> query(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const auto *text = sqlite3_column_text(st, i);
                    row.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
                }
                rows.push_back(std::move(row));
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

struct Told : network::QFURLStorageCacheClient {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    void notifyCachedURLResponseBecameFileBackedFilePathForUUID(const std::string &key, const std::string &path,
                                                                const std::string &uuid) override {
        std::lock_guard lock(mutex);
        calls.push_back({key, path, uuid});
    }
};

// The store's write lock, which a thread that waits for it waits on in the
// kernel by its address.
struct WriteLockOf : QFURLStorageURLCacheDB {
    static const void *address(QFURLStorageURLCacheDB &db) { return &(db.*&WriteLockOf::_dbWriteConnectionLock); }
};

// Whether the thread of this process is asleep in a futex wait on the address.
bool waitsOn(pid_t tid, const void *address) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) return false;
    try {
        return std::stoull(first, nullptr, 16) == reinterpret_cast<uintptr_t>(address);
    } catch (const std::exception &) {
        return false;
    }
}

Value response(int64_t hash, size_t bodySize, const char *partition = nullptr) {
    Value dict = Value::dictionary();
    dict.set("CC1", hash);
    dict.set("CC7", int64_t(3));
    dict.set("CC8", Value(platform::Bytes{1, 2, 3}));
    if (bodySize) {
        dict.set("CC5", Value(platform::Bytes(bodySize, 'b')));
        dict.set("CC6", int64_t(bodySize));
    }
    if (partition) dict.set("CC13", partition);
    return dict;
}

class UrlCacheEntriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        fs::create_directories(dir);
        db = std::make_unique<QFURLStorageURLCacheDB>(dir, network::kMinimumPersistentCacheSize, ::getpid(), true);
        manager = network::QFURLWriteStorageTaskManager::create(dir, network::kMinimumPersistentCacheSize,
                                                                "", ::getpid());
        manager->setNbxConnectionToRemoteEndpoint(told);
    }
    void TearDown() override {
        manager.reset();
        db.reset();
        platform::log::setStderrEnabled(true);
    }
    bool write(const Value &dict, const std::string &key) {
        db->writeLock();
        const bool began = db->beginTransaction_NoLock();
        const bool ok = began && db->writeDBwithCachedResponse_NoLockWithKeyTaskManager(dict, key, manager.get());
        if (began) db->commitTransaction_NoLock();
        db->writeUnlock();
        return ok;
    }
    std::vector<std::string> row(const std::string &key) {
        const auto rows = query(file, "SELECT r.entry_ID, r.hash_value, r.time_stamp, d.isDataOnFS, "
                                      "typeof(d.receiver_data), length(d.receiver_data), d.receiver_data FROM "
                                      "cfurl_cache_response r JOIN cfurl_cache_receiver_data d USING (entry_ID) "
                                      "WHERE r.request_key = '" + key + "'");
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }
    size_t bodyFiles() {
        size_t n = 0;
        for (const auto &entry : fs::directory_iterator(dir))
            n += platform::urlload::FileResponseStore::isBodyFileName(entry.path().filename().string());
        return n;
    }

    corvel::testing::TempRoot root;
    platform::log::MemorySink logs;
    std::shared_ptr<Told> told = std::make_shared<Told>();
    std::shared_ptr<network::QFURLWriteStorageTaskManager> manager;
    std::string dir = root.path() + "/cache";
    std::string file = dir + "/Cache.db";
    std::unique_ptr<QFURLStorageURLCacheDB> db;
};

TEST_F(UrlCacheEntriesTest, MalformedDictionariesAreRefusedWithTheirRule) {
    const struct {
        const char *key;
        Value value;
        const char *message;
    } cases[] = {
        {"CC1", Value(), "no hash key provided"},
        {"CC1", Value("x"), "no hash key provided"},
        {"CC2", Value("x"), "no storage policy provided"},
        {"CC3", Value("x"), "no user info length provided"},
        {"CC4", Value(int64_t(1)), "no user info data provided"},
        {"CC5", Value("x"), "no receiver data provided"},
        {"CC6", Value("x"), "no receiver data length provided"},
        {"CC7", Value("x"), "no response object length provided"},
        {"CC8", Value("x"), "no response data provided"},
        {"CC9", Value(int64_t(4)), "no request data provided"},
        {"CC11", Value("x"), "no proto props length provided"},
        {"CC12", Value(int64_t(2)), "no proto props data provided"},
        {"CC13", Value(int64_t(7)), "invalid partition value provided"},
    };
    for (const auto &c : cases) {
        logs.clear();
        Value dict = response(1, 10);
        dict.set("CC3", int64_t(2));
        dict.set("CC4", Value(platform::Bytes{9, 9}));
        dict.set("CC11", int64_t(2));
        dict.set("CC12", Value(platform::Bytes{7, 7}));
        if (c.value.isNull()) dict.remove(c.key);
        else dict.set(c.key, c.value);
        EXPECT_FALSE(write(dict, "https://a.example/")) << c.key;
        EXPECT_TRUE(logs.contains(std::string("writeDBwithCachedResponse - ") + c.message)) << c.key;
    }
    // A length that differs from its data.
    Value dict = response(1, 10);
    dict.set("CC6", int64_t(11));
    EXPECT_FALSE(write(dict, "https://a.example/"));
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
}

TEST_F(UrlCacheEntriesTest, RewritesKeepTheEntryAndMoveItsBodyBetweenRowAndFile) {
    ASSERT_TRUE(write(response(-5, 4095), "https://a.example/é"));
    const auto first = row("https://a.example/é");
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[1], "4294967291");
    EXPECT_EQ(first[3], "0");
    EXPECT_EQ(first[5], "4095");
    EXPECT_TRUE(told->calls.empty());

    ASSERT_TRUE(write(response(-5, 4096, "p"), "https://a.example/é"));
    const auto second = row("https://a.example/é");
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[2], first[2]);
    EXPECT_EQ(second[1], "-5");
    EXPECT_EQ(second[3], "1");
    EXPECT_EQ(second[4], "text");
    const std::string name = second[6];
    EXPECT_EQ(fs::file_size(dir + "/" + name), 4096u);
    ASSERT_EQ(told->calls.size(), 1u);
    EXPECT_EQ(told->calls[0], (std::vector<std::string>{"https://a.example/é", dir, name}));

    // A large body again reuses the name; a short one removes the file.
    ASSERT_TRUE(write(response(2, 8000), "https://a.example/é"));
    EXPECT_EQ(row("https://a.example/é")[6], name);
    EXPECT_EQ(fs::file_size(dir + "/" + name), 8000u);
    ASSERT_TRUE(write(response(2, 10), "https://a.example/é"));
    EXPECT_EQ(row("https://a.example/é")[3], "0");
    EXPECT_EQ(bodyFiles(), 0u);
    // No body: both NULL.
    ASSERT_TRUE(write(response(2, 0), "https://a.example/é"));
    EXPECT_EQ(row("https://a.example/é")[3], "NULL");
    EXPECT_EQ(row("https://a.example/é")[4], "null");
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "1");
}

// A rewrite without a body leaves the entry no file: the one its body was
// in goes with it, as for a short body, so nothing is left that no entry names.
TEST_F(UrlCacheEntriesTest, ARewriteWithoutABodyTakesTheEntrysBodyFile) {
    ASSERT_TRUE(write(response(3, 5000), "https://a.example/1"));
    ASSERT_EQ(bodyFiles(), 1u);
    const uint64_t before = db->currentFSBackedUsage();
    ASSERT_TRUE(write(response(3, 0), "https://a.example/1"));
    EXPECT_EQ(row("https://a.example/1")[3], "NULL");
    EXPECT_EQ(bodyFiles(), 0u);
    db->updateFSBackedCacheUsageOnDisk();
    EXPECT_LT(db->currentFSBackedUsage(), before);
}

// An entry's rows are written together or not at all: a response row left
// without its other rows would make the key one that no later write,
// deletion or shrink can reach.
TEST_F(UrlCacheEntriesTest, AnEntryWhoseLastRowFailsLeavesNoneOfItsRows) {
    auto exec = [&](const char *sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    };
    exec("CREATE TRIGGER refuse BEFORE INSERT ON cfurl_cache_receiver_data BEGIN SELECT RAISE(ABORT, 'full'); END;");
    for (const size_t body : {size_t(10), size_t(5000)}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(write(response(1, body), "https://a.example/1"));
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_blob_data")[0][0], "0");
        EXPECT_EQ(bodyFiles(), 0u);
    }
    // A write of the other entries of the batch still goes through.
    exec("DROP TRIGGER refuse;");
    ASSERT_TRUE(write(response(2, 10), "https://a.example/1"));
    EXPECT_EQ(row("https://a.example/1").size(), 7u);
    EXPECT_TRUE(db->deleteResponseForRequestWithKey("https://a.example/1"));
}

// A rewrite that fails part way leaves no entry whose rows disagree with
// each other or with its body file: neither a row naming a file already
// removed nor a file holding a body its rows do not describe.
TEST_F(UrlCacheEntriesTest, ARewriteThatFailsPartWayLeavesNoHalfRewrittenEntry) {
    auto exec = [&](const std::string &sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    };
    const char *tables[] = {"cfurl_cache_blob_data", "cfurl_cache_receiver_data"};
    const size_t bodies[] = {0, 10, 5000};
    int n = 0;
    for (const char *table : tables)
        for (const size_t body : bodies) {
            SCOPED_TRACE(std::string(table) + " " + std::to_string(body));
            const std::string key = "https://a.example/" + std::to_string(n++);
            ASSERT_TRUE(write(response(1, 5000), key));
            ASSERT_EQ(row(key).at(3), "1");
            exec(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON ") + table +
                 " BEGIN SELECT RAISE(ABORT, 'full'); END;");
            EXPECT_FALSE(write(response(2, body), key));
            exec("DROP TRIGGER refuse;");
            EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
            EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_blob_data")[0][0], "0");
            EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_receiver_data")[0][0], "0");
            EXPECT_EQ(bodyFiles(), 0u);
            // The key is written anew afterwards.
            ASSERT_TRUE(write(response(3, 10), key));
            EXPECT_EQ(row(key).at(1), "3");
            EXPECT_TRUE(db->deleteResponseForRequestWithKey(key));
        }
}

// A batch whose transaction never commits (the disk full at its commit, or
// the daemon killed before it) leaves the entries as they were, and an
// entry left naming a body file keeps that file: a rewrite takes the old
// file only with the rows that no longer name it.
TEST_F(UrlCacheEntriesTest, ABatchThatDoesNotCommitKeepsTheBodyFilesItsEntriesStillName) {
    const struct {
        const char *what;
        size_t body;
        std::function<void()> breakRewrite;
    } cases[] = {
        {"a short body", 10, nullptr},
        {"no body", 0, nullptr},
        // A rewrite that fails part way takes its entry out, in the batch.
        {"a rewrite that fails", 10,
         [this] {
             sqlite3 *raw = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(raw,
                                    "CREATE TRIGGER refuse BEFORE UPDATE ON cfurl_cache_receiver_data BEGIN SELECT "
                                    "RAISE(ABORT, 'full'); END;",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(raw);
         }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = "https://a.example/" + std::to_string(n++);
        ASSERT_TRUE(write(response(1, 5000), key));
        const std::vector<std::string> before = row(key);
        ASSERT_EQ(before.at(3), "1");
        if (c.breakRewrite) c.breakRewrite();
        db->writeLock();
        ASSERT_TRUE(db->beginTransaction_NoLock());
        db->writeDBwithCachedResponse_NoLockWithKeyTaskManager(response(2, c.body), key, manager.get());
        {
            // No page of the batch reaches the disk.
            const corvel::testing::FileSizeLimit full(1);
            EXPECT_FALSE(db->commitTransaction_NoLock());
        }
        db->cleanupWriteConnections_NoLock();
        db->writeUnlock();
        EXPECT_EQ(row(key), before);
        EXPECT_TRUE(fs::exists(dir + "/" + before.at(6)));
        // The store goes on: the rewrite is made again and takes the file.
        if (c.breakRewrite) {
            sqlite3 *raw = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
            sqlite3_exec(raw, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr);
            sqlite3_close(raw);
        }
        ASSERT_TRUE(write(response(2, c.body), key));
        EXPECT_NE(row(key).at(3), "1");
        EXPECT_EQ(bodyFiles(), 0u);
    }
}

// A batch whose commit is refused leaves no transaction open behind it: a
// deletion by key that answers YES afterwards is on the disk, and the entry
// is gone for good once the store is opened again. A file in the older
// journal mode, which a reader keeps from committing, refuses the commit.
TEST_F(UrlCacheEntriesTest, ADeletionByKeyAfterABatchThatDidNotCommitStaysDone) {
    ASSERT_TRUE(write(response(1, 5000), "https://a.example/kept"));
    const std::string name = row("https://a.example/kept").at(6);
    db->writeLock();
    db->cleanupWriteConnections_NoLock();
    db->writeUnlock();
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(query(file, "PRAGMA journal_mode")[0][0], "delete");
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM cfurl_cache_response;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    QFURLStorageURLCacheDB *batchDB = manager->persistentDB();
    batchDB->setBusyRetryDelay(std::chrono::milliseconds(1));
    manager->setCachedKeyAndDataToWrite(
        {network::WriteCacheItem::writeCacheItemWithKey("https://a.example/new", response(2, 10))});
    network::QFURLStorageTaskWrite::processWriteItems(manager);
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    ASSERT_TRUE(row("https://a.example/new").empty());

    EXPECT_TRUE(batchDB->deleteResponseForRequestWithKey("https://a.example/kept"));
    manager.reset();
    db = std::make_unique<QFURLStorageURLCacheDB>(dir, network::kMinimumPersistentCacheSize, ::getpid(), true);
    EXPECT_TRUE(row("https://a.example/kept").empty());
    for (const char *each : {"cfurl_cache_response", "cfurl_cache_blob_data", "cfurl_cache_receiver_data"})
        EXPECT_EQ(query(file, std::string("SELECT count(*) FROM ") + each)[0][0], "0") << each;
    EXPECT_FALSE(fs::exists(dir + "/" + name));
}

// A new entry's body file written in a batch that does not commit is named
// by no row: it goes with the batch, the usage no longer counts it, and the
// client, told of body files only once their batch commits, never heard of it.
TEST_F(UrlCacheEntriesTest, ABatchThatDoesNotCommitLeavesNoNewBodyFile) {
    const struct {
        const char *what;
        std::function<void()> end;
    } endings[] = {
        {"commit refused",
         [this] {
             // No page of the batch reaches the disk.
             const corvel::testing::FileSizeLimit full(1);
             EXPECT_FALSE(db->commitTransaction_NoLock());
         }},
        {"closed before its commit", [this] { db->cleanupWriteConnections_NoLock(); }},
    };
    // A rewrite of an inline entry puts its large body under a new name too.
    ASSERT_TRUE(write(response(1, 10), "https://a.example/inline"));
    for (const auto &ending : endings)
        for (const char *key : {"https://a.example/new", "https://a.example/inline"}) {
            SCOPED_TRACE(std::string(ending.what) + " " + key);
            const std::vector<std::string> before = row(key);
            db->writeLock();
            ASSERT_TRUE(db->beginTransaction_NoLock());
            EXPECT_TRUE(db->writeDBwithCachedResponse_NoLockWithKeyTaskManager(response(2, 5000), key, manager.get()));
            ending.end();
            db->writeUnlock();
            EXPECT_EQ(row(key), before);
            EXPECT_EQ(bodyFiles(), 0u);
            EXPECT_EQ(db->currentFSBackedUsage(), 0u);
            std::lock_guard lock(told->mutex);
            EXPECT_TRUE(told->calls.empty()) << told->calls.size();
        }
    // A batch that commits tells the client of its file.
    ASSERT_TRUE(write(response(3, 5000), "https://a.example/new"));
    EXPECT_EQ(bodyFiles(), 1u);
    std::lock_guard lock(told->mutex);
    ASSERT_EQ(told->calls.size(), 1u);
    EXPECT_EQ(told->calls[0].at(2), row("https://a.example/new").at(6));
}

// A deletion by key that fails part way takes nothing: no rows left behind
// that no key reaches any more, no entry whose body file is gone.
TEST_F(UrlCacheEntriesTest, ADeletionByKeyThatFailsPartWayKeepsTheWholeEntry) {
    auto exec = [&](const std::string &sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    };
    for (const char *table : {"cfurl_cache_blob_data", "cfurl_cache_receiver_data"}) {
        SCOPED_TRACE(table);
        ASSERT_TRUE(write(response(1, 5000), "https://a.example/1"));
        const std::vector<std::string> before = row("https://a.example/1");
        exec(std::string("CREATE TRIGGER refuse BEFORE DELETE ON ") + table + " BEGIN SELECT RAISE(ABORT, 'full'); END;");
        EXPECT_FALSE(db->deleteResponseForRequestWithKey("https://a.example/1"));
        exec("DROP TRIGGER refuse;");
        EXPECT_EQ(row("https://a.example/1"), before);
        for (const char *each : {"cfurl_cache_response", "cfurl_cache_blob_data", "cfurl_cache_receiver_data"})
            EXPECT_EQ(query(file, std::string("SELECT count(*) FROM ") + each)[0][0], "1") << each;
        EXPECT_EQ(bodyFiles(), 1u);
        EXPECT_TRUE(db->deleteResponseForRequestWithKey("https://a.example/1"));
        EXPECT_EQ(bodyFiles(), 0u);
    }
}

// The client hears that a body went to a file only once the entry naming
// that file is stored: a write that fails leaves it nothing to read there.
TEST_F(UrlCacheEntriesTest, AWriteThatFailsTellsTheClientOfNoBodyFile) {
    auto exec = [&](const std::string &sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    };
    ASSERT_TRUE(write(response(1, 10), "https://a.example/old"));
    for (const char *when : {"INSERT", "UPDATE"}) {
        SCOPED_TRACE(when);
        exec(std::string("CREATE TRIGGER refuse BEFORE ") + when +
             " ON cfurl_cache_receiver_data BEGIN SELECT RAISE(ABORT, 'full'); END;");
        EXPECT_FALSE(write(response(2, 5000), std::string("INSERT") == when ? "https://a.example/new" : "https://a.example/old"));
        exec("DROP TRIGGER refuse;");
        std::lock_guard lock(told->mutex);
        EXPECT_TRUE(told->calls.empty()) << told->calls.size();
    }
    ASSERT_TRUE(write(response(3, 5000), "https://a.example/new"));
    std::lock_guard lock(told->mutex);
    ASSERT_EQ(told->calls.size(), 1u);
    EXPECT_EQ(told->calls[0].at(2), row("https://a.example/new").at(6));
}

TEST_F(UrlCacheEntriesTest, AReusedNameFromTheFileMustBeAPlainBodyName) {
    ASSERT_TRUE(write(response(1, 5000), "k"));
    const std::string outside = root.path() + "/precious";
    { std::ofstream(outside) << "keep"; }
    // Another process rewrote the name to point outside the folder.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE cfurl_cache_receiver_data SET receiver_data='../precious';", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE(write(response(1, 6000), "k"));
    EXPECT_TRUE(platform::urlload::FileResponseStore::isBodyFileName(row("k")[6]));
    ASSERT_TRUE(write(response(1, 6), "k"));
    EXPECT_TRUE(db->deleteResponseForRequestWithKey("k"));
    EXPECT_EQ(corvel::testing::readFile(outside), "keep");
}

TEST_F(UrlCacheEntriesTest, DeletionsByKeyHostAndAllTakeTheirBodyFiles) {
    ASSERT_TRUE(write(response(1, 5000), "https://www.Example.com/a"));
    ASSERT_TRUE(write(response(2, 5000, "p1"), "https://cdn.example.com/b"));
    ASSERT_TRUE(write(response(3, 10, ""), "https://other.org/c"));
    ASSERT_TRUE(write(response(4, 10, "p1"), "https://other.org/d"));
    ASSERT_TRUE(write(response(5, 5000, "p2"), "https://other.org/e"));
    EXPECT_EQ(db->copyAllPartitionNames(), (std::vector<std::string>{"p1", "p2"}));

    EXPECT_TRUE(db->deleteResponseForRequestWithKey("https://other.org/e"));
    EXPECT_FALSE(db->deleteResponseForRequestWithKey("https://other.org/e"));
    EXPECT_EQ(bodyFiles(), 2u);

    // Only the partition's entries, then every key that holds the name, in any case.
    const std::vector<std::string> hosts = {"EXAMPLE.com"};
    const std::string partition = "p9";
    db->deleteAllHostNamesForOptionalPartition(&hosts, &partition);
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "4");
    db->deleteAllHostNamesForOptionalPartition(&hosts, nullptr);
    EXPECT_EQ(query(file, "SELECT request_key FROM cfurl_cache_response ORDER BY entry_ID"),
              (std::vector<std::vector<std::string>>{{"https://other.org/c"}, {"https://other.org/d"}}));
    for (const char *table : {"cfurl_cache_blob_data", "cfurl_cache_receiver_data"})
        EXPECT_EQ(query(file, std::string("SELECT count(*) FROM ") + table)[0][0], "2") << table;
    EXPECT_EQ(bodyFiles(), 0u);
    EXPECT_EQ(db->currentFSBackedUsage(), 0u);

    db->deleteAllResponses();
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
    EXPECT_EQ(query(file, "SELECT schema_version FROM cfurl_cache_schema_version")[0][0], "202");
    EXPECT_EQ(query(file, "PRAGMA journal_mode")[0][0], "wal");
    EXPECT_EQ(db->copyAllPartitionNames(), std::vector<std::string>{});
    // The store goes on taking writes.
    EXPECT_TRUE(write(response(6, 10), "https://other.org/f"));
}

// Entries put straight into the file: n of them, the oldest first, with
// body files when fileBacked.
void seed(const std::string &file, const std::string &dir, int n, bool fileBacked) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
        const std::string name = platform::urlload::FileResponseStore::newBodyFileName();
        if (fileBacked) std::ofstream(dir + "/" + name) << "b";
        char *sql = sqlite3_mprintf(
            "INSERT INTO cfurl_cache_response (request_key, time_stamp) VALUES ('https://h%d.example/', "
            "datetime('2020-01-01', '+%d minutes'));"
            "INSERT INTO cfurl_cache_blob_data (entry_ID) VALUES (last_insert_rowid());"
            "INSERT INTO cfurl_cache_receiver_data VALUES (last_insert_rowid(), %d, %Q);",
            i, i, fileBacked ? 1 : 0, fileBacked ? name.c_str() : "inline");
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_free(sql);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

TEST_F(UrlCacheEntriesTest, ShrinkPassesTakeTheOldestInBoundedBatches) {
    const struct {
        bool fileBacked;
        const char *oldestLeft;
    } cases[] = {{false, "https://h499.example/"}, {true, "https://h1499.example/"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fileBacked ? "file-backed" : "inline");
        db->deleteAllResponses();
        seed(file, dir, 2000, c.fileBacked);
        // The oldest entry has no body: it takes a place in the batch but is
        // passed by.
        ASSERT_TRUE(write(response(1, 0), "https://nobody.example/"));
        ASSERT_TRUE(write(response(1, 0), "https://nobody.example/"));  // rewritten: NULL flag
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        sqlite3_exec(raw, "UPDATE cfurl_cache_response SET time_stamp='2000-01-01 00:00:00' WHERE request_key LIKE "
                          "'%nobody%'", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        db->shrinkDB();
        const std::string left = c.fileBacked ? "501" : "1501";
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_receiver_data WHERE isDataOnFS IS NOT NULL")[0][0], left);
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_blob_data")[0][0], std::to_string(std::stoi(left) + 1));
        EXPECT_EQ(query(file, "SELECT request_key FROM cfurl_cache_response WHERE request_key NOT LIKE '%nobody%' "
                              "ORDER BY time_stamp LIMIT 1")[0][0],
                  c.oldestLeft);
        EXPECT_EQ(bodyFiles(), c.fileBacked ? 501u : 0u);
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response WHERE request_key LIKE '%nobody%'")[0][0], "1");
    }
}

TEST_F(UrlCacheEntriesTest, DeletingSinceADateKeepsTheDatesOwnSecond) {
    ASSERT_TRUE(write(response(1, 5000), "https://a.example/old"));
    ASSERT_TRUE(write(response(2, 10), "https://a.example/same"));
    ASSERT_TRUE(write(response(3, 5000), "https://a.example/later"));
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw,
                 "UPDATE cfurl_cache_response SET time_stamp='2024-05-01 11:59:59' WHERE request_key LIKE '%old';"
                 "UPDATE cfurl_cache_response SET time_stamp='2024-05-01 12:00:00' WHERE request_key LIKE '%same';"
                 "UPDATE cfurl_cache_response SET time_stamp='2024-05-01 12:00:01' WHERE request_key LIKE '%later';",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    // 2024-05-01 12:00:00.5 UTC.
    db->deleteResponsesSinceDate(std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800500)));
    EXPECT_EQ(query(file, "SELECT request_key FROM cfurl_cache_response ORDER BY entry_ID"),
              (std::vector<std::vector<std::string>>{{"https://a.example/old"}, {"https://a.example/same"}}));
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_receiver_data")[0][0], "2");
    EXPECT_EQ(bodyFiles(), 1u);
}

// A deletion since a date, by host name, or a shrink, that fails part way takes nothing:
// the entries taken keep all their rows and their body files.
TEST_F(UrlCacheEntriesTest, DeletionsOfManyEntriesThatFailPartWayKeepThem) {
    auto exec = [&](const std::string &sql) {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    };
    const struct {
        const char *name;
        std::function<void()> run;
    } deletions[] = {
        {"since a date", [&] { db->deleteResponsesSinceDate(std::chrono::system_clock::time_point()); }},
        {"shrink", [&] { db->shrinkDB(); }},
        {"by host name",
         [&] {
             const std::vector<std::string> hosts{"a.example"};
             db->deleteAllHostNamesForOptionalPartition(&hosts, nullptr);
         }},
    };
    for (const auto &deletion : deletions) {
        SCOPED_TRACE(deletion.name);
        db->deleteAllResponses();
        ASSERT_TRUE(write(response(1, 5000), "https://a.example/1"));
        ASSERT_TRUE(write(response(2, 10), "https://a.example/2"));
        for (const char *table : {"cfurl_cache_receiver_data", "cfurl_cache_response"}) {
            SCOPED_TRACE(table);
            exec(std::string("CREATE TRIGGER refuse BEFORE DELETE ON ") + table +
                 " BEGIN SELECT RAISE(ABORT, 'full'); END;");
            deletion.run();
            exec("DROP TRIGGER refuse;");
            for (const char *each : {"cfurl_cache_response", "cfurl_cache_blob_data", "cfurl_cache_receiver_data"})
                EXPECT_EQ(query(file, std::string("SELECT count(*) FROM ") + each)[0][0], "2") << each;
            EXPECT_EQ(bodyFiles(), 1u);
        }
        deletion.run();
        EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
        EXPECT_EQ(bodyFiles(), 0u);
    }
}

// A rebuild asked for while a batch holds the write lock waits for the
// batch: the batch's connection is the one it opened and prepared itself.
TEST_F(UrlCacheEntriesTest, ARebuildWaitsForTheBatchHoldingTheWriteLock) {
    const std::string name = platform::urlload::FileResponseStore::newBodyFileName();
    ASSERT_EQ(platform::urlload::OneResponseStore::create(dir, platform::Bytes(10, 'b'), name)->writeBodyFile(), 10u);
    db->writeLock();
    std::atomic<bool> rebuilt{false};
    std::atomic<pid_t> tid{0};
    std::thread rebuild([&] {
        tid = ::gettid();
        db->updateToCurrentSchema();
        rebuilt = true;
    });
    // Until the rebuild is seen waiting for the lock, nothing of the store is
    // touched; a rebuild that took no lock touches it meanwhile.
    const void *lock = WriteLockOf::address(*db);
    const auto touched = [&] { return rebuilt || !fs::exists(dir + "/" + name); };
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return touched() || (tid && waitsOn(tid, lock)); }));
    EXPECT_FALSE(touched());
    const bool began = db->beginTransaction_NoLock();
    EXPECT_TRUE(began);
    EXPECT_TRUE(db->writeDBwithCachedResponse_NoLockWithKeyTaskManager(response(1, 10), "https://a.example/1",
                                                                       manager.get()));
    if (began) db->commitTransaction_NoLock();
    db->writeUnlock();
    rebuild.join();
    // The rebuild followed the batch: an empty store, and writes go on.
    EXPECT_EQ(query(file, "SELECT count(*) FROM cfurl_cache_response")[0][0], "0");
    EXPECT_FALSE(fs::exists(dir + "/" + name));
    EXPECT_TRUE(write(response(2, 10), "https://a.example/2"));
    EXPECT_EQ(row("https://a.example/2").size(), 7u);
}

TEST_F(UrlCacheEntriesTest, HostNamesInOrderOfTheirFirstKey) {
    ASSERT_TRUE(write(response(1, 10, "p"), "https://B.example/1"));
    ASSERT_TRUE(write(response(2, 10), "https://a.example/2"));
    ASSERT_TRUE(write(response(3, 10, "p"), "https://b.example/3"));
    ASSERT_TRUE(write(response(4, 10), "not a url"));
    EXPECT_EQ(db->copyHostNamesForOptionalPartition(nullptr), (std::vector<std::string>{"b.example", "a.example"}));
    const std::string partition = "p";
    EXPECT_EQ(db->copyHostNamesForOptionalPartition(&partition), (std::vector<std::string>{"b.example"}));
}

}  // namespace
