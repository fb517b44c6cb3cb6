// The paired-sync service's state: which records are taken, and a
// published state reaching an observer and the stored answer.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/companionsync/paired_sync_state.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::companionsync;

// Each refused row breaks one rule and keeps the rest valid, so a failure points at a single
// check. The rows at 0, 100, 101 and -1 pin the progress range as 0 to 100 with both ends taken.
// The state may arrive as a signed or an unsigned number as long as it is not negative.
TEST(PairedSyncState, RecordsAreTakenOnlyWithAProgressInRangeAndAnUnsignedState) {
    auto record = [](Value progress, Value state) {
        Value d = Value::dictionary();
        // A null argument leaves its key out, so those rows test a missing entry and not an entry
        // that holds null.
        if (!progress.isNull()) d.set(kPairedSyncGlobalProgressKey, progress);
        if (!state.isNull()) d.set(kPairedSyncProgressStateKey, state);
        return d;
    };
    struct {
        Value value;
        bool taken;
    } cases[] = {
        {record(Value(int64_t(57)), Value(int64_t(1))), true},
        {record(Value(int64_t(0)), Value(uint64_t(3))), true},
        {record(Value(int64_t(100)), Value(int64_t(3))), true},
        {record(Value(int64_t(101)), Value(int64_t(1))), false},
        {record(Value(int64_t(-1)), Value(int64_t(1))), false},
        {record(Value(int64_t(5)), Value(int64_t(-3))), false},
        {record(Value("57"), Value(int64_t(1))), false},
        {record(Value(), Value(int64_t(1))), false},
        {record(Value(int64_t(5)), Value()), false},
        {Value(int64_t(5)), false},
    };
    for (const auto &c : cases) EXPECT_EQ(PairedSyncState::fromValue(c.value).has_value(), c.taken) << c.value.description();

    Value labelled = record(Value(int64_t(5)), Value(int64_t(1)));
    // One character over the limit refuses the whole record and does not shorten the label,
    // although progress 5 and state 1 are good.
    labelled.set(kPairedSyncActivityLabelKey, std::string(kPairedSyncMaxLabel + 1, 'x'));
    EXPECT_FALSE(PairedSyncState::fromValue(labelled));
    // The label is made valid first, so the refusal that follows can only come from the migration
    // entry, where the number 1 does not pass for true.
    labelled.set(kPairedSyncActivityLabelKey, "Syncing Photos");
    labelled.set(kPairedSyncMigrationKey, Value(int64_t(1)));
    EXPECT_FALSE(PairedSyncState::fromValue(labelled));
    labelled.set(kPairedSyncMigrationKey, true);
    auto s = PairedSyncState::fromValue(labelled);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->activityLabel, "Syncing Photos");
    EXPECT_TRUE(s->migrationSync);
}

// The delegate is called on the observer's queue while the test thread polls, so the list is
// filled and counted under one mutex.
struct Recorder : PairedSyncStateObserverDelegate {
    void syncStateObserverDidChangeSyncState(const PairedSyncState &s) override {
        std::lock_guard lock(mutex);
        states.push_back(s);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return states.size();
    }
    std::mutex mutex;
    std::vector<PairedSyncState> states;
};

TEST(PairedSyncState, APublishedStateReachesObserversAndStaysAsTheCurrentOne) {
    // The final 0 leaves a value already set in the environment as it is.
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
    corvel::testing::TempRoot root;
    auto recorder = std::make_shared<Recorder>();
    auto observer = PairedSyncStateObserver::createWithDelegateQueue(recorder, dispatch::Queue::createSerial("test.sync"));
    ASSERT_TRUE(observer);
    // Before anything is published the current state reads as progress 0.
    EXPECT_EQ(currentPairedSyncState().globalProgress, 0);
    PairedSyncState state;
    state.globalProgress = 57;
    state.syncProgressState = 1;
    state.activityLabel = "Syncing";
    ASSERT_TRUE(publishPairedSyncState(state));
    // Delivery goes through the queue and may come after publish returns, so the test waits before
    // it looks at the first entry.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return recorder->count() == 1; }));
    EXPECT_EQ(recorder->states[0].globalProgress, 57);
    EXPECT_EQ(recorder->states[0].activityLabel, "Syncing");
    EXPECT_EQ(observer->syncState().globalProgress, 57);

    state.globalProgress = 100;
    state.syncProgressState = kPairedSyncProgressStateComplete;
    ASSERT_TRUE(publishPairedSyncState(state));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return recorder->count() == 2; }));
    EXPECT_EQ(recorder->states[1].syncProgressState, kPairedSyncProgressStateComplete);
}

// A state that cannot be kept (the domain's file is not a file) is not told
// as published, though observers still hear of it; the kept state stays the
// last one kept, whole.
TEST(PairedSyncState, AStateThatCannotBeKeptIsReportedSo) {
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
    corvel::testing::TempRoot root;
    PairedSyncState state;
    state.globalProgress = 40;
    state.syncProgressState = 1;
    // This first publish must succeed: it leaves the file that is moved aside below and the 40
    // that is expected at the end.
    ASSERT_TRUE(publishPairedSyncState(state));

    const std::string file = prefs::pathForDomain(kPairedSyncStateDomain);
    ASSERT_EQ(std::rename(file.c_str(), (file + ".kept").c_str()), 0);
    // A directory at the file's path makes the write fail, while the good file waits under its
    // other name.
    ASSERT_TRUE(std::filesystem::create_directory(file));
    state.globalProgress = 90;
    Error error;
    EXPECT_FALSE(publishPairedSyncState(state, &error));
    EXPECT_FALSE(error.domain().empty());

    // The directory has to go first, since a plain file cannot be renamed onto a directory.
    std::filesystem::remove(file);
    ASSERT_EQ(std::rename((file + ".kept").c_str(), file.c_str()), 0);
    prefs::synchronize(kPairedSyncStateDomain);
    // The answer is 40 and not 90, so the failed publish left no trace in the kept state.
    EXPECT_EQ(currentPairedSyncState().globalProgress, 40);
}

}  // namespace
