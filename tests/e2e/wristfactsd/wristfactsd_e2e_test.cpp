// wristfactsd between the simulated phone and a local client (this test):
// corvel-relayd, corvel-phone-sim and corvel-launchd as processes,
// wristfactsd started by the launcher on demand.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "companion/settings/tss_server.h"
#include "platform/archive/error_object.h"
#include "platform/ipc/peer_set.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/proxy/connection.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/e2e/wristfactsd/wristfactsd_test.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kService = companion::kTSSRelayServiceName;

class WristfactsdE2ETest : public WristfactsdTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        Policy policy;
        ASSERT_NO_FATAL_FAILURE(basePolicy(policy));
        if (radioAccess) policy[selfKey()][companion::kTSSRadioPreferencesEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_NO_FATAL_FAILURE(startWristfactsd());
    }

    bool radioAccess = false;

    // One airplane-mode call as a local client; the error it answers, if any.
    std::optional<std::optional<Error>> callAirplaneMode() {
        auto c = proxy::Connection::createWithServiceName(companion::kTSSServiceName);
        c->setRemoteObjectInterface(companion::TSSQuibServerInterface());
        c->resume();
        auto done = std::make_shared<std::promise<std::optional<std::optional<Error>>>>();
        c->remoteObjectProxy()->sendWithReply(
            runtime::selector("enableAirplaneMode:completionHandler:"),
            [done](const std::vector<runtime::Id> &results, const std::optional<Error> &error) {
                if (error) return done->set_value(std::nullopt);
                std::optional<Error> answer;
                if (!results.empty())
                    if (auto e = std::dynamic_pointer_cast<archive::QFError>(results[0])) answer = e->error();
                done->set_value(answer);
            },
            true);
        auto f = done->get_future();
        std::optional<std::optional<Error>> outcome;
        if (f.wait_for(20s) == std::future_status::ready) outcome = f.get();
        c->invalidate();
        return outcome;
    }

    size_t launches() { return occurrences(readFile(launcherLog), "wristfactsd launched"); }
};

}  // namespace

TEST_F(WristfactsdE2ETest, ALocalClientWithoutRadioWriteAccessGetsCodeOne) {
    auto outcome = callAirplaneMode();
    ASSERT_TRUE(outcome) << readFile(launcherLog);
    ASSERT_TRUE(*outcome);
    EXPECT_EQ((*outcome)->domain(), "TSSErrorDomain");
    EXPECT_EQ((*outcome)->code(), 1);
    EXPECT_EQ(launches(), 1u);
}

class WristfactsdRadioClientE2ETest : public WristfactsdE2ETest {
  protected:
    WristfactsdRadioClientE2ETest() { radioAccess = true; }
};

TEST_F(WristfactsdRadioClientE2ETest, AnEntitledSwitchOnReachesThePhoneAndThenTheRadios) {
    auto networkd = ChildProcess::start(NETWORKD_PATH);
    ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-networkd")); }));
    auto outcome = callAirplaneMode();
    ASSERT_TRUE(outcome) << readFile(launcherLog);
    EXPECT_FALSE(*outcome);
    auto mirrored = paired.phone->waitForMessage(kService, 0, {}, 20s);
    ASSERT_TRUE(mirrored) << readFile(launcherLog);
    companion::TSSAirplaneModeMsg message;
    ASSERT_TRUE(message.readFromData(mirrored->body));
    EXPECT_TRUE(message.enabled());
    auto airplane = [] {
        Value reply = ipc::requestOnce("e2e", "com.ovrin.corvel-networkd",
                                       Value(Value::Dictionary{{"request", Value("status")}}));
        const Value *on = reply.get("airplaneMode");
        return on && on->boolValue();
    };
    EXPECT_TRUE(waitUntil(airplane, 20s)) << readFile(launcherLog);
    networkd.signal(SIGTERM);
    networkd.wait(10s);
}

TEST_F(WristfactsdE2ETest, ThePhonesMessageStartsTheDaemonWhichTakesIt) {
    // The phone's airplane-mode switch-off, which the wrist ignores, and a
    // type it binds nothing to: both are taken off the relay, nothing answered.
    auto accounts = paired.phone->send(kService, 0, 0, Bytes{}, {{"wantsClientAck", Value(true)}});
    ASSERT_TRUE(accounts);
    auto outcome = paired.phone->waitForOutcome(*accounts, true, 20s);
    ASSERT_TRUE(outcome) << readFile(launcherLog);
    EXPECT_TRUE(outcome->delivered);
    EXPECT_TRUE(waitUntil([&] { return readFile(launcherLog).find("Received Airplane Mode request (0)") != std::string::npos; }))
        << readFile(launcherLog);

    auto unbound = paired.phone->send(kService, 0, 6, Bytes{}, {{"wantsClientAck", Value(true)}});
    ASSERT_TRUE(unbound);
    EXPECT_TRUE(paired.phone->waitForOutcome(*unbound, true, 20s));
    EXPECT_EQ(launches(), 1u);
    // Nothing went back to the phone: the answer to an about request sent
    // after them, taken after them, is the first message back.
    auto about = paired.phone->send(kService, 0, 5, Bytes{}, {{"expectsResponse", Value(true)}});
    ASSERT_TRUE(about);
    auto first = paired.phone->waitForMessage(kService, std::nullopt, {}, 20s);
    ASSERT_TRUE(first) << readFile(launcherLog);
    EXPECT_EQ(first->peerResponse, *about) << first->type;
    EXPECT_EQ(first->type, 6);
}

TEST_F(WristfactsdE2ETest, ALanguageChangeEndsTheDaemonAndTheNextRequestStartsItAgain) {
    ASSERT_TRUE(callAirplaneMode());
    ASSERT_EQ(launches(), 1u);
    ASSERT_EQ(notify::post(companion::kTSSLanguageChangedNotification), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("System language changed") != std::string::npos; }, 20s))
        << readFile(launcherLog);
    // Once it has gone, the next client starts a fresh process.
    ASSERT_TRUE(waitUntil(
        [&] {
            callAirplaneMode();
            return launches() == 2;
        },
        20s))
        << readFile(launcherLog);
}
