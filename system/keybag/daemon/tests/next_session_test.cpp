// The next session across the user-space reboot: the switch saves it
// wrapped by the key store and its data sealed, then reboots; the early boot
// makes that user (or the login window) the foreground user, redirects the
// user directory to its home and prepares the boot folders.

#include "system/keybag/daemon/next_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/usb_device_controller.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/paths.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_sessions.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Bytes;
using platform::Value;
namespace fs = std::filesystem;

class NextSessionTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        // The test reads the registry's record of reboots as a tool would.
        Value::Dictionary entitled = sys::testing::protclassdEntitlements();
        entitled[platform::devreg::kControlEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{sys::testing::selfExecutable(), entitled}}));
        resetUserSessionTable();
        resetUserDirectory();
        userSessionHooks() = {};
        installDeviceBag();
        ASSERT_EQ(platform::volume::setFileSystemType("/private/var", "olfs"), 0);
        int error = 0;
        login_ = loadUserSession(Value::dictionary(), nullptr, 0, &error);
        alice_ = loadUserSession(Value::dictionary(), nullptr, 0, &error);
        ASSERT_TRUE(login_ && alice_);
        ASSERT_EQ(UserSessionInt(*alice_, kMKBUserSessionIDKey), 503);
        login_->set(kMKBUserSessionForegroundKey, Value(true));
        ASSERT_EQ(diskSaveUserSessions(), 1);
    }
    void TearDown() override {
        resetUserSessionTable();
        resetUserDirectory();
        KBSetForegroundUserID(kKBNoUser);
        KeybagServicesTest::TearDown();
    }
    // What survives a user-space reboot: the files, not the process's table.
    void reboot() {
        resetUserSessionTable();
        resetUserDirectory();
    }
    bool exists(const std::string &devicePath) const {
        struct stat st {};
        return ::lstat(root_.resolve(devicePath).c_str(), &st) == 0;
    }
    mode_t modeOf(const std::string &devicePath) const {
        struct stat st {};
        return ::lstat(root_.resolve(devicePath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    void writeOpaqueFiles() {
        const Bytes data{4, 5, 6};
        ASSERT_EQ(enCryptOpaqueStuff(&data, kNextSessionOpaqueFile), 1);
        ASSERT_EQ(enCryptOpaqueStuff(&data, kNextSessionSBDOpaqueFile), 1);
    }
    static uint32_t word() {
        uint32_t w = 0;
        readMultiUserConfig(&w);
        return w;
    }

    UserSession login_, alice_;
    sys::testing::LogLines log_;
};

TEST_F(NextSessionTest, WithoutARecordTheLoginWindowBootsAndTheOpaqueFilesGo) {
    writeOpaqueFiles();
    reboot();
    ASSERT_EQ(setupUserSessionEarlyBoot(), 1);
    EXPECT_TRUE(log_.contains("Failed to get next session, booting with default id to be Loginwindow UID"));
    EXPECT_EQ(findCurrentForegroundID(), 502);
    EXPECT_EQ(KBForegroundUserID(), 502);
    EXPECT_EQ(word(), platform::clock::kMultiUserModeBit | 502u);
    EXPECT_FALSE(exists(kNextSessionOpaqueFile));
    EXPECT_FALSE(exists(kNextSessionSBDOpaqueFile));
    EXPECT_EQ(UserSessionInt(*findUsersessionByUID(502), kMKBUserSessionPreviousLoggedinIDKey), -1);
    EXPECT_TRUE(gUserSessionTable.lru.empty());
    // The table on disk names the new foreground user.
    reboot();
    ASSERT_EQ(diskLoadUserSessions(0), 1);
    EXPECT_EQ(findCurrentForegroundID(), 502);
}

TEST_F(NextSessionTest, ASwitchSavesTheNextUserAndItsSealedDataThenTheBootMakesItForeground) {
    const size_t forced = platform::devreg::recordedForceOffBus().size();
    const Bytes data{1, 2, 3, 4};
    ASSERT_EQ(USRSwitchNow(alice_, &data), 1);
    EXPECT_EQ(modeOf(kNextSessionFile), 0600u);
    EXPECT_EQ(modeOf(kNextSessionOpaqueFile), 0600u);
    auto file = load_binary_dict(kNextSessionFile);
    ASSERT_TRUE(file && file->get("BLOB"));
    EXPECT_LE(file->get("BLOB")->asData()->size(), kNextSessionWrappedMax);
    // The switch data is not on disk as given.
    const std::string stored = corvel::testing::readFile(root_.resolve(kNextSessionOpaqueFile));
    EXPECT_EQ(stored.find(std::string("\x01\x02\x03\x04", 4)), std::string::npos);
    EXPECT_EQ(platform::devreg::recordedForceOffBus().size(), forced + 1);
    Value requests = platform::devreg::control::copyRebootRequests();
    const Value *list = requests.get("requests");
    ASSERT_TRUE(list) << requests.description();
    ASSERT_TRUE(list && list->isArray() && !list->asArray()->empty());
    EXPECT_EQ(list->asArray()->back().get("flags")->intValue(), kUserspaceRebootFlag);

    // A second switch without data leaves the data in place.
    ASSERT_EQ(USRSwitchNow(alice_, nullptr), 1);
    ASSERT_TRUE(exists(kNextSessionOpaqueFile));

    const std::string home = UserSessionString(*alice_, kMKBUserSessionHomeDirKey).value_or("");
    reboot();
    ASSERT_EQ(setupUserSessionEarlyBoot(), 1);
    EXPECT_EQ(findCurrentForegroundID(), 503);
    EXPECT_EQ(word(), platform::clock::kMultiUserModeBit | 503u);
    EXPECT_EQ(gUserSessionTable.lru.back(), 503);
    EXPECT_EQ(platform::paths::userDirectoryRedirect(), home);
    EXPECT_EQ(platform::paths::resolve("/var/mobile/Library"), root_.resolve(home + "/Library"));
    EXPECT_TRUE(exists("/private/var/Managed Preferences/mobile"));
    EXPECT_TRUE(exists("/private/var/Devlinq/ProvisioningProfiles"));
    auto back = deCryptOpaqueStuff(kNextSessionOpaqueFile);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    int32_t handle = 0;
    EXPECT_EQ(oks_bag_session_handle(503, &handle), 0u);
    // The other users' session bags are unloaded; the device bag stays.
    EXPECT_EQ(oks_bag_session_handle(502, &handle), platform::keystore::kKeyStoreNotFound);
    EXPECT_EQ(oks_bag_session_handle(0, &handle), 0u);
}

TEST_F(NextSessionTest, ARecordForAUserWithoutASessionFallsBackToTheLoginWindow) {
    auto ghost = std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{777})}});
    ASSERT_EQ(USRSwitchNow(ghost, nullptr), 1);
    writeOpaqueFiles();
    reboot();
    ASSERT_EQ(setupUserSessionEarlyBoot(), 1);
    EXPECT_TRUE(log_.contains("failed to find session for nextsessionid 777"));
    EXPECT_EQ(findCurrentForegroundID(), 502);
    // The previous foreground user at the switch is remembered.
    EXPECT_EQ(UserSessionInt(*findUsersessionByUID(502), kMKBUserSessionPreviousLoggedinIDKey), 502);
    EXPECT_TRUE(exists(kNextSessionOpaqueFile));
}

TEST_F(NextSessionTest, TheUserDirectoryMovesAsideOnlyWhenTheOldNameIsFree) {
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/mobile/Library")));
    reboot();
    ASSERT_EQ(setupUserSessionEarlyBoot(), 1);
    EXPECT_TRUE(exists("/private/var/OLDmobile/Library"));
    EXPECT_EQ(modeOf("/private/var/mobile"), 0755u);  // the real folder, behind the redirection
    EXPECT_EQ(platform::paths::resolveUnredirected("/var/mobile"), root_.resolve("/var/mobile"));

    // OLDmobile taken: the folder is removed, which fails while it holds files.
    { std::ofstream(platform::paths::resolveUnredirected("/var/mobile/keep")) << "x"; }
    reboot();
    ASSERT_EQ(setupUserSessionEarlyBoot(), 1);
    EXPECT_TRUE(log_.contains("Failed to rmdir VARMOBILE witrh error"));
    EXPECT_TRUE(fs::exists(platform::paths::resolveUnredirected("/var/mobile/keep")));
    EXPECT_TRUE(exists("/private/var/OLDmobile/Library"));
}

// The boot folders are given to the user down to the depth walked, and
// not one folder below it is left open.
TEST_F(NextSessionTest, ABootFolderDeeperThanTheWalkLeavesNoFolderOpen) {
    const std::string top = platform::paths::resolveUnredirected("/private/var/Managed Preferences/mobile");
    std::string deep = top;
    for (int i = 0; i < 70; ++i) deep += "/d";
    ASSERT_TRUE(platform::paths::makeDirectories(deep));
    { std::ofstream(top + "/d/file") << "x"; }
    SetupFileSystemForBoot(503, 503);
    struct stat st {};
    ASSERT_EQ(::stat((top + "/d/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 503u);
    std::vector<std::string> open;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(top, 0) == 0) open.push_back(target);
    }
    EXPECT_TRUE(open.empty()) << open.size() << " still open, the first " << open.front();
}

TEST_F(NextSessionTest, OpaqueDataThatWasTamperedWithOrStoredPlainIsRefused) {
    const Bytes data{9, 9, 9};
    ASSERT_EQ(enCryptOpaqueStuff(&data, kNextSessionOpaqueFile), 1);
    auto file = load_binary_dict(kNextSessionOpaqueFile);
    ASSERT_TRUE(file);
    Bytes blob = *file->get("BLOB")->asData();
    blob.back() ^= 1;
    file->set("BLOB", Value(blob));
    ASSERT_EQ(store_binary_dict(*file, kNextSessionOpaqueFile, 0600), 0);
    EXPECT_FALSE(deCryptOpaqueStuff(kNextSessionOpaqueFile));
    const Value plain(Value::Dictionary{{"BLOBLEN", Value(int64_t{3})}, {"BLOB", Value(data)}});
    ASSERT_EQ(store_binary_dict(plain, kNextSessionOpaqueFile, 0600), 0);
    EXPECT_FALSE(deCryptOpaqueStuff(kNextSessionOpaqueFile));
    EXPECT_EQ(enCryptOpaqueStuff(nullptr, kNextSessionOpaqueFile), 0);
}

}  // namespace
