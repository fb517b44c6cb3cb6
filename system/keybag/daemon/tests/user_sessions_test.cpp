// A user session's life: made the first time it is loaded (home, bag and,
// with user volumes, a volume of its own), room made by removing the least
// recently used clean user, refused while disabled, removed with what it
// owns, prepared for a switch, and stamped at login and logout.

#include "system/keybag/daemon/user_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/devicefacts/device_facts.h"
#include "platform/keychain/user_transfer.h"
#include "platform/value/plist.h"
#include "platform/paths/paths.h"
#include "platform/volume/user_volumes.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_volumes.h"

namespace {

using namespace sys;
using platform::Value;
namespace fs = std::filesystem;

// The fixture starts each test with a device bag and one session, the login window's 502. The
// first user a test loads therefore gets 503, and the table's count is one more than the number of
// users.
class UserSessionsTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        // The base class goes first here and last in TearDown, so its setup is in place for the
        // whole time the bag, the table and the hooks are used.
        KeybagServicesTest::SetUp();
        resetUserSessionTable();
        resetUserDirectory();
        userSessionHooks() = {};
        installDeviceBag();
        // A data volume without user volumes unless a test says otherwise.
        ASSERT_EQ(platform::volume::setFileSystemType("/private/var", "olfs"), 0);
        // This has to follow the table reset above, which would otherwise drop the session again.
        addLoginWindow();
    }
    void TearDown() override {
        // Hooks set by a test can hold references to locals of its body, which no longer exist at
        // this point, so they are cleared before anything else runs.
        userSessionHooks() = {};
        resetUserSessionTable();
        resetUserDirectory();
        KeybagServicesTest::TearDown();
    }
    void addLoginWindow() {
        auto login = std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{502})},
                                                               {kMKBUserSessionGroupIDKey, Value(int64_t{502})},
                                                               {kMKBUserSessionShortNameKey, Value("euser1")},
                                                               {kUserSessionFileSystemSetKey, Value(true)}});
        addUserSessionToTable(login, 1);
    }
    // A native device: users get volumes of their own, made and mounted by
    // the file system's tools.
    void useNativeUserVolumes() {
        // The tools, the users' root, both flags and the volume type must agree, and no table file
        // is loaded here that would set the latter. Call this inside the test body, because SetUp
        // resets the table.
        const std::string sbin = root_.resolve("/sbin");
        ASSERT_TRUE(platform::paths::makeDirectories(sbin));
        // All three tool names are links to the one program at CORVEL_OVFS_PATH.
        for (const char *name : {"newfs_ovfs", "fsck_ovfs", "mount_ovfs"})
            fs::create_symlink(CORVEL_OVFS_PATH, sbin + "/" + name);
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve(kUsersRoot)));
        gIsOVFS = gNativeOVFS = true;
        gUserSessionTable.volumeType = kMKBUserSessionOVFSNativeVolume;
    }
    static Value uidOptions(int64_t uid) { return Value(Value::Dictionary{{kMKBUserSessionIDKey, Value(uid)}}); }
    // An empty secret is passed as a null pointer, so leaving it out means loading without a
    // passcode. The error starts at 0 and is handed back only to callers that ask for it.
    UserSession load(const Value &options, const std::string &secret = "", int *error = nullptr) {
        int e = 0;
        UserSession s = loadUserSession(options, secret.empty() ? nullptr : reinterpret_cast<const uint8_t *>(secret.data()),
                                        secret.size(), &e);
        if (error) *error = e;
        return s;
    }
    bool exists(const std::string &devicePath) const {
        struct stat st {};
        // lstat does not follow a final link, so a link whose target is gone still counts as
        // existing.
        return ::lstat(root_.resolve(devicePath).c_str(), &st) == 0;
    }
    sys::testing::LogLines log_;
};

TEST_F(UserSessionsTest, ANewUserGetsTheNextUidItsShortNameHomeAndBag) {
    UserSession s = load(Value::dictionary(), "1234");
    ASSERT_TRUE(s);
    // With the login window at 502, the next free uid is 503, and the short name follows from it:
    // 503 - 501 = 2.
    EXPECT_EQ(UserSessionInt(*s, kMKBUserSessionIDKey), 503);
    EXPECT_EQ(UserSessionInt(*s, kMKBUserSessionGroupIDKey), 503);
    EXPECT_EQ(UserSessionString(*s, kMKBUserSessionShortNameKey), "euser2");
    // No name was asked for, so the short name serves as the name too.
    EXPECT_EQ(UserSessionString(*s, kMKBUserSessionNameKey), "euser2");
    EXPECT_FALSE(UserSessionBool(*s, kMKBUserSessionLoginUserKey));
    EXPECT_TRUE(UserSessionBool(*s, kUserSessionFileSystemSetKey));
    // The options gave no grace period, so the session starts with the default of 60 seconds.
    EXPECT_EQ(UserSessionInt(*s, kMKBUserSessionRequiresPasscodeKey), 60);
    EXPECT_TRUE(s->get(kMKBUserSessionFirstLoginStartTimeKey));
    const std::string home = UserSessionString(*s, kMKBUserSessionHomeDirKey).value_or("");
    EXPECT_EQ(home.rfind("/private/var/", 0), 0u);
    // Cutting the first eight characters removes "/private", so the directory service reports the
    // same home as "/var/...".
    EXPECT_EQ(UserSessionString(*s, kMKBUserSessionLibinfoHomeDirKey), home.substr(8));
    EXPECT_TRUE(exists(home + "/Library/Preferences"));
    EXPECT_TRUE(KBLoadUserKeybag(503));
    // The caller gets the very object the table holds. The tests rely on this when they set keys
    // on a returned session and expect later calls to see them.
    EXPECT_EQ(findUsersessionByUID(503), s);
    EXPECT_TRUE(exists(kUserSessionFile));

    // Names and a UUID from the options only where "ConfigState" says so.
    const Value named(Value::Dictionary{{kConfigStateKey, Value(int64_t{6})},
                                        {kMKBUserSessionNameKey, Value("bob")},
                                        {kMKBUserSessionUUIDKey, Value("0E3D9A7C-5C57-4B2B-9B59-1C2DAB0F2E11")},
                                        {kMKBUserSessionFirstNameKey, Value("Bob")},
                                        {kMKBUserSessionLastNameKey, Value(int64_t{7})}});
    // With the flags at 6, the name, the UUID and the first name are all taken from the options.
    UserSession b = load(named);
    ASSERT_TRUE(b);
    EXPECT_EQ(UserSessionInt(*b, kMKBUserSessionIDKey), 504);
    EXPECT_EQ(UserSessionString(*b, kMKBUserSessionNameKey), "bob");
    EXPECT_EQ(UserSessionString(*b, kMKBUserSessionUUIDKey), "0E3D9A7C-5C57-4B2B-9B59-1C2DAB0F2E11");
    EXPECT_EQ(UserSessionString(*b, kMKBUserSessionFirstNameKey), "Bob");
    // The last name was given as a number, so it is left out without failing the load.
    EXPECT_FALSE(b->get(kMKBUserSessionLastNameKey));
    Value unflagged = named;
    unflagged.set(kConfigStateKey, Value(int64_t{0}));
    // A UUID other than bob's keeps the lookup from landing on the session just made, even though
    // these options still carry his name.
    unflagged.set(kMKBUserSessionUUIDKey, Value("7E3D9A7C-5C57-4B2B-9B59-1C2DAB0F2E11"));
    UserSession c = load(unflagged);
    ASSERT_TRUE(c);
    // This user has uid 505, and 505 - 501 = 4. With the flags at 0 the name "bob" is passed over
    // and the short name is used.
    EXPECT_EQ(UserSessionString(*c, kMKBUserSessionNameKey), "euser4");
    EXPECT_NE(UserSessionString(*c, kMKBUserSessionUUIDKey), "7E3D9A7C-5C57-4B2B-9B59-1C2DAB0F2E11");
}

TEST_F(UserSessionsTest, AFullTablePushesOutTheLeastRecentlyUsedCleanUser) {
    // The maximum does not include the login window, so a full table has a count of 3 here.
    gUserSessionTable.maxUsers = 2;
    UserSession a = load(Value::dictionary()), b = load(Value::dictionary());
    ASSERT_TRUE(a && b);
    // Loading does not enter a user in the recently used list, so the test does it. 503 goes in
    // first and is therefore the first candidate for removal.
    AppendLRUSession(503);
    AppendLRUSession(504);
    // These are copies taken before the next load, which removes this session along with its home.
    const std::string firstUUID = UserSessionString(*a, kMKBUserSessionUUIDKey).value_or("");
    const std::string firstHome = UserSessionString(*a, kMKBUserSessionHomeDirKey).value_or("");

    UserSession c = load(Value::dictionary());
    ASSERT_TRUE(c);
    EXPECT_TRUE(log_.contains("found a clean Usersession with uid=503 for deletion"));
    // The freed uid is given out again, so it cannot tell the new user from the old one; the UUID
    // can.
    EXPECT_EQ(UserSessionInt(*c, kMKBUserSessionIDKey), 503);
    EXPECT_NE(UserSessionString(*c, kMKBUserSessionUUIDKey), firstUUID);
    // The new user has the same uid but a home at another path, so the old home must be gone and
    // not merely reused.
    EXPECT_FALSE(exists(firstHome));
    EXPECT_EQ(gUserSessionTable.count, 3);
    // The removed user has left the list as well, and 504 is now next in line.
    EXPECT_EQ(gUserSessionTable.lru, (std::vector<int32_t>{504}));

    // Both users dirty: nobody can go, the load fails with -4.
    AppendLRUSession(503);
    // The sessions are shared with the table, so marking them dirty here is seen by the next load.
    // With 503 and 504 both in the list, dirtiness is the sole reason that neither can go.
    b->set(kMKBUserSessionDirtyKey, Value(true));
    c->set(kMKBUserSessionDirtyKey, Value(true));
    int error = 0;
    EXPECT_FALSE(load(Value::dictionary(), "", &error));
    EXPECT_EQ(error, kKBErrorNoRoom);
    // A load that finds no room adds no session and removes none.
    EXPECT_EQ(gUserSessionTable.count, 3);
    // An empty list says so and fails the same way.
    gUserSessionTable.lru.clear();
    EXPECT_FALSE(load(Value::dictionary(), "", &error));
    EXPECT_EQ(error, kKBErrorNoRoom);
    EXPECT_TRUE(log_.contains("No USERs in LRU TABLE, returning"));
}

TEST_F(UserSessionsTest, ADisabledUserIsNotLoadedAndIsLeftAsItWas) {
    UserSession a = load(Value::dictionary());
    ASSERT_TRUE(a);
    a->set(kMKBUserSessionDisabledKey, Value(true));
    // A full copy of the dictionary is kept, so that even a new login time or a changed flag would
    // make the comparison below fail.
    const Value before = *a;
    int error = 0;
    EXPECT_FALSE(load(uidOptions(503), "", &error));
    // A disabled user gives the same error as a full table, so the code alone does not tell the
    // two cases apart.
    EXPECT_EQ(error, kKBErrorNoRoom);
    EXPECT_EQ(*a, before);
}

TEST_F(UserSessionsTest, AGracePeriodOfZeroRemovesTheStoredOneAndUpdatesTheBag) {
    ASSERT_TRUE(load(Value::dictionary(), "1234"));
    Value options = uidOptions(503);
    options.set(kMKBUserSessionRequiresPasscodeKey, Value(int64_t{0}));
    // The user was made with this passcode, and the same one is given again so that the bag opens
    // and takes the new period.
    UserSession s = load(options, "1234");
    ASSERT_TRUE(s);
    // A period of 0 is stored by removing the key, so afterwards an absent period stands for none.
    EXPECT_FALSE(s->get(kMKBUserSessionRequiresPasscodeKey));
    EXPECT_TRUE(log_.contains("SUCCESSFUL OKS update of Graceperiod FOR USER:503 with 0 secs"));
    // The first load stamped the first-login time; loading an existing user stamps the
    // cached-login time instead.
    EXPECT_TRUE(s->get(kMKBUserSessionCachedLoginStartTimeKey));

    // The same period again changes nothing; a wrong passcode is the bag's error.
    log_.clear();
    int error = 0;
    // No period is stored any more, which already matches the 0 asked for, so the bag is not
    // updated a second time.
    EXPECT_TRUE(load(options, "1234"));
    EXPECT_FALSE(log_.contains("TRYING TO UPDATE GRACE PERIOD"));
    EXPECT_FALSE(load(uidOptions(503), "9999", &error));
    EXPECT_NE(error, 0);
}

TEST_F(UserSessionsTest, TheLoginWindowAndTheForegroundUserAreNeverRemovedOthersGoWithWhatTheyOwn) {
    UserSession a = load(Value::dictionary()), b = load(Value::dictionary());
    ASSERT_TRUE(a && b);
    AppendLRUSession(504);
    // 504 is clean and in the recently used list, so being in the foreground is what protects it
    // from removal.
    b->set(kMKBUserSessionForegroundKey, Value(true));
    // Three refusals with different reasons: 502 is the login window, 504 is in the foreground and
    // 600 has no session.
    EXPECT_FALSE(removeUserSession(uidOptions(502)));
    EXPECT_FALSE(removeUserSession(uidOptions(504)));
    EXPECT_FALSE(removeUserSession(uidOptions(600)));
    EXPECT_EQ(gUserSessionTable.count, 3);

    const std::string home = UserSessionString(*a, kMKBUserSessionHomeDirKey).value_or("");
    ASSERT_TRUE(exists(home));
    // The size is taken as a baseline, so the check below counts only the transfer that this
    // removal records.
    const size_t transfers = platform::keychain::recordedUserTransfers().size();
    EXPECT_TRUE(removeUserSession(uidOptions(503)));
    EXPECT_FALSE(findUsersessionByUID(503));
    EXPECT_FALSE(exists(home));
    EXPECT_FALSE(KBLoadUserKeybag(503));
    // A uid the directory no longer knows is answered with an empty dictionary.
    EXPECT_EQ(handleLibinfoQuery(Value(Value::Dictionary{{"reqtype", Value("uid")}, {"query", Value(int64_t{503})}})),
              Value::dictionary());
    auto calls = platform::keychain::recordedUserTransfers();
    ASSERT_EQ(calls.size(), transfers + 1);
    EXPECT_EQ(calls.back().name, "_SecSyncDeleteUserViews");
    EXPECT_EQ(calls.back().uid, 503u);
}

TEST_F(UserSessionsTest, SwitchDataIsStoredForTheSwitchAndAStaleOneCleared) {
    ASSERT_TRUE(load(Value::dictionary()));
    std::vector<UserSession> asked;
    // The hook records the session it is asked to switch to and does nothing else. The foreground
    // flags therefore stay as they are, and the test sets them by hand further down.
    userSessionHooks().switchToUser = [&](const UserSession &s) { asked.push_back(s); };
    const platform::Bytes data{1, 2, 3};
    EXPECT_EQ(switchUserSession(uidOptions(503), &data), 0);
    UserSession s = findUsersessionByUID(503);
    ASSERT_TRUE(s->get(kUserSwitchTaskOpaqueDataKey));
    EXPECT_EQ(*s->get(kUserSwitchTaskOpaqueDataKey)->asData(), data);
    // Switching without data erases what the earlier switch stored, so old data cannot reach a
    // later switch.
    EXPECT_EQ(switchUserSession(uidOptions(503), nullptr), 0);
    EXPECT_FALSE(s->get(kUserSwitchTaskOpaqueDataKey));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], s);

    // A session that does not exist is made (without a passcode) first.
    EXPECT_EQ(switchUserSession(uidOptions(777), nullptr), 0);
    ASSERT_EQ(asked.size(), 3u);
    // The requested 777 only fails to match a session. It is not used as the new uid, which is the
    // next free one after 503.
    EXPECT_EQ(UserSessionInt(*asked[2], kMKBUserSessionIDKey), 504);
    // The login window: the foreground user's logout starts.
    s->set(kMKBUserSessionForegroundKey, Value(true));
    // An end time from an earlier logout is put in place, because starting a new logout has to
    // clear it; otherwise the end would lie before the start.
    s->set(kMKBUserSessionLogoutEndTimeKey, Value(Value::Date::now()));
    EXPECT_EQ(userSessionSwitchToLoginWindow(), 0);
    EXPECT_EQ(switchToLoginWindowSession(), 0);
    EXPECT_TRUE(s->get(kMKBUserSessionLogoutStartTimeKey));
    EXPECT_FALSE(s->get(kMKBUserSessionLogoutEndTimeKey));
    // The login window is passed to the hook like any other session, here as the latest one
    // recorded.
    EXPECT_EQ(UserSessionInt(*asked.back(), kMKBUserSessionIDKey), 502);
}

TEST_F(UserSessionsTest, LoginCompleteStampsTheForegroundUserOrThePreviousUsersLogoutEnd) {
    UserSession a = load(Value::dictionary());
    ASSERT_TRUE(a);
    a->set(kMKBUserSessionForegroundKey, Value(true));
    noteLoginComplete();
    // Which stamp is set depends on what the session already has: the first call fills the
    // first-login end time, and once that exists the second call fills the cached-login one.
    EXPECT_TRUE(a->get(kMKBUserSessionFirstLoginEndTimeKey));
    EXPECT_FALSE(a->get(kMKBUserSessionCachedLoginEndTimeKey));
    noteLoginComplete();
    EXPECT_TRUE(a->get(kMKBUserSessionCachedLoginEndTimeKey));

    // The foreground moves by hand from 503 to the login window. The previous-user key is what
    // leads noteLoginComplete back to 503 for the logout end time.
    a->set(kMKBUserSessionForegroundKey, Value(false));
    UserSession login = findUsersessionByUID(502);
    login->set(kMKBUserSessionForegroundKey, Value(true));
    login->set(kMKBUserSessionPreviousLoggedinIDKey, Value(int64_t{503}));
    EXPECT_FALSE(a->get(kMKBUserSessionLogoutEndTimeKey));
    noteLoginComplete();
    EXPECT_TRUE(a->get(kMKBUserSessionLogoutEndTimeKey));
    // The login window only passes the stamp on; it receives no login time itself.
    EXPECT_FALSE(login->get(kMKBUserSessionFirstLoginEndTimeKey));
}

TEST_F(UserSessionsTest, AttributesAreSetByTypeAndTheQuotaFollowsTheHome) {
    UserSession a = load(Value::dictionary());
    ASSERT_TRUE(a);
    // Two of these entries must be ignored: the disabled flag is a string where a boolean is
    // needed, and the short name cannot be changed this way. The call still succeeds and applies
    // the others.
    const Value set(Value::Dictionary{{kMKBUserSessionIDKey, Value(int64_t{503})},
                                      {kMKBUserSessionDisplayNameKey, Value("Alice")},
                                      {kMKBUserSessionAuditorKey, Value(true)},
                                      {kMKBUserSessionDisabledKey, Value("yes")},
                                      {kMKBUserSessionShortNameKey, Value("root")}});
    ASSERT_TRUE(setUserSessionAttributes(set));
    EXPECT_EQ(UserSessionString(*a, kMKBUserSessionDisplayNameKey), "Alice");
    EXPECT_TRUE(UserSessionBool(*a, kMKBUserSessionAuditorKey));
    EXPECT_FALSE(UserSessionBool(*a, kMKBUserSessionDisabledKey));
    EXPECT_EQ(UserSessionString(*a, kMKBUserSessionShortNameKey), "euser2");
    EXPECT_FALSE(setUserSessionAttributes(uidOptions(900)));

    const std::string home = UserSessionString(*a, kMKBUserSessionHomeDirKey).value_or("");
    { std::ofstream(root_.resolve(home + "/Library/blob")) << std::string(5000, 'x'); }
    // The stream above is a temporary that closes at the end of its statement, so all 5000 bytes
    // are written before the usage is taken.
    UserSession got = getUserSessionAttributes(uidOptions(503));
    ASSERT_TRUE(got);
    EXPECT_EQ(UserSessionInt64(*got, kMKBUserSessionQuotaUsedKey), 5000);
    // This home is a directory on the shared data volume with no volume of its own, so the limit
    // is reported as 0.
    EXPECT_EQ(UserSessionInt64(*got, kMKBUserSessionQuotaLimitKey), 0);
    EXPECT_FALSE(getUserSessionAttributes(uidOptions(900)));
}

// With user volumes of their own: the volume made by the tools, mounted on
// a home under /var/Users, and deleted with the user.
TEST_F(UserSessionsTest, OnANativeDeviceAUserGetsAVolumeMountedOnItsHome) {
    // The helper returns nothing, so a failed ASSERT inside it would not stop this test; the
    // wrapper does.
    ASSERT_NO_FATAL_FAILURE(useNativeUserVolumes());
    // The size is in units of 2^20 bytes, so 4 asks for 4 << 20 = 4194304 bytes.
    gUserSessionTable.userVolumeSize = 4;
    int created = 0;
    // The comma expression counts the call and then answers true, so the test can check that the
    // sync bag is made exactly once.
    userSessionHooks().createSyncBag = [&](const UserSession &) { return ++created, true; };

    UserSession a = load(Value::dictionary(), "1234");
    ASSERT_TRUE(a);
    const std::string home = UserSessionString(*a, kMKBUserSessionHomeDirKey).value_or("");
    EXPECT_EQ(home.rfind("/private/var/Users/", 0), 0u);
    EXPECT_EQ(UserSessionString(*a, kMKBUserSessionVolumeDeviceNodeKey), "disk0s1s3");
    EXPECT_TRUE(UserSessionBool(*a, kMKBUserSessionVolumeMountedKey));
    EXPECT_EQ(UserSessionString(*a, kMKBUserSessionUserVolumeTypeKey), kMKBUserSessionOVFSNativeVolume);
    auto volume = platform::volume::userVolumeWithDevice("disk0s1s3");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->sizeBytes, 4 << 20);
    EXPECT_EQ(volume->name, home.substr(home.rfind('/') + 1));
    // Asking for a directory inside the home shows that the volume is really mounted there. An
    // unmounted home would belong to the data volume instead.
    auto mounted = platform::volume::volumeOfPath(root_.resolve(home + "/Library"));
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->deviceName, "/dev/disk0s1s3");
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(exists(home + "/tmp"));

    // Figures come from the volume only for the foreground or bubble user.
    a->set(kMKBUserSessionForegroundKey, Value(true));
    UserSession got = getUserSessionAttributes(uidOptions(503));
    EXPECT_EQ(UserSessionInt64(*got, kMKBUserSessionQuotaLimitKey), 4 << 20);
    // The flag must be taken back, since a foreground user cannot be removed.
    a->set(kMKBUserSessionForegroundKey, Value(false));

    EXPECT_TRUE(removeUserSession(uidOptions(503)));
    EXPECT_FALSE(platform::volume::userVolumeWithDevice("disk0s1s3"));
    EXPECT_FALSE(exists(home));
    EXPECT_TRUE(log_.contains("Removed OVFS User volume for user 503"));
}

TEST_F(UserSessionsTest, TheInternalTestSwitchWorksOnlyOnAnInternalBuild) {
    // Without the internal-build fact the switch answers 0 and changes nothing.
    EXPECT_EQ(setupInternalEduModeTest(true), 0);
    EXPECT_FALSE(gNativeOVFS);
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(),
                                                     Value(Value::Dictionary{{"InternalBuild", Value(true)}}),
                                                     platform::plist::Format::Xml));
    // This drops the login window that SetUp added, so the count of 1 below is a session the
    // switch made itself.
    resetUserSessionTable();
    EXPECT_EQ(setupInternalEduModeTest(true), 1);
    EXPECT_TRUE(gNativeOVFS);
    EXPECT_EQ(gUserSessionTable.count, 1);
    EXPECT_TRUE(exists(kUsersRoot));
    // A user is loaded so that switching off has a session, a saved table and something under the
    // users' root to clear away.
    ASSERT_TRUE(load(Value::dictionary()));
    EXPECT_EQ(setupInternalEduModeTest(false), 1);
    EXPECT_FALSE(gIsOVFS);
    EXPECT_EQ(gUserSessionTable.count, 0);
    EXPECT_FALSE(exists(kUserSessionFile));
    EXPECT_FALSE(exists(kUsersRoot));
}

// A volume size in the table past what bytes can count asks for the most
// there is rather than a product that overflowed.
TEST_F(UserSessionsTest, AVolumeSizePastWhatBytesCanCountAsksForTheMost) {
    ASSERT_NO_FATAL_FAILURE(useNativeUserVolumes());
    // 2^44 units of 2^20 bytes make 2^64, which wraps to 0 in 64 bits, so the product has to be
    // capped before it is formed.
    gUserSessionTable.userVolumeSize = int64_t{1} << 44;
    userSessionHooks().createSyncBag = [](const UserSession &) { return true; };

    UserSession a = load(Value::dictionary(), "1234");
    ASSERT_TRUE(a);
    auto volume = platform::volume::userVolumeWithDevice("disk0s1s3");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->sizeBytes, INT64_MAX);
}

// A period the client asks for that 32 bits cannot hold is none asked for:
// 2^32 seconds does not become 0 and remove the stored one.
TEST_F(UserSessionsTest, AGracePeriodTheFieldCannotHoldIsNoneAskedFor) {
    ASSERT_TRUE(load(Value::dictionary(), "1234"));
    for (int64_t period : {int64_t{1} << 32, int64_t{INT32_MIN} - 1}) {
        // The log keeps collecting, so it is cleared in each pass; lines from the first load or
        // the pass before would otherwise be searched too.
        log_.clear();
        Value options = uidOptions(503);
        options.set(kMKBUserSessionRequiresPasscodeKey, Value(period));
        UserSession s = load(options, "1234");
        ASSERT_TRUE(s);
        // The default from the first load stays in place for both values. INT32_MIN - 1 cut to 32
        // bits would have become 2147483647 seconds.
        EXPECT_EQ(UserSessionInt(*s, kMKBUserSessionRequiresPasscodeKey), 60) << period;
        EXPECT_FALSE(log_.contains("TRYING TO UPDATE GRACE PERIOD")) << period;
    }
}

}  // namespace
