// consentd mirroring with the simulated phone as real processes: corvel-relayd,
// corvel-phone-sim (the phone's sync peer as master), corvel-keystored and
// consentd; the test speaks as the phone's master side and as a privileged
// client of consentd.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "system/consent/dispatch.h"
#include "system/consent/sync_controller.h"
#include "tests/support/consent_phone_master.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Value;

class ConsentSyncE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[platform::keystore::kClientEntitlement] = Value(true);
        self[sys::kCNSManagerEntitlement] = Value(true);
        auto daemon = platform::plist::readFile(CONSENTD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        policy[fs::canonical(CONSENTD_PATH).string()] = *daemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));

        // A key store with no passcode: unlocked since boot.
        keystored_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] {
            return platform::keystore::Client::shared().call(platform::keystore::kSelectorCheck, {}) ==
                   platform::keystore::kKeyStoreSuccess;
        }));
        ASSERT_TRUE(paired_.start(root_, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(paired_.phone->syncPeer(sys::kConsentdSyncServiceName, true));
    }
    void TearDown() override {
        for (LoggedProcess *d : {&consentd_}) {
            if (d->process.running()) {
                d->process.signal(SIGTERM);
                d->process.wait(10s);
            }
        }
        paired_.stop();
        if (keystored_.running()) {
            keystored_.signal(SIGTERM);
            keystored_.wait(10s);
        }
    }
    void startConsentd(const std::string &name) {
        consentd_ = LoggedProcess::start(root_, name, CONSENTD_PATH);
        ASSERT_TRUE(waitUntil([&] { return consentd_.logged("Resumed DUVavuvuv"); }, 20s)) << consentd_.text();
    }
    void stopConsentd() {
        consentd_.process.signal(SIGTERM);
        auto status = consentd_.process.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status));
    }
    Value ask(Value::Dictionary message) {
        Value reply;
        waitUntil([&] {
            auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
            connection->setEventHandler([](const Value &) {});
            connection->activate();
            reply = connection->sendWithReplySync(Value(message), 10s);
            connection->cancel();
            return !platform::ipc::isErrorEvent(reply);
        });
        return reply;
    }
    bool motionOverridden() {
        Value reply = ask({{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceMotion"}});
        return reply.get("override") && reply.get("override")->boolValue();
    }
    void setOnWrist(bool granted) {
        Value reply = ask({{"function", "CNSAccessSetInternal"}, {"service", "kCNSServiceMotion"},
                           {"client", "/usr/bin/tool"}, {"client_type", "path"}, {"granted", granted}});
        ASSERT_TRUE(reply.get("result") && reply.get("result")->boolValue()) << reply.description();
    }
    std::vector<std::shared_ptr<sys::CNSDSyncUpdateAccessAction>> phoneUpdates() {
        std::vector<std::shared_ptr<sys::CNSDSyncUpdateAccessAction>> out;
        Value stored = paired_.phone->syncStoredChanges(sys::kConsentdSyncServiceName);
        const Value::Array *list = stored.asArray();
        if (!list) return out;
        for (const Value &entry : *list) {
            platform::phonesim::RawChange raw = platform::phonesim::RawChange::fromValue(entry);
            if (auto u = std::dynamic_pointer_cast<sys::CNSDSyncUpdateAccessAction>(corvel::testing::consentChangeOf(raw)))
                out.push_back(u);
        }
        return out;
    }
    size_t sessionCount() {
        const Value sessions = paired_.phone->syncSessions(sys::kConsentdSyncServiceName);
        return sessions.asArray() ? sessions.asArray()->size() : 0;
    }
    void phoneSends(const std::vector<platform::phonesim::RawChange> &changes, bool reset) {
        std::vector<std::pair<int64_t, platform::Bytes>> raw;
        for (const auto &c : changes) raw.emplace_back(c.type, c.data);
        ASSERT_TRUE(paired_.phone->syncSend(sys::kConsentdSyncServiceName, raw, reset));
    }

    corvel::testing::TempRoot root_;
    ChildProcess keystored_;
    corvel::testing::PairedPhone paired_;
    LoggedProcess consentd_;
};

TEST_F(ConsentSyncE2ETest, WristDecisionsReachThePhoneAndThePhonesOverrideAndResetApply) {
    startConsentd("consentd");
    setOnWrist(true);
    ASSERT_TRUE(waitUntil([&] { return phoneUpdates().size() == 1; }, 20s)) << consentd_.text();
    auto update = phoneUpdates()[0];
    EXPECT_EQ(update->serviceIdentifier(), "kCNSServiceMotion");
    EXPECT_EQ(update->slaveClientIdentifier(), "/usr/bin/tool");
    EXPECT_EQ(update->updateAccessActionStatus(), sys::kCNSDSyncAccessStatusAllow);

    // The phone's peer starts a session of its own once the wrist's has ended there.
    ASSERT_TRUE(waitUntil([&] { return sessionCount() == 1; }));
    phoneSends({corvel::testing::consentOverrideChange("kCNSServiceMotion")}, false);
    ASSERT_TRUE(waitUntil([&] { return motionOverridden(); }, 20s)) << consentd_.text();
    ASSERT_TRUE(waitUntil([&] { return sessionCount() == 2; }));
    phoneSends({}, true);
    ASSERT_TRUE(waitUntil([&] { return consentd_.logged("resetDataStoreForSyncSession: called for slave"); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !motionOverridden(); }));
}

TEST_F(ConsentSyncE2ETest, APhoneThatRefusesKeepsTheWorkWhichSIGTERMSavesAndTheNextStartSends) {
    ASSERT_TRUE(paired_.phone->syncPeer(sys::kConsentdSyncServiceName, true, false));
    startConsentd("consentd");
    setOnWrist(false);
    ASSERT_TRUE(waitUntil([&] { return consentd_.logged("Will retry sync in 60 seconds"); }, 20s)) << consentd_.text();
    stopConsentd();
    EXPECT_TRUE(consentd_.logged("Adding 1 pending sync changes to archive."));
    EXPECT_TRUE(consentd_.logged("Wrote sync state to: "));
    EXPECT_TRUE(phoneUpdates().empty());

    ASSERT_TRUE(paired_.phone->syncPeer(sys::kConsentdSyncServiceName, true, true));
    startConsentd("consentd-again");
    ASSERT_TRUE(waitUntil([&] { return phoneUpdates().size() == 1; }, 20s)) << consentd_.text();
    EXPECT_EQ(phoneUpdates()[0]->updateAccessActionStatus(), sys::kCNSDSyncAccessStatusDeny);
    EXPECT_TRUE(consentd_.logged("Unarchived 1 delta changes: "));
}

}  // namespace
