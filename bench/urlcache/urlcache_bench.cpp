// One batch of 200 cached responses (half inline, half with 8 KiB bodies in
// files) written through the write manager's batch, against plain SQLite
// inserts of the same rows into the same schema and plain writes of the
// same bodies in one transaction, in the same run: the batch must cost at
// most 1.5 times that. Each side's best round counts.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "network/urlcache/storage_tasks.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/urlload/file_store.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Also the number of rows that the check after each round expects.
constexpr int kWrites = 200;

// One response in two forms: the separate fields are what the plain store binds, and the
// dictionary is what the write manager takes. Both must hold the same bytes for the comparison to
// be fair.
struct Item {
    std::string key;
    platform::Bytes responseObject;
    platform::Bytes body;
    Value dictionary;
};

// Even items get a 600-byte body and odd ones 8192 bytes, 100 of each. Item 18, for example, has
// the key of host1 with resource/18 and a body of 600 times the letter s.
std::vector<Item> makeItems() {
    std::vector<Item> items;
    for (int i = 0; i < kWrites; ++i) {
        Item item;
        // The item's number ends the key, so no two keys are equal even though only 17 hosts take
        // turns. The plain table r declares its request_key UNIQUE and would refuse a duplicate.
        item.key = "https://host" + std::to_string(i % 17) + ".example/resource/" + std::to_string(i);
        item.responseObject = platform::Bytes(300, uint8_t(i));
        item.body = platform::Bytes(i % 2 ? 8192 : 600, uint8_t('a' + i % 26));
        Value d = Value::dictionary();
        // The plain store binds the same number as its hash_value.
        d.set("CC1", int64_t(i * 7919));
        d.set("CC5", Value(item.body));
        d.set("CC6", int64_t(item.body.size()));
        d.set("CC7", int64_t(item.responseObject.size()));
        d.set("CC8", Value(item.responseObject));
        item.dictionary = std::move(d);
        items.push_back(std::move(item));
    }
    return items;
}

// The same rows in a database of the same schema, and the large bodies in
// files of their own, in one transaction: opened and prepared beforehand,
// as the store's connection is.
struct PlainStore {
    // Null until the constructor has opened and prepared them, and SQLite accepts null in both
    // finalize and close.
    sqlite3 *db = nullptr;
    sqlite3_stmt *r = nullptr, *b = nullptr, *d = nullptr;
    std::string dir;

    // Does the opening, the schema and the preparing up front, so that write() is left with
    // binding and stepping alone.
    explicit PlainStore(std::string folder) : dir(std::move(folder)) {
        sqlite3_open((dir + "/Cache.db").c_str(), &db);
        // The store's own schema and settings, so what is measured is the
        // store's work beyond SQLite's.
        sqlite3_exec(db,
                     "PRAGMA auto_vacuum = 2; PRAGMA journal_mode=WAL;"
                     "CREATE TABLE r(entry_ID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, version INTEGER, "
                     "hash_value INTEGER, storage_policy INTEGER, request_key TEXT UNIQUE, time_stamp NOT NULL DEFAULT "
                     "CURRENT_TIMESTAMP, partition TEXT);"
                     "CREATE TABLE b(entry_ID INTEGER PRIMARY KEY, response_object BLOB, request_object BLOB, "
                     "proto_props BLOB, user_info BLOB);"
                     "CREATE TABLE d(entry_ID INTEGER PRIMARY KEY, isDataOnFS INTEGER, receiver_data BLOB);"
                     "CREATE INDEX k ON r(request_key); CREATE INDEX t ON r(time_stamp);"
                     "CREATE INDEX p ON b(entry_ID); CREATE INDEX q ON d(entry_ID);",
                     nullptr, nullptr, nullptr);
        // Leaves out entry_ID and time_stamp: SQLite assigns the first and fills in the default
        // for the second.
        sqlite3_prepare_v2(db,
                           "INSERT INTO r (version, hash_value, storage_policy, request_key, partition) "
                           "VALUES (0,?,0,?,NULL)",
                           -1, &r, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO b VALUES (?,?,NULL,NULL,NULL)", -1, &b, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO d VALUES (?,?,?)", -1, &d, nullptr);
    }
    // The statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    ~PlainStore() {
        for (auto *s : {r, b, d}) sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // Writes one row to each of the three tables per item, joined by the row id that r assigned.
    // Large bodies go to files, and the d row then holds just the file's name.
    void write(const std::vector<Item> &items) {
        // IMMEDIATE takes the write lock at once instead of at the first insert. One transaction
        // around all items means one commit for the batch rather than one for each insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        int n = 0;
        for (const Item &item : items) {
            // The counter follows the item's place in the list, so item 3 gets 23757, the same as
            // its CC1.
            sqlite3_bind_int64(r, 1, n++ * 7919);
            sqlite3_bind_text(r, 2, item.key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(r);
            // A statement has to be reset before it can be bound and run again. Bindings survive
            // the reset, but every parameter is bound anew for each item.
            sqlite3_reset(r);
            // Read right after the insert into r, while the connection's last row id is still the
            // one r assigned.
            const int64_t id = sqlite3_last_insert_rowid(db);
            sqlite3_bind_int64(b, 1, id);
            sqlite3_bind_blob(b, 2, item.responseObject.data(), int(item.responseObject.size()), SQLITE_TRANSIENT);
            sqlite3_step(b);
            sqlite3_reset(b);
            sqlite3_bind_int64(d, 1, id);
            // The 8192-byte bodies go to files and the 600-byte ones stay in the row.
            if (item.body.size() >= 4096) {
                const std::string name = platform::urlload::FileResponseStore::newBodyFileName();
                const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    (void)!::write(fd, item.body.data(), item.body.size());
                    ::close(fd);
                }
                // With 1 in this column, receiver_data holds a file name; with 0 it holds the body
                // itself.
                sqlite3_bind_int(d, 2, 1);
                sqlite3_bind_text(d, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int(d, 2, 0);
                sqlite3_bind_blob(d, 3, item.body.data(), int(item.body.size()), SQLITE_TRANSIENT);
            }
            sqlite3_step(d);
            sqlite3_reset(d);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

void BM_BatchAgainstSqlite(benchmark::State &state) {
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    const auto items = makeItems();
    using Clock = std::chrono::steady_clock;
    // The best round of each side: a busy machine slows a round, not a side.
    double batchSeconds = 1e9, plainSeconds = 1e9;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string cache = root.path() + "/cache" + std::to_string(round);
        // The counter goes up here, after both folder names are built. The first round therefore
        // uses cache0 and plain0, but sees round as 1 further down.
        const std::string plain = root.path() + "/plain" + std::to_string(round++);
        fs::create_directories(cache);
        fs::create_directories(plain);
        const std::string token = platform::sandbox::issueFileReadExtension("com.ovrin.webcached.bench", cache);
        // Run to its end before the write manager is created on the same folder and with the same
        // capacity.
        network::QFURLStorageTaskSchemaCheck(cache, network::kMinimumPersistentCacheSize * 4, ::getpid(), token).run();
        auto writer = network::QFURLWriteStorageTaskManager::create(cache, network::kMinimumPersistentCacheSize * 4,
                                                                    token, ::getpid());
        // The database opened and its statements prepared, as after a first write.
        writer->persistentDB()->writeLock();
        // The call takes no lock itself, so the write lock is held around it.
        writer->persistentDB()->openAndPrepareWriteCacheDB_NoLock();
        writer->persistentDB()->writeUnlock();
        std::vector<network::WriteCacheItem> pending;
        for (const Item &item : items) pending.push_back(network::WriteCacheItem::writeCacheItemWithKey(item.key, item.dictionary));
        // Only hands the items over. They are written when processWriteItems runs inside the timed
        // part.
        writer->setCachedKeyAndDataToWrite(std::move(pending));
        auto baseline = std::make_unique<PlainStore>(plain);
        // A regular batch: the usage measurement of every 1000th write is not part of it.
        network::gWriteTaskCounter = 0;
        state.ResumeTiming();

        // The sides take turns at going first.
        auto timed = [](auto &&work) {
            const auto start = Clock::now();
            work();
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        // Called directly on this thread rather than through the manager's queue, so the measured
        // time has no queueing in it.
        auto batch = [&] { network::QFURLStorageTaskWrite::processWriteItems(writer); };
        auto sqlite = [&] { baseline->write(items); };
        double batchRound = 0, plainRound = 0;
        // Round 1 starts with the batch, round 2 with plain SQLite, and so on. Over the 50
        // iterations each side goes first 25 times, which evens out the gain of running second.
        if (round % 2) {
            batchRound = timed(batch);
            plainRound = timed(sqlite);
        } else {
            plainRound = timed(sqlite);
            batchRound = timed(batch);
        }
        batchSeconds = std::min(batchSeconds, batchRound);
        plainSeconds = std::min(plainSeconds, plainRound);

        state.PauseTiming();
        int64_t rows = 0;
        sqlite3 *check = nullptr;
        // Counts the rows through a separate read-only connection, which sees only what has been
        // committed. If opening or preparing fails, rows stays 0 and the check below reports it.
        if (sqlite3_open_v2((cache + "/Cache.db").c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(check, "SELECT count(*) FROM cfurl_cache_receiver_data", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                rows = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        // Needed after a failed open too, since SQLite normally returns a handle even then.
        sqlite3_close(check);
        if (rows != kWrites) state.SkipWithError("the batch did not write every response");
        // Whatever is still on the manager's queue has to finish before the manager is dropped and
        // its folder removed.
        writer->queue().waitUntilAllOperationsAreFinished();
        writer.reset();
        // Closes the plain database before its folder is deleted.
        baseline.reset();
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal does not end the
        // run.
        fs::remove_all(cache, ec);
        fs::remove_all(plain, ec);
        state.ResumeTiming();
    }
    // 1e9 is the starting value and means that no round was measured. Best rounds of 3 ms and 2 ms
    // give 1.5.
    if (plainSeconds > 0 && plainSeconds < 1e9) state.counters["batch_over_sqlite"] = batchSeconds / plainSeconds;
    state.counters["batch_ms"] = batchSeconds * 1e3;
    state.counters["sqlite_ms"] = plainSeconds * 1e3;
}
// A fixed count of iterations keeps the number of rounds even, and with it the turns at going
// first.
BENCHMARK(BM_BatchAgainstSqlite)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
