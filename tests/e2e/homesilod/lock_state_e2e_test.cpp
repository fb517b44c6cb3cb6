// homesilod's lock-state queue against corvel-keystored as a real process:
// suspended while the key store reports the device locked, resumed at
// unlock, once per change however many times the lock status is posted;
// and a protection change that meets the lock before its notification is
// handled, whatever the lock state then reads.

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/log/file_logger.h"
#include "platform/notify/named.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/daemon.h"
#include "software/containers/data_protection.h"
#include "tests/e2e/keystore/key_store_process.h"

namespace {

namespace ks = platform::keystore;
using corvel::testing::waitUntil;

// Sets up a key store whose system bag has a passcode, and feeds its lock notifications to
// HSMLockState in this process. Tests change the lock through key store calls, then judge the
// shared state's counters once the notification has been handled on queue_.
class LockStateE2E : public keystore_e2e::KeyStoreProcessTest {
  protected:
    void SetUp() override {
        KeyStoreProcessTest::SetUp();
        ks::CallOutput out;
        // The new bag's handle comes back in out.scalars[0] and is what the next call installs as
        // system bag. An unlock later has to present this same passcode.
        ASSERT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1),
                                                ks::Argument::bytes(keystore_e2e::bytesOf("135790"))},
                       &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagSetSystem,
                       {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        // The state is shared by the whole process, so counts left by an earlier test would spoil
        // the exact comparisons below. It is cleared before the registration can deliver anything
        // into it.
        software::HSMLockState::shared().reset();
        // As the daemon registers, on a queue of the test's own.
        ASSERT_EQ(platform::notify::registerDispatch(ks::kLockStatusNotification, &token_, queue_,
                                                     [this](int) {
                                                         // The count goes up after the callback returns, so a
                                                         // waiter that sees the new count knows the lock
                                                         // state has already been updated.
                                                         software::protclassd_notification_callback();
                                                         ++deliveries_;
                                                     }),
                  0u);
        // Called directly to take in the starting state without waiting for a post; deliveries_ is
        // not raised by it.
        software::protclassd_notification_callback();
    }
    void TearDown() override {
        // Cancelled ahead of the reset, so that later posts are not handled against the state just
        // cleared.
        platform::notify::cancel(token_);
        software::HSMLockState::shared().reset();
        KeyStoreProcessTest::TearDown();
    }
    // Posts the status n times and waits until every post was handled.
    void postAndWait(int n) {
        // Read before posting, since deliveries may start at once: with 1 handled and n = 3 the
        // wait is for 4. The test is >= because the key store's own notifications arrive through
        // the same registration and count too.
        const int want = deliveries_.load() + n;
        for (int i = 0; i < n; ++i) platform::notify::post(ks::kLockStatusNotification);
        ASSERT_TRUE(waitUntil([&] { return deliveries_.load() >= want; }));
    }

    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("lockstate.test");
    int token_ = -1;
    // Atomic because the queue's thread raises it while the test's thread polls it.
    std::atomic<int> deliveries_{0};
};

TEST_F(LockStateE2E, SuspendedWhileLockedResumedAtUnlockOncePerChange) {
    auto &state = software::HSMLockState::shared();
    EXPECT_EQ(state.lastLockState(), 0);
    ASSERT_EQ(call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    // The lock call returning does not mean that the notification was handled, so the test waits
    // for the state itself.
    ASSERT_TRUE(waitUntil([&] { return state.lastLockState() == 1; }));
    // Three more posts with the lock unchanged: each runs the callback again, yet the suspension
    // count has to stay at 1.
    postAndWait(3);
    EXPECT_EQ(state.suspensions(), 1u);
    std::atomic<bool> ran{false};
    state.queue()->async([&] { ran = true; });
    postAndWait(1);
    EXPECT_FALSE(ran.load());  // protection changes wait while locked
    ASSERT_EQ(call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(keystore_e2e::bytesOf("135790"))}),
              ks::kKeyStoreSuccess);
    // The block queued during the lock doubles as the probe: it can run only once the queue has
    // been resumed.
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    postAndWait(3);
    EXPECT_EQ(state.resumptions(), 1u);
    EXPECT_EQ(state.suspensions(), 1u);
    EXPECT_EQ(state.lastLockState(), 0);
}

// The lock state as read when a protection change has just met the locked
// device, its notification not handled yet.
struct LockRead {
    // Becomes the suffix of the test's name, so it must be unique in the list and a valid
    // googletest name: letters and digits, no spaces.
    const char *name;
    int state;
};
// googletest finds this by argument-dependent lookup, so it has to stay in LockRead's namespace;
// without it a failure would show the struct's raw bytes.
void PrintTo(const LockRead &read, std::ostream *os) { *os << read.name; }

// Runs the protection change inside the test process against a really locked key store, while the
// test chooses what the lock state reads. The fixture itself registers no lock handler: the test
// calls the notification callback by hand, which leaves a gap between the lock and its handling.
class LockedProtectionChangeE2E : public keystore_e2e::KeyStoreProcessTest,
                                  public ::testing::WithParamInterface<LockRead> {
  protected:
    void SetUp() override {
        KeyStoreProcessTest::SetUp();
        ks::CallOutput out;
        ASSERT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1),
                                                ks::Argument::bytes(keystore_e2e::bytesOf("135790"))},
                       &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagSetSystem,
                       {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        forgetSharedObjects();
        logs_ = root_.path() + "/hsm-logs";
        auto logger = platform::log::FileLogger::open("com.ovrin.homesilod", logs_, 5);
        ASSERT_TRUE(logger);
        // retriesLogged() counts messages in the files under logs_, so without disk logging it
        // would find none.
        logger->enableDiskLogging(1, 1 << 20);
        software::setHSMLogger(logger);
        // Unlocked, the queue running, as at the daemon's start.
        software::HSMLockState::shared().reset();
        software::protclassd_notification_callback();
        ASSERT_EQ(software::HSMLockState::shared().lastLockState(), 0);
        // User 501, app_ and class 2 have to match the arguments of the protection change in the
        // test, which finds this container by them.
        uint64_t code = software::kHSMSuccess;
        auto m = admin_.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            501, &app_, true, 2, false, true, &code);
        ASSERT_TRUE(m) << code;
        // Made before the change, so its class shows whether the change has reached files already
        // in the container.
        note_ = m->url() + "/Documents/note";
        std::ofstream(note_) << "x";
        ASSERT_TRUE(std::filesystem::exists(note_));
    }
    void TearDown() override {
        software::HSMLockState::shared().reset();
        software::setHSMLogger(nullptr);
        forgetSharedObjects();
        KeyStoreProcessTest::TearDown();
    }
    static void forgetSharedObjects() {
        // The empty block waits its turn behind work already on that queue, so the work is not
        // left running while the shared instances are dropped.
        software::HSMClientConnection::deathRowQueue()->sync([] {});
        software::HSMCodeSigningMapping::resetSharedInstanceForTesting();
        software::HSMContainerCache::resetSharedInstanceForTesting();
        software::HSMGlobalConfiguration::resetSharedInstanceForTesting();
    }
    // How many runs of the change found the device locked.
    size_t retriesLogged() const {
        size_t n = 0;
        std::error_code ec;
        // With the error_code overload a missing folder yields no entries, giving 0 instead of an
        // exception.
        for (const auto &e : std::filesystem::directory_iterator(logs_, ec)) {
            const std::string text = corvel::testing::readFile(e.path().string());
            // Stepping one past the start of a match keeps the search from finding the same one
            // again.
            for (size_t at = 0; (at = text.find("Retrying container protection update", at)) != std::string::npos; ++at)
                ++n;
        }
        return n;
    }
    static int classOf(const std::string &path) {
        int c = -1;
        EXPECT_EQ(ks::getProtectionClassOfPath(path, &c, false), 0) << path;
        return c;
    }

    const std::string app_ = "com.ex.e2e.locked";
    software::HSMClientConnection admin_{std::string("com.ovrin.installer"), true};
    std::string logs_, note_;
};

TEST_P(LockedProtectionChangeE2E, TheRetryWaitsForTheUnlockWithoutSpinning) {
    auto &state = software::HSMLockState::shared();
    // Installed before the change is asked for, so that a held-back retry is timed by this clock
    // and comes due when the test advances it.
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_EQ(call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    const int read = GetParam().state;
    // The key store stays locked in all five cases; just the reading differs. "Unlocked" is thus a
    // reading that contradicts the refusal the change meets.
    state.setLockStateReader([read] { return read; });
    struct Result {
        std::atomic<int> calls{0};
        std::atomic<uint64_t> code{0};
    };
    // Shared with the completion, which may outlive this scope if an assertion ends the test
    // early. The code is stored before calls is raised, so a reader that sees calls == 1 also sees
    // the code.
    auto result = std::make_shared<Result>();
    software::HSMDataProtectionManager::defaultManager()
        .setDataProtectionOnDataContainerForUserIdentifierContainerClassDataProtectionClassIsSecondOrThirdPartyAppRetryIfLockedWithCompletion(
            501, &app_, 2, 1, false, true, [result](uint64_t code) {
                result->code = code;
                ++result->calls;
            });
    EXPECT_EQ(result->calls.load(), 0);
    // Locked suspends the queue and leaves the retry to the resume; the other readings leave it
    // running and rely on the hold-back. A sync on the suspended queue would not return, hence
    // none in this branch.
    if (read == ks::kDeviceLockStateLocked) {
        // Paused at once, not when the notification comes.
        EXPECT_EQ(state.lastLockState(), 1);
        EXPECT_EQ(state.suspensions(), 1u);
        EXPECT_EQ(retriesLogged(), 1u);
    } else {
        // Nothing says the device may go on: the retry is held back, not
        // run at once.
        state.queue()->sync([] {});
        EXPECT_EQ(retriesLogged(), 1u);
        // Still locked when it runs: one more try, held back again.
        clock->advance(software::kHSMLockedRetryHoldBack);
        EXPECT_TRUE(waitUntil([&] { return retriesLogged() >= 2; }));
        state.queue()->sync([] {});
        EXPECT_EQ(retriesLogged(), 2u);
    }
    EXPECT_EQ(result->calls.load(), 0);
    EXPECT_EQ(classOf(note_), ks::kProtectionClassUnrecorded);

    // The unlock, and its notification.
    ASSERT_EQ(call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(keystore_e2e::bytesOf("135790"))}),
              ks::kKeyStoreSuccess);
    // The real reader goes back in before the callback runs; otherwise the callback would see the
    // canned value, such as -1, and not the unlock.
    state.setLockStateReader([] { return ks::deviceLockState(); });
    software::protclassd_notification_callback();
    // For Locked the resumed queue runs the retry by itself; in the other cases it still waits for
    // the clock.
    if (read != ks::kDeviceLockStateLocked) clock->advance(software::kHSMLockedRetryHoldBack);
    ASSERT_TRUE(waitUntil([&] { return result->calls.load() == 1; }));
    EXPECT_EQ(result->code.load(), software::kHSMSuccess);
    EXPECT_EQ(classOf(note_), 1);
    EXPECT_EQ(state.lastLockState(), 0);
}

INSTANTIATE_TEST_SUITE_P(LockReads, LockedProtectionChangeE2E,
                         ::testing::Values(LockRead{"Locked", ks::kDeviceLockStateLocked},
                                           LockRead{"Locking", ks::kDeviceLockStateLocking},
                                           LockRead{"ReadFailed", -1},
                                           LockRead{"Unlocked", ks::kDeviceLockStateUnlocked},
                                           LockRead{"NoPasscode", ks::kDeviceLockStateNoPasscode}),
                         [](const ::testing::TestParamInfo<LockRead> &info) { return std::string(info.param.name); });

}  // namespace
