// Per-user set-up: the user count by the data capacity, the key store's
// results as key bag errors, the home tree made without following links,
// the data volume's file system, and the user and group queries.

#include "system/keybag/daemon/user_volumes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "platform/volume/user_volumes.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Value;
namespace fs = std::filesystem;

class UserVolumesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetUserSessionTable();
        resetUserDirectory();
    }
    void TearDown() override {
        resetUserSessionTable();
        resetUserDirectory();
    }
    void setDataCapacityMB(int64_t mb) {
        Value usage(Value::Dictionary{{"TotalDiskCapacity", Value(mb << 21)},
                                      {"TotalSystemCapacity", Value(mb << 20)},
                                      {"TotalDataCapacity", Value(mb << 20)}});
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(),
                                                         Value(Value::Dictionary{{"DiskUsage", usage}}),
                                                         platform::plist::Format::Xml));
    }
    mode_t modeOf(const std::string &devicePath) const {
        struct stat st {};
        return ::lstat(root_.resolve(devicePath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    corvel::testing::TempRoot root_;
    sys::testing::LogLines log_;
};

TEST_F(UserVolumesTest, TheUserCountAndSizeFollowTheDataCapacity) {
    struct Case {
        int64_t capacityMB;
        int32_t request;
        int32_t count;
        int64_t eachMB, reservedMB;
    };
    for (const Case &c : {Case{10000, -1, 10, 500, 4096}, Case{10000, 3, 3, 1968, 4096}, Case{10000, 5, 5, 1024, 4096},
                          Case{10000, 0, 10, 500, 4096},  // 0 would divide by zero: the default count
                          Case{20000, 3, 3, 3936, 8192}, Case{20000, 11, 11, 1024, 8192}, Case{20000, 40, 11, 1024, 8192},
                          Case{64000, 30, 23, 2048, 16384}, Case{64000, -1, 10, 4700, 16384}}) {
        SCOPED_TRACE(::testing::Message() << c.capacityMB << " MB, asked " << c.request);
        setDataCapacityMB(c.capacityMB);
        int64_t each = 0, data = 0, reserved = 0;
        EXPECT_EQ(configureNumUsers(c.request, &each, &data, &reserved), c.count);
        EXPECT_EQ(each, c.eachMB);
        EXPECT_EQ(data, c.capacityMB);
        EXPECT_EQ(reserved, c.reservedMB);
    }
}

TEST_F(UserVolumesTest, KeyStoreResultsBecomeKeyBagErrors) {
    const std::pair<uint32_t, int> cases[] = {
        {0, 0},           {0xE007C014, 0},   {0xE00002C1, -2},  {0xE00002E2, -2}, {0xE00002C9, -9},
        {0xE00002CE, -3}, {0xE00002D8, -13}, {0xE007C00E, -13}, {0xE00002F0, -8}, {0xE007C008, -14},
        {0xE007C015, -14}, {0xE00002BC, -1}, {1, -1}};
    for (auto [result, error] : cases) EXPECT_EQ(keystoreResultToError(result), error) << std::hex << result;
}

TEST_F(UserVolumesTest, AHomeIsMadeOwnerOnlyWithItsWholeTreeAndDownloadsInClassD) {
    const std::string home = "/private/var/Users/alice";
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var")));
    CreateUserSessionDefaultPaths("/private/var/none", 0, 0, true, true);  // makes only the users' root
    EXPECT_EQ(modeOf(kUsersRoot), 0755u);

    EXPECT_EQ(CreateFileLayout(home, 503, 503, true), 1);
    EXPECT_EQ(modeOf(home), 0700u);
    for (size_t i = 0; i < kHomeTreeSize; ++i) {
        const HomeTreeEntry &e = homeTree()[i];
        const std::string path = root_.resolve(home + e.path);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(st.st_uid, 503u) << e.path;
        EXPECT_EQ(st.st_gid, 503u) << e.path;
    }
    char cls[4] = {};
    EXPECT_EQ(::getxattr(root_.resolve(home + "/Media/Downloads").c_str(), platform::keystore::kProtectionClassAttribute,
                         cls, sizeof(cls)),
              1);
    EXPECT_STREQ(cls, "4");
    EXPECT_EQ(::getxattr(root_.resolve(home + "/Media").c_str(), platform::keystore::kProtectionClassAttribute, cls,
                         sizeof(cls)),
              -1);
    // A home that is there already is left as it is.
    EXPECT_EQ(CreateFileLayout(home, 503, 503, true), 0);
    EXPECT_TRUE(log_.contains("Path already exists, returning"));
}

TEST_F(UserVolumesTest, OnlyTmpIsMadeAgainWhenAskedForTheFirstEntry) {
    const std::string home = "/private/var/bubble";
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(home)));
    CreateUserSessionDefaultPaths(home, 504, 504, false, true);
    EXPECT_EQ(modeOf(home + "/tmp"), 01777u);
    EXPECT_FALSE(fs::exists(root_.resolve(home + "/Library")));
}

TEST_F(UserVolumesTest, LinksAUserPlantsInItsHomeAreNeverFollowed) {
    const std::string home = "/private/var/Users/mallory";
    const std::string outside = root_.resolve("/private/etc/target");
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(home)));
    ASSERT_TRUE(platform::paths::makeDirectories(outside, 0711));
    fs::create_directory_symlink(outside, root_.resolve(home + "/Library"));
    fs::create_directory_symlink(outside, root_.resolve(home + "/tmp"));

    CreateUserSessionDefaultPaths(home, 505, 505, false, false);
    EXPECT_TRUE(fs::is_empty(outside));
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(modeOf(home + "/Media/Downloads"), 0755u);  // the rest of the tree is made

    // A home that is itself a link is not made, nor anything below it.
    fs::create_directory_symlink(outside, root_.resolve("/private/var/Users/linked"));
    CreateUserSessionDefaultPaths("/private/var/Users/linked", 505, 505, false, false);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(UserVolumesTest, TheDataVolumesFileSystemIsRead) {
    EXPECT_TRUE(IsOVFSDevice());
    ASSERT_EQ(platform::volume::setFileSystemType("/private/var", "olfs"), 0);
    EXPECT_FALSE(IsOVFSDevice());
    EXPECT_TRUE(log_.contains("Found OLFS Partition"));
    ASSERT_EQ(platform::volume::setFileSystemType("/private/var", "exfat"), 0);
    EXPECT_FALSE(IsOVFSDevice());
    EXPECT_TRUE(log_.contains("Found Neither OVFS or OLFS Partition, assuming OLFS as default"));
}

Value query(const char *type, Value q) {
    return handleLibinfoQuery(Value(Value::Dictionary{{"reqtype", Value(type)}, {"query", std::move(q)}}));
}

TEST_F(UserVolumesTest, QueriesAnswerForTheForegroundUserAndNeverHandOutAPasswordHash) {
    for (int32_t uid : {502, 503}) {
        Value s(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{uid})},
                                  {kMKBUserSessionGroupIDKey, Value(int64_t{uid})},
                                  {kMKBUserSessionShortNameKey, Value("euser" + std::to_string(uid - 501))}});
        addUserSessionToTable(std::make_shared<Value>(s), 1);
    }
    EXPECT_EQ(UserSessionString(*findUsersessionByUID(503), kMKBUserSessionLibinfoHomeDirKey),
              std::optional<std::string>("/var/euser2"));

    // No foreground user yet: 501 finds nobody.
    EXPECT_EQ(query("uid", Value(int64_t{501})), Value::dictionary());
    ASSERT_TRUE(writeMultiUserConfig(0x80000000u | 503));
    const Value user = query("uid", Value(int64_t{501}));
    EXPECT_EQ(user, Value(Value::Dictionary{{"pw_uid", Value(int64_t{503})},
                                            {"pw_gid", Value(int64_t{503})},
                                            {"pw_dir", Value("/var/euser2")},
                                            {"pw_name", Value("euser2")},
                                            {"pw_shell", Value("/bin/bash")},
                                            {"pw_passwd", Value("*")}}));
    EXPECT_EQ(query("username", Value("mobile")), user);
    EXPECT_EQ(query("username", Value("euser1")).get("pw_uid")->intValue(), 502);

    const Value group = query("gid", Value(int64_t{299}));
    EXPECT_EQ(group.get("gr_name")->stringValue(), "systemusers");
    EXPECT_EQ(*group.get("gr_members"), Value(Value::Array{Value("mobile"), Value("_ifccd"), Value("_networkd"),
                                                           Value("_wireless"), Value("euser1"), Value("euser2")}));
    EXPECT_EQ(query("groupname", Value("systemusers")), group);
    EXPECT_EQ(query("gid", Value(int64_t{501})).get("gr_name")->stringValue(), "euser2");
    EXPECT_EQ(query("groupname", Value("euser1")).get("gr_gid")->intValue(), 502);
    EXPECT_EQ(*query("grouplist", Value("euser2")).get("grouplist"),
              Value(Value::Array{Value(int64_t{503}), Value(int64_t{299})}));
    EXPECT_EQ(query("available", Value()).get("available")->boolValue(), true);

    for (const Value &unknown : {query("uid", Value(int64_t{777})), query("username", Value("root")),
                                 query("uid", Value("501")), query("shell", Value("euser1")),
                                 handleLibinfoQuery(Value(Value::Dictionary{{"query", Value("euser1")}}))})
        EXPECT_EQ(unknown, Value::dictionary());

    removepasswd_entry(503);
    EXPECT_EQ(query("uid", Value(int64_t{503})), Value::dictionary());
}

}  // namespace

namespace {

class UserKeybagsTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        resetUserSessionTable();
        resetUserDirectory();
        installDeviceBag();
    }
    void TearDown() override {
        resetUserSessionTable();
        resetUserDirectory();
        KeybagServicesTest::TearDown();
    }
    static const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
    sys::testing::LogLines log_;
};

TEST_F(UserKeybagsTest, AUsersBagIsMadeOnceAndComesBackFromItsFile) {
    const std::string pass = "2468";
    ASSERT_EQ(createKeybagForUserSession(nullptr, 503, bytes(pass), pass.size(), 0), 0);
    EXPECT_TRUE(KBLoadUserKeybag(503));
    int32_t handle = 0;
    EXPECT_EQ(oks_bag_session_handle(503, &handle), 0u);
    log_.clear();
    ASSERT_EQ(createKeybagForUserSession(nullptr, 503, bytes(pass), pass.size(), 0), 0);
    EXPECT_FALSE(log_.contains("Created keybag for uid"));

    // A bag only in the file, as after a restart of the key store.
    int32_t saved = 0;
    ASSERT_EQ(oks_bag_create(platform::keystore::kBagTypeDevice, -1, bytes(pass), pass.size(), &saved), 0u);
    ASSERT_EQ(KBSaveUserBagHandle(saved, 508, nullptr, 0), 0);
    oks_bag_unload(saved);
    EXPECT_EQ(oks_bag_session_handle(508, &handle), 0xE00002F0u);
    ASSERT_EQ(loadKeybagForUserSession(nullptr, 508, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(oks_bag_session_handle(508, &handle), 0u);
    EXPECT_EQ(loadKeybagForUserSession(nullptr, 508, bytes(pass), pass.size(), 0, 0), 0);
    EXPECT_EQ(loadKeybagForUserSession(nullptr, 504, nullptr, 0, 0, 0), kKBErrorNoUserBag);
}

TEST_F(UserKeybagsTest, WrongPasscodesBlockTheUserAndTheTenthReportsThePendingWipe) {
    const std::string pass = "1357", wrong = "0000";
    ASSERT_EQ(createKeybagForUserSession(nullptr, 507, bytes(pass), pass.size(), 0), 0);
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const int r = loadKeybagForUserSession(nullptr, 507, bytes(wrong), wrong.size(), 0, 0);
        const int expected = attempt == 10 ? kKBErrorWipePending : attempt >= 6 ? kKBErrorBlocked : r;
        EXPECT_EQ(r, expected) << attempt;
        EXPECT_NE(r, 0) << attempt;
    }
    EXPECT_TRUE(log_.contains("failed to unlock session bag handle"));
}

}  // namespace

namespace {

class LoginWindowTest : public UserKeybagsTest {
  protected:
    void facts(bool multiUser) {
        Value usage(Value::Dictionary{{"TotalDiskCapacity", Value(int64_t{40000} << 20)},
                                      {"TotalSystemCapacity", Value(int64_t{20000} << 20)},
                                      {"TotalDataCapacity", Value(int64_t{20000} << 20)}});
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            platform::devicefacts::factsFilePath(),
            Value(Value::Dictionary{{"DiskUsage", usage}, {kMultiUserCapabilityFact, Value(multiUser)}}),
            platform::plist::Format::Xml));
    }
    void languageFile(const std::string &text) {
        const std::string path = root_.resolve(kLanguagePreferencesSource);
        ASSERT_TRUE(platform::paths::makeDirectories(fs::path(path).parent_path().string()));
        std::ofstream(path) << text;
    }
};

TEST_F(LoginWindowTest, TheLoginWindowGetsItsHomeLanguageBagAndTheUserCount) {
    facts(true);
    languageFile("<plist>en</plist>");
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/keybags"), 0700));
    auto session = configureLoginwindowSession(3);
    ASSERT_TRUE(session);
    const Value &s = *session;
    EXPECT_EQ(UserSessionInt(s, kMKBUserSessionIDKey), 502);
    EXPECT_EQ(UserSessionString(s, kMKBUserSessionShortNameKey), std::optional<std::string>("euser1"));
    EXPECT_TRUE(UserSessionBool(s, kMKBUserSessionLoginUserKey));
    EXPECT_TRUE(UserSessionBool(s, kUserSessionFileSystemSetKey));
    EXPECT_EQ(UserSessionInt(s, "MKBUserSessionTotalUsers"), 3);
    EXPECT_EQ(UserSessionInt64(s, "MKBUserSessionEachUserSize"), 3936);
    EXPECT_EQ(UserSessionInt64(s, kMKBUserSessionOPNSIDKey), 1001);
    EXPECT_EQ(gUserSessionTable.maxUsers, 3);
    EXPECT_EQ(gUserSessionTable.volumeType, std::optional<std::string>(kMKBUserSessionOVFSNativeVolume));
    const std::string home = *UserSessionString(s, kMKBUserSessionHomeDirKey);
    ASSERT_EQ(home.rfind("/private/var/", 0), 0u);
    EXPECT_EQ(UserSessionString(s, kMKBUserSessionLibinfoHomeDirKey), "/var/" + home.substr(13));

    const std::string copy = root_.resolve(home + "/Library/Preferences/.GlobalPreferences.plist");
    EXPECT_EQ(corvel::testing::readFile(copy), "<plist>en</plist>");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 502u);
    EXPECT_TRUE(KBLoadUserKeybag(502));
    EXPECT_EQ(findUsersessionByUID(502), session);
    EXPECT_TRUE(fs::exists(root_.resolve(kUserSessionFile)));
    EXPECT_EQ(handleLibinfoQuery(Value(Value::Dictionary{{"reqtype", Value("username")}, {"query", Value("euser1")}}))
                  .get("pw_dir")
                  ->stringValue(),
              "/var/" + home.substr(13));
}

TEST_F(LoginWindowTest, ASingleUserDeviceOrOneWithAPasscodeGetsNoLoginWindow) {
    facts(false);
    EXPECT_FALSE(configureLoginwindowSession(3));
    EXPECT_TRUE(log_.contains("INCOMPATIBLE MULTIUSER DEVICE"));

    facts(true);
    const std::string pass = "9999";
    int32_t handle = 0;
    ASSERT_EQ(oks_bag_create(platform::keystore::kBagTypeDevice, -1, bytes(pass), pass.size(), &handle), 0u);
    ASSERT_EQ(oks_bag_set_system(handle, 0, nullptr, 0), 0u);
    EXPECT_FALSE(configureLoginwindowSession(3));
    EXPECT_TRUE(log_.contains("DEVICE SEEMS TO HAVE PASSCODE SET"));
    EXPECT_TRUE(gUserSessionTable.sessions.empty());
}

TEST_F(LoginWindowTest, TheLanguageCopyTakesOnlyARegularFileAndFollowsNoLink) {
    const std::string home = "/private/var/login";
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(home + "/Library/Preferences")));
    const std::string secret = root_.resolve("/private/etc/secret");
    ASSERT_TRUE(platform::paths::makeDirectories(fs::path(secret).parent_path().string()));
    std::ofstream(secret) << "root only";
    const std::string source = root_.resolve(kLanguagePreferencesSource);
    ASSERT_TRUE(platform::paths::makeDirectories(fs::path(source).parent_path().string()));
    fs::create_symlink(secret, source);
    EXPECT_FALSE(CopyLanguageFileToLoginUI(home, 502, 502));
    EXPECT_FALSE(fs::exists(root_.resolve(home + "/Library/Preferences/.GlobalPreferences.plist")));

    // A link planted where the copy goes is not written through.
    fs::remove(source);
    std::ofstream(source) << "<plist/>";
    fs::create_symlink(secret, root_.resolve(home + "/Library/Preferences/.GlobalPreferences.plist"));
    EXPECT_FALSE(CopyLanguageFileToLoginUI(home, 502, 502));
    EXPECT_EQ(corvel::testing::readFile(secret), "root only");
}

// The source lies in the mobile user's folder: a pipe put there is refused at
// once, not opened until that user writes into it.
TEST_F(LoginWindowTest, APipeInPlaceOfTheLanguageFileIsRefusedNotWaitedFor) {
    const std::string home = "/private/var/login";
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(home + "/Library/Preferences")));
    const std::string source = root_.resolve(kLanguagePreferencesSource);
    ASSERT_TRUE(platform::paths::makeDirectories(fs::path(source).parent_path().string()));
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    auto copied = std::async(std::launch::async, [&] { return CopyLanguageFileToLoginUI(home, 502, 502); });
    corvel::testing::cameWithoutWaitingOn(source, copied, std::chrono::seconds(30));
    EXPECT_FALSE(copied.get());
    EXPECT_FALSE(fs::exists(root_.resolve(home + "/Library/Preferences/.GlobalPreferences.plist")));
}

TEST(UserTools, ToolsRunWithAnEmptyEnvironmentAndTheirStatusComesBack) {
    sys::testing::LogLines log;
    EXPECT_EQ(spawn_it_and_wait({"/bin/sh", "-c", "exit 3"}, true), 3);
    EXPECT_EQ(spawn_it_and_wait({"/bin/sh", "-c", "test -z \"$HOME$CORVEL_ROOT$LANG\""}, true), 0);
    EXPECT_EQ(spawn_it_and_wait({"/bin/sh", "-c", "kill -9 $$"}, true), -1);
    EXPECT_EQ(spawn_it_and_wait({"/bin/sh", "-c", "exit 0"}, false), 0);
    EXPECT_EQ(spawn_it_and_wait({"/nonexistent/tool"}, true), -1);
    EXPECT_TRUE(log.contains("Unable to spawn /nonexistent/tool"));
}

}  // namespace

namespace {

TEST(UserSandboxState, TheSandboxIsToldOfAHomeAndItsTmpAndThatTheUserIsGone) {
    sys::testing::LogLines log;
    const size_t before = platform::sandbox::sentUserStateItems().size();
    ASSERT_TRUE(Sandbox_set_homedir(503, "/private/var/Users/alice", 1));
    Sandbox_remove_homedir(503);
    auto items = platform::sandbox::sentUserStateItems();
    ASSERT_EQ(items.size(), before + 5);
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(before));
    const std::vector<uint32_t> types{items[0].type, items[1].type, items[2].type, items[3].type, items[4].type};
    EXPECT_EQ(types, (std::vector<uint32_t>{17, 18, 19, 20, 16}));
    for (const auto &item : items) EXPECT_EQ(item.uid, 503u);
    int32_t primary = 0;
    ASSERT_EQ(items[0].value.size(), sizeof(primary));
    std::memcpy(&primary, items[0].value.data(), sizeof(primary));
    EXPECT_EQ(primary, 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(items[1].value.data()), "/private/var/Users/alice");
    EXPECT_STREQ(reinterpret_cast<const char *>(items[2].value.data()), "/private/var/Users/alice/tmp");
    EXPECT_TRUE(items[3].value.empty());
    EXPECT_TRUE(items[4].value.empty());
    EXPECT_TRUE(log.contains("Sandbox_set_homedir success"));
    EXPECT_TRUE(log.contains("Sandbox_remove_homedir success"));
}

}  // namespace

namespace {

// The volume file system's tools installed under the root as on the device.
void installVolumeTools(const corvel::testing::TempRoot &root) {
    const std::string sbin = root.resolve("/sbin");
    ASSERT_TRUE(platform::paths::makeDirectories(sbin));
    for (const char *name : {"newfs_ovfs", "fsck_ovfs", "mount_ovfs"})
        fs::create_symlink(CORVEL_OVFS_PATH, sbin + "/" + name);
}

class UserVolumeMountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetUserSessionTable();
        installVolumeTools(root_);
        session_ = Value(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{503})},
                                           {kMKBUserSessionGroupIDKey, Value(int64_t{503})},
                                           {kMKBUserSessionNameKey, Value("alice")},
                                           {kMKBUserSessionHomeDirKey, Value("/private/var/Users/A1")}});
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/Users")));
    }
    void TearDown() override { resetUserSessionTable(); }
    mode_t modeOf(const std::string &devicePath) const {
        struct stat st {};
        return ::lstat(root_.resolve(devicePath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    bool exists(const std::string &devicePath) const {
        struct stat st {};
        return ::lstat(root_.resolve(devicePath).c_str(), &st) == 0;
    }

    corvel::testing::TempRoot root_;
    sys::testing::LogLines log_;
    Value session_;
};

TEST_F(UserVolumeMountTest, AVolumeIsMadeByTheToolFoundInItsContainerAndMountedOnTheHome) {
    ASSERT_TRUE(createOVFSUserVolume(session_, int64_t{8} << 20, "A1"));
    EXPECT_EQ(UserSessionString(session_, kMKBUserSessionVolumeDeviceNodeKey), "disk0s1s3");
    auto made = platform::volume::userVolumeWithDevice("disk0s1s3");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->sizeBytes, int64_t{8} << 20);
    EXPECT_EQ(UserSessionString(session_, kMKBUserSessionVolumeUUIDKey), made->uuid.string());
    EXPECT_TRUE(UserSessionBool(session_, kUserSessionNeedsMountKey));
    // A second volume of the same name is refused by the tool.
    Value other = session_;
    EXPECT_FALSE(createOVFSUserVolume(other, 1 << 20, "A1"));
    EXPECT_TRUE(log_.contains("newfs_aps failed with 1"));

    EXPECT_EQ(isUserVolumeMounted(session_), 0);
    ASSERT_EQ(mountOVFSUserVolume(session_), 1);
    EXPECT_EQ(isUserVolumeMounted(session_), 1);
    EXPECT_TRUE(UserSessionBool(session_, kMKBUserSessionVolumeMountedKey));
    EXPECT_EQ(modeOf("/private/var/Users/A1"), 0700u);
    EXPECT_EQ(modeOf("/private/var/Users/A1/tmp"), 01777u);
    auto mounted = platform::volume::volumeAtMountPath("/private/var/Users/A1");
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->deviceName, "/dev/disk0s1s3");
    EXPECT_TRUE(log_.contains("fsck_ovfs -q success, skipping detailed fsck"));

    // Mounted already: 0, the volume left alone, tmp cleared all the same.
    { std::ofstream(root_.resolve("/private/var/Users/A1/tmp/stale")) << "x"; }
    EXPECT_EQ(mountOVFSUserVolume(session_), 0);
    EXPECT_TRUE(log_.contains("Volume already mounted"));
    EXPECT_FALSE(exists("/private/var/Users/A1/tmp/stale"));
    EXPECT_TRUE(exists("/private/var/Users/A1/tmp"));

    // A mounted volume is not deleted; unmounted it is.
    EXPECT_FALSE(deleteOVFSUserVolume(session_));
    ASSERT_EQ(unMountOVFSUserVolume(session_, 0), 1);
    EXPECT_FALSE(UserSessionBool(session_, kMKBUserSessionVolumeMountedKey));
    EXPECT_EQ(isUserVolumeMounted(session_), 0);
    EXPECT_EQ(unMountOVFSUserVolume(session_, 0), 0);
    EXPECT_TRUE(log_.contains("getmntfsid failed with error:2"));
    EXPECT_TRUE(deleteOVFSUserVolume(session_));
    EXPECT_FALSE(platform::volume::userVolumeWithDevice("disk0s1s3"));
}

TEST_F(UserVolumeMountTest, FailedChecksStillMountAndAMissingHomeIsMadeOwnerOnly) {
    ASSERT_TRUE(createOVFSUserVolume(session_, 1 << 20, "A1"));
    ASSERT_EQ(platform::volume::markUserVolumeDamaged("disk0s1s3", false), 0);
    ASSERT_FALSE(exists("/private/var/Users/A1"));
    ASSERT_EQ(mountOVFSUserVolume(session_), 1);
    EXPECT_TRUE(log_.contains("pathname /private/var/Users/A1 does not exist, creating"));
    EXPECT_TRUE(log_.contains("fsck_ovfs -q failed with 1, will need detailed fsck+fixup"));
    EXPECT_TRUE(log_.contains("fsck_ovfs failed with 8"));
    EXPECT_EQ(modeOf("/private/var/Users/A1"), 0700u);
    EXPECT_EQ(isUserVolumeMounted(session_), 1);

    // No volume of that node: the mount fails and says so; tmp is made anyway.
    Value ghost = session_;
    ghost.set(kMKBUserSessionVolumeDeviceNodeKey, Value("disk0s1s9"));
    ghost.set(kMKBUserSessionHomeDirKey, Value("/private/var/Users/B2"));
    ghost.remove(kMKBUserSessionVolumeMountedKey);
    EXPECT_EQ(mountOVFSUserVolume(ghost), 0);
    EXPECT_TRUE(log_.contains("mountfs_ovfs failed with 1"));
    EXPECT_TRUE(exists("/private/var/Users/B2/tmp"));
    EXPECT_FALSE(UserSessionBool(ghost, kMKBUserSessionVolumeMountedKey));
}

TEST_F(UserVolumeMountTest, OnlyBackgroundSessionsAreUnmountedAndTmpIsClearedWithoutFollowingLinks) {
    auto fore = std::make_shared<Value>(session_);
    auto back = std::make_shared<Value>(session_);
    back->set(kMKBUserSessionIDKey, Value(int64_t{504}));
    back->set(kMKBUserSessionHomeDirKey, Value("/private/var/Users/B2"));
    ASSERT_TRUE(createOVFSUserVolume(*fore, 1 << 20, "A1"));
    ASSERT_TRUE(createOVFSUserVolume(*back, 1 << 20, "B2"));
    ASSERT_EQ(mountOVFSUserVolume(*fore), 1);
    ASSERT_EQ(mountOVFSUserVolume(*back), 1);
    fore->set(kMKBUserSessionForegroundKey, Value(true));
    addUserSessionToTable(fore, 0);
    addUserSessionToTable(back, 0);
    unmountAllOVFSBackgroundUsersession();
    EXPECT_EQ(isUserVolumeMounted(*fore), 1);
    EXPECT_EQ(isUserVolumeMounted(*back), 0);
    EXPECT_TRUE(log_.contains("Unmounted the OVFS volume for user with uid:504"));

    // A link planted in tmp is removed, never what it points at.
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/private/var/outside")));
    { std::ofstream(root_.resolve("/private/var/outside/keep")) << "x"; }
    fs::create_directory_symlink(root_.resolve("/private/var/outside"), root_.resolve("/private/var/Users/A1/tmp/l"));
    setupOVFSUserVolumeTMP(*fore);
    EXPECT_TRUE(exists("/private/var/outside/keep"));
    EXPECT_FALSE(exists("/private/var/Users/A1/tmp/l"));
    EXPECT_TRUE(log_.contains("CLEARED TMP path for the Users"));
}

// A "." or ".." part is refused before anything is removed: a home read as
// ".../A1/.." would otherwise empty every user's folder.
TEST_F(UserVolumeMountTest, ATreeWithADotPartIsRefusedAndNothingIsRemoved) {
    for (const char *home : {"A1", "B2"}) {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(std::string("/var/Users/") + home + "/tmp")));
        std::ofstream(root_.resolve(std::string("/var/Users/") + home + "/keep")) << "x";
    }
    const std::string rootName = fs::path(root_.path()).filename().string();
    const std::vector<std::string> paths = {"/var/Users/A1/..", "/var/Users/A1/../", "/var/Users/A1/.",
                                            "/var/Users/A1/../B2", "/var/Users/./A1", "/var/Users/A1/tmp/../..",
                                            "/../" + rootName + "/var/Users/B2"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(removeTree(path), EINVAL);
        EXPECT_TRUE(exists("/var/Users/A1/keep"));
        EXPECT_TRUE(exists("/var/Users/B2/keep"));
    }
    // Written plainly, the tree goes and only it.
    EXPECT_EQ(removeTree("/var/Users/A1/"), 0);
    EXPECT_FALSE(exists("/var/Users/A1"));
    EXPECT_TRUE(exists("/var/Users/B2/keep"));
}

// Mounted means mounted from the session's own node: one whose name merely
// holds it (disk0s1s3 in disk0s1s30) is another user's volume.
TEST_F(UserVolumeMountTest, AVolumeIsMountedOnlyWhenItsOwnNodeIs) {
    ASSERT_TRUE(createOVFSUserVolume(session_, 1 << 20, "A1"));
    ASSERT_EQ(UserSessionString(session_, kMKBUserSessionVolumeDeviceNodeKey), "disk0s1s3");
    platform::volume::UserVolume last;
    for (int i = 4; i <= 30; ++i)
        ASSERT_EQ(platform::volume::createUserVolume(kOVFSContainerDevice, "F" + std::to_string(i), 1 << 20, &last), 0);
    ASSERT_EQ(last.bsdName, "disk0s1s30");
    Value other = session_;
    other.set(kMKBUserSessionIDKey, Value(int64_t{504}));
    other.set(kMKBUserSessionHomeDirKey, Value("/private/var/Users/F30"));
    other.set(kMKBUserSessionVolumeDeviceNodeKey, Value(last.bsdName));
    ASSERT_EQ(mountOVFSUserVolume(other), 1);
    EXPECT_EQ(isUserVolumeMounted(other), 1);

    EXPECT_EQ(isUserVolumeMounted(session_), 0);
    ASSERT_EQ(mountOVFSUserVolume(session_), 1);
    auto mounted = platform::volume::volumeAtMountPath("/private/var/Users/A1");
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->deviceName, "/dev/disk0s1s3");
}

}  // namespace
