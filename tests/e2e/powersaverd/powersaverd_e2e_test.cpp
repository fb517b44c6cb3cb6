// powersaverd started by the launcher at the shell's first call: an entitled
// peer's settings reach corvel-devregd's NVRAM, an unentitled one is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/devreg/devreg.h"
#include "platform/ipc/service_address.h"
#include "platform/proxy/connection.h"
#include "platform/shell/shell_services.h"
#include "system/services/powersaverd/eco_mode_daemon.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace devreg = platform::devreg;
namespace runtime = platform::runtime;
namespace fs = std::filesystem;

Value text(const std::string &s) { return Value(Bytes(s.begin(), s.end())); }

class PowersaverdE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        grant(true);
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-devregd")); },
            20s));
        for (const char *program : {"corvel-notifyd", "powersaverd"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, program, std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist",
                std::string(CORVEL_BIN_DIR) + "/" + program));
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        for (const char *service : {"com.ovrin.corvel-notifyd", sys::kEcoModeServiceName})
            ASSERT_TRUE(waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }, 20s))
                << service;
    }
    void TearDown() override {
        for (auto *child : {&launcher_, &registry_}) {
            if (!child->running()) continue;
            child->signal(SIGTERM);
            child->wait(20s);
        }
    }
    void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine[sys::kEcoModeEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), mine},
                    {fs::canonical(POWERSAVERD_PATH).string(),
                     corvel::testing::deliverableEntitlements(CORVEL_DELIVERABLES_DIR, "powersaverd")}}));
    }
    // One call with a completion over a fresh connection: whether it was
    // answered (a refused peer's call fails).
    bool call(const char *selector, std::vector<runtime::Id> arguments) {
        auto connection = platform::proxy::Connection::createWithServiceName(sys::kEcoModeServiceName);
        connection->setRemoteObjectInterface(sys::WHLEcoModeDaemonNBXDelegateInterface());
        connection->resume();
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<bool> answered;
        connection->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), std::move(arguments),
            [&](const std::vector<runtime::Id> &, const std::optional<platform::Error> &error) {
                std::lock_guard lock(mutex);
                answered = !error;
                changed.notify_all();
            });
        std::unique_lock lock(mutex);
        const bool done = changed.wait_for(lock, 20s, [&] { return answered.has_value(); });
        lock.unlock();
        connection->invalidate();
        return done && *answered;
    }
    Value nvram(const char *key) {
        auto options = devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
        Value v = devreg::IORegistryEntryCreateCFProperty(options, key);
        devreg::IOObjectRelease(options);
        return v;
    }
    template <class T>
    static runtime::Id box(T v) { return platform::proxy::box(v); }

    TempRoot root_;
    ChildProcess registry_, launcher_;
};

TEST_F(PowersaverdE2E, UnpairedWritesOnlyTheScreenOnTimeUntilDemoMode) {
    ASSERT_TRUE(call("nbxSetInfo24hMode:deviceRotatedUp:utcOffset:completion:",
                     {box(true), box(true), box(int32_t{-300})}));
    EXPECT_TRUE(nvram("utc-offset").isNull());
    auto connection = platform::proxy::Connection::createWithServiceName(sys::kEcoModeServiceName);
    connection->setRemoteObjectInterface(sys::WHLEcoModeDaemonNBXDelegateInterface());
    connection->resume();
    connection->remoteObjectProxy()->send(runtime::selector("nbxAddScreenOnDuration:"), int32_t{30});
    connection->remoteObjectProxy()->send(runtime::selector("nbxAddScreenOnDuration:"), int32_t{30});
    EXPECT_TRUE(waitUntil([&] { return nvram("screen-on-time") == text("60"); }, 20s));
    connection->invalidate();

    platform::shell::WHLSSetRunningInStoreDemoMode(true);
    ASSERT_TRUE(call("nbxSetInfo24hMode:deviceRotatedUp:utcOffset:completion:",
                     {box(true), box(true), box(int32_t{-300})}));
    EXPECT_EQ(nvram("quav-24h-mode"), text("1"));
    EXPECT_EQ(nvram("display-rotation"), text("0"));
    EXPECT_EQ(nvram("utc-offset"), text("-300"));

    // The erase takes them away again, and the demo-mode power path too.
    ASSERT_TRUE(call("nbxObliterateSettings:", {}));
    EXPECT_TRUE(nvram("utc-offset").isNull());
    EXPECT_EQ(nvram("screen-on-time"), text("60"));
}

TEST_F(PowersaverdE2E, AnUnentitledPeerIsRefused) {
    ASSERT_TRUE(call("nbxSetEcoMode:thermalTrap:completion:", {box(false), box(false)})) << "powersaverd is up";
    grant(false);
    EXPECT_FALSE(call("nbxSetEcoMode:thermalTrap:completion:", {box(true), box(true)}));
    auto pmu = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IOServiceMatching("OvrinPMU"));
    EXPECT_EQ(devreg::IORegistryEntryCreateCFProperty(pmu, "IOPMUBootForcePrecharge"), Value(false));
    devreg::IOObjectRelease(pmu);
}

}  // namespace
