// Gatedeck run as its own process, with corvel-keystored and protclassd:
// the device's unlock through the key store ends it with status 0, locked
// states keep it, and a device without a passcode lets it go at the first
// lock-state notification.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ks = platform::keystore;
using corvel::testing::ChildProcess;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

// The bag is created with these bytes and unlocked with the same ones, so the unlock succeeds only
// while both uses share this constant.
const Bytes kPasscode = {'1', '2', '3', '4'};

// Every test gets its own root, device registry and key store from SetUp. protclassd and Gatedeck
// are left to the test body, because the bag and its lock state must be in place before protclassd
// is started, and one test leaves protclassd out altogether. The test process is itself a key
// store client: it creates, locks and unlocks the bag that Gatedeck then hears about by way of
// protclassd.
class GatedeckE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary protclassd, mine;
        for (const char *e : {ks::kClientEntitlement, platform::devreg::kNVRAMWriteEntitlement,
                              platform::devreg::kModifyEntitlement, platform::devreg::kRebootEntitlement})
            protclassd[e] = Value(true);
        mine[ks::kClientEntitlement] = Value(true);
        // The policy is keyed by canonical executable path and is written before any daemon
        // starts. This test program needs an entry of its own because it calls the key store
        // directly.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), mine}, {fs::canonical(PROTCLASSD_PATH).string(), protclassd}}));
        registry_ = ChildProcess::start(DEVREGD_PATH);
        // The key store is started only once the registry's socket accepts connections.
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }));
        store_ = ChildProcess::start(KEYSTORED_PATH);
        // A successful check call shows that the store answers requests, which is more than a
        // listening socket would show.
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
    }
    void TearDown() override {
        // Clients are stopped before the services they use, the reverse of the order of starting.
        // Processes that were never started or have already ended, such as a Gatedeck that let the
        // device go, are skipped.
        for (ChildProcess *p : {&app_.process, &protclassd_, &store_, &registry_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
        if (HasFailure()) std::fprintf(stderr, "%s\n", app_.text().c_str());
    }
    // The device bag, with that passcode (none when empty).
    void deviceBag(const Bytes &passcode) {
        ks::CallOutput out;
        // The first scalar returned is the new bag's handle. The second call makes that bag the
        // system one, and from then on the tests address it as handle 0.
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)}, {},
                                            &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
    }
    void startProtclassd() {
        protclassd_ = ChildProcess::start(PROTCLASSD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.mobile.protclassd.nbx")); }, 20s));
    }
    void startGatedeck() { app_ = LoggedProcess::start(root_, "Gatedeck", GATEDECK_PATH); }
    // Posts the lock-state notification until Gatedeck has read the state
    // (it may not observe yet when the first post goes out).
    bool postUntilLogged(const std::string &line) {
        // Posting again on each poll covers a post sent before Gatedeck observes. The wait also
        // ends when Gatedeck exits, so its result alone does not prove the line; the log check
        // after it does, and it still finds a line written just before the exit.
        return waitUntil([&] {
            platform::notify::post("com.ovrin.mobile.protclassd.lock_status");
            return app_.logged(line) || !app_.process.running();
        }, 30s) && app_.logged(line);
    }
    // Empty both on a timeout and on death by a signal, so a comparison with 0 fails in either
    // case.
    std::optional<int> exitStatus() {
        auto status = app_.process.wait(30s);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }
    corvel::testing::TempRoot root_;
    ChildProcess registry_, store_, protclassd_;
    LoggedProcess app_;
};

TEST_F(GatedeckE2E, ALockedDeviceKeepsThePasscodeUntilTheKeyStoreUnlocksIt) {
    deviceBag(kPasscode);
    // Locking comes before protclassd starts, so no unlocked state can be read first and end
    // Gatedeck early.
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorLock, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    startProtclassd();
    startGatedeck();
    // State 1 or 2 will do, as either counts as locked here. An early exit also ends the wait, and
    // the running check below then reports it.
    ASSERT_TRUE(waitUntil([&] {
        platform::notify::post("com.ovrin.mobile.protclassd.lock_status");
        return app_.logged("new lock state:1") || app_.logged("new lock state:2") || !app_.process.running();
    }, 30s));
    EXPECT_TRUE(app_.process.running()) << "locked: the passcode stays";

    // The passcode entered: the key store unlocks and posts the change.
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(kPasscode)}),
              ks::kKeyStoreSuccess);
    // The test posts nothing after the unlock, so this exit has to come from the change announced
    // by the services themselves.
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(app_.logged("new lock state:0"));
}

TEST_F(GatedeckE2E, WithoutAPasscodeItLeavesAtTheFirstNotification) {
    deviceBag({});
    startProtclassd();
    startGatedeck();
    // Gatedeck may be gone by the time the line is looked for; the helper reads the log after the
    // exit too.
    ASSERT_TRUE(postUntilLogged("new lock state:3"));
    EXPECT_EQ(exitStatus(), 0);
}

// protclassd answers 0 with an error when the key store has no device bag.
TEST_F(GatedeckE2E, AnAnswerWithAnErrorCountsAsLocked) {
    startProtclassd();
    startGatedeck();
    ASSERT_TRUE(postUntilLogged("new lock state:1"));
    EXPECT_TRUE(app_.process.running());
}

TEST_F(GatedeckE2E, AnUnreachableProtclassdCountsAsLocked) {
    // With no protclassd started there is nobody to ask, yet the state must still be logged as 1
    // and must not let the device go.
    startGatedeck();
    ASSERT_TRUE(postUntilLogged("new lock state:1"));
    EXPECT_TRUE(app_.process.running());
}

}  // namespace
