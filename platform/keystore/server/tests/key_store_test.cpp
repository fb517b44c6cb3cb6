// The key store's selector table in process, on a clock of the test's own:
// unlock and back-off, lock and grace period, class keys, bag bytes across a
// restart, passcode and escrow changes, the stash, and entitlements.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "platform/crypto/secret_file.h"
#include "platform/keystore/parameters.h"
#include "platform/keystore/server/key_store.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace ks = platform::keystore;
using platform::Bytes;
using platform::Value;
using ks::KeyStoreRequest;
using ks::KeyStoreResponse;

namespace {

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Implicit conversions let a call read {0, -1, passcode}. Negative numbers are carried as their
// two's complement bits, so -1 reaches the store as 0xFFFFFFFFFFFFFFFF, the same form the service
// gives a signed integer from a message.
struct Input {
    std::variant<uint64_t, ks::SecretBytes> v;
    Input(int64_t s) : v(static_cast<uint64_t>(s)) {}  // NOLINT
    Input(const Bytes &b) : v(ks::SecretBytes(b)) {}   // NOLINT
};

// Drives KeyStore::handle directly, with no IPC. The environment's callbacks only record what they
// were given: a wake-up asked for is noted in wakes but never fires, so a test moves now and calls
// tick itself.
class Harness {
  public:
    explicit Harness(std::string folder) : folder_(std::move(folder)) { reopen(); }

    // A new store over the same folder: a reboot.
    void reopen() {
        // The old store goes first, so two never work on the same folder. The records are cleared,
        // so counts after a reopen are those of the new boot alone, but now is left as it is: no
        // time passes during a reboot unless the test adds it.
        store.reset();
        events.clear();
        posts.clear();
        wakes.clear();
        ks::KeyStore::Environment env;
        env.folder = folder_;
        // The callbacks hold this, so a Harness has to stay at the address where it was made for
        // as long as its store lives.
        env.now = [this] { return now; };
        env.sendEvent = [this](uint32_t e, uint32_t a, uint32_t b) { events.push_back({e, a, b}); };
        env.postNotification = [this](const std::string &name) { posts.push_back(name); };
        env.wakeAfter = [this](double s) { wakes.push_back(s); };
        // A tenth of the default 10000, which keeps the many unlocks in these tests quick.
        env.passcodeIterations = 1000;
        store = ks::KeyStore::open(std::move(env));
        ASSERT_TRUE(store);
    }

    // Callers count as entitled unless the test says otherwise, and structureCapacity keeps its
    // default of kMaxStructureSize. Tests about a small capacity fill in a KeyStoreRequest by
    // hand.
    KeyStoreResponse call(uint32_t selector, std::vector<Input> inputs, std::optional<Bytes> structure = {},
                          bool entitled = true) {
        KeyStoreRequest r;
        r.selector = selector;
        for (auto &i : inputs) r.inputs.push_back(std::move(i.v));
        if (structure) r.structure = ks::SecretBytes(*structure);
        r.entitled = entitled;
        return store->handle(r);
    }
    uint32_t code(uint32_t selector, std::vector<Input> inputs, std::optional<Bytes> structure = {}) {
        return call(selector, std::move(inputs), std::move(structure)).code;
    }

    // A device bag with this passcode, installed for user 0.
    int32_t makeDeviceBag(const Bytes &passcode) {
        // Bag type 0, no related bag (-1), and the passcode. Setting the new handle as the system
        // bag of user 0 makes it the device bag, which the tests then reach as handle 0; the
        // handle returned here is the one from the creation.
        auto made = call(ks::kSelectorBagCreate, {0, -1, passcode});
        EXPECT_EQ(made.code, ks::kKeyStoreSuccess);
        EXPECT_EQ(code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(made.outputs.at(0)), 0}), ks::kKeyStoreSuccess);
        return static_cast<int32_t>(made.outputs.at(0));
    }
    // The lock state as a word of kLockState bits. A handle without a bag fails the expectation
    // and gives 0, so tests that expect kKeyStoreNotFound use call instead.
    uint32_t word(int32_t handle = 0) {
        auto r = call(ks::kSelectorGetLockState, {handle});
        EXPECT_EQ(r.code, ks::kKeyStoreSuccess);
        return r.outputs.empty() ? 0 : static_cast<uint32_t>(r.outputs[0]);
    }
    // An answer that is missing or cannot be decoded becomes an empty dictionary, and the at() in
    // the tests then throws and fails the test.
    Value::Dictionary deviceState() {
        auto r = call(ks::kSelectorGetDeviceState, {0});
        EXPECT_EQ(r.code, ks::kKeyStoreSuccess);
        return r.structure ? ks::decodeParameters(*r.structure).value_or(Value::Dictionary{}) : Value::Dictionary{};
    }
    // The passcode travels inside the settings under kParamPasscode. A grace period sent without
    // it is refused with kKeyStoreNotPermitted, which the bad-input test checks.
    uint32_t configure(Value::Dictionary settings) {
        return code(ks::kSelectorBagConfigure, {0, *ks::encodeParameters(settings)});
    }
    size_t postsOf(const std::string &name) const { return static_cast<size_t>(std::count(posts.begin(), posts.end(), name)); }

    // Seconds since 1970, starting at a fixed moment, so no result depends on when the tests run.
    // Only a test changes it.
    double now = 1.7e9;
    std::unique_ptr<ks::KeyStore> store;
    struct Event {
        uint32_t id, a0, a1;
    };
    std::vector<Event> events;
    std::vector<std::string> posts;
    // The delays asked for, in seconds and in order; the last one is the newest request.
    std::vector<double> wakes;

  private:
    std::string folder_;
};

// root_ is declared before h_ because the store's folder lies under it: the folder's parent exists
// before the store opens and outlasts it. Each test gets a fresh root, and so a new device key and
// no saved attempts.
class KeyStoreTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
    Harness h_{root_.path() + "/keystore"};
    const Bytes passcode_ = bytesOf("1234");
};

// Walks one bag through its free failures, two back-off steps, a reboot in the middle of a wait
// and the unlock that clears the count. The clock moves only where a wait is meant to end, so each
// remaining time is exact.
TEST_F(KeyStoreTest, UnlockWithTheRightAndAWrongPasscodeAndTheBackOff) {
    h_.makeDeviceBag(passcode_);
    EXPECT_EQ(h_.word(), ks::kLockStateUnlockedSinceBoot);  // made unlocked
    EXPECT_EQ(h_.configure({{ks::kParamBackOffDelay, 10}, {ks::kParamPasscode, passcode_}}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.word() & ks::kLockStateLocked, ks::kLockStateLocked);

    // Five free failures, then 10 s, 20 s, … between attempts.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    // Five failures equal kFreeAttempts, so there is still no wait. The sixth, next, is the first
    // to set one.
    EXPECT_EQ(h_.deviceState().at(ks::kParamBackOffRemaining).intValue(), 0);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.deviceState().at(ks::kParamFailedAttempts).intValue(), 6);
    EXPECT_EQ(h_.deviceState().at(ks::kParamBackOffRemaining).intValue(), 10);
    // During the back-off even the right passcode is not taken, and nothing is counted.
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotReady);
    EXPECT_EQ(h_.deviceState().at(ks::kParamFailedAttempts).intValue(), 6);
    // Exactly the wait, not a second more: at the deadline itself an attempt is taken again. The
    // passcode is wrong, so this is failure seven and the next wait is 20 s.
    h_.now += 10;
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.deviceState().at(ks::kParamBackOffRemaining).intValue(), 20);

    // The count and the wait survive a reboot of the key store.
    const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;
    // The bag's bytes had to be copied before this, as bags live only in memory. The failure count
    // is not among what the test hands back: it returns from state.plist, matched by the bag's
    // UUID.
    h_.reopen();
    auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
    ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 0}), ks::kKeyStoreSuccess);
    // Six failures before the wait and one after it make 7. The right passcode tried during the
    // back-off was refused untested and is not in the count.
    EXPECT_EQ(h_.deviceState().at(ks::kParamFailedAttempts).intValue(), 7);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotReady);
    // No time passed in the reboot, so the full 20 s were still to run.
    h_.now += 20;
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
    // A successful unlock clears the count, so the next failures are free ones again.
    EXPECT_EQ(h_.deviceState().at(ks::kParamFailedAttempts).intValue(), 0);
    EXPECT_EQ(h_.word(), ks::kLockStateUnlockedSinceBoot);
}

// A back-off deadline further off than the longest back-off (the clock set
// back after the failures, or a damaged state file) is held to it.
TEST_F(KeyStoreTest, ABackOffNeverWaitsLongerThanTheLongestOne) {
    h_.makeDeviceBag(passcode_);
    EXPECT_EQ(h_.configure({{ks::kParamBackOffDelay, 10}, {ks::kParamPasscode, passcode_}}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.deviceState().at(ks::kParamBackOffRemaining).intValue(), 10);

    // The deadline was 10 s ahead and is now a year and 10 s ahead. Taken as it stands it would
    // shut the owner out for that year; the store holds the wait to kMaxBackOff, 3600 s.
    h_.now -= 365 * 86400.0;  // the clock set back a year
    EXPECT_LE(h_.deviceState().at(ks::kParamBackOffRemaining).intValue(), ks::KeyStore::kMaxBackOff);
    // Waiting out the longest back-off is enough for the right passcode, even though the deadline
    // first recorded is still almost a year away.
    h_.now += ks::KeyStore::kMaxBackOff;
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
    // The unlock cleared the count, so six new failures are needed to leave an entry in
    // state.plist for the loop below to alter.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);

    // Deadlines no number of seconds can count, read back after a restart.
    const std::string state = root_.path() + "/keystore/state.plist";
    // C++ leaves the conversion of each of these values to an integer undefined, and comparisons
    // with NaN are false. The store therefore has to bring the deadline into range before it
    // reports whole seconds.
    for (const double next : {1e300, -1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(next);
        // Copied afresh in each round, since the reopen below drops the bag from memory.
        const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;
        auto v = platform::plist::parse(platform::crypto::readSecretFile(state)->view());
        ASSERT_TRUE(v && v->isDictionary());
        Value attempts = Value::dictionary();
        // The entry is keyed by the bag's UUID, which the test learns from the file the store
        // wrote. The altered entry has to use the same key, or the reloaded bag would not find it.
        const std::string uuid = v->get("attempts") && v->get("attempts")->isDictionary() &&
                                         !v->get("attempts")->asDictionary()->empty()
                                     ? v->get("attempts")->asDictionary()->begin()->first
                                     : std::string();
        Value entry = Value::dictionary();
        // One more than the free attempts, so the altered deadline belongs to a count that does
        // back off.
        entry.set("failed", uint64_t{6});
        entry.set("next", next);
        if (!uuid.empty()) attempts.set(uuid, entry);
        v->set("attempts", attempts);
        // The file is replaced before the reopen, so that the new store finds the altered deadline
        // when it starts.
        ASSERT_TRUE(platform::crypto::writeSecretFile(state, *platform::plist::serialize(*v, platform::plist::Format::Binary)));
        h_.reopen();
        auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
        ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
        ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 0}), ks::kKeyStoreSuccess);
        // Both ends matter: -1e300 must not come out as a negative wait, nor 1e300 or infinity as
        // more than 3600.
        const int64_t remaining = h_.deviceState().at(ks::kParamBackOffRemaining).intValue();
        EXPECT_GE(remaining, 0);
        EXPECT_LE(remaining, ks::KeyStore::kMaxBackOff);
        // Whatever the file held, 3600 s later the right passcode is taken, so a damaged state
        // file cannot lock the bag for good.
        h_.now += ks::KeyStore::kMaxBackOff;
        EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
        // Failures again, so the next round has an entry to damage.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    }
}

// A count of failures read back at the end of its range stays there: one
// more failure does not start the count, and the back-off, afresh.
TEST_F(KeyStoreTest, AFailureCountAtTheEndOfItsRangeStaysThere) {
    // Rewrites the saved failure count to values at and beyond 32 bits, then adds one more
    // failure. The bag bytes and the parsed state are taken once and used in both rounds, because
    // only the entry's numbers differ.
    h_.makeDeviceBag(passcode_);
    EXPECT_EQ(h_.configure({{ks::kParamBackOffDelay, 10}, {ks::kParamPasscode, passcode_}}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;
    const std::string state = root_.path() + "/keystore/state.plist";
    auto v = platform::plist::parse(platform::crypto::readSecretFile(state)->view());
    ASSERT_TRUE(v && v->get("attempts") && v->get("attempts")->isDictionary());
    // A single bag has failed, so the one entry is its own and its key is the UUID to write back.
    ASSERT_EQ(v->get("attempts")->asDictionary()->size(), 1u);
    const std::string uuid = v->get("attempts")->asDictionary()->begin()->first;
    // In 32 bits, 4294967295 plus one wraps to 0, and 1 << 40 cut to its low 32 bits is 0 as well.
    // Either would hand out the free attempts again, so the count has to stop at UINT32_MAX both
    // when read and when raised.
    for (const uint64_t failed : {uint64_t{UINT32_MAX}, uint64_t{1} << 40}) {
        SCOPED_TRACE(failed);
        Value entry = Value::dictionary();
        entry.set("failed", failed);
        // 0 means no deadline, so the wrong passcode below is really tried and counted; a deadline
        // still ahead would be answered with kKeyStoreNotReady.
        entry.set("next", 0.0);
        Value attempts = Value::dictionary();
        attempts.set(uuid, entry);
        v->set("attempts", attempts);
        ASSERT_TRUE(platform::crypto::writeSecretFile(state, *platform::plist::serialize(*v, platform::plist::Format::Binary)));
        h_.reopen();
        auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
        ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
        ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 0}), ks::kKeyStoreSuccess);
        EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
        EXPECT_EQ(h_.deviceState().at(ks::kParamFailedAttempts).intValue(), int64_t{UINT32_MAX});
        // With so high a count the wait is the longest one, 3600 s, and so the right passcode that
        // follows is not yet taken.
        EXPECT_EQ(h_.deviceState().at(ks::kParamBackOffRemaining).intValue(), ks::KeyStore::kMaxBackOff);
        EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotReady);
    }
}

// A limit on attempts differs from the back-off: no wait ends it. The delay is set to 0 so that
// only the limit of 3 can refuse the fourth attempt, and the answer is kKeyStoreNotPermitted where
// a back-off would give kKeyStoreNotReady.
TEST_F(KeyStoreTest, TooManyFailuresBlockTheBag) {
    h_.makeDeviceBag(passcode_);
    EXPECT_EQ(h_.configure({{ks::kParamMaxUnlockAttempts, 3}, {ks::kParamBackOffDelay, 0}, {ks::kParamPasscode, passcode_}}),
              ks::kKeyStoreSuccess);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, bytesOf("0")}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotPermitted);
    // The refused fourth attempt is not counted: the number stays at the limit.
    EXPECT_EQ(h_.deviceState().at(ks::kParamFailedAttempts).intValue(), 3);
}

// Follows keys of three classes through a lock with a grace period, its end and the next unlock,
// counting the notifications on the way. Class numbers 1, 3 and 4 in the calls are the classes A,
// C and D of the comments.
TEST_F(KeyStoreTest, LockGracePeriodClassKeysAndTheLockEvents) {
    h_.makeDeviceBag(passcode_);
    // The bag is made unlocked, so installing it as the device bag is already the first unlock of
    // this boot.
    EXPECT_EQ(h_.postsOf(ks::kFirstUnlockNotification), 1u);
    const Bytes secret = bytesOf("a 32-byte key of a keychain item");
    auto wrapped = h_.call(ks::kSelectorWrapKey, {0, 1, secret});
    ASSERT_EQ(wrapped.code, ks::kKeyStoreSuccess);
    auto wrappedC = h_.call(ks::kSelectorWrapKey, {0, 3, secret});
    auto wrappedD = h_.call(ks::kSelectorWrapKey, {0, 4, secret});
    ASSERT_EQ(wrappedC.code, ks::kKeyStoreSuccess);
    ASSERT_EQ(wrappedD.code, ks::kKeyStoreSuccess);
    EXPECT_LE(wrapped.structure->size(), 72u);
    auto unwrapped = h_.call(ks::kSelectorUnwrapKey, {0, 1, *wrapped.structure});
    ASSERT_EQ(unwrapped.code, ks::kKeyStoreSuccess);
    // The inputs to both calls are the bag, the class and the key, and the unwrapped key comes
    // back as the answer's structure.
    EXPECT_EQ(*unwrapped.structure, secret);
    // A key wrapped for one class does not unwrap under another.
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 3, *wrapped.structure}), ks::kKeyStoreBadArgument);

    ASSERT_EQ(h_.configure({{ks::kParamGracePeriod, 30}, {ks::kParamPasscode, passcode_}}), ks::kKeyStoreSuccess);
    // Taken after the setup, so the later counts are those of the lock, the end of the grace
    // period and the unlock only.
    const size_t postsBefore = h_.postsOf(ks::kLockStatusNotification);
    ASSERT_EQ(h_.code(ks::kSelectorLock, {0}), ks::kKeyStoreSuccess);
    // During the grace period the word says locked and locking at once. A client that looks at the
    // locked bit alone sees a locked bag, though class A keys can still be used.
    EXPECT_EQ(h_.word(), ks::kLockStateLocked | ks::kLockStateLocking | ks::kLockStateUnlockedSinceBoot);
    EXPECT_EQ(h_.postsOf(ks::kLockStatusNotification), postsBefore + 1);
    ASSERT_FALSE(h_.wakes.empty());
    EXPECT_EQ(h_.wakes.back(), 30);
    // Within the grace period class A still works; a second lock keeps the end.
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 1, *wrapped.structure}), ks::kKeyStoreSuccess);
    // The second lock comes 20 s into the grace period, and 10 s later the tick finds the first
    // end, 30 s, reached. Had the second lock begun a new period, it would run to 50 s and the bag
    // would still be locking here.
    h_.now += 20;
    ASSERT_EQ(h_.code(ks::kSelectorLock, {0}), ks::kKeyStoreSuccess);
    h_.now += 10;
    h_.store->tick();
    EXPECT_EQ(h_.word(), ks::kLockStateLocked | ks::kLockStateUnlockedSinceBoot);
    // Two more than before: one for the lock and one for the end of the grace period. The second
    // lock changed nothing and posted nothing.
    EXPECT_EQ(h_.postsOf(ks::kLockStatusNotification), postsBefore + 2);

    // Locked: class A is gone, C stays after the first unlock, D always.
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 1, *wrapped.structure}), ks::kKeyStoreLocked);
    // Wrapping needs the class key just as unwrapping does, so new class A items cannot be stored
    // while locked.
    EXPECT_EQ(h_.code(ks::kSelectorWrapKey, {0, 1, secret}), ks::kKeyStoreLocked);
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 3, *wrappedC.structure}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 4, *wrappedD.structure}), ks::kKeyStoreSuccess);

    ASSERT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.postsOf(ks::kLockStatusNotification), postsBefore + 3);
    // The first unlock is announced once per boot; later unlocks post only the lock status.
    EXPECT_EQ(h_.postsOf(ks::kFirstUnlockNotification), 1u);
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 1, *wrapped.structure}), ks::kKeyStoreSuccess);
    // Settings changes are device-bag changes without a roll.
    ASSERT_FALSE(h_.events.empty());
    // The first argument is 0 for the device bag's user and the second tells whether the bag
    // rolled: 0 after a settings change, 1 after the passcode change in another test.
    EXPECT_EQ(h_.events.back().id, ks::kEventBagChanged);
    EXPECT_EQ(h_.events.back().a0, 0u);
    EXPECT_EQ(h_.events.back().a1, 0u);
}

// The clock set back during a grace period does not lengthen it.
TEST_F(KeyStoreTest, AGracePeriodEndsInTimeWhenTheClockIsSetBack) {
    h_.makeDeviceBag(passcode_);
    ASSERT_EQ(h_.configure({{ks::kParamGracePeriod, 30}, {ks::kParamPasscode, passcode_}}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorLock, {0}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.word() & ks::kLockStateLocking, ks::kLockStateLocking);
    // The grace period was to end 30 s after the lock, and with the clock a day back that moment
    // is 86430 s away. The tick has to notice it and keep the remaining time at 30 s or less;
    // without that, class A would stay open for a day.
    h_.now -= 86400;
    h_.store->tick();
    ASSERT_FALSE(h_.wakes.empty());
    EXPECT_LE(h_.wakes.back(), 30);
    EXPECT_EQ(h_.word() & ks::kLockStateLocking, ks::kLockStateLocking);
    // Thirty seconds on the new clock are enough, though it still shows a time well before the
    // lock.
    h_.now += 30;
    h_.store->tick();
    EXPECT_EQ(h_.word(), ks::kLockStateLocked | ks::kLockStateUnlockedSinceBoot);
}

// Covers what a bag can do from its bytes alone after a reboot, and which bytes the store takes at
// all. The device key in the folder ties the bytes to the store that wrote them.
TEST_F(KeyStoreTest, BagBytesAfterARebootAndFromElsewhere) {
    h_.makeDeviceBag(passcode_);
    const Bytes key = bytesOf("class D protected");
    const Bytes wrappedD = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;
    const Bytes wrappedC = *h_.call(ks::kSelectorWrapKey, {0, 3, key}).structure;
    const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;

    h_.reopen();
    // A reopened store has no device bag until one is loaded and set, so handle 0 finds nothing,
    // and neither does the lookup of the session handle.
    EXPECT_EQ(h_.call(ks::kSelectorGetLockState, {0}).code, ks::kKeyStoreNotFound);
    EXPECT_EQ(h_.call(ks::kSelectorBagSessionHandle, {}).code, ks::kKeyStoreNotFound);
    auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
    ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
    const auto handle = static_cast<int64_t>(loaded.outputs[0]);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {handle, 0}), ks::kKeyStoreSuccess);
    // This gives up the handle from the load only; the bag is still reached as handle 0, as the
    // next line shows.
    ASSERT_EQ(h_.code(ks::kSelectorBagUnload, {handle}), ks::kKeyStoreSuccess);  // the device bag stays
    EXPECT_EQ(h_.word(), ks::kLockStateLocked);
    // Class D opens at once; C waits for the first unlock since this boot.
    EXPECT_EQ(*h_.call(ks::kSelectorUnwrapKey, {0, 4, wrappedD}).structure, key);
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {0, 3, wrappedC}), ks::kKeyStoreLocked);
    // Loading and setting the bag gave no passcode, so it is no first unlock, and nothing may be
    // announced before the one below.
    EXPECT_EQ(h_.postsOf(ks::kFirstUnlockNotification), 0u);
    ASSERT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.postsOf(ks::kFirstUnlockNotification), 1u);
    EXPECT_EQ(*h_.call(ks::kSelectorUnwrapKey, {0, 3, wrappedC}).structure, key);
    auto session = h_.call(ks::kSelectorBagSessionHandle, {});
    ASSERT_EQ(session.code, ks::kKeyStoreSuccess);
    // The handle the session lookup gives stands for the system bag itself, so unloading it is
    // refused, unlike the handle from the load above.
    EXPECT_EQ(h_.code(ks::kSelectorBagUnload, {static_cast<int64_t>(session.outputs[0])}), ks::kKeyStoreNotPermitted);

    // Altered bytes, and bytes of another device, are refused.
    Bytes altered = bag;
    // One bit flipped in the middle is enough for the load to refuse the whole bag.
    altered[altered.size() / 2] ^= 1;
    EXPECT_EQ(h_.call(ks::kSelectorBagLoad, {}, altered).code, ks::kKeyStoreBadArgument);
    // A store over another folder makes a device key of its own, so the same bytes that loaded
    // above are refused there.
    Harness other(root_.path() + "/other-device");
    EXPECT_EQ(other.call(ks::kSelectorBagLoad, {}, bag).code, ks::kKeyStoreBadArgument);
    EXPECT_EQ(h_.call(ks::kSelectorBagLoad, {}, Bytes{}).code, ks::kKeyStoreBadArgument);
}

// Changes the passcode, then removes it, and checks after each step what opens the bag and what is
// announced. Order matters here: each change has to name the passcode left by the one before.
TEST_F(KeyStoreTest, PasscodeChangeAndTheChangedEvent) {
    h_.makeDeviceBag(passcode_);
    const Bytes fresh = bytesOf("98765");
    EXPECT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 255, bytesOf("0000"), fresh}), ks::kKeyStoreNotPermitted);
    // Empty even though a bag was made and installed: neither that nor a refused change counts as
    // a change of the bag.
    EXPECT_TRUE(h_.events.empty());
    ASSERT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 255, passcode_, fresh}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.events.size(), 1u);
    EXPECT_EQ(h_.events[0].id, ks::kEventBagChanged);
    EXPECT_EQ(h_.events[0].a0, 0u);
    // 1 marks a roll: the passcode was changed, not just a setting.
    EXPECT_EQ(h_.events[0].a1, 1u);
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, fresh}), ks::kKeyStoreSuccess);
    // The same check takes a buffer of two parts with the second empty, and below it a buffer of
    // one part.
    EXPECT_EQ(h_.code(ks::kSelectorPasscodeCheck, {0}, ks::packBuffer({ks::ByteView(fresh), ks::ByteView()})),
              ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorPasscodeCheck, {0}, ks::packBuffer({ks::ByteView(passcode_)})),
              ks::kKeyStoreNotPermitted);
    // Removing the passcode: nothing locks any more.
    ASSERT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 255, fresh, Bytes{}}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.word(), ks::kLockStateNoPasscode | ks::kLockStateUnlockedSinceBoot);
    // Locking succeeds as a call but leaves the bag open, because without a passcode nothing could
    // unlock it again.
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.word() & ks::kLockStateLocked, 0u);
    // A secure-element secret binds only with its 16-byte reset token.
    EXPECT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 1, Bytes{}, fresh, bytesOf("se"), Bytes{}}),
              ks::kKeyStoreBadArgument);
}

// An escrow bag holds the class keys of another bag under a secret of its own. The test uses it in
// both its roles: to open the device's keys without the passcode, and to set a new passcode when
// the old one is forgotten.
TEST_F(KeyStoreTest, EscrowBagUnlocksItsKeysAndResetsThePasscode) {
    h_.makeDeviceBag(passcode_);
    const Bytes escrowSecret = bytesOf("escrow secret of a host");
    // The second input names the bag to copy from, here the device bag, which is unlocked at this
    // point as the copying requires.
    auto escrow = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeEscrow, 0, escrowSecret});
    ASSERT_EQ(escrow.code, ks::kKeyStoreSuccess);
    const Bytes record = *h_.call(ks::kSelectorBagCopyData, {static_cast<int64_t>(escrow.outputs[0])}).structure;
    const Bytes key = bytesOf("item key");
    // Wrapped by the device bag, not by the escrow bag, so that unwrapping it through the escrow
    // bag shows that both hold the same class key.
    const Bytes wrapped = *h_.call(ks::kSelectorWrapKey, {0, 1, key}).structure;

    // A host loads the escrow bag and opens it with the secret: the device's keys.
    auto hostBag = h_.call(ks::kSelectorBagLoad, {}, record);
    ASSERT_EQ(hostBag.code, ks::kKeyStoreSuccess);
    const auto hostHandle = static_cast<int64_t>(hostBag.outputs[0]);
    // A bag loaded from its bytes starts locked, and the device passcode does not open it: only
    // the escrow secret does.
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {hostHandle, 1, wrapped}), ks::kKeyStoreLocked);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {hostHandle, passcode_}), ks::kKeyStoreNotPermitted);
    ASSERT_EQ(h_.code(ks::kSelectorUnlock, {hostHandle, escrowSecret}), ks::kKeyStoreSuccess);
    EXPECT_EQ(*h_.call(ks::kSelectorUnwrapKey, {hostHandle, 1, wrapped}).structure, key);

    // The forgotten passcode replaced through the escrow record.
    const Bytes fresh = bytesOf("4321");
    // The buffer holds the record, the record's secret and the new passcode, in this order. The
    // current device passcode in the second place is refused, since it does not open the record.
    EXPECT_EQ(h_.code(ks::kSelectorSecretChangeEscrow, {0},
                      ks::packBuffer({ks::ByteView(record), ks::ByteView(passcode_), ks::ByteView(fresh)})),
              ks::kKeyStoreNotPermitted);
    ASSERT_EQ(h_.code(ks::kSelectorSecretChangeEscrow, {0},
                      ks::packBuffer({ks::ByteView(record), ks::ByteView(escrowSecret), ks::ByteView(fresh)})),
              ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, fresh}), ks::kKeyStoreSuccess);
    // An escrow record of another bag does nothing.
    auto stranger = h_.call(ks::kSelectorBagCreate, {0, -1, bytesOf("x")});
    // Made with the same escrow secret on purpose. The secret opens this record, so the refusal
    // below can only come from the record belonging to another bag.
    auto strangerEscrow = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeEscrow, static_cast<int64_t>(stranger.outputs[0]), escrowSecret});
    const Bytes strangerRecord = *h_.call(ks::kSelectorBagCopyData, {static_cast<int64_t>(strangerEscrow.outputs[0])}).structure;
    EXPECT_EQ(h_.code(ks::kSelectorSecretChangeEscrow, {0},
                      ks::packBuffer({ks::ByteView(strangerRecord), ks::ByteView(escrowSecret), ks::ByteView(fresh)})),
              ks::kKeyStoreNotPermitted);
    // An escrow bag needs an unlocked bag to copy from.
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    // The device bag was locked just before, so its class keys are not at hand to copy; making the
    // first escrow bag worked because it was still unlocked.
    EXPECT_EQ(h_.call(ks::kSelectorBagCreate, {ks::kBagTypeEscrow, 0, escrowSecret}).code, ks::kKeyStoreLocked);
}

// A stash lets the device bag come up unlocked after a planned reboot. It has to be created with
// the right passcode and then committed, and the first boot that uses it consumes it.
TEST_F(KeyStoreTest, StashCarriesThePasscodeAcrossOneReboot) {
    h_.makeDeviceBag(passcode_);
    // Copied before the stash is made and loaded again at each boot: the stash is kept in the
    // folder, not in the bag's bytes.
    const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;
    EXPECT_EQ(h_.code(ks::kSelectorStashCreate, {0, 0, bytesOf("0000")}), ks::kKeyStoreNotPermitted);
    ASSERT_EQ(h_.code(ks::kSelectorStashCreate, {0, 0, passcode_}), ks::kKeyStoreSuccess);
    // The answer is 1 while a stash exists and 0 when there is none.
    EXPECT_EQ(h_.call(ks::kSelectorStashVerify, {0, 1}).outputs.at(0), 1u);
    ASSERT_EQ(h_.code(ks::kSelectorStashCommit, {0, 0}), ks::kKeyStoreSuccess);

    // One reboot as the system goes through it: load the bag's bytes and set the bag for user 0.
    // No passcode is given, so if the bag comes up unlocked, the stash did it.
    auto boot = [&] {
        h_.reopen();
        auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
        ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
        ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 0}), ks::kKeyStoreSuccess);
    };
    boot();
    EXPECT_EQ(h_.word(), ks::kLockStateUnlockedSinceBoot);  // unlocked by the stash
    // Using the stash removed it, so the second boot finds none and stays locked.
    EXPECT_EQ(h_.call(ks::kSelectorStashVerify, {0, 1}).outputs.at(0), 0u);
    boot();
    EXPECT_EQ(h_.word(), ks::kLockStateLocked);  // used once
    // An uncommitted stash does nothing at boot; destroy drops it.
    ASSERT_EQ(h_.code(ks::kSelectorStashCreate, {0, 0, passcode_}), ks::kKeyStoreSuccess);
    boot();
    EXPECT_EQ(h_.word(), ks::kLockStateLocked);
    ASSERT_EQ(h_.code(ks::kSelectorStashDestroy, {}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.call(ks::kSelectorStashVerify, {0, 1}).outputs.at(0), 0u);
}

// Without the entitlement only the two state queries are answered, and the right passcode makes no
// difference to that. The table after it sends entitled calls that are each wrong in one way.
TEST_F(KeyStoreTest, UnentitledCallersOnlyQueryAndBadInputIsRefused) {
    h_.makeDeviceBag(passcode_);
    auto refused = h_.call(ks::kSelectorUnlock, {0, passcode_}, {}, false);
    EXPECT_EQ(refused.code, ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.call(ks::kSelectorWrapKey, {0, 4, bytesOf("k")}, {}, false).code, ks::kKeyStoreNotPermitted);
    EXPECT_EQ(h_.call(ks::kSelectorGetLockState, {0}, {}, false).code, ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.call(ks::kSelectorGetDeviceState, {0}, {}, false).code, ks::kKeyStoreSuccess);

    // Each row runs against the same unlocked device bag. Input of the wrong form gives
    // kKeyStoreBadArgument, a handle or state that does not exist gives kKeyStoreNotFound, and a
    // wrong secret gives kKeyStoreNotPermitted.
    struct Bad {
        const char *what;
        uint32_t selector;
        std::vector<Input> inputs;
        uint32_t expected;
    } cases[] = {
        {"handle as bytes", ks::kSelectorUnlock, {bytesOf("0"), passcode_}, ks::kKeyStoreBadArgument},
        {"no passcode input", ks::kSelectorUnlock, {0}, ks::kKeyStoreBadArgument},
        {"passcode too long", ks::kSelectorUnlock, {0, Bytes(ks::kMaxSecretSize + 1, 1)}, ks::kKeyStoreBadArgument},
        {"unknown handle", ks::kSelectorUnlock, {77, passcode_}, ks::kKeyStoreNotFound},
        {"class 0", ks::kSelectorWrapKey, {0, 0, bytesOf("k")}, ks::kKeyStoreBadArgument},
        {"class 16", ks::kSelectorWrapKey, {0, 16, bytesOf("k")}, ks::kKeyStoreBadArgument},
        {"bad bag type", ks::kSelectorBagCreate, {9, -1, Bytes{}}, ks::kKeyStoreBadArgument},
        {"escrow of nothing", ks::kSelectorBagCreate, {ks::kBagTypeEscrow, -1, Bytes{}}, ks::kKeyStoreBadArgument},
        {"session bag of nobody", ks::kSelectorGetLockState, {-3}, ks::kKeyStoreNotFound},
        {"soft recovery without the passcode", ks::kSelectorSERecover, {0, bytesOf("0000")}, ks::kKeyStoreNotPermitted},
        {"recovery of an unbound bag", ks::kSelectorSERecoveryRequest, {0}, ks::kKeyStoreNotFound},
        {"no recovery asked for", ks::kSelectorSERecoveryComplete, {0}, ks::kKeyStoreNotFound},
    };
    // The inputs are moved out of the row, so each row can be run once only.
    for (auto &c : cases) EXPECT_EQ(h_.call(c.selector, std::move(c.inputs)).code, c.expected) << c.what;
    EXPECT_EQ(h_.configure({{"unknown", 1}}), ks::kKeyStoreBadArgument);
    EXPECT_EQ(h_.configure({{ks::kParamGracePeriod, 5}}), ks::kKeyStoreNotPermitted);  // without the passcode
    EXPECT_EQ(h_.code(ks::kSelectorBagConfigure, {0, bytesOf("not der")}), ks::kKeyStoreBadArgument);

    // An output larger than the caller's capacity is never answered.
    KeyStoreRequest small;
    small.selector = ks::kSelectorBagCopyData;
    small.inputs.emplace_back(uint64_t{0});
    small.structureCapacity = 16;
    small.entitled = true;
    // The bag's bytes need more than 16, and the call fails as a whole: a client never receives a
    // bag cut short.
    EXPECT_EQ(h_.store->handle(small).code, ks::kKeyStoreBadArgument);
}

// Two users get a session bag each, then all but one user's are unloaded. The input names the user
// to keep as a negative number, so -503 keeps user 503, and a positive number such as 1 is
// refused.
TEST_F(KeyStoreTest, SessionBagsOfOtherUsersAreUnloadedAndTheDeviceBagStays) {
    h_.makeDeviceBag(passcode_);
    for (int64_t user : {503, 504}) {
        auto made = h_.call(ks::kSelectorBagCreate, {0, -1, Bytes{}});
        ASSERT_EQ(made.code, ks::kKeyStoreSuccess);
        ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(made.outputs.at(0)), user}), ks::kKeyStoreSuccess);
    }
    EXPECT_EQ(h_.code(ks::kSelectorSessionBagsUnload, {1}), ks::kKeyStoreBadArgument);
    ASSERT_EQ(h_.code(ks::kSelectorSessionBagsUnload, {-503}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorBagSessionHandle, {503}), ks::kKeyStoreSuccess);
    // Only user 504 lost its bag. The device bag belongs to user 0 and is no session bag of
    // another user, so it stays as well.
    EXPECT_EQ(h_.code(ks::kSelectorBagSessionHandle, {504}), ks::kKeyStoreNotFound);
    EXPECT_EQ(h_.code(ks::kSelectorBagSessionHandle, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorGetLockState, {-3}), ks::kKeyStoreSuccess);
}

// A sync bag opens one user's bag in place of the passcode, also after a reboot, until every sync
// bag is invalidated. User 503's bag is reached as -503 in the calls, in the same way as 0 reaches
// the device bag.
TEST_F(KeyStoreTest, SyncBagOpensItsUsersBagWithoutThePasscodeUntilInvalidated) {
    h_.makeDeviceBag(passcode_);
    auto made = h_.call(ks::kSelectorBagCreate, {0, -1, passcode_});
    ASSERT_EQ(made.code, ks::kKeyStoreSuccess);
    const auto userBag = static_cast<int64_t>(made.outputs.at(0));
    // These bytes bring the user's bag back after each of the two reboots below.
    const Bytes userBytes = *h_.call(ks::kSelectorBagCopyData, {userBag}).structure;
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {userBag, 503, passcode_}), ks::kKeyStoreSuccess);
    // Without a related bag, or from a locked one, there is no sync bag.
    EXPECT_EQ(h_.code(ks::kSelectorBagCreate, {ks::kBagTypeSync, -1, Bytes{}}), ks::kKeyStoreBadArgument);
    auto sync = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeSync, -503, Bytes{}});
    ASSERT_EQ(sync.code, ks::kKeyStoreSuccess);
    const auto syncHandle = static_cast<int64_t>(sync.outputs.at(0));
    const Bytes syncBytes = *h_.call(ks::kSelectorBagCopyData, {syncHandle}).structure;
    // Only the copy in memory goes; the sync bag's bytes stay valid, because unloading a bag does
    // not invalidate it.
    EXPECT_EQ(h_.code(ks::kSelectorBagUnload, {syncHandle}), ks::kKeyStoreSuccess);
    const Bytes otherBytes = *h_.call(ks::kSelectorBagCopyData, {0}).structure;

    // After a reboot the user's bag comes back locked; its sync bag opens it.
    h_.reopen();
    // This is a new device bag, not the one from before the reboot. The sync bag depends on the
    // user's bag alone, so that makes no difference.
    h_.makeDeviceBag(passcode_);
    auto loaded = h_.call(ks::kSelectorBagLoad, {}, userBytes);
    ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 503}), ks::kKeyStoreSuccess);
    EXPECT_TRUE(h_.word(-503) & ks::kLockStateLocked);
    // Three ways to fail, told apart by their codes: no sync bag bytes at all, a user without a
    // bag, and, below, bytes that do not belong to the bag named.
    EXPECT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {-503, 0, 0}), ks::kKeyStoreBadArgument);
    EXPECT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {-504, 0, 0}, syncBytes), ks::kKeyStoreNotFound);
    // Another bag's bytes, or this sync bag on another user's bag, open nothing.
    EXPECT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {-503, 0, 0}, otherBytes), ks::kKeyStoreBadArgument);
    EXPECT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {0, 0, 0}, syncBytes), ks::kKeyStoreBadArgument);
    // The refused loads left the user's bag locked.
    EXPECT_TRUE(h_.word(-503) & ks::kLockStateLocked);
    ASSERT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {-503, 0, 0}, syncBytes), ks::kKeyStoreSuccess);
    EXPECT_FALSE(h_.word(-503) & ks::kLockStateLocked);

    // Invalidated, it is refused, after a reboot too.
    ASSERT_EQ(h_.code(ks::kSelectorSyncBagsInvalidate, {}), ks::kKeyStoreSuccess);
    // The valid sync bags are listed by UUID in state.plist, so an invalidation has to reach that
    // file to hold here.
    h_.reopen();
    loaded = h_.call(ks::kSelectorBagLoad, {}, userBytes);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 503}), ks::kKeyStoreSuccess);
    // The same bytes on the same bag opened it before, so this is kKeyStoreNotPermitted and not
    // kKeyStoreBadArgument: they are still well formed but no longer accepted.
    EXPECT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {-503, 0, 0}, syncBytes), ks::kKeyStoreNotPermitted);
    EXPECT_TRUE(h_.word(-503) & ks::kLockStateLocked);
}

}  // namespace

namespace {

// Keys queued for backup are wrapped for the registered backup bag and wait in the store until a
// client copies them. Without such a bag, both queueing and copying answer kKeyStoreNotFound.
TEST_F(KeyStoreTest, BackupKeysWaitOnlyForARegisteredBackupBagAndLeaveInWholeRecords) {
    h_.makeDeviceBag({});
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {7, 1}), ks::kKeyStoreNotFound);
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeysCopy, {0}), ks::kKeyStoreNotFound);
    auto backup = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeBackup, -1, bytesOf("bk")});
    ASSERT_EQ(backup.code, ks::kKeyStoreSuccess);
    const int64_t handle = static_cast<int64_t>(backup.outputs.at(0));
    // Registering needs the backup bag's own secret, so a caller that only knows the handle cannot
    // redirect the keys.
    EXPECT_EQ(h_.code(ks::kSelectorBackupBagRegister, {0, handle, 0, bytesOf("no")}), ks::kKeyStoreNotPermitted);
    ASSERT_EQ(h_.code(ks::kSelectorBackupBagRegister, {0, handle, 0, bytesOf("bk")}), ks::kKeyStoreSuccess);
    h_.events.clear();
    for (int64_t id : {7, 8, 9}) ASSERT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {id, 3}), ks::kKeyStoreSuccess);
    // One event for each queued key, not one for the batch.
    ASSERT_EQ(h_.events.size(), 3u);
    EXPECT_EQ(h_.events[0].id, ks::kEventBackupKeysWaiting);
    // The inputs are an id and a class, and class 0 is refused here as it is for wrapping.
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {10, 0}), ks::kKeyStoreBadArgument);

    // Room for two records: two whole ones, and the third still waits.
    KeyStoreRequest r;
    r.selector = ks::kSelectorBackupKeysCopy;
    r.inputs = {uint64_t{0}};
    r.entitled = true;
    // Two records of header plus 60 bytes fit and 10 bytes are left over, too few for a third. A
    // copy that filled its room would cut that record; the size checked below shows that it stops
    // at a record's end.
    r.structureCapacity = 2 * (ks::kBackupKeyRecordHeader + 60) + 10;
    h_.events.clear();
    KeyStoreResponse first = h_.store->handle(r);
    ASSERT_EQ(first.code, ks::kKeyStoreSuccess);
    ASSERT_TRUE(first.structure);
    ASSERT_EQ(first.structure->size(), 2 * (ks::kBackupKeyRecordHeader + 60));
    const Bytes &b = *first.structure;
    // The values are small, so one byte is enough to check each number: the id 7 at 23, the class
    // 3 at 27 and the key length 60 at 35.
    EXPECT_EQ(b[23], 7);
    EXPECT_EQ(b[31], 0);
    EXPECT_EQ(b[27], 3);  // the class
    EXPECT_EQ(b[35], 60);  // the wrapped key's length
    // The second record begins right after the first, at header plus 60, and carries id 8: keys
    // leave in the order they were queued.
    EXPECT_EQ(b[ks::kBackupKeyRecordHeader + 60 + 23], 8);
    EXPECT_EQ(h_.events.size(), 1u);  // the rest still waits
    auto second = h_.call(ks::kSelectorBackupKeysCopy, {0});
    ASSERT_TRUE(second.structure);
    EXPECT_EQ(second.structure->size(), ks::kBackupKeyRecordHeader + 60);
    // With nothing left the answer is kKeyStoreNotFound, not an empty structure, which tells a
    // client that loops over copies when to stop.
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeysCopy, {0}), ks::kKeyStoreNotFound);

    // An unregistered backup bag drops what waited.
    ASSERT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {11, 3}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorBackupBagUnregister, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeysCopy, {0}), ks::kKeyStoreNotFound);
    // Unregistering ends both sides: the key that waited is gone and no new one is taken.
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {12, 3}), ks::kKeyStoreNotFound);
}

// A registration whose answer does not fit is refused before it is made: the
// bag registered before, and what waits for it, stay.
TEST_F(KeyStoreTest, ABackupBagRegistrationWithoutRoomForItsBytesChangesNothing) {
    h_.makeDeviceBag({});
    auto first = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeBackup, -1, bytesOf("bk")});
    auto second = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeBackup, -1, bytesOf("bk")});
    ASSERT_EQ(first.code, ks::kKeyStoreSuccess);
    ASSERT_EQ(second.code, ks::kKeyStoreSuccess);
    // The third input, 0 here, asks for no bytes in return; the registration below passes 1 and
    // wants the bag's bytes back.
    ASSERT_EQ(h_.code(ks::kSelectorBackupBagRegister, {0, static_cast<int64_t>(first.outputs.at(0)), 0, bytesOf("bk")}),
              ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {7, 3}), ks::kKeyStoreSuccess);

    KeyStoreRequest r;
    r.selector = ks::kSelectorBackupBagRegister;
    // The handle and secret are right, and only the room of 10 bytes is too small. The refusal
    // therefore has to come before the old registration is touched.
    r.inputs = {uint64_t{0}, second.outputs.at(0), uint64_t{1}, ks::SecretBytes(bytesOf("bk"))};
    r.entitled = true;
    r.structureCapacity = 10;
    h_.events.clear();
    EXPECT_EQ(h_.store->handle(r).code, ks::kKeyStoreBadArgument);
    EXPECT_TRUE(h_.events.empty());
    // The key queued for the first bag is still there, so its registration was not replaced. The
    // next call queues another, which then waits for the first bag too.
    auto waiting = h_.call(ks::kSelectorBackupKeysCopy, {0});
    ASSERT_EQ(waiting.code, ks::kKeyStoreSuccess);
    ASSERT_TRUE(waiting.structure);
    EXPECT_EQ(waiting.structure->size(), ks::kBackupKeyRecordHeader + 60);
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeyQueue, {8, 3}), ks::kKeyStoreSuccess);

    // With room, the new bag is registered and its bytes come back.
    r.structureCapacity = ks::kMaxStructureSize;
    const KeyStoreResponse made = h_.store->handle(r);
    EXPECT_EQ(made.code, ks::kKeyStoreSuccess);
    ASSERT_TRUE(made.structure);
    EXPECT_FALSE(made.structure->empty());
    // Registering the second bag dropped the key with id 8, which had been waiting for the first.
    EXPECT_EQ(h_.code(ks::kSelectorBackupKeysCopy, {0}), ks::kKeyStoreNotFound);
}

// A new generation is a new bag with the same class keys. It comes back under a handle of its own,
// and the old bag stays the device bag until the new one is set in its place.
TEST_F(KeyStoreTest, ANewGenerationOpensWithItsSecretAndKeepsTheClassKeys) {
    h_.makeDeviceBag(bytesOf("1234"));
    auto wrapped = h_.call(ks::kSelectorWrapKey, {0, 3, bytesOf("a file key of 32 bytes, more or less")});
    ASSERT_EQ(wrapped.code, ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorBagChangeGeneration, {0, 1, bytesOf("0000"), bytesOf("0000")}),
              ks::kKeyStoreNotPermitted);
    auto next = h_.call(ks::kSelectorBagChangeGeneration, {0, 1, bytesOf("1234"), bytesOf("1234")});
    ASSERT_EQ(next.code, ks::kKeyStoreSuccess);
    const int64_t handle = static_cast<int64_t>(next.outputs.at(0));
    auto data = h_.call(ks::kSelectorBagCopyData, {handle});
    auto old = h_.call(ks::kSelectorBagCopyData, {0});
    ASSERT_TRUE(data.structure && old.structure);
    // The bytes must differ, or the call would have handed out the old bag again.
    EXPECT_NE(*data.structure, *old.structure);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {handle, 0, bytesOf("1234")}), ks::kKeyStoreSuccess);
    // Wrapped before the change and unwrapped after it, so the class C key was carried over.
    auto unwrapped = h_.call(ks::kSelectorUnwrapKey, {0, 3, *wrapped.structure});
    ASSERT_EQ(unwrapped.code, ks::kKeyStoreSuccess);
    EXPECT_EQ(*unwrapped.structure, bytesOf("a file key of 32 bytes, more or less"));
}

}  // namespace

namespace {

// Binds the device bag to a secure element's secret and then takes it through a reboot, both
// results of a recovery and an unbinding by passcode. While bound, the passcode alone opens
// nothing.
TEST_F(KeyStoreTest, ABoundBagUnlocksOnlyWithItsElementSecretUntilItIsUnbound) {
    h_.makeDeviceBag(passcode_);
    const Bytes token(16, 7), element = bytesOf("what the element derived");
    // The old and the new passcode are the same, so this call changes only the binding. The 3
    // comes back below as "ses" and the 16-byte token as "sert".
    ASSERT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 3, passcode_, passcode_, element, token}), ks::kKeyStoreSuccess);
    EXPECT_NE(h_.word() & ks::kLockStateSEBound, 0u);
    // Only together with the element's secret may its passcode change.
    EXPECT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 255, passcode_, bytesOf("5555")}), ks::kKeyStoreNotPermitted);
    auto token72 = h_.call(ks::kSelectorSEGetResetToken, {0});
    ASSERT_TRUE(token72.structure);
    auto d = ks::decodeParameters(*token72.structure);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["sert"], Value(token));
    EXPECT_EQ((*d)["ses"].intValue(), 3);

    // Bound across a reboot: the bytes carry the binding.
    auto bytes = h_.call(ks::kSelectorBagCopyData, {0});
    ASSERT_TRUE(bytes.structure);
    h_.reopen();
    auto loaded = h_.call(ks::kSelectorBagLoad, {}, *bytes.structure);
    ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs.at(0)), 0}), ks::kKeyStoreSuccess);
    EXPECT_NE(h_.word() & ks::kLockStateSEBound, 0u);
    // The passcode is right, but the store has no element secret after the reboot: that is kept in
    // memory only and has to be given anew.
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotPermitted);
    // Setting the secret is accepted without a check; whether it is the right one shows only at
    // the unlock, which is refused below.
    ASSERT_EQ(h_.code(ks::kSelectorSESetSecret, {0}, bytesOf("some other secret")), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreNotPermitted);
    ASSERT_EQ(h_.code(ks::kSelectorSESetSecret, {0}, element), ks::kKeyStoreSuccess);
    // The two refusals before this are fewer than the five free attempts, so no back-off stands in
    // the way of this unlock.
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.word() & ks::kLockStateLocked, 0u);
    EXPECT_EQ(h_.code(ks::kSelectorSESetHealthy, {0}), ks::kKeyStoreSuccess);

    // A recovery asked for ends with event 44 and its status; 0 unbinds.
    ASSERT_EQ(h_.code(ks::kSelectorSERecoveryRequest, {0}), ks::kKeyStoreSuccess);
    h_.events.clear();
    // A status other than 0 reports a failed recovery: the event carries it as its second
    // argument, and the bag stays bound.
    ASSERT_EQ(h_.code(ks::kSelectorSERecoveryComplete, {5}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.events.size(), 1u);
    EXPECT_EQ(h_.events[0].id, ks::kEventSERecoveryFinished);
    EXPECT_EQ(h_.events[0].a1, 5u);
    EXPECT_NE(h_.word() & ks::kLockStateSEBound, 0u);
    ASSERT_EQ(h_.code(ks::kSelectorSERecoveryRequest, {0}), ks::kKeyStoreSuccess);
    // Status 0 removes the binding without the passcode being given again.
    ASSERT_EQ(h_.code(ks::kSelectorSERecoveryComplete, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.word() & ks::kLockStateSEBound, 0u);

    // Bound again, then unbound by the passcode alone (soft recovery).
    ASSERT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 4, passcode_, passcode_, element, token}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorSERecover, {0, passcode_}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.word() & ks::kLockStateSEBound, 0u);
    // With the binding gone there is no reset token to hand out.
    EXPECT_FALSE(h_.call(ks::kSelectorSEGetResetToken, {0}).structure);
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
}

}  // namespace

// Revoking class D replaces its key, so everything wrapped by the old one is lost while other
// classes keep working. The test then checks that the fresh key, and not the old one, comes back
// on each path that rebuilds the class keys.
TEST_F(KeyStoreTest, RevokingClassDLosesWhatItWrappedAndSurvivesAPasscodeChangeAndAReload) {
    h_.makeDeviceBag(passcode_);
    const Bytes key = bytesOf("class D protected");
    const Bytes wrappedD = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;
    const Bytes wrappedC = *h_.call(ks::kSelectorWrapKey, {0, 3, key}).structure;
    ASSERT_EQ(h_.code(ks::kSelectorObliterateClassD, {}), ks::kKeyStoreSuccess);
    EXPECT_NE(h_.code(ks::kSelectorUnwrapKey, {0, 4, wrappedD}), ks::kKeyStoreSuccess);
    EXPECT_EQ(*h_.call(ks::kSelectorUnwrapKey, {0, 3, wrappedC}).structure, key);
    // Wrapped by the fresh key. It has to unwrap after each step below, as wrappedD must keep
    // failing.
    const Bytes after = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;

    // The fresh key is kept through an unlock, a passcode change and a reload.
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    // An unlock fills the class keys again from what the passcode protects, which is where an old
    // class D key could return.
    ASSERT_EQ(h_.code(ks::kSelectorUnlock, {0, passcode_}), ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 255, passcode_, bytesOf("5555")}), ks::kKeyStoreSuccess);
    EXPECT_EQ(*h_.call(ks::kSelectorUnwrapKey, {0, 4, after}).structure, key);
    const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;
    h_.reopen();
    auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
    ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 0}), ks::kKeyStoreSuccess);
    EXPECT_EQ(*h_.call(ks::kSelectorUnwrapKey, {0, 4, after}).structure, key);
    EXPECT_NE(h_.code(ks::kSelectorUnwrapKey, {0, 4, wrappedD}), ks::kKeyStoreSuccess);
    // The bag was set after the reload without a passcode and is locked, so class D can be
    // revoked, and revoked again, without an unlock.
    EXPECT_EQ(h_.code(ks::kSelectorObliterateClassD, {}, std::nullopt), ks::kKeyStoreSuccess);
    EXPECT_EQ(h_.call(ks::kSelectorObliterateClassD, {}, std::nullopt, false).code, ks::kKeyStoreNotPermitted);
}

// The escrow record is taken while the old class D key is in use and so still carries it.
// Resetting the passcode through that record must not put the old key back in the device bag.
TEST_F(KeyStoreTest, AnEscrowRecordFromBeforeClassDWasRevokedDoesNotBringItsOldKeyBack) {
    h_.makeDeviceBag(passcode_);
    const Bytes escrowSecret = bytesOf("escrow secret of a host");
    auto escrow = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeEscrow, 0, escrowSecret});
    ASSERT_EQ(escrow.code, ks::kKeyStoreSuccess);
    // Copied before the revocation below; a record made after it would hold the fresh key and show
    // nothing.
    const Bytes record = *h_.call(ks::kSelectorBagCopyData, {static_cast<int64_t>(escrow.outputs[0])}).structure;
    const Bytes key = bytesOf("class D protected");
    const Bytes before = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;
    ASSERT_EQ(h_.code(ks::kSelectorObliterateClassD, {}), ks::kKeyStoreSuccess);
    const Bytes after = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;

    const Bytes fresh = bytesOf("4321");
    ASSERT_EQ(h_.code(ks::kSelectorSecretChangeEscrow, {0},
                      ks::packBuffer({ks::ByteView(record), ks::ByteView(escrowSecret), ks::ByteView(fresh)})),
              ks::kKeyStoreSuccess);
    // Both halves are needed: the fresh key still works, and what the old key wrapped stays lost.
    auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        auto unwrapped = h_.call(ks::kSelectorUnwrapKey, {0, 4, after});
        ASSERT_EQ(unwrapped.code, ks::kKeyStoreSuccess);
        EXPECT_EQ(*unwrapped.structure, key);
        EXPECT_NE(h_.code(ks::kSelectorUnwrapKey, {0, 4, before}), ks::kKeyStoreSuccess);
    };
    check("after the change");
    // Nor does an unlock with the new passcode, or the bag read back after a restart.
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);
    // The passcode set through the record has to protect the fresh class D key, or this unlock
    // would bring in the wrong one.
    ASSERT_EQ(h_.code(ks::kSelectorUnlock, {0, fresh}), ks::kKeyStoreSuccess);
    check("after an unlock");
    const Bytes bag = *h_.call(ks::kSelectorBagCopyData, {0}).structure;
    h_.reopen();
    auto loaded = h_.call(ks::kSelectorBagLoad, {}, bag);
    ASSERT_EQ(loaded.code, ks::kKeyStoreSuccess);
    // The passcode is given with the call, so the bag is set and unlocked in one step and the
    // check runs on keys read back from the bytes.
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(loaded.outputs[0]), 0, fresh}),
              ks::kKeyStoreSuccess);
    check("after a restart");
}

// The same rule for a sync bag: it was made before the revocation and carries the old class D key,
// so opening the device bag with it must leave the fresh one in place.
TEST_F(KeyStoreTest, ASyncBagFromBeforeClassDWasRevokedDoesNotBringItsOldKeyBack) {
    h_.makeDeviceBag(passcode_);
    auto sync = h_.call(ks::kSelectorBagCreate, {ks::kBagTypeSync, 0, Bytes{}});
    ASSERT_EQ(sync.code, ks::kKeyStoreSuccess);
    const Bytes syncBytes = *h_.call(ks::kSelectorBagCopyData, {static_cast<int64_t>(sync.outputs.at(0))}).structure;
    const Bytes key = bytesOf("class D protected");
    const Bytes before = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;
    ASSERT_EQ(h_.code(ks::kSelectorObliterateClassD, {}), ks::kKeyStoreSuccess);
    const Bytes after = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;
    // A passcode change wraps the fresh key under the passcode too.
    ASSERT_EQ(h_.code(ks::kSelectorSecretChange, {0, 0, 255, passcode_, bytesOf("5555")}), ks::kKeyStoreSuccess);
    // Locked, so that it is the sync bag that supplies the class keys next.
    ASSERT_EQ(h_.code(ks::kSelectorLockNow, {0}), ks::kKeyStoreSuccess);

    ASSERT_EQ(h_.code(ks::kSelectorSyncBagLoadData, {0, 0, 0}, syncBytes), ks::kKeyStoreSuccess);
    auto unwrapped = h_.call(ks::kSelectorUnwrapKey, {0, 4, after});
    ASSERT_EQ(unwrapped.code, ks::kKeyStoreSuccess);
    EXPECT_EQ(*unwrapped.structure, key);
    EXPECT_NE(h_.code(ks::kSelectorUnwrapKey, {0, 4, before}), ks::kKeyStoreSuccess);
}

// Setting a system bag with a secret checks the secret first. If it is refused, nothing may
// change: not which bag a user has, and not whether that bag is unlocked.
TEST_F(KeyStoreTest, ASystemBagWhoseSecretIsRefusedIsNotSet) {
    h_.makeDeviceBag(passcode_);
    auto user = h_.call(ks::kSelectorBagCreate, {0, -1, passcode_});
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(user.outputs.at(0)), 503, passcode_}),
              ks::kKeyStoreSuccess);
    const auto session = h_.call(ks::kSelectorBagSessionHandle, {503});
    ASSERT_EQ(session.code, ks::kKeyStoreSuccess);
    const auto device = h_.call(ks::kSelectorBagSessionHandle, {});
    ASSERT_EQ(device.code, ks::kKeyStoreSuccess);

    auto other = h_.call(ks::kSelectorBagCreate, {0, -1, bytesOf("other")});
    const auto otherHandle = static_cast<int64_t>(other.outputs.at(0));
    // The three cases are a user with a bag of its own, a user without one, and user 0, whose bag
    // is the device bag.
    for (int64_t u : {int64_t{503}, int64_t{504}, int64_t{0}}) {
        SCOPED_TRACE(u);
        EXPECT_EQ(h_.code(ks::kSelectorBagSetSystem, {otherHandle, u, bytesOf("wrong")}), ks::kKeyStoreNotPermitted);
    }
    // Each user keeps the bag it had, or still has none.
    auto after = h_.call(ks::kSelectorBagSessionHandle, {503});
    ASSERT_EQ(after.code, ks::kKeyStoreSuccess);
    EXPECT_EQ(after.outputs, session.outputs);
    EXPECT_EQ(h_.code(ks::kSelectorBagSessionHandle, {504}), ks::kKeyStoreNotFound);
    EXPECT_EQ(h_.call(ks::kSelectorBagSessionHandle, {}).outputs, device.outputs);
    EXPECT_FALSE(h_.word(-503) & ks::kLockStateLocked);
    // The inner call wraps a class A key and the outer one unwraps it, which works only while the
    // user's bag still holds its class keys. The refused calls have therefore not locked it.
    EXPECT_EQ(h_.code(ks::kSelectorUnwrapKey, {-503, 1, *h_.call(ks::kSelectorWrapKey, {-503, 1, bytesOf("k")}).structure}),
              ks::kKeyStoreSuccess);
}

// Joins the two features: the new generation has to copy the class D key in use now, not the one
// the bag was made with.
TEST_F(KeyStoreTest, ANewGenerationOfABagWithClassDRevokedKeepsItsFreshKey) {
    h_.makeDeviceBag(passcode_);
    ASSERT_EQ(h_.code(ks::kSelectorObliterateClassD, {}), ks::kKeyStoreSuccess);
    const Bytes key = bytesOf("class D protected");
    const Bytes wrappedD = *h_.call(ks::kSelectorWrapKey, {0, 4, key}).structure;
    auto next = h_.call(ks::kSelectorBagChangeGeneration, {0, 1, passcode_, passcode_});
    ASSERT_EQ(next.code, ks::kKeyStoreSuccess);
    // From here handle 0 means the new generation, so the unwrap below goes through its class keys
    // and not those of the bag that did the wrapping.
    ASSERT_EQ(h_.code(ks::kSelectorBagSetSystem, {static_cast<int64_t>(next.outputs.at(0)), 0, passcode_}),
              ks::kKeyStoreSuccess);
    auto unwrapped = h_.call(ks::kSelectorUnwrapKey, {0, 4, wrappedD});
    ASSERT_EQ(unwrapped.code, ks::kKeyStoreSuccess);
    EXPECT_EQ(*unwrapped.structure, key);
}
