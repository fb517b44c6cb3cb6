// The wireless account's migration and permission repair on a prepared
// tree: old files moved in and given to the account, unused ones deleted,
// owners and modes reset and logged, links and missing paths left alone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/wireless_migration.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace telephony;
using corvel::testing::readFile;

// Runs the migration and the repair on real files under a temporary root and checks the tree
// afterwards. Each test builds its own layout with write and the filesystem calls. Folders named
// outside stand for places beyond the account's reach, and an unchanged mode or content there
// shows that no link was followed.
class WirelessMigrationTest : public ::testing::Test {
  protected:
    // Makes the parent folders first, since an ofstream cannot create them. The temporary stream
    // closes at the end of its statement, so the text is on disk before the next call. An existing
    // file is overwritten.
    void write(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    // Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0,
    // which means a check for 0755 also proves that the item exists. The mask keeps the sticky and
    // set-id bits, so 01700 can be told from 0700.
    mode_t modeOf(const std::string &path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Declared before W and M because members are initialised in this order: the root has to be in
    // place when the two home directories are worked out under it.
    corvel::testing::TempRoot root_;
    const std::string W = _GetWirelessUserDirectory();
    const std::string M = _GetMobileUserDirectory();
};

TEST_F(WirelessMigrationTest, OldFilesMoveInAndUnusedOnesGo) {
    // Three cases of merging one folder into another: a name on both sides, where the moved file
    // wins, a name only in the old folder, and a name only in the new one, which must survive.
    write(root_.resolve("/Library/Logs/Baseband/both"), "new");
    write(root_.resolve("/Library/Logs/Baseband/old-only"), "moved");
    write(W + "/Library/Logs/Baseband/both", "stale");
    write(W + "/Library/Logs/Baseband/new-only", "kept");
    write(root_.resolve("/Library/Preferences/csidata"), "csi");
    fs::create_directories(W + "/Library/Preferences");
    write(root_.resolve("/var/mobile/Library/CallHistory/calls.db"), "calls");
    // Starts at 0700 so that the 0755 expected later cannot simply be the mode the folder arrived
    // with.
    fs::permissions(root_.resolve("/var/mobile/Library/CallHistory"), fs::perms(0700));
    write(M + "/Library/Preferences/com.ovrin.telvane.plist", "old prefs");
    write(W + "/Library/Default.plist", "unused");
    // The bundle is a folder with a subfolder, so deleting it has to take its contents too.
    fs::create_directories(W + "/Library/Default.bundle/Contents");

    EXPECT_TRUE(MigrateWirelessFiles());
    EXPECT_EQ(readFile(W + "/Library/Logs/Baseband/both"), "new");
    EXPECT_EQ(readFile(W + "/Library/Logs/Baseband/old-only"), "moved");
    EXPECT_EQ(readFile(W + "/Library/Logs/Baseband/new-only"), "kept");
    // The old folder itself has to be gone, not just emptied.
    EXPECT_FALSE(fs::exists(root_.resolve("/Library/Logs/Baseband")));
    EXPECT_EQ(readFile(W + "/Library/Preferences/csidata"), "csi");
    EXPECT_EQ(readFile(W + "/Library/CallHistory/calls.db"), "calls");
    EXPECT_EQ(modeOf(W + "/Library/CallHistory"), 0755u);
    struct stat st;
    ASSERT_EQ(::stat((W + "/Library/CallHistory/calls.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, _GetWirelessUserUID());
    EXPECT_EQ(st.st_gid, _GetWirelessUserGID());
    for (const std::string &gone : {M + "/Library/Preferences/com.ovrin.telvane.plist", W + "/Library/Default.plist",
                                    W + "/Library/Default.bundle"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    // Nothing left to migrate: it still runs to the end.
    EXPECT_TRUE(MigrateWirelessFiles());
}

// The parent folder, Library, is real here and only the last component is a link. The path in the
// tables ends in a slash, which would make lstat look through the link, so this also covers the
// trimming in insideHomeWithoutLinks.
TEST_F(WirelessMigrationTest, ALinkInPlaceOfTheCallHistoryFolderIsNotFollowed) {
    write(root_.resolve("/outside/private/secret"), "not ours");
    fs::permissions(root_.resolve("/outside/private/secret"), fs::perms(0600));
    fs::permissions(root_.resolve("/outside/private"), fs::perms(0700));
    fs::create_directories(W + "/Library");
    fs::create_symlink(root_.resolve("/outside/private"), W + "/Library/CallHistory");

    EXPECT_TRUE(MigrateWirelessFiles());
    // Following the link would have turned 0700 into the 0755 that the mode fix asks for.
    EXPECT_EQ(modeOf(root_.resolve("/outside/private")), 0700u);
    EXPECT_EQ(modeOf(root_.resolve("/outside/private/secret")), 0600u);
}

// Mixes entries that are right, wrong, links and missing in one tree, so the count of fixes also
// shows that the right ones were passed over in silence.
TEST_F(WirelessMigrationTest, RepairResetsWhatIsWrongLogsItAndLeavesLinksAndMissingPaths) {
    fs::create_directories(W + "/Library/Logs");
    // Set explicitly because create_directories applies the umask, and a folder with another mode
    // would add a fix to the count below.
    fs::permissions(W, fs::perms(0755));
    fs::permissions(W + "/Library", fs::perms(0755));
    fs::permissions(W + "/Library/Logs", fs::perms(0755));
    fs::create_directories(W + "/spool");
    // Differs from the wanted 0700 by the sticky bit alone, so a comparison of just the nine
    // permission bits would miss it.
    fs::permissions(W + "/spool", fs::perms(01700));
    write(W + "/Library/Preferences/csidata", "csi");
    fs::permissions(W + "/Library/Preferences", fs::perms(0755));
    fs::permissions(W + "/Library/Preferences/csidata", fs::perms(0666));
    write(root_.resolve("/outside/target"), "not ours");
    fs::permissions(root_.resolve("/outside/target"), fs::perms(0600));
    fs::create_symlink(root_.resolve("/outside/target"), W + "/Library/Preferences/com.ovrin.telvane.plist");
    // The table also has an entry below this folder, CrashReporter/Baseband. It can be reached
    // only through the link and has nothing behind it, so it counts as missing.
    fs::create_symlink(root_.resolve("/outside"), W + "/Library/Logs/CrashReporter");

    // Everything already belongs to the account: only the modes are wrong.
    for (const auto &e : fs::recursive_directory_iterator(W))
        ASSERT_EQ(::lchown(e.path().c_str(), _GetWirelessUserUID(), _GetWirelessUserGID()), 0);
    // The iterator yields what is inside W but not W itself, so the home needs its own call.
    ASSERT_EQ(::lchown(W.c_str(), _GetWirelessUserUID(), _GetWirelessUserGID()), 0);

    platform::log::MemorySink sink;
    RepairWirelessPermissions();
    EXPECT_EQ(modeOf(W + "/spool"), 0700u);
    EXPECT_EQ(modeOf(W + "/Library/Preferences/csidata"), 0644u);
    // The message carries the values found before the repair, with the mode in octal and no
    // leading zero: 01700 reads 1700.
    EXPECT_TRUE(sink.contains("Fixing incorrect permissions on path: " + W + "/spool. Current uid: " +
                              std::to_string(_GetWirelessUserUID()) + ", gid: " + std::to_string(_GetWirelessUserGID()) +
                              ", mode: 1700"));
    // The two are spool and csidata.
    EXPECT_EQ(sink.count("Fixing incorrect permissions"), 2u);
    // The full stop ends the path in the message, so an entry deeper under Logs could not match by
    // accident.
    EXPECT_FALSE(sink.contains("Fixing incorrect permissions on path: " + W + "/Library/Logs."));
    // Links are skipped (and said so); what they point at is untouched.
    EXPECT_TRUE(sink.contains("Skipping symbolic link at path: " + W + "/Library/Preferences/com.ovrin.telvane.plist"));
    EXPECT_TRUE(sink.contains("Skipping symbolic link at path: " + W + "/Library/Logs/CrashReporter"));
    EXPECT_EQ(modeOf(root_.resolve("/outside/target")), 0600u);
    EXPECT_EQ(modeOf(root_.resolve("/outside")), static_cast<mode_t>(fs::status(root_.resolve("/outside")).permissions()));
    // Missing paths are neither made nor logged.
    EXPECT_FALSE(fs::exists(W + "/spool/MobileOriginated"));
    EXPECT_FALSE(sink.contains("MobileOriginated"));
    // A second run finds nothing more to fix.
    sink.clear();
    RepairWirelessPermissions();
    // Shows that the first run's changes took hold, as an entry with the right owner and mode is
    // not logged.
    EXPECT_FALSE(sink.contains("Fixing incorrect permissions"));
}

// Here the destination folders are themselves links. The moves must be refused before anything
// leaves its source, so the test checks both ends: nothing arrived outside, and the old files are
// still in place.
TEST_F(WirelessMigrationTest, NothingIsMovedThroughALinkInTheHome) {
    write(root_.resolve("/Library/Logs/Baseband/bb"), "root's");
    write(root_.resolve("/Library/Preferences/csidata"), "csi");
    fs::create_directories(root_.resolve("/outside/logs"));
    fs::create_directories(root_.resolve("/outside/prefs"));
    fs::create_directories(W + "/Library");
    fs::create_symlink(root_.resolve("/outside/logs"), W + "/Library/Logs");
    fs::create_symlink(root_.resolve("/outside/prefs"), W + "/Library/Preferences");

    EXPECT_TRUE(MigrateWirelessFiles());
    EXPECT_TRUE(fs::is_empty(root_.resolve("/outside/logs")));
    EXPECT_TRUE(fs::is_empty(root_.resolve("/outside/prefs")));
    EXPECT_EQ(readFile(root_.resolve("/Library/Logs/Baseband/bb")), "root's");
    EXPECT_EQ(readFile(root_.resolve("/Library/Preferences/csidata")), "csi");
}

// The link sits one level above the folder to be fixed. CallHistory is a real folder behind it, so
// a check of the last component alone would let the change through.
TEST_F(WirelessMigrationTest, NoOwnerOrModeIsFixedThroughALinkInTheHome) {
    write(root_.resolve("/outside/library/CallHistory/calls.db"), "someone's");
    fs::permissions(root_.resolve("/outside/library/CallHistory"), fs::perms(0700));
    fs::create_directories(W);
    fs::create_symlink(root_.resolve("/outside/library"), W + "/Library");

    EXPECT_TRUE(MigrateWirelessFiles());
    EXPECT_EQ(modeOf(root_.resolve("/outside/library/CallHistory")), 0700u);
}

// Covers both homes, since the deletion list has paths in each. For the wireless home the link is
// Library, for the mobile home it is Preferences below a real Library. The files behind them bear
// the names on the list, so a followed link would delete them.
TEST_F(WirelessMigrationTest, NothingIsRemovedThroughALinkInEitherHome) {
    write(root_.resolve("/outside/library/Default.plist"), "someone's");
    write(root_.resolve("/outside/prefs/com.ovrin.telvane.plist"), "someone's");
    fs::create_directories(W);
    fs::create_symlink(root_.resolve("/outside/library"), W + "/Library");
    fs::create_directories(M + "/Library");
    fs::create_symlink(root_.resolve("/outside/prefs"), M + "/Library/Preferences");

    EXPECT_TRUE(MigrateWirelessFiles());
    EXPECT_EQ(readFile(root_.resolve("/outside/library/Default.plist")), "someone's");
    EXPECT_EQ(readFile(root_.resolve("/outside/prefs/com.ovrin.telvane.plist")), "someone's");
}

// A hard link is no symbolic link, so nothing in the path gives it away; the link count of 2 does.
// Both names share one inode, and setting csidata to its listed 0644 would change the outside file
// as well.
TEST_F(WirelessMigrationTest, RepairLeavesAFileWithASecondNameElsewhere) {
    write(root_.resolve("/outside/shared"), "not ours");
    fs::permissions(root_.resolve("/outside/shared"), fs::perms(0600));
    fs::create_directories(W + "/Library/Preferences");
    fs::create_hard_link(root_.resolve("/outside/shared"), W + "/Library/Preferences/csidata");
    RepairWirelessPermissions();
    EXPECT_EQ(modeOf(root_.resolve("/outside/shared")), 0600u);
}

}  // namespace
