// prefsteward started by the launcher at its first request, and hostgated's
// preference calls answered by it from the mobile user's store.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/prefs/prefs.h"
#include "system/hostgate/prefsteward_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using platform::Value;
namespace fs = std::filesystem;

class PrefstewardE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        for (const char *program : {"corvel-notifyd", "prefsteward"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, program, std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist",
                std::string(CORVEL_BIN_DIR) + "/" + program));
        grant(true);
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        // Nothing may touch preferences before the launcher holds the broker's
        // socket: a post would start a broker of its own, and the launcher
        // would then find the broker's service taken and not start.
        for (const char *service : {"com.ovrin.corvel-notifyd", "com.ovrin.mobile.prefsteward"})
            ASSERT_TRUE(corvel::testing::waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }, 20s))
                << service;
        sys::prefsteward_set_timeout(10s);
    }
    void TearDown() override {
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }
    void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine["com.ovrin.private.prefsteward"] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    // The launcher's socket appears a moment after it starts.
    std::optional<Value> copy(const std::string &key, const std::string *domain) {
        std::optional<Value> value;
        bool answered = false;
        corvel::testing::waitUntil([&] {
            value = sys::prefsteward_copy_preference_answered(key, domain, &answered);
            return answered;
        }, 20s);
        return value;
    }
    TempRoot root_;
    ChildProcess launcher_;
};

TEST_F(PrefstewardE2E, HostgatedsCallsReadAndWriteTheStore) {
    const std::string domain = "com.ovrin.wristfacts.test";
    platform::prefs::setValue(domain, "Name", Value("Old"));
    EXPECT_EQ(copy("Name", &domain), Value("Old"));
    const std::string key = "Name";
    EXPECT_EQ(sys::prefsteward_set_preference(&key, Value("New"), &domain), 0);
    EXPECT_EQ(platform::prefs::copyValue(domain, "Name"), Value("New"));
    auto all = sys::prefsteward_copy_preference_domain(domain);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->get("Name") ? *all->get("Name") : Value(), Value("New"));
    EXPECT_EQ(sys::prefsteward_remove_preference(key, domain), 0);
    EXPECT_FALSE(copy("Name", &domain));
    // A missing value field is refused before the domain is looked at.
    EXPECT_EQ(sys::prefsteward_set_preference(&key, Value(), nullptr), -1);
}

// A pairing date the store did not take fails the pairing in hostgated.
TEST_F(PrefstewardE2E, AWriteTheStoreRefusesFailsTheCall) {
    const std::string domain = "com.ovrin.wristfacts.blocked";
    const std::string key = "Name";
    ASSERT_EQ(copy(key, &domain), std::nullopt) << "prefsteward is up";
    // A folder where the domain's file goes.
    ASSERT_TRUE(fs::create_directories(platform::prefs::pathForDomain(domain)));
    EXPECT_EQ(sys::prefsteward_set_preference(&key, Value("New"), &domain), -1);
    EXPECT_EQ(sys::prefsteward_remove_preference(key, domain), -1);
}

TEST_F(PrefstewardE2E, AnUnentitledCallerIsNeverAnswered) {
    const std::string domain = "com.ovrin.wristfacts.test";
    platform::prefs::setValue(domain, "Name", Value("Kept"));
    ASSERT_EQ(copy("Name", &domain), Value("Kept")) << "prefsteward is up";
    grant(false);
    sys::prefsteward_set_timeout(3s);
    bool answered = true;
    EXPECT_FALSE(sys::prefsteward_copy_preference_answered("Name", &domain, &answered));
    EXPECT_FALSE(answered);
    const std::string key = "Name";
    EXPECT_EQ(sys::prefsteward_set_preference(&key, Value("Changed"), &domain), -1);
    EXPECT_EQ(platform::prefs::copyValue(domain, "Name"), Value("Kept"));
}

}  // namespace
