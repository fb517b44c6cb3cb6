// The paired unlock passcode alert as it runs: a client holding the
// entitlement asks corvel-shelld's TwinUnlockAlert to pair for unlocking
// (action 4); the wearer types the passcode, which corvel-keystored checks
// against the device bag; the phone (corvel-phone-sim, over corvel-relayd)
// is asked and agrees, and the client hears success. A wrong passcode is
// refused by the key store and the phone is never asked.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/pairing/twin_unlock.h"
#include "platform/relay/relay_constants.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;
constexpr const char *kService = "com.ovrin.twinunlock.passcode-actions";
constexpr const char *kClientEntitlement = "com.ovrin.twinunlock.passcode-actions.client";

class TwinUnlockAlertE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[keystore::kClientEntitlement] = Value(true);
        self[shell::kControlEntitlement] = Value(true);
        self[kClientEntitlement] = Value(true);
        policy[fs::canonical(SHELLD_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-shelld");
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        keyStore = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] {
            return keystore::Client::shared().call(keystore::kSelectorCheck, {}) == keystore::kKeyStoreSuccess;
        }, kWait));
        // The device bag, with the wearer's passcode, as the system's.
        keystore::CallOutput made;
        ASSERT_EQ(keystore::Client::shared().call(keystore::kSelectorBagCreate,
                                                  {keystore::Argument::value(0), keystore::Argument::handle(-1),
                                                   keystore::Argument::bytes(kPasscode)},
                                                  std::nullopt, &made),
                  keystore::kKeyStoreSuccess);
        ASSERT_EQ(keystore::Client::shared().call(keystore::kSelectorBagSetSystem,
                                                  {keystore::Argument::handle(static_cast<int32_t>(made.scalars.at(0))),
                                                   keystore::Argument::handle(0)}),
                  keystore::kKeyStoreSuccess);

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        const fs::path installed = root.resolve("/System/Library/ShellPlugins/TwinUnlockAlert.bundle");
        fs::create_directories(installed);
        fs::copy(TWINUNLOCKALERT_BUNDLE, installed, fs::copy_options::recursive);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root, "corvel-shelld", std::string(DELIVERABLES_DIR) + "/corvel-shelld/launch.plist", SHELLD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        // Ready: the shell runs with the plug-in, whose service takes requests.
        ASSERT_TRUE(waitUntil([&] {
            return readFile(launcherLog).find("Loaded the shell plug-in com.ovrin.TwinUnlockAlert") != std::string::npos &&
                   corvel::testing::socketAccepting(ipc::serviceSocketPath(kService));
        }, kWait)) << readFile(launcherLog);
    }
    void TearDown() override {
        if (connection) connection->cancel();
        connection.reset();
        corvel::testing::stopLauncher(launcher, 20s);
        paired.stop();
        if (keyStore.running()) {
            keyStore.signal(SIGTERM);
            keyStore.wait(10s);
        }
    }

    // Sends the request; the reply arrives in answer.
    void ask(int64_t action, int64_t type) {
        connection = ipc::Connection::createForService(kService, nullptr);
        ASSERT_TRUE(connection);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        Value request = Value::dictionary();
        request.set("action", action);
        request.set("type", type);
        connection->sendWithReply(request, queue, [this](const Value &reply) {
            std::lock_guard lock(mutex);
            answer = reply;
            answered.notify_all();
        });
    }
    std::optional<Value> waitForAnswer() {
        std::unique_lock lock(mutex);
        answered.wait_for(lock, kWait, [&] { return answer.has_value(); });
        return answer;
    }
    std::string dump() {
        Value request = Value::dictionary();
        request.set("action", "dump");
        Value reply = shell::uiControl(request);
        const Value *d = reply.get("dump");
        return d && d->asString() ? *d->asString() : std::string();
    }
    // The wearer types once the entry is on screen; whether the key store
    // took the passcode.
    bool type(const std::string &text) {
        if (!waitUntil([&] { return dump().find("Enter Passcode") != std::string::npos; }, kWait)) {
            ADD_FAILURE() << "no passcode entry: " << dump() << readFile(launcherLog);
            return false;
        }
        Value request = Value::dictionary();
        request.set("action", "passcode");
        request.set("text", text);
        Value reply = shell::uiControl(request);
        return reply.get("result") && reply.get("result")->boolValue();
    }
    bool phoneAsked() {
        return paired.phone
            ->waitForMessage(pairing::kTwinUnlockService, std::nullopt,
                             [](const corvel::testing::SimMessage &m) {
                                 const Value *op = m.dict.get(pairing::kTwinUnlockOp);
                                 return op && op->stringValue() == pairing::kTwinUnlockOpEnable;
                             },
                             kWait)
            .has_value();
    }

    // The pairing requests the phone has received so far.
    size_t enablesReceived() {
        size_t n = 0;
        for (const auto &m : paired.phone->received()) {
            const Value *op = m.dict.get(pairing::kTwinUnlockOp);
            n += m.service == pairing::kTwinUnlockService && op && op->stringValue() == pairing::kTwinUnlockOpEnable;
        }
        return n;
    }

    const Bytes kPasscode{'1', '3', '5', '7'};
    TempRoot root;
    ChildProcess keyStore, launcher;
    corvel::testing::PairedPhone paired;
    std::string launcherLog;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("test.twinunlock.replies");
    std::shared_ptr<ipc::Connection> connection;
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Value> answer;
};

// What a logged line says, past its header ("time program[pid] <Level>
// [subsystem:category] "); a line without one whole.
std::string said(const std::string &line) {
    const size_t level = line.find("> [");
    const size_t end = level == std::string::npos ? level : line.find("] ", level);
    return end == std::string::npos ? line : line.substr(end + 2);
}

TEST_F(TwinUnlockAlertE2ETest, TheTypedPasscodePairsThePhoneForUnlocking) {
    ask(4, 0);
    ASSERT_TRUE(type("1357")) << readFile(launcherLog);
    auto reply = waitForAnswer();
    ASSERT_TRUE(reply) << readFile(launcherLog);
    EXPECT_TRUE(reply->get("success") && reply->get("success")->boolValue()) << reply->description();
    EXPECT_FALSE(reply->get("error"));
    EXPECT_TRUE(phoneAsked());
    // The passcode itself never shows where the shell logs about passcodes;
    // a line's header is left out, as its time and pid are digits too.
    std::istringstream log(readFile(launcherLog));
    for (std::string line; std::getline(log, line);)
        if (line.find("asscode") != std::string::npos) {
            EXPECT_EQ(said(line).find("1357"), std::string::npos) << line;
        }
}

TEST_F(TwinUnlockAlertE2ETest, AWrongPasscodeIsRefusedAndThePhoneIsNotAsked) {
    ask(4, 0);
    EXPECT_FALSE(type("2468")) << readFile(launcherLog);
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(answer.has_value()) << "the entry stays up for another try";
    }
    // The right passcode on the same entry: the one answer the client gets
    // is its success, and once the phone is asked for it the wrong one has
    // had its chance to ask too.
    ASSERT_TRUE(type("1357")) << readFile(launcherLog);
    auto reply = waitForAnswer();
    ASSERT_TRUE(reply) << readFile(launcherLog);
    EXPECT_TRUE(reply->get("success") && reply->get("success")->boolValue()) << reply->description();
    ASSERT_TRUE(phoneAsked()) << readFile(launcherLog);
    EXPECT_EQ(enablesReceived(), 1u) << readFile(launcherLog);
}

}  // namespace
