// corvel-keystored as a real process, reached through the key store client
// and the key bag library as the platform's callers reach it: unlock with the
// right and a wrong passcode (back-off), a lock with its grace period and
// the lock notifications, a class key unavailable while locked, the
// bag-changed event, a restart that is a boot, and an unentitled peer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/parameters.h"
#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "tests/e2e/keystore/key_store_process.h"
#include "tests/support/test_support.h"

namespace ks = platform::keystore;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

namespace {

using keystore_e2e::bytesOf;

class KeyStoreE2E : public keystore_e2e::KeyStoreProcessTest {
  protected:
    int32_t makeDeviceBag(const Bytes &passcode) {
        ks::CallOutput out;
        EXPECT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)}, &out),
                  ks::kKeyStoreSuccess);
        const auto handle = static_cast<int32_t>(out.scalars.at(0));
        EXPECT_EQ(call(ks::kSelectorBagSetSystem, {ks::Argument::handle(handle), ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
        return handle;
    }
    uint32_t configure(Value::Dictionary settings) {
        return call(ks::kSelectorBagConfigure, {ks::Argument::handle(0), ks::Argument::bytes(*ks::encodeParameters(settings))});
    }
    Value::Dictionary deviceState() {
        ks::CallOutput out;
        EXPECT_EQ(call(ks::kSelectorGetDeviceState, {ks::Argument::handle(0)}, &out), ks::kKeyStoreSuccess);
        return ks::decodeParameters(out.structure).value_or(Value::Dictionary{});
    }
    uint32_t unlock(const Bytes &passcode) {
        return call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode)});
    }

    const Bytes passcode_ = bytesOf("246810");
};

// Counts the posts of a name; the count outlives a handler block still queued.
struct PostCounter {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    int token = -1;
    explicit PostCounter(const char *name) {
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.keystore.posts");
        auto c = count;
        EXPECT_EQ(platform::notify::registerDispatch(name, &token, queue, [c](int) { ++*c; }),
                  platform::notify::kStatusOK);
    }
    ~PostCounter() { platform::notify::cancel(token); }
    int posts() const { return *count; }
};

TEST_F(KeyStoreE2E, UnlockLockAndTheLockEvents) {
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateNoPasscode);  // no device bag yet
    PostCounter lockStatus(ks::kLockStatusNotification), firstUnlock(ks::kFirstUnlockNotification);

    makeDeviceBag(passcode_);
    ASSERT_TRUE(waitUntil([&] { return firstUnlock.posts() == 1; }));
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateUnlocked);
    EXPECT_TRUE(ks::deviceHasBeenUnlockedSinceBoot());
    // A second each: the one call that must land inside each takes
    // milliseconds, tens of them on a loaded machine.
    ASSERT_EQ(configure({{ks::kParamGracePeriod, 1}, {ks::kParamBackOffDelay, 1}, {ks::kParamPasscode, passcode_}}),
              ks::kKeyStoreSuccess);

    const Bytes itemKey = bytesOf("0123456789abcdef0123456789abcdef");
    ks::CallOutput wrapped;
    ASSERT_EQ(call(ks::kSelectorWrapKey, {ks::Argument::handle(0), ks::Argument::value(1), ks::Argument::bytes(itemKey)}, &wrapped),
              ks::kKeyStoreSuccess);

    // A lock keeps class A for the grace period, then drops it.
    const int before = lockStatus.posts();
    ASSERT_EQ(call(ks::kSelectorLock, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateLocking);

    // Five free wrong guesses, the sixth starts a back-off of a second. They
    // go in while the grace period runs (the right passcode now would end
    // the lock), so the two seconds pass side by side.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(unlock(bytesOf("000000")), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(unlock(passcode_), ks::kKeyStoreNotReady);

    ASSERT_TRUE(waitUntil([] { return ks::deviceLockState() == ks::kDeviceLockStateLocked; }));
    ASSERT_TRUE(waitUntil([&] { return lockStatus.posts() >= before + 2; }));
    EXPECT_EQ(call(ks::kSelectorUnwrapKey, {ks::Argument::handle(0), ks::Argument::value(1), ks::Argument::bytes(wrapped.structure)}),
              ks::kKeyStoreLocked);
    ASSERT_TRUE(waitUntil([&] { return deviceState()[ks::kParamBackOffRemaining].intValue() == 0; }));
    ASSERT_EQ(unlock(passcode_), ks::kKeyStoreSuccess);
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateUnlocked);
    ks::CallOutput plain;
    ASSERT_EQ(call(ks::kSelectorUnwrapKey, {ks::Argument::handle(0), ks::Argument::value(1), ks::Argument::bytes(wrapped.structure)}, &plain),
              ks::kKeyStoreSuccess);
    EXPECT_EQ(plain.structure, itemKey);
    EXPECT_EQ(firstUnlock.posts(), 1);
}

// Processor seconds a process has used so far (user and system).
double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A grace period of ages (any the settings take) is a lock that waits, not
// a wake-up wrapped into the past that the store runs again and again.
TEST_F(KeyStoreE2E, ALockWithAGracePeriodOfAgesWaitsQuietly) {
    makeDeviceBag(passcode_);
    ASSERT_EQ(configure({{ks::kParamGracePeriod, INT64_MAX}, {ks::kParamPasscode, passcode_}}), ks::kKeyStoreSuccess);
    ASSERT_EQ(call(ks::kSelectorLock, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);

    const double used = processorSeconds(store_.pid());
    const auto start = std::chrono::steady_clock::now();
    // Half a second of calls: the store answers each while the lock waits.
    // A store that spins uses the processor all along, half of it at least
    // even when it shares its core.
    while (std::chrono::steady_clock::now() - start < 500ms) {
        ASSERT_EQ(ks::deviceLockState(), ks::kDeviceLockStateLocking);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(processorSeconds(store_.pid()) - used, 0.25) << "the store spins while the lock waits";
    ASSERT_EQ(unlock(passcode_), ks::kKeyStoreSuccess);
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateUnlocked);
}

TEST_F(KeyStoreE2E, PasscodeChangeRaisesTheBagChangedEvent) {
    makeDeviceBag(passcode_);
    struct Seen {
        std::atomic<int> changed{0};
        std::atomic<uint32_t> roll{0};
    };
    auto seen = std::make_shared<Seen>();
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.keystore.events");
    ASSERT_EQ(ks::Client::shared().setNotificationPort(ks::kEventBagChanged, queue,
                                                       [seen](uint32_t event, uint32_t user, uint32_t r) {
                                                           if (event == ks::kEventBagChanged && user == 0) {
                                                               seen->roll = r;
                                                               ++seen->changed;
                                                           }
                                                       }),
              ks::kKeyStoreSuccess);
    struct Unregister {
        ~Unregister() { ks::Client::shared().removeNotificationPort(ks::kEventBagChanged); }
    } unregister;
    const Bytes fresh = bytesOf("13579");
    ASSERT_EQ(call(ks::kSelectorSecretChange, {ks::Argument::handle(0), ks::Argument::value(0), ks::Argument::value(255),
                                               ks::Argument::bytes(passcode_), ks::Argument::bytes(fresh)}),
              ks::kKeyStoreSuccess);
    ASSERT_TRUE(waitUntil([&] { return seen->changed == 1; }));
    EXPECT_EQ(seen->roll, 1u);
    ASSERT_EQ(call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    EXPECT_EQ(unlock(passcode_), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(unlock(fresh), ks::kKeyStoreSuccess);

    // After a restart of the store the registration holds again.
    stopStore();
    startStore();
    makeDeviceBag(fresh);
    ASSERT_EQ(call(ks::kSelectorSecretChange, {ks::Argument::handle(0), ks::Argument::value(0), ks::Argument::value(255),
                                               ks::Argument::bytes(fresh), ks::Argument::bytes(passcode_)}),
              ks::kKeyStoreSuccess);
    EXPECT_TRUE(waitUntil([&] { return seen->changed == 2; }));
}

TEST_F(KeyStoreE2E, ARestartIsABootAndEscrowBagsTravelAsBytes) {
    makeDeviceBag(passcode_);
    const Bytes escrowSecret = bytesOf("a host's escrow secret");
    uint32_t code = 0;
    auto escrow = ks::KeyBag::create(ks::kBagTypeEscrow, 0, escrowSecret, &code);
    ASSERT_TRUE(escrow) << std::hex << code;
    const Bytes escrowBytes = *escrow->data();
    escrow.reset();
    ks::CallOutput device;
    ASSERT_EQ(call(ks::kSelectorBagCopyData, {ks::Argument::handle(0)}, &device), ks::kKeyStoreSuccess);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(unlock(bytesOf("nope")), ks::kKeyStoreNotPermitted);

    stopStore();
    startStore();
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateNoPasscode);
    ks::CallOutput loaded;
    ASSERT_EQ(call(ks::kSelectorBagLoad, {}, &loaded, device.structure), ks::kKeyStoreSuccess);
    ASSERT_EQ(call(ks::kSelectorBagSetSystem, {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))), ks::Argument::handle(0)}),
              ks::kKeyStoreSuccess);
    EXPECT_EQ(ks::deviceLockState(), ks::kDeviceLockStateLocked);
    EXPECT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
    EXPECT_EQ(deviceState()[ks::kParamFailedAttempts].intValue(), 2);  // counted across the boot

    auto hostBag = ks::KeyBag::createWithData(escrowBytes, &code);
    ASSERT_TRUE(hostBag) << std::hex << code;
    EXPECT_EQ(hostBag->unlockWithSecret(passcode_), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(hostBag->unlockWithSecret(escrowSecret), ks::kKeyStoreSuccess);
    uint32_t word = 0;
    ASSERT_EQ(hostBag->lockState(&word), ks::kKeyStoreSuccess);
    EXPECT_EQ(word & ks::kLockStateLocked, 0u);
    EXPECT_FALSE(ks::KeyBag::createWithData(bytesOf("garbage"), &code));
    EXPECT_EQ(code, ks::kKeyStoreBadArgument);
}

TEST_F(KeyStoreE2E, AnUnentitledPeerOnlyReadsTheLockState) {
    makeDeviceBag(passcode_);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {}));
    auto peer = platform::ipc::Connection::createForService(ks::kServiceName, nullptr);
    ASSERT_TRUE(peer);
    peer->setEventHandler([](const Value &) {});
    peer->activate();
    auto ask = [&](uint32_t selector, Value::Array inputs) {
        Value m = Value::dictionary();
        m.set("selector", static_cast<uint64_t>(selector));
        m.set("inputs", Value(std::move(inputs)));
        Value reply = peer->sendWithReplySync(m, 10s);
        return reply.get("return") ? reply.get("return")->uintValue() : 0;
    };
    EXPECT_EQ(ask(ks::kSelectorUnlock, {Value(uint64_t{0}), Value(passcode_)}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(ask(ks::kSelectorWrapKey, {Value(uint64_t{0}), Value(uint64_t{4}), Value(bytesOf("k"))}), ks::kKeyStoreNotPermitted);
    EXPECT_EQ(ask(ks::kSelectorGetLockState, {Value(uint64_t{0})}), ks::kKeyStoreSuccess);
    // Malformed requests are answered, not crashed on.
    EXPECT_EQ(ask(ks::kSelectorGetLockState, {Value("text")}), ks::kKeyStoreBadArgument);
    Value noSelector = Value::dictionary();
    noSelector.set("inputs", Value::array());
    EXPECT_EQ(peer->sendWithReplySync(noSelector, 10s).get("return")->uintValue(), ks::kKeyStoreBadArgument);
    peer->cancel();
    EXPECT_TRUE(store_.running());
}

}  // namespace
