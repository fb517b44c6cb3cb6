// The lock-out model on a test clock: the ladder of blocks and the pending
// wipe, one charge per entry, roll-back on cancel, a success that clears
// the record, and one journal shared by several users' models.

#include "system/keybag/daemon/lockout_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Value;
using Model = MKBDeviceLockModelEducationalMode;

class LockoutModelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/keybags"))); }
    double now() const { return platform::dispatch::currentDateSinceReferenceDate(); }
    void fail(Model &m) {
        m.notePasscodeEntryBegan();
        m.notePasscodeUnlockFailed();
    }
    Value::Dictionary journal() const {
        auto v = platform::plist::readFile(journal_);
        return v && v->isDictionary() ? *v->asDictionary() : Value::Dictionary{};
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<platform::dispatch::TestClock> clock_ = platform::dispatch::TestClock::install();
    std::string journal_ = platform::paths::resolve(kLockoutJournalPath);
};

TEST_F(LockoutModelTest, FailuresClimbTheLadderToAPendingWipe) {
    Model m(journal_, 501);
    const double blocks[] = {0, 0, 0, 0, 0, 60, 300, 900, 3600};
    double lastUnblock = kDistantPast;
    for (uint32_t n = 1; n <= 10; ++n) {
        fail(m);
        EXPECT_EQ(m.failedPasscodeAttempts(), n);
        if (n <= 9 && blocks[n - 1] > 0) lastUnblock = now() + blocks[n - 1];
        // The tenth keeps the ninth's unblock time.
        EXPECT_DOUBLE_EQ(m.timeUntilUnblockedSinceReferenceDate(), lastUnblock) << n;
        EXPECT_EQ(m.isTemporarilyBlocked(), n >= 6) << n;
        EXPECT_EQ(m.isWipePending(), n >= 10) << n;
        clock_->setCurrentDate(clock_->date() + std::chrono::seconds(1));
    }
    EXPECT_FALSE(m.isPermanentlyBlocked());
    EXPECT_EQ(journal()["501"].get(kLockFailedAttemptsKey)->uintValue(), 10u);

    // A success clears the record whole.
    m.notePasscodeEntryBegan();
    m.notePasscodeUnlockSucceeded();
    auto s = m.summary();
    EXPECT_EQ(s["FailedPasscodeAttempts"].uintValue(), 0u);
    EXPECT_EQ(s["IsWipePending"], Value(false));
    EXPECT_EQ(s["TimeUntilUnblockedSinceReferenceDate"].realValue(), 0.0);
    EXPECT_FALSE(journal().count("501"));
}

TEST_F(LockoutModelTest, OneChargePerEntryAndCancelRollsItBack) {
    Model m(journal_, 501);
    for (int i = 0; i < 6; ++i) fail(m);
    const double unblock = m.timeUntilUnblockedSinceReferenceDate();
    m.notePasscodeEntryBegan();
    m.notePasscodeEntryBegan();  // still the same entry
    EXPECT_EQ(m.failedPasscodeAttempts(), 7u);
    EXPECT_GT(m.timeUntilUnblockedSinceReferenceDate(), unblock);
    m.notePasscodeEntryCancelled();
    EXPECT_EQ(m.failedPasscodeAttempts(), 6u);
    EXPECT_DOUBLE_EQ(m.timeUntilUnblockedSinceReferenceDate(), unblock);
    EXPECT_EQ(journal()["501"].get(kLockFailedAttemptsKey)->uintValue(), 6u);
    // A failure with no entry began counts nothing.
    m.notePasscodeUnlockFailed();
    EXPECT_EQ(m.failedPasscodeAttempts(), 6u);

    // A cancel on a fresh record removes what the charge added.
    Model other(journal_, 502);
    other.notePasscodeEntryBegan();
    other.notePasscodeEntryCancelled();
    EXPECT_EQ(journal()["502"].get(kLockFailedAttemptsKey), nullptr);
}

TEST_F(LockoutModelTest, TheSummaryAnswersTheSecondsLeft) {
    Model m(journal_, 501);
    for (int i = 0; i < 7; ++i) fail(m);  // a 300-second block
    clock_->setCurrentDate(clock_->date() + std::chrono::seconds(100));
    EXPECT_DOUBLE_EQ(m.summary()["TimeUntilUnblockedSinceReferenceDate"].realValue(), 200.0);
    clock_->setCurrentDate(clock_->date() + std::chrono::seconds(400));
    EXPECT_DOUBLE_EQ(m.summary()["TimeUntilUnblockedSinceReferenceDate"].realValue(), 0.0);
    EXPECT_EQ(m.summary()["FailedPasscodeAttempts"].uintValue(), 7u);
}

TEST_F(LockoutModelTest, UsersSharingTheJournalKeepEachOthersRecords) {
    Model a(journal_, 501), b(journal_, 502), nobody(journal_, static_cast<uint32_t>(-1));
    fail(a);
    fail(b);
    fail(b);
    // Someone else's record written meanwhile stays too.
    auto j = journal();
    j["503"] = Value(Value::Dictionary{{kLockFailedAttemptsKey, Value(uint64_t{4})}});
    ASSERT_TRUE(platform::plist::writeFileAtomically(journal_, Value(j), platform::plist::Format::Binary));
    fail(a);
    fail(nobody);
    j = journal();
    EXPECT_EQ(j["501"].get(kLockFailedAttemptsKey)->uintValue(), 2u);
    EXPECT_EQ(j["502"].get(kLockFailedAttemptsKey)->uintValue(), 2u);
    EXPECT_EQ(j["503"].get(kLockFailedAttemptsKey)->uintValue(), 4u);
    EXPECT_EQ(j["-1"].get(kLockFailedAttemptsKey)->uintValue(), 1u);

    // A later model of the same user reads its record back.
    Model again(journal_, 502);
    EXPECT_EQ(again.failedPasscodeAttempts(), 2u);
}

TEST_F(LockoutModelTest, AFailedWriteIsLoggedAndMadeAgain) {
    sys::testing::LogLines log;
    Model m(journal_, 501);
    // The journal cannot be replaced while a folder stands in its place.
    ASSERT_TRUE(std::filesystem::create_directory(journal_));
    fail(m);
    EXPECT_EQ(m.failedPasscodeAttempts(), 1u);
    EXPECT_TRUE(log.contains("Could not write"));
    std::filesystem::remove(journal_);
    fail(m);
    EXPECT_EQ(journal()["501"].get(kLockFailedAttemptsKey)->uintValue(), 2u);
    EXPECT_TRUE(log.contains("again"));
}

// Counts in the journal that the field cannot hold: no number reads as none,
// one past its range is held at its top, and a failure there keeps it there.
TEST_F(LockoutModelTest, ACountTheFieldCannotHoldReadsAsNoneOrItsTop) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Value::Dictionary j{{"501", Value(Value::Dictionary{{kLockFailedAttemptsKey, Value(nan)}})},
                        {"502", Value(Value::Dictionary{{kLockFailedAttemptsKey, Value(uint64_t{1} << 40)}})}};
    ASSERT_TRUE(platform::plist::writeFileAtomically(journal_, Value(j), platform::plist::Format::Binary));

    Model unnumbered(journal_, 501);
    EXPECT_EQ(unnumbered.failedPasscodeAttempts(), 0u);
    fail(unnumbered);
    EXPECT_EQ(unnumbered.failedPasscodeAttempts(), 1u);

    Model high(journal_, 502);
    EXPECT_EQ(high.failedPasscodeAttempts(), UINT32_MAX);
    fail(high);
    EXPECT_EQ(high.failedPasscodeAttempts(), UINT32_MAX);
    EXPECT_TRUE(high.isWipePending());
    EXPECT_EQ(journal()["502"].get(kLockFailedAttemptsKey)->uintValue(), uint64_t{UINT32_MAX});
}

}  // namespace
