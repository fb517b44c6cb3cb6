/*
 * Runs the storage tasks against a cache database in a temporary folder and judges them mainly by
 * row counts, queue lengths and log messages. The fixture runs a schema check first, so that the
 * tables exist, and then creates the write manager that most tests use. Work goes through that
 * manager's queue, so a test either drains the queue before it counts rows, or parks a Gate in it
 * to see what has piled up behind. The write counter is a global that outlives a test, so the
 * fixture sets it back to zero each time.
 */
#include "network/urlcache/storage_tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "network/urlcache/tests/cache_db_count.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace network;
using platform::Value;
using urlcache_testing::count;

// A bodySize of 0 leaves out both CC5 and CC6 instead of storing an empty body, and a null
// partition leaves out CC13. When a body is present, CC6 repeats the byte length of CC5.
Value response(size_t bodySize, const char *partition = nullptr) {
    Value dict = Value::dictionary();
    dict.set("CC1", int64_t(7));
    dict.set("CC7", int64_t(3));
    dict.set("CC8", Value(platform::Bytes{1, 2, 3}));
    if (bodySize) {
        dict.set("CC5", Value(platform::Bytes(bodySize, 'b')));
        dict.set("CC6", int64_t(bodySize));
    }
    if (partition) dict.set("CC13", partition);
    return dict;
}

// Holds a manager's queue until opened, so what waits behind it can be seen.
struct Gate {
    // Guards entered and open, which the test's thread and the queue's thread both touch.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;
    // Returns once the operation is running, not merely queued, so whatever is added next is
    // certain to arrive after it. The operation captures this Gate by pointer: call release() and
    // drain the queue before the Gate goes out of scope, or the queue would touch a dead mutex.
    void block(QFURLStorageTaskManager &manager) {
        manager.queue().addOperationWithBlock([this] {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            // Waiting gives up the mutex, which lets block() wake and see entered, and later lets
            // release() set open. The predicate keeps a spurious wakeup from opening the gate.
            changed.wait(lock, [&] { return open; });
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class StorageTasksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        fs::create_directories(dir);
        gWriteTaskCounter = 0;
        // Must come before any write or count: it builds the tables that entries() reads. It has
        // finished when run() returns, so no wait is needed.
        QFURLStorageTaskSchemaCheck(dir, kMinimumPersistentCacheSize, ::getpid(), token()).run();
        writer = QFURLWriteStorageTaskManager::create(dir, kMinimumPersistentCacheSize, token(), ::getpid());
    }
    void TearDown() override {
        // The pointer is null here when a test has already reset the manager itself.
        if (writer) writer->queue().waitUntilAllOperationsAreFinished();
        writer.reset();
        platform::log::setStderrEnabled(true);
    }
    std::string token() { return platform::sandbox::issueFileReadExtension("com.ovrin.webcached.test", dir); }
    // Running the task only puts the item on the manager's list and, if no batch is pending,
    // schedules one. The row can be counted once the queue has drained.
    void write(const std::string &key, size_t bodySize = 0, const char *partition = nullptr) {
        std::make_shared<QFURLStorageTaskWrite>(writer, response(bodySize, partition), key)->run();
    }
    int64_t entries() { return count(file, "SELECT count(*) FROM cfurl_cache_response"); }

    // Members are initialised in this order, and dir is built from root and file from dir, so the
    // three can't be rearranged.
    corvel::testing::TempRoot root;
    platform::log::MemorySink logs;
    std::string dir = root.path() + "/cache";
    std::string file = dir + "/Cache.db";
    std::shared_ptr<QFURLWriteStorageTaskManager> writer;
};

TEST_F(StorageTasksTest, PendingWritesGoInBatchesOf200WithAFollowUpBatchForTheRest) {
    std::vector<WriteCacheItem> items;
    for (int i = 0; i < 201; ++i)
        items.push_back(WriteCacheItem::writeCacheItemWithKey("https://a.example/" + std::to_string(i), response(10)));
    // Filling the list directly schedules nothing, so the batch run by hand below is the first to
    // see the 201 items.
    writer->setCachedKeyAndDataToWrite(std::move(items));
    Gate gate;
    gate.block(*writer);
    // Runs one batch on this thread, past the gated queue: 200 of the 201 items are written, 1
    // stays on the list, and a follow-up is queued for it. The gate keeps that follow-up from
    // running before the counts are checked.
    QFURLStorageTaskWrite::processWriteItems(writer);
    EXPECT_EQ(entries(), 200);
    EXPECT_EQ(writer->cachedKeyAndDataToWrite().size(), 1u);
    EXPECT_EQ(writer->operationCount(), 2u);  // the gate and the follow-up batch
    EXPECT_EQ(gWriteTaskCounter.load(), 200);
    gate.release();
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(), 201);
    EXPECT_TRUE(writer->cachedKeyAndDataToWrite().empty());
}

TEST_F(StorageTasksTest, WritesArrivingWhileNoBatchIsPendingScheduleOneBatch) {
    Gate gate;
    gate.block(*writer);
    write("https://a.example/1");
    write("https://a.example/2");
    // The gate and one batch: the first write found the list empty and scheduled it, the second
    // only added its item.
    EXPECT_EQ(writer->operationCount(), 2u);
    EXPECT_EQ(writer->cachedKeyAndDataToWrite().size(), 2u);
    gate.release();
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(), 2);
    // The list went empty, so the next write schedules a batch of its own.
    write("https://a.example/3");
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(), 3);
}

TEST_F(StorageTasksTest, AWriteWithoutAResponseIsLoggedAndDropped) {
    std::make_shared<QFURLStorageTaskWrite>(writer, std::nullopt, "https://a.example/")->run();
    EXPECT_EQ(writer->operationCount(), 0u);
    EXPECT_TRUE(writer->cachedKeyAndDataToWrite().empty());
    EXPECT_TRUE(logs.contains("NetworkStorageTaskWrite-run: no cached response or request."));
}

TEST_F(StorageTasksTest, TheBatchPassing1000WritesMeasuresUsageAndRestartsTheCount) {
    // Starting at 1000 lets a single write pass the threshold. The counter then ends at 0, not 1,
    // so the write that passed it isn't carried into the next round.
    gWriteTaskCounter = 1000;
    write("https://a.example/1", 100);
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(gWriteTaskCounter.load(), 0);
    auto *db = writer->persistentDB();
    // Measured from disk, not the running total the write added to.
    EXPECT_EQ(db->currentTotalPersistentCacheUsage(), db->currentFSBackedUsage() + db->currentSQLiteDBUsage());
    write("https://a.example/2", 100);
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(gWriteTaskCounter.load(), 1);
}

TEST_F(StorageTasksTest, AWriteThatOutgrowsTheLimitShrinksTheCacheBehindItsBatch) {
    // Three file-backed bodies of 2 MiB pass the 5 MiB limit.
    for (int i = 0; i < 3; ++i) {
        // Two bodies make 4 MiB and still fit; the third makes 6 MiB. Draining the queue after
        // each write gives each body its own batch, and the last wait also covers the shrink.
        write("https://a.example/" + std::to_string(i), 2 << 20);
        writer->queue().waitUntilAllOperationsAreFinished();
    }
    // Dropping one body would already have brought the total back to 4 MiB, yet the shrink leaves
    // no rows at all.
    EXPECT_EQ(entries(), 0);
    auto *db = writer->persistentDB();
    EXPECT_FALSE(db->performingShrink());
    EXPECT_LT(db->currentTotalPersistentCacheUsage(), uint64_t(1) << 20);
}

TEST_F(StorageTasksTest, AShrinkIsScheduledOnlyWhenNothingElseWaits) {
    Gate gate;
    gate.block(*writer);
    // This empty block is the work that waits. With the gate it makes two operations, and the
    // count stays at two after the shrink is asked for.
    writer->queue().addOperationWithBlock([] {});
    auto shrink = std::make_shared<QFURLStorageTaskShrink>(writer);
    shrink->setCacheDBInstanceToUpdateAfterShrink(writer->persistentDB());
    shrink->run();
    EXPECT_EQ(writer->operationCount(), 2u);
    EXPECT_FALSE(writer->persistentDB()->performingShrink());
    gate.release();
    writer->queue().waitUntilAllOperationsAreFinished();

    // A read manager needs an empty queue.
    auto reader = QFURLReadStorageTaskManager::create(dir, kMinimumPersistentCacheSize, token(), ::getpid());
    auto idle = std::make_shared<QFURLStorageTaskShrink>(reader);
    idle->setCacheDBInstanceToUpdateAfterShrink(reader->persistentDB());
    idle->run();
    reader->queue().waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(reader->persistentDB()->performingShrink());
    EXPECT_GT(reader->persistentDB()->currentSQLiteDBUsage(), 0u);
}

TEST_F(StorageTasksTest, WithoutATaskManagerAnOversizedCacheIsLoggedNotShrunk) {
    QFURLStorageURLCacheDB db(dir, kMinimumPersistentCacheSize, ::getpid());
    // The lock is held around the whole transaction, since the _NoLock methods leave locking to
    // their caller. The 6 MiB body exceeds the limit, but with a null manager there is no queue to
    // shrink on, so the row stays.
    db.writeLock();
    ASSERT_TRUE(db.beginTransaction_NoLock());
    EXPECT_TRUE(db.writeDBwithCachedResponse_NoLockWithKeyTaskManager(response(6 << 20), "https://a.example/", nullptr));
    db.commitTransaction_NoLock();
    db.writeUnlock();
    EXPECT_TRUE(logs.contains("ERROR: the provided task-manager is not valid.  Cannot shrink."));
    EXPECT_EQ(entries(), 1);
}

TEST_F(StorageTasksTest, EachTaskRunsItsOperationOnItsManager) {
    auto reader = QFURLReadStorageTaskManager::create(dir, kMinimumPersistentCacheSize, token(), ::getpid());
    write("https://a.example/1", 0, "p1");
    write("https://b.example/1");
    write("https://c.example/1");
    writer->queue().waitUntilAllOperationsAreFinished();

    NameList hosts, partitions;
    // The hosts are compared without draining the queue, so this completion has to run before the
    // call returns.
    std::make_shared<QFURLStorageTaskCopyHostNames>(std::nullopt, reader)->runWithCompletion([&](NameList n) {
        hosts = std::move(n);
    });
    EXPECT_EQ(hosts, (NameList{{"a.example", "b.example", "c.example"}}));
    // Here the queue is drained before the comparison. The completion writes to a local by
    // reference, so that local must live until then.
    std::make_shared<QFURLStorageTaskCopyAllPartitionNames>(reader)->runWithCompletion([&](NameList n) {
        partitions = std::move(n);
    });
    reader->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(partitions, (NameList{{"p1"}}));

    std::vector<bool> deleted;
    for (int i = 0; i < 2; ++i)
        std::make_shared<QFURLStorageTaskDeleteResponseForRequest>("https://b.example/1", writer)
            ->runWithCompletion([&](bool d) { deleted.push_back(d); });
    // The second deletion finds no row left and reports false.
    EXPECT_EQ(deleted, (std::vector<bool>{true, false}));

    // Host names match whatever their case. Of the three rows, b.example went above and a.example
    // goes here, which leaves 1.
    std::make_shared<QFURLStorageTaskDeleteHostNames>(std::vector<std::string>{"A.EXAMPLE"}, std::nullopt, writer)
        ->run();
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(), 1);
    std::make_shared<QFURLStorageTaskDeleteAllResponses>(writer)->run();
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(platform::ipc::openTransactionCount(), 0);
}

TEST_F(StorageTasksTest, DeletionSinceADateRunsOnTheWriteQueue) {
    write("https://a.example/1");
    writer->queue().waitUntilAllOperationsAreFinished();
    // The row was written moments ago, so it falls after a date one hour back and is deleted.
    std::make_shared<QFURLStorageTaskDeleteResponsesSinceDate>(std::chrono::system_clock::now() - std::chrono::hours(1),
                                                               writer)
        ->run();
    writer->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(), 0);
}

TEST_F(StorageTasksTest, ATokenThatCannotBeConsumedIsLoggedAndTheManagerStillWorks) {
    auto manager = QFURLWriteStorageTaskManager::create(dir, kMinimumPersistentCacheSize, "not a token", ::getpid());
    EXPECT_LT(manager->sandboxExtensionHandle(), 0);
    EXPECT_TRUE(logs.contains("Failed to consume the sandbox extension for path-=" + dir));
    std::make_shared<QFURLStorageTaskWrite>(manager, response(0), "https://a.example/")->run();
    manager->queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(entries(), 1);
}

TEST_F(StorageTasksTest, TheManagerReleasesItsExtensionWhenItGoes) {
    // Kept in a local because the manager is gone when the handle is tried again. An extension can
    // be released once, so false below shows that the manager had already done it.
    const int64_t handle = writer->sandboxExtensionHandle();
    ASSERT_GT(handle, 0);
    writer.reset();
    EXPECT_FALSE(platform::sandbox::releaseExtension(handle));
}

// Uses no fixture, because the fixture's SetUp would already have created Cache.db.
TEST(StorageTasksSchemaCheckTest, RunsOnlyWithAPathASizeAndAPid) {
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    struct Case {
        std::string dir;
        int32_t size;
        int32_t pid;
        bool builds;
    };
    const std::string dir = root.path() + "/cache";
    fs::create_directories(dir);
    // The case that builds must stay last: the file it creates would still exist for any case
    // after it.
    const Case cases[] = {
        {dir, kMinimumPersistentCacheSize, 0, false},
        {dir, 0, ::getpid(), false},
        {"", kMinimumPersistentCacheSize, ::getpid(), false},
        {dir, kMinimumPersistentCacheSize, ::getpid(), true},
    };
    for (const auto &c : cases) {
        QFURLStorageTaskSchemaCheck(c.dir, c.size, c.pid, "").run();
        EXPECT_EQ(fs::exists(dir + "/Cache.db"), c.builds) << c.size << " " << c.pid << " " << c.dir;
    }
    EXPECT_EQ(count(dir + "/Cache.db", "SELECT schema_version FROM cfurl_cache_schema_version"),
              kCurrentCacheSchemaVersion);
    platform::log::setStderrEnabled(true);
}

}  // namespace
