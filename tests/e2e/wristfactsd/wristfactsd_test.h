#pragma once
// The fixture of wristfactsd's tests: the simulated phone paired over
// corvel-relayd, and the launcher starting wristfactsd on demand from its
// shipped description, with its output in <root>/launcher.log.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "companion/settings/tss_server.h"
#include "platform/ipc/service_address.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/value.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

class WristfactsdTest : public ::testing::Test {
  protected:
    using Policy = std::map<std::string, platform::Value::Dictionary>;

    // What every test's policy holds: the phone simulator's, this program
    // as a relay client, and wristfactsd's own entitlements.
    void basePolicy(Policy &policy) {
        policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[selfKey()];
        self[platform::relay::kTRRegistryEntitlement] = platform::Value(true);
        self[platform::relay::kTRPairingEntitlement] = platform::Value(true);
        auto &daemon = policy[std::filesystem::canonical(WRISTFACTSD_PATH).string()];
        daemon = corvel::testing::entitlementsInFile(WRISTFACTSD_ENTITLEMENTS);
        ASSERT_FALSE(daemon.empty());
    }
    static std::string selfKey() { return std::filesystem::canonical("/proc/self/exe").string(); }

    // Pairs the phone and starts the launcher; returns once wristfactsd's
    // service takes connections.
    void startWristfactsd() {
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "wristfactsd", WRISTFACTSD_LAUNCH_PLIST,
                                                              WRISTFACTSD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(corvel::testing::waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(companion::kTSSServiceName));
        })) << corvel::testing::readFile(launcherLog);
    }
    void TearDown() override {
        corvel::testing::stopLauncher(launcher);
        paired.stop();
    }

    corvel::testing::TempRoot root;
    corvel::testing::PairedPhone paired;
    corvel::testing::ChildProcess launcher;
    std::string launcherLog;
};
