// VitalsStoreMover against a stand-in store (answers, failures, a store
// slower than the wait on a test clock) and against the platform's store
// under a fresh root.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/health/store.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/VitalsStoreMover/vitals_store_mover.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using platform::Error;
using software::VitalsHealthStore;
using software::VitalsStoreMover;
namespace fs = std::filesystem;

// Plays the health store without a database. It counts the migrations asked of it and answers from
// another thread, or leaves the answer to the test.
class FakeStore : public VitalsHealthStore {
  public:
    bool available = true;
    // Answer at once with this outcome, or keep the completion for later.
    enum class Answer { Succeed, Fail, Hold } answer = Answer::Succeed;
    // Atomic because the slow-store test reads it while the migration runs on another thread.
    std::atomic<int> calls{0};
    Completion held;

    bool isHealthDataAvailable() override { return available; }
    void migrateDatabase(Completion completion) override {
        ++calls;
        if (answer == Answer::Hold) {
            held = std::move(completion);
            return;
        }
        // The outcome is worked out before the thread starts and the completion moves into it, so
        // the detached thread never touches this object and may outlive it.
        std::thread([completion = std::move(completion), ok = answer == Answer::Succeed] {
            completion(ok, ok ? Error() : Error::make("com.ovrin.health", 3, "the disk is full"));
        }).detach();
    }
};

// One run: what the store is set to do, then the result, the number of store calls and the log
// line expected.
struct Case {
    const char *name;
    bool available;
    FakeStore::Answer answer;
    bool result;
    int calls;
    const char *logged;
};

// An unsupported device counts as success with 0 store calls, which shows that availability is
// asked first. A reported failure is the one case here that returns false.
TEST(VitalsStoreMoverTest, AnswersByTheStoreAndWhetherTheDeviceKeepsHealthData) {
    const Case cases[] = {
        {"unsupported", false, FakeStore::Answer::Succeed, true, 0,
         "Skipping Health Migration because health is not supported on this device"},
        {"success", true, FakeStore::Answer::Succeed, true, 1, "Health migration completed successfully"},
        // A store that says it failed fails the run, so the daemon records it.
        {"failure", true, FakeStore::Answer::Fail, false, 1, "Health migration failed: the disk is full"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::MemorySink sink;
        auto store = std::make_shared<FakeStore>();
        store->available = c.available;
        store->answer = c.answer;
        VitalsStoreMover mover;
        // Has to come before performMigration, which would otherwise create the platform's store.
        mover.setHealthStore(store);
        EXPECT_EQ(mover.dataClassName(), "Health");
        EXPECT_EQ(mover.performMigration(), c.result);
        EXPECT_EQ(store->calls, c.calls);
        EXPECT_TRUE(waitUntil([&] { return sink.contains(c.logged); }));
    }
}

// The store holds its completion past the wait of 10 seconds. The run must not end at 9, must end
// with true at 10, and the late completion must still work.
TEST(VitalsStoreMoverTest, ASlowStoreIsAnsweredAfterTheWaitAndStillLogsItsOutcome) {
    auto clock = platform::dispatch::TestClock::install();
    platform::log::MemorySink sink;
    auto store = std::make_shared<FakeStore>();
    store->answer = FakeStore::Answer::Hold;
    VitalsStoreMover mover;
    mover.setHealthStore(store);
    std::atomic<bool> done{false}, result{false};
    std::thread run([&] {
        result = mover.performMigration();
        done = true;
    });
    // The deadline has to be pending before the clock moves, or the advances below would not count
    // towards it. It is set after migrateDatabase returns, so by then the completion is held as
    // well.
    ASSERT_TRUE(waitUntil([&] { return store->calls == 1 && clock->pendingDeadlines() > 0; }));
    clock->advance(VitalsStoreMover::kMigrationWait - 1s);
    std::this_thread::sleep_for(50ms);  // a wrong early answer would show by now
    EXPECT_FALSE(done);
    clock->advance(1s);
    run.join();
    EXPECT_TRUE(result);
    // The migration has already returned; the completion still has its state because it shares
    // ownership of it.
    store->held(true, Error());
    EXPECT_TRUE(sink.contains("Health migration completed successfully"));
}

class PlatformStoreTest : public ::testing::Test {
  protected:
    // Replaces the device facts under the test root; call it before anything that depends on them.
    void writeFacts(const platform::Value::Dictionary &facts) {
        const std::string path = platform::devicefacts::factsFilePath();
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, platform::Value(facts), platform::plist::Format::Xml));
    }
    corvel::testing::TempRoot root_;
};

// The older store is a database with one table and no version set, which SQLite reports as
// user_version 0. No store is given to the mover, so it makes the platform's own.
TEST_F(PlatformStoreTest, BringsAnOlderStoreToTheCurrentSchema) {
    const std::string path = platform::health::databasePath();
    fs::create_directories(fs::path(path).parent_path());
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE settings (key TEXT PRIMARY KEY, value BLOB NOT NULL)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        // Closed before the mover runs, so that this connection cannot stand in the way of the
        // migration.
        sqlite3_close(db);
    }
    VitalsStoreMover mover;
    EXPECT_TRUE(mover.performMigration());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // At least 1 rather than an exact number, so that a later schema version does not break the
    // test.
    EXPECT_GE(sqlite3_column_int(s, 0), 1);
    // The statement goes first, since sqlite3_close refuses a connection that still has one open.
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_F(PlatformStoreTest, ADeviceWithoutHealthDataLeavesTheStoreAlone) {
    writeFacts({{platform::health::kHealthDataAvailableFact, platform::Value(false)}});
    // Checks that the written fact took effect, without which the rest would prove nothing.
    EXPECT_FALSE(platform::health::isHealthDataAvailable());
    VitalsStoreMover mover;
    EXPECT_TRUE(mover.performMigration());
    // The root starts without a database, so a file here would mean that the store was opened
    // after all.
    EXPECT_FALSE(fs::exists(platform::health::databasePath()));
}

}  // namespace
