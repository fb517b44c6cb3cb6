// The user-session table and its file: the keys round-trip, what is never
// read back, the lists, the user count, the volume type set up on first
// load, the session lookups, a failed write that keeps the old file and a
// short session blob.

#include "system/keybag/daemon/user_session_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_directory.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Bytes;
using platform::Value;
namespace plist = platform::plist;

// Builds a session as a saved file would hold it, with names derived from the uid: 503 gives the
// name "user503" and the short name "euser2" (503 - 501). The UUID is random, so two calls for one
// uid make sessions that differ. The home is a path only; nothing is made on disk.
UserSession session(int32_t uid, const std::string &name = "") {
    auto s = std::make_shared<Value>(Value::dictionary());
    s->set(kMKBUserSessionIDKey, Value(int64_t{uid}));
    s->set(kMKBUserSessionGroupIDKey, Value(int64_t{uid}));
    s->set(kMKBUserSessionNameKey, Value(name.empty() ? "user" + std::to_string(uid) : name));
    s->set(kMKBUserSessionShortNameKey, Value("euser" + std::to_string(uid - 501)));
    s->set(kMKBUserSessionUUIDKey, Value(Value::Uuid::random().string()));
    s->set(kMKBUserSessionHomeDirKey, Value("/private/var/Users/u" + std::to_string(uid)));
    return s;
}

// The table file keeps its lists as binary plists nested inside data values, so a test packs a
// list here before putting it under a BLOB key. A value that cannot be serialized becomes empty
// bytes.
Bytes bplist(const Value &v) { return plist::serialize(v, plist::Format::Binary).value_or(Bytes{}); }

Value uidArray(std::initializer_list<int64_t> uids) {
    Value::Array a;
    for (int64_t u : uids) a.emplace_back(u);
    return Value(std::move(a));
}

// The uids come in table order, so comparing the result checks the order of the sessions as well
// as which ones are there.
std::vector<int32_t> tableUIDs() {
    std::vector<int32_t> uids;
    for (const auto &s : gUserSessionTable.sessions) uids.push_back(UserSessionInt(*s, kMKBUserSessionIDKey));
    return uids;
}

// The table and the user directory are globals of the process, so they are reset on both sides of
// each test; otherwise one test's sessions would show up in the next one's counts and lookups.
class UserSessionTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetUserSessionTable();
        resetUserDirectory();
        // The directory has to exist before a test writes a table file by hand, and a failure here
        // ends the test before its body runs.
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/var/keybags"), 0700));
    }
    void TearDown() override {
        resetUserSessionTable();
        resetUserDirectory();
    }
    std::string file() const { return root_.resolve(kUserSessionFile); }
    // A file that cannot be read gives a default Value instead of an error, so the test fails at
    // the expectation that uses it.
    Value onDisk() const { return plist::readFile(file()).value_or(Value()); }
    // An ASSERT in a helper returns from the helper alone: after a failed write the test is marked
    // failed but its body still goes on.
    void writeFile(const Value &v) const {
        ASSERT_TRUE(plist::writeFileAtomically(file(), v, plist::Format::Binary));
    }

    // Declared first, the root is built before the log capture and destroyed after it.
    corvel::testing::TempRoot root_;
    sys::testing::LogLines log_;
};

TEST_F(UserSessionTableTest, EveryKeyOfTheFileComesBackAsItWasSaved) {
    addUserSessionToTable(session(503, "alice"), 0);
    addUserSessionToTable(session(504, "bob"), 0);
    // The reference names the global itself, so it stays good across the reset below and shows the
    // loaded values afterwards.
    UserSessionTable &t = gUserSessionTable;
    t.opnsCounter = 1234;
    t.volumeType = kMKBUserSessionOVFSNativeVolume;
    t.maxUsers = 5;
    t.userVolumeSize = 1968;
    t.backgroundNetwork = 3;
    // The bubble list gets one user and the recently used list gets both, in the reverse of table
    // order. A load that mixed up the lists or sorted them would therefore be noticed.
    AppendSyncBubbleSession(504);
    AppendLRUSession(504);
    AppendLRUSession(503);
    ASSERT_EQ(diskSaveUserSessions(), 1);

    const Value disk = onDisk();
    for (const char *key : {"NUMENT", "BLOB", "OPNSID", "VOLUMETYPE", "MAXUSER", "MAXUSERSIZE", "DEVICENETWORKBG",
                            "SYNCENT", "SYNCBLOB", "LRUENT", "LRUBLOB"})
        EXPECT_TRUE(disk.contains(key)) << key;
    EXPECT_EQ(disk.get("NUMENT")->intValue(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The buffer takes one byte, and getxattr fails with ERANGE on a longer value, so a result of
    // 1 proves the attribute is exactly one byte. That byte is the character '4', not the number
    // 4.
    char cls = 0;
    EXPECT_EQ(::getxattr(file().c_str(), platform::keystore::kProtectionClassAttribute, &cls, 1), 1);
    EXPECT_EQ(cls, '4');
    // The save goes through a ".tmp" neighbour, which must be gone once the new file is in place.
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));

    // This is a copy of the dictionary, not another pointer to the session, so it outlives the
    // reset and can be given the one key that loading adds.
    Value alice = *findUsersessionByUID(503);
    // Entered in the database on load, the session gets its home as the database reports it.
    alice.set(kMKBUserSessionLibinfoHomeDirKey, Value("/var/euser2"));
    // Emptying the table first makes sure that what is checked below came from the file and is not
    // left over from the saves above.
    resetUserSessionTable();
    ASSERT_EQ(diskLoadUserSessions(1), 1);
    EXPECT_EQ(tableUIDs(), (std::vector<int32_t>{503, 504}));
    EXPECT_EQ(gUserSessionTable.count, 2);
    EXPECT_EQ(*findUsersessionByUID(503), alice);
    EXPECT_EQ(t.opnsCounter, 1234);
    EXPECT_EQ(t.volumeType, std::optional<std::string>(kMKBUserSessionOVFSNativeVolume));
    // The two flags are not among the keys of the file; the load derives them from the saved
    // volume type. A native volume sets both, a converted one only gIsOVFS.
    EXPECT_TRUE(gIsOVFS && gNativeOVFS);
    EXPECT_EQ(t.maxUsers, 5);
    EXPECT_EQ(t.userVolumeSize, 1968);
    EXPECT_EQ(t.backgroundNetwork, 3);
    EXPECT_EQ(t.syncBubbles, (std::vector<int32_t>{504}));
    EXPECT_EQ(t.lru, (std::vector<int32_t>{504, 503}));
    EXPECT_EQ(leastRecentlyUsedUID(), 504);
    // addEntries 1 entered both users in the query service's database.
    auto reply = handleLibinfoQuery(Value(Value::Dictionary{{"reqtype", Value("uid")}, {"query", Value(int64_t{504})}}));
    // The null check turns an absent name into "", which fails the comparison instead of crashing.
    // The expected name follows from the uid: 504 - 501 = 3.
    EXPECT_EQ(reply.get("pw_name") ? reply.get("pw_name")->stringValue() : "", "euser3");
}

TEST_F(UserSessionTableTest, AnEmptyTableWritesNoFileAndAFileWithoutSessionsReportsFailure) {
    // An empty table answers 0 and leaves the disk alone, so a saved file implies at least one
    // session. Tests that expect a file add a session first.
    EXPECT_EQ(diskSaveUserSessions(), 0);
    EXPECT_TRUE(log_.contains("No UserSessions"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // With no file at all, the load also answers 0.
    EXPECT_EQ(diskLoadUserSessions(0), 0);

    // Count 0: the side lists and the volume type load, the sessions do not.
    writeFile(Value(Value::Dictionary{{"NUMENT", Value(0)},
                                      {"BLOB", Value(bplist(Value::array()))},
                                      {"OPNSID", Value(int64_t{1005})},
                                      {"VOLUMETYPE", Value(kMKBUserSessionOVFSConvertedVolume)},
                                      {"LRUENT", Value(1)},
                                      {"LRUBLOB", Value(bplist(uidArray({503})))}}));
    // The 0 says only that no session was read. A caller cannot take it to mean that the table is
    // untouched, as the next lines show.
    EXPECT_EQ(diskLoadUserSessions(0), 0);
    EXPECT_EQ(gUserSessionTable.lru, (std::vector<int32_t>{503}));
    EXPECT_EQ(gUserSessionTable.opnsCounter, 1005);
    EXPECT_TRUE(gIsOVFS);
    EXPECT_FALSE(gNativeOVFS);
}

// The file written here has no VOLUMETYPE, so the load asks the file system of the data volume.
// Only "ovfs" gives the converted type; "olfs" and the unknown "other" both end up as OLFS Plus.
TEST_F(UserSessionTableTest, WithoutAVolumeTypeTheFileSystemDecidesAndTheTableIsSavedAtOnce) {
    struct Case {
        const char *fileSystem;
        const char *type;
        bool isOVFS;
    };
    for (const Case &c : {Case{"ovfs", kMKBUserSessionOVFSConvertedVolume, true},
                          Case{"olfs", kMKBUserSessionOLFSPlusVolume, false},
                          Case{"other", kMKBUserSessionOLFSPlusVolume, false}}) {
        SCOPED_TRACE(c.fileSystem);
        // Without the reset, the volume type found in the previous pass would still be in the
        // table and the file system would not have to be asked.
        resetUserSessionTable();
        ASSERT_EQ(platform::volume::setFileSystemType("/private/var", c.fileSystem), 0);
        UserSession alice = session(503);
        const std::string home = root_.resolve(*UserSessionString(*alice, kMKBUserSessionHomeDirKey));
        // Each pass uses uid 503 and so the same home path. Removing the directory keeps the
        // statistics setting made in the "ovfs" pass from carrying over.
        std::filesystem::remove_all(home);
        ASSERT_TRUE(platform::paths::makeDirectories(home));
        writeFile(Value(Value::Dictionary{{"NUMENT", Value(1)},
                                          {"BLOB", Value(bplist(Value(Value::Array{*alice})))},
                                          {"OPNSID", Value(int64_t{1001})}}));

        ASSERT_EQ(diskLoadUserSessions(0), 1);
        EXPECT_EQ(gUserSessionTable.volumeType, std::optional<std::string>(c.type));
        EXPECT_EQ(gIsOVFS, c.isOVFS);
        EXPECT_FALSE(gNativeOVFS);
        // The test itself never calls a save here, so a VOLUMETYPE in the file shows that the load
        // wrote the table back.
        EXPECT_EQ(onDisk().get("VOLUMETYPE") ? onDisk().get("VOLUMETYPE")->stringValue() : "", c.type);
        const Value &loaded = *findUsersessionByUID(503);
        if (c.isOVFS) {
            EXPECT_EQ(UserSessionString(loaded, kMKBUserSessionUserVolumeTypeKey), std::optional<std::string>(c.type));
            // The key must be present and false. UserSessionBool answers false for an absent key
            // as well, so presence is checked on its own first.
            ASSERT_TRUE(loaded.get(kUserSessionNeedsMountKey));
            EXPECT_FALSE(UserSessionBool(loaded, kUserSessionNeedsMountKey));
            EXPECT_TRUE(platform::volume::maintainsDirectoryStatistics(home));
        } else {
            // On a volume without OVFS the session is not given a user volume type of its own.
            EXPECT_FALSE(loaded.contains(kMKBUserSessionUserVolumeTypeKey));
        }
    }
}

TEST_F(UserSessionTableTest, UsersAt501OrBelowAreNeverReadBackAndAShortBlobIsReadAsFarAsItGoes) {
    // By index: 0 and 1 are dropped for their uids, 2 is no dictionary and is logged and skipped,
    // 3 and 4 are kept. NUMENT claims 9 entries, but reading stops at the end of the five.
    Value::Array sessions{*session(0), *session(501), Value("not a session"), *session(502), *session(503)};
    writeFile(Value(Value::Dictionary{{"NUMENT", Value(9)},
                                      {"BLOB", Value(bplist(Value(sessions)))},
                                      {"OPNSID", Value(int64_t{1003})},
                                      {"VOLUMETYPE", Value(kMKBUserSessionOLFSPlusVolume)},
                                      {"SYNCENT", Value(1)},
                                      {"SYNCBLOB", Value(bplist(uidArray({12, 501, 504, 505})))},
                                      {"LRUENT", Value(2)},
                                      {"LRUBLOB", Value(bplist(uidArray({500, 505})))}}));
    ASSERT_EQ(diskLoadUserSessions(0), 1);
    EXPECT_EQ(tableUIDs(), (std::vector<int32_t>{502, 503}));
    // The count is the number of sessions kept, not the 9 the file claims, and the next save would
    // write it as NUMENT.
    EXPECT_EQ(gUserSessionTable.count, 2);
    EXPECT_TRUE(log_.contains("Found problem with conversion with index 2"));
    // The whole list is walked, whatever its count says.
    EXPECT_EQ(gUserSessionTable.syncBubbles, (std::vector<int32_t>{504, 505}));
    // The same uid limit holds for the side lists: 500 is dropped. Entries are not checked against
    // the sessions, since 505 stays although no such user was loaded.
    EXPECT_EQ(gUserSessionTable.lru, (std::vector<int32_t>{505}));

    // A count below the blob's length reads only that many.
    resetUserSessionTable();
    // A count of 4 covers indexes 0 to 3, so 502 is the last session reached and 503 at index 4 is
    // left out.
    writeFile(Value(Value::Dictionary{{"NUMENT", Value(4)},
                                      {"BLOB", Value(bplist(Value(sessions)))},
                                      {"VOLUMETYPE", Value(kMKBUserSessionOLFSPlusVolume)}}));
    ASSERT_EQ(diskLoadUserSessions(0), 1);
    EXPECT_EQ(tableUIDs(), (std::vector<int32_t>{502}));
    // No "OPNSID": the counter is -1, so the next session takes 0.
    EXPECT_EQ(gUserSessionTable.opnsCounter, -1);
}

TEST_F(UserSessionTableTest, AUIDAppendedAgainMovesLastAndIsNeverHeldTwice) {
    // Traced: 503; then 503, 504; 503 again gives 504, 503; then 504, 503, 505; 504 again gives
    // 503, 505, 504. The front is thus the user not touched for the longest time.
    for (int32_t uid : {503, 504, 503, 505, 504}) {
        AppendSyncBubbleSession(uid);
        AppendLRUSession(uid);
    }
    EXPECT_EQ(gUserSessionTable.syncBubbles, (std::vector<int32_t>{503, 505, 504}));
    EXPECT_EQ(gUserSessionTable.lru, (std::vector<int32_t>{503, 505, 504}));
    RemoveSyncBubbleSession(505);
    RemoveLRUSession(503);
    // Removing a uid that is not in the list changes nothing.
    RemoveLRUSession(999);
    EXPECT_EQ(gUserSessionTable.syncBubbles, (std::vector<int32_t>{503, 504}));
    EXPECT_EQ(leastRecentlyUsedUID(), 505);
    gUserSessionTable.lru.clear();
    // An empty list answers -1, which callers must test for before using the result as a uid.
    EXPECT_EQ(leastRecentlyUsedUID(), -1);

    // Clearing a bubble's content takes the user out of the list too.
    UserSession s = session(503);
    s->set(kMKBUserSessionDirtyKey, Value(true));
    s->set(kUserSessionSyncMachServicesKey, Value(Value::Array{Value("com.example.sync")}));
    // The table keeps this same object, so what clearSyncBubbleContent does to the session it
    // finds by uid can be read through s.
    addUserSessionToTable(s, 0);
    clearSyncBubbleContent(nullptr, 503);
    EXPECT_FALSE(s->contains(kUserSessionSyncMachServicesKey));
    EXPECT_FALSE(UserSessionBool(*s, kMKBUserSessionDirtyKey));
    EXPECT_EQ(gUserSessionTable.syncBubbles, (std::vector<int32_t>{504}));
}

TEST_F(UserSessionTableTest, TheUserCountIsQueriedAndOnlyEverLowered) {
    // The session is needed because an empty table is not written, and then no case below could
    // find a file.
    addUserSessionToTable(session(502), 0);
    struct Case {
        int32_t maximum, request, result, after;
    };
    // A request of -1 asks for the current maximum; others must lie from 1 up to that maximum. So
    // with 5, both 0 and 6 are refused, 3 lowers it and 5 is accepted unchanged. With no maximum
    // set (-1), a request cannot introduce one.
    for (const Case &c : {Case{-1, -1, -1, -1}, Case{-1, 3, -1, -1}, Case{5, -1, 5, 5}, Case{5, 0, -1, 5},
                          Case{5, -7, -1, 5}, Case{5, 6, -1, 5}, Case{5, 3, 3, 3}, Case{5, 5, 5, 5}}) {
        SCOPED_TRACE(::testing::Message() << c.maximum << " asked " << c.request);
        // Deleting the file before each call ties its presence afterwards to that call alone.
        std::filesystem::remove(file());
        gUserSessionTable.maxUsers = c.maximum;
        EXPECT_EQ(limitNumberofUserSession(c.request), c.result);
        EXPECT_EQ(gUserSessionTable.maxUsers, c.after);
        // A query also has a positive result, 5 in the third case, yet writes nothing, so the
        // result alone does not tell whether the table was saved.
        const bool saved = c.result > 0 && c.request != -1;
        EXPECT_EQ(std::filesystem::exists(file()), saved);
        if (saved) {
            EXPECT_EQ(onDisk().get("MAXUSER")->intValue(), c.after);
        }
    }
}

TEST_F(UserSessionTableTest, LookupsTakeTheUIDFirstAndRefuseKeysOfTheWrongType) {
    UserSession alice = session(503, "alice"), bob = session(504, "bob");
    bob->set(kMKBUserSessionForegroundKey, Value(true));
    addUserSessionToTable(alice, 0);
    addUserSessionToTable(bob, 0);
    const std::string bobUUID = *UserSessionString(*bob, kMKBUserSessionUUIDKey);

    auto find = [](Value::Dictionary options) { return _copyUserSessionWithOptions(Value(std::move(options))); };
    // The sessions are shared pointers, so these comparisons check for the table's own object and
    // not for an equal copy. The uid and the UUID name different users here, and the uid wins.
    EXPECT_EQ(find({{kMKBUserSessionIDKey, Value(503)}, {kMKBUserSessionUUIDKey, Value(bobUUID)}}), alice);
    EXPECT_EQ(find({{kMKBUserSessionUUIDKey, Value(bobUUID)}, {kMKBUserSessionNameKey, Value("alice")}}), bob);
    EXPECT_EQ(find({{kMKBUserSessionNameKey, Value("alice")}}), alice);
    // A uid key that is present but -1 ends the lookup: it does not fall back to the name,
    // although "alice" would match.
    EXPECT_EQ(find({{kMKBUserSessionIDKey, Value(-1)}, {kMKBUserSessionNameKey, Value("alice")}}), nullptr);
    EXPECT_TRUE(log_.contains("Error: USESSION_SET_UID was set but no UserSessionID was given!"));
    // Values are not converted between types, so the string "503" does not find user 503.
    EXPECT_EQ(find({{kMKBUserSessionIDKey, Value("503")}}), nullptr);
    EXPECT_EQ(find({{kMKBUserSessionUUIDKey, Value(int64_t{7})}}), nullptr);
    EXPECT_EQ(find({{kMKBUserSessionNameKey, Value(true)}}), nullptr);
    EXPECT_EQ(find({}), nullptr);

    EXPECT_EQ(findUsersessionByForeground(), bob);
    EXPECT_EQ(findCurrentForegroundID(), 504);
    EXPECT_EQ(findAllUserSessionIDs(), (std::optional<std::vector<int32_t>>{{503, 504}}));
    resetUserSessionTable();
    EXPECT_EQ(findCurrentForegroundID(), -1);
    // No sessions gives an empty optional, not an empty vector, so the result has to be tested
    // before it is used.
    EXPECT_FALSE(findAllUserSessionIDs());
}

TEST_F(UserSessionTableTest, AFailedWriteKeepsTheTableAlreadyOnDisk) {
    addUserSessionToTable(session(503), 0);
    ASSERT_EQ(diskSaveUserSessions(), 1);
    // The raw bytes are compared, which also catches a rewrite that would parse to the same
    // values.
    const std::string before = corvel::testing::readFile(file());
    ASSERT_FALSE(before.empty());

    // The temporary file cannot be made: nothing is truncated.
    ASSERT_TRUE(std::filesystem::create_directory(file() + ".tmp"));
    // With an entry inside, the directory cannot be removed by a plain unlink or rmdir, so the
    // temporary name stays blocked for both writes below.
    std::filesystem::create_directory(file() + ".tmp/x");
    addUserSessionToTable(session(504), 0);
    EXPECT_EQ(store_binary_dict(Value(Value::Dictionary{{"NUMENT", Value(2)}}), kUserSessionFile), -1);
    EXPECT_TRUE(log_.contains("Could not create"));
    EXPECT_EQ(corvel::testing::readFile(file()), before);
    // Saving the whole table reports the failed write.
    EXPECT_EQ(diskSaveUserSessions(), 0);
    // The result 0 is the same as for an empty table; the log line is what tells the two apart.
    EXPECT_TRUE(log_.contains("failed to write diskSaveUserSessions dict"));
    EXPECT_EQ(corvel::testing::readFile(file()), before);
}

TEST_F(UserSessionTableTest, TheMultiUserWordGivesTheModeAndTheForegroundUser) {
    EXPECT_FALSE(isMultiUserMode());
    EXPECT_EQ(kernelForegroundUID(), -1);
    ASSERT_TRUE(writeMultiUserConfig(503));
    // Without the top bit the word does not count as multi-user, and the uid stored in it is not
    // reported either.
    EXPECT_FALSE(isMultiUserMode());
    EXPECT_EQ(kernelForegroundUID(), -1);
    // The top bit carries the mode and the bits below it the uid: 0x80000000 | 503 is 0x800001F7,
    // and 0x1F7 is 503.
    ASSERT_TRUE(writeMultiUserConfig(0x80000000u | 503));
    EXPECT_TRUE(isMultiUserMode());
    EXPECT_EQ(kernelForegroundUID(), 503);
}

TEST_F(UserSessionTableTest, TypedReadersAnswerTheirDefaultsForMissingOrWrongValues) {
    Value s(Value::Dictionary{{"i", Value(42)}, {"b", Value(true)}, {"s", Value("euser2")}, {"d", Value(Bytes{1})}});
    EXPECT_EQ(UserSessionInt(s, "i"), 42);
    // A boolean does not pass for a number, nor a number for a boolean below: 42 reads as false,
    // not true.
    EXPECT_EQ(UserSessionInt(s, "b"), -1);
    EXPECT_EQ(UserSessionInt64(s, "none"), -1);
    EXPECT_TRUE(UserSessionBool(s, "b"));
    EXPECT_FALSE(UserSessionBool(s, "i"));
    EXPECT_EQ(UserSessionString(s, "i"), std::nullopt);
    EXPECT_NE(UserSessionData(s, "d"), nullptr);
    // "euser2" needs seven bytes with its terminator. A buffer of six is refused outright instead
    // of receiving a shortened name.
    char small[6], enough[7];
    EXPECT_FALSE(UserSessionCString(s, "s", small, sizeof(small)));
    EXPECT_TRUE(UserSessionCString(s, "s", enough, sizeof(enough)));
    EXPECT_STREQ(enough, "euser2");

    Value target = Value::dictionary();
    // The result is 1 when the attribute was copied and 0 when it is absent or of another type,
    // and in the latter cases the target gains no key.
    EXPECT_EQ(_setUserSessionAttributeOfType(target, s, "s", Value::Type::String), 1);
    EXPECT_EQ(_setUserSessionAttributeOfType(target, s, "i", Value::Type::String), 0);
    EXPECT_EQ(_setUserSessionAttributeOfType(target, s, "none", Value::Type::String), 0);
    EXPECT_EQ(target, Value(Value::Dictionary{{"s", Value("euser2")}}));
}

// A user count the field cannot hold reads as none, not as its low 32 bits.
TEST_F(UserSessionTableTest, AUserCountTheFieldCannotHoldReadsAsNone) {
    // Cut to 32 bits these would look like plausible counts: 2^32 + 2 becomes 2, and INT32_MIN - 1
    // becomes 2147483647.
    for (int64_t count : {(int64_t{1} << 32) + 2, int64_t{INT32_MIN} - 1}) {
        resetUserSessionTable();
        writeFile(Value(Value::Dictionary{{"NUMENT", Value(0)},
                                          {"OPNSID", Value(int64_t{1005})},
                                          {"VOLUMETYPE", Value(kMKBUserSessionOLFSPlusVolume)},
                                          {"MAXUSER", Value(count)},
                                          {"MAXUSERSIZE", Value(int64_t{1968})}}));
        diskLoadUserSessions(0);
        EXPECT_EQ(gUserSessionTable.maxUsers, -1) << count;
        // The size goes with the count: 1968 is a valid number in the file, but it is not taken
        // when the count is unusable.
        EXPECT_EQ(gUserSessionTable.userVolumeSize, 0) << count;
    }
}

}  // namespace
