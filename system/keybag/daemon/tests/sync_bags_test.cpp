// Sync bags against the key store in this process: made from a user's
// unlocked bag and kept in usersyncbag.kb, loaded after a reboot to open the
// user's bag without the passcode, and removed, the last removal deleting
// the file and invalidating every sync bag. Sync bubbles: a persona domain
// per bubble, and the automatic start after its delay on the test clock.

#include "system/keybag/daemon/sync_bags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/launch/persona_domain.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/sync_bubbles.h"
#include "system/keybag/daemon/user_switch.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_sessions.h"
#include "system/keybag/daemon/user_volumes.h"

namespace {

using namespace sys;
using platform::Value;
namespace fs = std::filesystem;
namespace ks = platform::keystore;

class SyncBagsTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        resetUserSessionTable();
        installDeviceBag();
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/private/var/keybags")));
    }
    void TearDown() override {
        resetUserSessionTable();
        KeybagServicesTest::TearDown();
    }
    // A user whose bag is made with a passcode and unlocked.
    UserSession user(int32_t uid) {
        auto s = std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{uid})}});
        EXPECT_EQ(createKeybagForUserSession(s.get(), uid, passcode(), 4, 0), 0);
        addUserSessionToTable(s, 0);
        return s;
    }
    static const uint8_t *passcode() { return reinterpret_cast<const uint8_t *>("1234"); }
    bool fileExists() const {
        struct stat st {};
        return ::lstat(root_.resolve(kUserSyncBagFile).c_str(), &st) == 0;
    }
    // As after a reboot: the users' session bags are gone from the key store.
    static void dropUserBags() { ASSERT_EQ(oks_session_bags_unload(1), 0u); }
    bool locked(int32_t uid) {
        int32_t handle = 0;
        uint32_t word = 0;
        EXPECT_EQ(oks_bag_session_handle(uid, &handle), 0u);
        EXPECT_EQ(get_lock_state(handle, &word), 0u);
        return word & ks::kLockStateLocked;
    }
    sys::testing::LogLines log_;
};

TEST_F(SyncBagsTest, MadeOnceKeptInTheFileAndLoadedAfterARebootWithoutThePasscode) {
    UserSession a = user(503);
    ASSERT_EQ(createSyncBagForSyncBubble(a, 503), 0);
    EXPECT_TRUE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
    EXPECT_TRUE(userHasSyncBagEntry(503));
    EXPECT_FALSE(userHasSyncBagEntry(504));
    struct stat st {};
    ASSERT_EQ(::stat(root_.resolve(kUserSyncBagFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(createSyncBagForSyncBubble(a, 503), -1);
    EXPECT_TRUE(log_.contains("SyncBag exists, skipping..."));

    dropUserBags();
    ASSERT_EQ(loadSyncBagForSyncBubble(a, 503), 0);
    EXPECT_FALSE(locked(503));
    EXPECT_TRUE(log_.contains("SyncBag loaded and unlocked"));
}

// The flag tells that the file holds the entry, so a failed write leaves it unset.
TEST_F(SyncBagsTest, AFailedWriteLeavesTheUserWithoutASyncBag) {
    UserSession a = user(503);
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(kUserSyncBagFile) + ".tmp"));
    EXPECT_EQ(createSyncBagForSyncBubble(a, 503), -1);
    EXPECT_FALSE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
    EXPECT_TRUE(log_.contains("Failed to save UserSyncBag"));
    EXPECT_FALSE(fileExists());
}

TEST_F(SyncBagsTest, TheLastEntryGoneDeletesTheFileAndInvalidatesAllSyncBags) {
    UserSession a = user(503), b = user(504);
    ASSERT_EQ(createSyncBagForSyncBubble(a, 503), 0);
    ASSERT_EQ(createSyncBagForSyncBubble(b, 504), 0);
    const platform::Bytes saved = *userSyncBagEntry(*loadUserSyncBags(), 503);

    ASSERT_EQ(removeSyncBagForSyncBubble(b, 504, 0), 0);
    EXPECT_FALSE(UserSessionBool(*b, kUserSessionHasSyncBagKey));
    EXPECT_TRUE(userHasSyncBagEntry(503));
    EXPECT_FALSE(userHasSyncBagEntry(504));
    // Entries remain: the sync bags still open their bags.
    dropUserBags();
    ASSERT_EQ(loadKeybagForUserSession(a.get(), 503, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(oks_sync_bag_load_data(-503, saved.data(), saved.size()), 0u);

    ASSERT_EQ(removeSyncBagForSyncBubble(a, 503, 0), 0);
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(log_.contains("XXXXXXXXXXXXXXXX INVALIDATED ALL SYNCBAGS XXXXXXXXXXXXXXXX"));
    dropUserBags();
    ASSERT_EQ(loadKeybagForUserSession(a.get(), 503, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(oks_sync_bag_load_data(-503, saved.data(), saved.size()), ks::kKeyStoreNotPermitted);
    EXPECT_TRUE(locked(503));
}

TEST_F(SyncBagsTest, RemovalWithoutAFileEntryClearsTheFlag) {
    UserSession a = user(503), b = user(504);
    ASSERT_EQ(createSyncBagForSyncBubble(a, 503), 0);
    // No flag: nothing to remove, the file untouched.
    EXPECT_EQ(removeSyncBagForSyncBubble(b, 504, 1), 0);
    EXPECT_TRUE(userHasSyncBagEntry(503));
    // A flag the file does not back.
    b->set(kUserSessionHasSyncBagKey, Value(true));
    EXPECT_EQ(removeSyncBagForSyncBubble(b, 504, 1), -1);
    EXPECT_FALSE(UserSessionBool(*b, kUserSessionHasSyncBagKey));
    EXPECT_TRUE(userHasSyncBagEntry(503));
    // No file at all: the flag is simply reset.
    ASSERT_TRUE(fs::remove(root_.resolve(kUserSyncBagFile)));
    EXPECT_EQ(removeSyncBagForSyncBubble(a, 503, 1), 0);
    EXPECT_FALSE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
}

// Content the key store refuses is removed, so the user's next load makes a new one.
TEST_F(SyncBagsTest, ContentThatDoesNotLoadIsRemoved) {
    UserSession a = user(503), b = user(504);
    ASSERT_EQ(createSyncBagForSyncBubble(a, 503), 0);
    ASSERT_EQ(createSyncBagForSyncBubble(b, 504), 0);
    Value bags = *loadUserSyncBags();
    bags.set("503", Value(platform::Bytes{1, 2, 3}));
    ASSERT_EQ(store_binary_dict(bags, kUserSyncBagFile, 0600), 0);

    EXPECT_NE(loadSyncBagForSyncBubble(a, 503), 0);
    EXPECT_FALSE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
    EXPECT_FALSE(userHasSyncBagEntry(503));
    EXPECT_TRUE(userHasSyncBagEntry(504));
    EXPECT_TRUE(log_.contains("Cleared SyncBag content for User:503"));

    // A missing entry clears the flag without touching the file.
    a->set(kUserSessionHasSyncBagKey, Value(true));
    EXPECT_EQ(loadSyncBagForSyncBubble(a, 503), -1);
    EXPECT_FALSE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
    EXPECT_TRUE(userHasSyncBagEntry(504));
}

TEST_F(SyncBagsTest, TheFileIsReadOnlyAsADictionaryOfData) {
    EXPECT_FALSE(loadUserSyncBags());
    struct Case {
        Value file;
        bool decodes, present, data;
    };
    const Case cases[] = {
        {Value(Value::Dictionary{{"503", Value(platform::Bytes{1})}}), true, true, true},
        {Value(Value::Dictionary{{"503", Value("text")}}), true, true, false},
        {Value(Value::Dictionary{{"0503", Value(platform::Bytes{1})}}), true, false, false},
        {Value(Value::Array{Value(platform::Bytes{1})}), false, false, false},
    };
    for (const Case &c : cases) {
        auto bytes = platform::plist::serialize(c.file, platform::plist::Format::Binary);
        ASSERT_TRUE(bytes);
        auto decoded = decodeUserSyncBags(bytes->data(), bytes->size());
        EXPECT_EQ(decoded.has_value(), c.decodes);
        if (!decoded) continue;
        bool present = false;
        EXPECT_EQ(userSyncBagEntry(*decoded, 503, &present) != nullptr, c.data);
        EXPECT_EQ(present, c.present);
    }
    EXPECT_FALSE(decodeUserSyncBags(nullptr, 0));
}

TEST(SyncBubbleBootArgsTest, StopAndDelayAreFoundAnywhereInTheString) {
    struct Case {
        std::string args;
        bool stopped;
        int delay;
    };
    const Case cases[] = {
        {"", false, 120},
        {"bubblelaunch_delay=30", false, 30},
        {"debug=0x14e stop_auto_bubblelaunch bubblelaunch_delay=5", true, 5},
        {"bubblelaunch_delay=", false, 120},
        {"bubblelaunch_delay=-7", false, -7},
        {"bubblelaunch_delay=99999999999", false, 120},
        {"bubblelaunch_delay=-99999999999999999999", false, 120},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(autoBubbleLaunchStopped(c.args), c.stopped) << c.args;
        EXPECT_EQ(bubbleLaunchDelay(c.args), c.delay) << c.args;
    }
}

class SyncBubblesTest : public SyncBagsTest {
  protected:
    void SetUp() override {
        SyncBagsTest::SetUp();
        onQueue([] { RDServer::sharedServer()->reset(); });
    }
    void TearDown() override {
        onQueue([] { RDServer::sharedServer()->reset(); });
        SyncBagsTest::TearDown();
    }
    static void onQueue(const std::function<void()> &work) { KBQueues::shared().userManager->sync(work); }
    // Users 503 (foreground) and 504, both with a bubble pending.
    void addPendingUsers() {
        onQueue([] {
            for (int32_t uid : {503, 504}) {
                auto s = std::make_shared<Value>(Value::Dictionary{
                    {kMKBUserSessionIDKey, Value(int64_t{uid})},
                    {kMKBUserSessionHomeDirKey, Value("/private/var/Users/u" + std::to_string(uid))},
                    {kMKBUserSessionForegroundKey, Value(uid == 503)}});
                addUserSessionToTable(s, 0);
                AppendSyncBubbleSession(uid);
            }
        });
    }
    static std::vector<uint32_t> domains() { return platform::launch::personaDomains(); }
    static int32_t bubble() {
        int32_t uid = 0;
        onQueue([&] { uid = gUserSessionTable.currentSyncBubbleUID; });
        return uid;
    }
};

TEST_F(SyncBubblesTest, ABubbleIsAPersonaDomainOfTheUid) {
    addPendingUsers();
    int r = 0;
    onQueue([&] { r = load_syncdomain(900); });
    EXPECT_EQ(r, -1);
    onQueue([&] { r = load_syncdomain(504); });
    ASSERT_EQ(r, 0);
    EXPECT_EQ(domains(), (std::vector<uint32_t>{504}));
    EXPECT_EQ(bubble(), 504);
    // A second start of the same domain is the launcher's error.
    onQueue([&] { r = load_syncdomain(504); });
    EXPECT_NE(r, 0);
    onQueue([&] { r = unload_syncdomain(504, true); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(domains().empty());
    EXPECT_EQ(bubble(), -1);
    onQueue([&] { r = unload_syncdomain(504, false); });
    EXPECT_NE(r, 0);
}

// A disabled user with no sync work left is announced when its bubble ends with notification.
TEST_F(SyncBubblesTest, TheEndOfADisabledCleanUsersBubbleIsAnnouncedWhenAsked) {
    addPendingUsers();
    onQueue([] {
        findUsersessionByUID(504)->set(kMKBUserSessionDisabledKey, Value(true));
        findUsersessionByUID(504)->set(kMKBUserSessionDirtyKey, Value(true));
        load_syncdomain(504);
        unload_syncdomain(504, true);
    });
    EXPECT_FALSE(log_.contains("posting notification"));
    onQueue([] {
        findUsersessionByUID(504)->set(kMKBUserSessionDirtyKey, Value(false));
        load_syncdomain(504);
        unload_syncdomain(504, false);
    });
    EXPECT_FALSE(log_.contains("posting notification"));
    onQueue([] {
        load_syncdomain(504);
        unload_syncdomain(504, true);
    });
    EXPECT_TRUE(log_.contains("posting notification: com.ovrin.mobile.protclassd.user_changed"));
}

TEST_F(SyncBubblesTest, TheAutomaticStartWaitsItsDelaySkipsTheForegroundUserAndYieldsToASwitch) {
    addPendingUsers();
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_EQ(setNVRam("boot-args", "bubblelaunch_delay=30"), 0);
    onQueue([] { startAutoLoadSyncBubbleSessions(); });
    clock->advance(std::chrono::seconds(29));
    onQueue([] {});
    EXPECT_TRUE(domains().empty());
    clock->advance(std::chrono::seconds(1));
    onQueue([] {});
    EXPECT_EQ(domains(), (std::vector<uint32_t>{504}));
    onQueue([] { unload_syncdomain(504, false); });

    // Without the argument, 120 s; a switch under way holds the start.
    ASSERT_EQ(deleteNVRam("boot-args"), 0);
    onQueue([] {
        RDServer::sharedServer()->switchState = 1;
        startAutoLoadSyncBubbleSessions();
    });
    clock->advance(std::chrono::seconds(120));
    onQueue([] {});
    EXPECT_TRUE(domains().empty());
    EXPECT_TRUE(log_.contains("Returning, sync bubble blocked by logout process"));
    onQueue([] {
        RDServer::sharedServer()->switchState = 0;
        startAutoLoadSyncBubbleSessions();
    });
    clock->advance(std::chrono::seconds(119));
    onQueue([] {});
    EXPECT_TRUE(domains().empty());
    clock->advance(std::chrono::seconds(1));
    onQueue([] {});
    EXPECT_EQ(domains(), (std::vector<uint32_t>{504}));
    onQueue([] { unload_syncdomain(504, false); });

    // Stopped by the boot arguments, nothing is armed.
    ASSERT_EQ(setNVRam("boot-args", "stop_auto_bubblelaunch"), 0);
    onQueue([] { startAutoLoadSyncBubbleSessions(); });
    clock->advance(std::chrono::seconds(600));
    onQueue([] {});
    EXPECT_TRUE(domains().empty());
}

// On a native device: the bubble mounts the user's volume and opens the bag
// with the sync bag; its end unmounts, and with no sync service left the
// sync bag goes, the last one taking the file with it.
TEST_F(SyncBubblesTest, OnANativeDeviceTheBubbleMountsTheVolumeAndItsEndRemovesTheUnneededSyncBag) {
    const std::string sbin = root_.resolve("/sbin");
    ASSERT_TRUE(platform::paths::makeDirectories(sbin));
    for (const char *name : {"newfs_ovfs", "fsck_ovfs", "mount_ovfs"})
        fs::create_symlink(CORVEL_OVFS_PATH, sbin + "/" + name);
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/private/var/Users")));
    UserSession a;
    onQueue([&] {
        addUserSessionToTable(std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{502})}}), 0);
        gIsOVFS = gNativeOVFS = true;
        gUserSessionTable.volumeType = kMKBUserSessionOVFSNativeVolume;
        gUserSessionTable.userVolumeSize = 4;
        int error = 0;
        a = loadUserSession(Value::dictionary(), passcode(), 4, &error);
    });
    ASSERT_TRUE(a);
    ASSERT_EQ(UserSessionInt(*a, kMKBUserSessionIDKey), 503);
    EXPECT_TRUE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
    EXPECT_TRUE(userHasSyncBagEntry(503));
    onQueue([&] { unMountOVFSUserVolume(*a, kMntForce); });
    dropUserBags();

    int r = -1;
    onQueue([&] { r = load_syncdomain(503); });
    ASSERT_EQ(r, 0) << "bubble";
    EXPECT_TRUE(UserSessionBool(*a, kMKBUserSessionVolumeMountedKey));
    EXPECT_FALSE(locked(503));
    EXPECT_EQ(domains(), (std::vector<uint32_t>{503}));

    onQueue([&] { r = unload_syncdomain(503, false); });
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(UserSessionBool(*a, kMKBUserSessionVolumeMountedKey));
    EXPECT_FALSE(UserSessionBool(*a, kUserSessionHasSyncBagKey));
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(domains().empty());
}

}  // namespace
