// ProfilePolicyPlugin through its factory, as the event agent uses it: the
// instance record's interfaces and references; install gives the mobile
// user its folders' contents without following links out of them, does
// the boot-time checks and follows the SIM, new carriers and the lock
// state.

#include "system/events/profilepolicy/profile_policy_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/dispatch/clock.h"
#include "platform/launch/event_agent_plugin.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/managedconfig/profiles.h"
#include "platform/managedconfig/restriction_manager.h"
#include "platform/paths/paths.h"
#include "platform/telephony/sim_status.h"
#include "platform/users/users.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace mc = platform::managedconfig;
namespace launch = platform::launch;

mc::MCProfileConnection &connection() { return mc::MCProfileConnection::sharedConnection(); }

size_t recorded(const std::string &call) {
    size_t n = 0;
    for (const auto &c : connection().recordedCalls()) n += c == call;
    return n;
}

class ProfilePolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        connection().clearRecordedCalls();
    }
    void TearDown() override {
        mc::setBoolValueForSetting(mc::MCFeaturePasscodeRequired, std::nullopt);
        if (instance_) launch::plugInInterfaceOf(instance_)->release(instance_);
        instance_ = nullptr;
        EXPECT_EQ(sys::profilePolicyInstanceCount(), 0);
    }
    void *instance_ = nullptr;
};

TEST_F(ProfilePolicyTest, TheFactoryMakesTheAgentsTypeAndItsInstanceAnswersItsInterfaces) {
    EXPECT_EQ(sys::ZuzuDudovIzeruFactory(nullptr, "00000000-1111-2222-3333-444444444444"), nullptr);
    instance_ = sys::ZuzuDudovIzeruFactory(nullptr, launch::kEventAgentPlugInType);
    ASSERT_TRUE(instance_);
    EXPECT_EQ(sys::profilePolicyInstanceCount(), 1);
    auto *table = launch::plugInInterfaceOf(instance_);
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(table->queryInterface(instance_, "00000000-1111-2222-3333-444444444444", &out), launch::kPlugInResultNoInterface);
    EXPECT_EQ(out, nullptr);
    for (const char *iid : {launch::kEventAgentPlugInInterfaceID, launch::kPlugInBaseInterfaceID}) {
        ASSERT_EQ(table->queryInterface(instance_, iid, &out), launch::kPlugInResultOK);
        EXPECT_EQ(out, instance_);
    }
    EXPECT_EQ(table->addRef(instance_), 4u);
    for (uint32_t left : {3u, 2u, 1u}) EXPECT_EQ(table->release(instance_), left);
    EXPECT_EQ(sys::profilePolicyInstanceCount(), 1);
}

TEST_F(ProfilePolicyTest, InstallGivesTheFoldersToMobileWithoutFollowingLinksAndFollowsSIMAndCarrier) {
    const fs::path managed = paths::resolve("/private/var/Managed Preferences/mobile");
    const fs::path logs = paths::resolve("/private/var/mobile/Library/Logs/CrashReporter/DiagnosticLogs");
    const fs::path outside = corvel::testing::processTempRoot().path() + "/outside";
    for (const fs::path &p : {managed, logs, outside}) fs::remove_all(p);
    fs::create_directories(managed / "sub");
    fs::create_directories(logs);
    fs::create_directories(outside / "deep");
    std::ofstream(managed / "sub" / "profile.plist") << "x";
    std::ofstream(outside / "secret") << "x";
    std::ofstream(outside / "deep" / "secret") << "x";
    fs::create_symlink(outside, managed / "elsewhere");
    fs::create_symlink(outside / "secret", logs / "secret-link");
    // As root the owners show it; as anyone else the count of entries does.
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const fs::path &p : {outside, outside / "secret", outside / "deep", outside / "deep" / "secret"})
            ASSERT_EQ(::lchown(p.c_str(), 1234, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(mc::setOwnerOfContentsToMobile("/private/var/Managed Preferences/mobile"), 3) << "sub, its file and the link";

    instance_ = sys::ZuzuDudovIzeruFactory(nullptr, launch::kEventAgentPlugInType);
    void *plugIn = nullptr;
    ASSERT_EQ(launch::plugInInterfaceOf(instance_)->queryInterface(instance_, launch::kEventAgentPlugInInterfaceID, &plugIn),
              launch::kPlugInResultOK);
    launch::plugInInterfaceOf(plugIn)->release(plugIn);
    launch::plugInInterfaceOf(instance_)->install(instance_);
    EXPECT_EQ(connection().recordedCalls(), std::vector<std::string>{"performBootTimeChecks"});
    const uid_t mobile = users::hostUID(users::kMobileUID);
    ASSERT_TRUE(waitUntil([&] {
        struct stat st {};
        return ::stat((managed / "sub" / "profile.plist").c_str(), &st) == 0 && st.st_uid == mobile &&
               ::lstat((logs / "secret-link").c_str(), &st) == 0 && st.st_uid == mobile;
    }));
    if (root) {
        for (const fs::path &p : {outside, outside / "secret", outside / "deep", outside / "deep" / "secret"}) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 1234u) << p;
        }
    }

    log::MemorySink sink;
    ASSERT_TRUE(telephony::CTSIMSupportSetSIMStatus(telephony::kCTSIMSupportSIMStatusNotInserted));
    ASSERT_TRUE(waitUntil([&] { return recorded("checkCarrierProfile") == 1; }));
    EXPECT_TRUE(sink.contains("SIM has been removed."));
    log::setDebugEnabled(true);  // that one is a debug line
    ASSERT_TRUE(telephony::CTSIMSupportSetSIMStatus(telephony::kCTSIMSupportSIMStatusPINLocked));
    const bool ignored = waitUntil([&] { return sink.contains("Ignoring SIM notification with user info"); });
    log::setDebugEnabled(false);
    ASSERT_TRUE(ignored);
    ASSERT_TRUE(telephony::CTSIMSupportSetSIMStatus(telephony::kCTSIMSupportSIMStatusReady));
    ASSERT_TRUE(waitUntil([&] { return recorded("checkCarrierProfile") == 2; }));
    EXPECT_TRUE(sink.contains("SIM is now ready."));
    ASSERT_TRUE(telephony::CTPostNewCarrier());
    ASSERT_TRUE(waitUntil([&] { return recorded("checkCarrierProfile") == 3; }));
    EXPECT_TRUE(sink.contains("New carrier detected."));
}

TEST_F(ProfilePolicyTest, AnUnlockWithAPasscodeRequiredIsToldAfterEightTenthsOfASecond) {
    auto clock = dispatch::TestClock::install();
    sys::MCUEAPlugin plugIn;
    int state = 0;
    plugIn.setLockStateQuery([&] { return state; });
    const struct {
        int state;
        std::optional<bool> required;
        bool told;
    } cases[] = {
        {0, true, true}, {3, true, true}, {1, true, false}, {2, true, false}, {-1, true, false},
        {0, false, false}, {0, std::nullopt, false},
    };
    for (const auto &c : cases) {
        connection().clearRecordedCalls();
        ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeaturePasscodeRequired, c.required));
        state = c.state;
        plugIn.lockStatusChanged();
        clock->advance(799ms);
        EXPECT_EQ(recorded("ravavuDeviceUnlocked"), 0u) << c.state;
        clock->advance(1ms);
        EXPECT_EQ(recorded("ravavuDeviceUnlocked"), c.told ? 1u : 0u) << c.state;
    }
}

}  // namespace
