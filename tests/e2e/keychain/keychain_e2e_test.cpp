// The keychain as the platform's callers use it: items sealed with the key
// store's class keys, kept across a restart of corvel-keychaind, withheld
// while the device is locked, and refused to a caller outside the access
// group; without the key store's device bag the keychain is not available.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/notify/tests/test_support.h"
#include "tests/support/test_support.h"

namespace kc = platform::keychain;
namespace ks = platform::keystore;
using corvel::testing::ChildProcess;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// The one access group this test binary is entitled to. The client tool holds only
// com.ovrin.test.other, so each side can be checked against items of the other.
constexpr const char *kGroup = "com.ovrin.test.group";

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Runs the key store and the keychain as real processes over one temporary root. The tests restart
// either one on its own and reach both through the platform's client calls.
class KeychainE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy is written before either process starts. The keychain is itself a client of
        // the key store and so carries that entitlement; the tool gets an access group and nothing
        // else.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), Value::Dictionary{{ks::kClientEntitlement, true},
                                                   {kc::kAccessGroupsEntitlement, Value::Array{kGroup}}}},
                    {KEYCHAIND_PATH, Value::Dictionary{{ks::kClientEntitlement, true}}},
                    {CLIENT_TOOL_PATH, Value::Dictionary{{kc::kAccessGroupsEntitlement, Value::Array{"com.ovrin.test.other"}}}}}));
        // The order matters: the bag is made through the running key store, and startKeychain
        // waits for an item-not-found answer, while a keychain without a device bag reports that
        // it is not available.
        startKeyStore();
        makeDeviceBag();
        startKeychain();
    }
    void TearDown() override {
        // The keychain goes first, while the key store it depends on is still there. A process
        // that a test has already ended is skipped by stop.
        stop(keychain_);
        stop(keystore_);
        platform::notify::testing::stopBroker();
    }

    void startKeyStore() {
        keystore_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
    }
    void startKeychain() {
        keychain_ = ChildProcess::start(KEYCHAIND_PATH);
        // No test adds an item labelled "probe", so item-not-found is the answer of a keychain
        // that really searched. Any other status, such as not-available, keeps the wait going.
        ASSERT_TRUE(waitUntil([] {
            return kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "probe"}}, nullptr) ==
                   kc::kStatusItemNotFound;
        }));
    }
    void stop(ChildProcess &p) {
        if (!p.running()) return;
        p.signal(SIGTERM);
        auto status = p.wait(10s);
        ASSERT_TRUE(status);
        // WIFEXITED is false for a process killed by the signal itself, so the daemon has to
        // handle SIGTERM and return 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    void makeDeviceBag() {
        ks::CallOutput out;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode_)},
                                            {}, &out),
                  ks::kKeyStoreSuccess);
        // The new bag's own handle is the first scalar of the reply. Once it is set as the system
        // bag, the tests address it as handle 0.
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        // Kept for tests that restart the key store: the new process starts without a device bag
        // and must be given this one back.
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCopyData, {ks::Argument::handle(0)}, {}, &out), ks::kKeyStoreSuccess);
        bag_ = out.structure;
    }
    Value get(const std::string &label, kc::Status *status) {
        Value r;
        *status = kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, label}, {kc::kReturnData, true}}, &r);
        return r;
    }
    // Declared before the processes, so it is destroyed after them: members go in reverse order of
    // declaration.
    corvel::testing::TempRoot root_;
    ChildProcess keystore_, keychain_;
    const Bytes passcode_ = bytesOf("1111");
    Bytes bag_;
};

// An empty result becomes 1 instead of reaching std::stol, which throws on text without a number.
kc::Status statusIn(const std::string &text) { return text.empty() ? 1 : static_cast<kc::Status>(std::stol(text)); }

TEST_F(KeychainE2E, ItemsAreKeptAcrossARestartAndRefusedOutsideTheirGroup) {
    ASSERT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mail"}, {kc::kValueData, bytesOf("hunter2")}}),
              kc::kStatusSuccess);
    // A different value does not make a different item. The read after the restart also shows that
    // this refused add left "hunter2" in place.
    EXPECT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mail"}, {kc::kValueData, bytesOf("again")}}),
              kc::kStatusDuplicateItem);

    // The stored value is not in the clear on disk.
    const std::string db = corvel::testing::readFile(root_.resolve(kc::kKeychainFolder) + "/keychain.db");
    // With an empty read the search below would pass without having looked at anything.
    ASSERT_FALSE(db.empty());
    EXPECT_EQ(db.find("hunter2"), std::string::npos);

    // Only the keychain restarts; the key store keeps its bag, unlocked. The value must therefore
    // come back from disk.
    stop(keychain_);
    startKeychain();
    kc::Status s;
    EXPECT_EQ(get("mail", &s), Value(bytesOf("hunter2")));
    EXPECT_EQ(s, kc::kStatusSuccess);

    const std::string out = root_.path() + "/tool-result";
    auto runTool = [&](std::vector<std::string> args) {
        // The result file is the tool's first argument: {"get", "mail"} arrives as argc 4 and an
        // add with its group as argc 5. The tool exits with 0 even when the keychain refuses, so
        // the keychain's status is read from the file.
        args.insert(args.begin(), out);
        auto p = ChildProcess::start(CLIENT_TOOL_PATH, args);
        auto status = p.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        return statusIn(corvel::testing::readFile(out));
    };
    // A search does not reveal that another group's item exists, while an add that names a group
    // the caller lacks is refused outright. The tool's own group then works, so the refusals come
    // from the group and not from the tool.
    EXPECT_EQ(runTool({"get", "mail"}), kc::kStatusItemNotFound);
    EXPECT_EQ(runTool({"add", "planted", kGroup}), kc::kStatusMissingEntitlement);
    EXPECT_EQ(runTool({"add", "own", "com.ovrin.test.other"}), kc::kStatusSuccess);
    EXPECT_EQ(runTool({"get", "own"}), kc::kStatusSuccess);
    get("own", &s);
    EXPECT_EQ(s, kc::kStatusItemNotFound);
}

TEST_F(KeychainE2E, ValuesFollowTheLockStateOfTheDeviceBag) {
    // One item for each rule: readable only while unlocked, readable from the first unlock on, and
    // readable whenever the device bag is loaded.
    ASSERT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "unlocked-only"},
                       {kc::kAccessible, kc::kAccessibleWhenUnlocked}, {kc::kValueData, bytesOf("A")}}),
              kc::kStatusSuccess);
    ASSERT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "after-first"},
                       {kc::kAccessible, kc::kAccessibleAfterFirstUnlock}, {kc::kValueData, bytesOf("C")}}),
              kc::kStatusSuccess);
    ASSERT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "always"},
                       {kc::kAccessible, kc::kAccessibleAlwaysThisDeviceOnly}, {kc::kValueData, bytesOf("D")}}),
              kc::kStatusSuccess);

    // Locks without the grace period that kSelectorLock can have, so the next read needs no wait.
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    kc::Status s;
    get("unlocked-only", &s);
    EXPECT_EQ(s, kc::kStatusInteractionNotAllowed);
    EXPECT_EQ(get("after-first", &s), Value(bytesOf("C")));
    EXPECT_EQ(get("always", &s), Value(bytesOf("D")));
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode_)}),
              ks::kKeyStoreSuccess);
    EXPECT_EQ(get("unlocked-only", &s), Value(bytesOf("A")));

    // A reboot: without the device bag nothing opens; loaded again, the
    // first unlock is needed for class C.
    stop(keystore_);
    // The keychain process stays up throughout and has to carry on with the new key store.
    startKeyStore();
    get("always", &s);
    EXPECT_EQ(s, kc::kStatusNotAvailable);
    ks::CallOutput loaded;
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagLoad, {}, ks::ByteView(bag_), &loaded), ks::kKeyStoreSuccess);
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                        {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))), ks::Argument::handle(0)}),
              ks::kKeyStoreSuccess);
    EXPECT_EQ(get("always", &s), Value(bytesOf("D")));
    get("after-first", &s);
    EXPECT_EQ(s, kc::kStatusInteractionNotAllowed);
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode_)}),
              ks::kKeyStoreSuccess);
    EXPECT_EQ(get("after-first", &s), Value(bytesOf("C")));
}

// A query whose items together outgrow one message is answered with a
// failure at once, not left without an answer until the caller gives up.
TEST_F(KeychainE2E, AnAnswerTooLargeForOneMessageIsAFailureNotSilence) {
    // Three values of 6 MiB make 18 MiB together, too much for one answer, while a single one
    // still fits, as the read of "big-2" shows.
    const Bytes big(6u * 1024 * 1024, 0x5a);
    for (const char *label : {"big-1", "big-2", "big-3"})
        ASSERT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, label}, {kc::kValueData, big}}),
                  kc::kStatusSuccess);
    Value r;
    EXPECT_EQ(kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kMatchLimit, kc::kMatchLimitAll},
                                {kc::kReturnData, true}},
                               &r),
              kc::kStatusAllocate);
    // The failure brings no partial list.
    EXPECT_TRUE(r.isNull());
    // The same connection still answers what fits.
    kc::Status s;
    EXPECT_EQ(get("big-2", &s), Value(big));
    EXPECT_EQ(s, kc::kStatusSuccess);
}

// The system stopping: the key store and the keychain end at the same moment
// while callers keep asking; the keychain still ends cleanly.
TEST_F(KeychainE2E, EndsCleanlyWhenStoppedWithTheKeyStoreUnderRequests) {
    ASSERT_EQ(kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "busy"}, {kc::kValueData, bytesOf("B")}}),
              kc::kStatusSuccess);
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            // i is captured by value because the thread runs on after its loop pass has ended.
            callers.emplace_back([&, i] {
                // The callers ignore their statuses: requests may fail once the processes are
                // stopping, and the test judges how the keychain exits.
                while (!done) {
                    kc::Status s;
                    get("busy", &s);
                    // Round 1, caller 2 and a count of 17 give "t1-2-17". The caller's number
                    // keeps threads apart, and the count grows after each add, so a caller does
                    // not repeat a label.
                    kc::add({{kc::kClass, kc::kClassGenericPassword},
                             {kc::kLabel, "t" + std::to_string(round) + "-" + std::to_string(i) + "-" +
                                              std::to_string(answered.load())},
                             {kc::kValueData, bytesOf("x")}});
                    ++answered;
                }
            });
        }
        ASSERT_TRUE(waitUntil([&] { return answered > 20; }));
        // Both are signalled without a wait between them, unlike in stop, so the keychain can lose
        // the key store in the middle of a request.
        keystore_.signal(SIGTERM);
        keychain_.signal(SIGTERM);
        auto chain = keychain_.wait(10s);
        // Set only after the wait, so requests keep arriving during the whole shutdown. The joins
        // come before the check of chain because a failed ASSERT returns, and destroying a
        // joinable thread ends the program.
        done = true;
        for (auto &t : callers) t.join();
        ASSERT_TRUE(chain);
        EXPECT_TRUE(WIFEXITED(*chain) && WEXITSTATUS(*chain) == 0) << "round " << round << ", status " << *chain;
        auto store = keystore_.wait(10s);
        ASSERT_TRUE(store);
        startKeyStore();
        ks::CallOutput loaded;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagLoad, {}, ks::ByteView(bag_), &loaded), ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))),
                                             ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        // A loaded bag is locked, so it is unlocked again before the next round reads "busy".
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(passcode_)}),
                  ks::kKeyStoreSuccess);
        startKeychain();
    }
}

}  // namespace
