// The helper's work in process: the per-user thread, staging, the staging
// root's wipe and the content migration.

#include "software/install/bundleplacerd.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/log/log.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "software/install/bp_global_configuration.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using platform::Value;
namespace fs = std::filesystem;

// On Linux user ids belong to threads, and the raw call asks the kernel for those of the calling
// thread. This lets a test compare the worker's ids with its own.
uid_t threadUID() { return static_cast<uid_t>(::syscall(SYS_getuid)); }

TEST(PerUserThread, SwitchesOnlyItsOwnIds) {
    uid_t seen = 0;
    gid_t seenGroup = 0;
    // The block writes to locals by reference and they are read straight after, which relies on
    // the call returning only once the block has finished.
    auto error = bundleplacerd::_asUserRunSyncBlock(33, [&] {
        seen = threadUID();
        seenGroup = static_cast<gid_t>(::syscall(SYS_getgid));
    });
    EXPECT_FALSE(error);
    // User 33 is mapped to an id of the host, so the thread's ids are compared with the mapped
    // values and not with 33 itself.
    EXPECT_EQ(seen, platform::users::hostUID(33));
    EXPECT_EQ(seenGroup, platform::users::hostGID(33));
    EXPECT_EQ(threadUID(), ::geteuid());  // this thread kept its own
}

TEST(PerUserThread, AFailedSwitchAnswers108AndTheWorkIsNotDone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to take the right away";
    // The capabilities are given up in a child, so the test process keeps its own for the tests
    // that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Still the superuser, but without the right to change ids.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface splits the capability set over two 32-bit words, so the
        // kernel fills and reads two of these. The 0 in the header means the calling thread.
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
        // CAP_SETGID is 6 and CAP_SETUID is 7, so the mask is 0xC0. Only the effective set is cut,
        // and a thread started from here inherits the reduced set.
        for (auto &d : data) d.effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(4);
        bool ran = false;
        auto error = bundleplacerd::_asUserRunSyncBlock(33, [&] { ran = true; });
        // The refusal must carry both the code and the text, and the block must not have run:
        // doing the work with the superuser's ids would be worse than not doing it.
        const bool ok = error && error->code() == 108 &&
                        error->localizedDescription() == "Running block as user: 33 failed" && !ran;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PerUserThread, KeepsNoneOfTheSuperusersGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to hold groups of its own";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The helper as the launcher may start it: in groups besides its own.
        const gid_t helperGroups[] = {0, 4242};
        // Supplementary groups survive a change of user id, so unless they are reset the work
        // would still hold groups 0 and 4242.
        if (::setgroups(2, helperGroups) != 0) ::_exit(3);
        std::vector<gid_t> seen;
        auto error = bundleplacerd::_asUserRunSyncBlock(33, [&] {
            // The first call only asks for the count and the second fetches the list. If either
            // fails the list ends up empty, which cannot equal the one group expected below.
            const int n = ::getgroups(0, nullptr);
            seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
            if (n > 0 && ::getgroups(n, seen.data()) != n) seen.clear();
        });
        // Exactly one group may remain, the mapped group of user 33. The exit line then expects
        // the caller still to hold its two.
        const bool ok = !error && seen == std::vector<gid_t>{platform::users::hostGID(33)};
        // The calling thread keeps its own groups.
        ::_exit(ok && ::getgroups(0, nullptr) == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class HelperService : public ::testing::Test {
  protected:
    // The root is a member and so exists before this runs. The folders are made first and handed
    // to user 33 last, so that incoming changes owner along with the home. The hand-over returns
    // the number of failures, hence the comparison with zero.
    void SetUp() override {
        // As on the device: the installer's home is its own, under a root others may pass.
        ::chmod(root.path().c_str(), 0755);
        home = root.resolve("/var/appwrightd");
        fs::create_directories(home + "/incoming");
        staging = BPGlobalConfiguration::sharedInstance().stagingRoot();
        ASSERT_EQ(bundleplacerd::_changeOwnerToAtURL(33, home), 0u);
    }
    // is_empty throws when the path is missing, so this also relies on the staging root being
    // there.
    bool stagingEmpty() const { return fs::is_empty(staging); }
    // A content migration with no old logs to list answers "no such file"
    // once it has moved the rest, and leaves no old archive behind.
    static void expectMigrationFindsNoOldLogs() {
        // A failed assertion here returns from this helper only, and the calling test goes on with
        // its own checks.
        auto error = bundleplacerd::migrateMobileContent();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
        EXPECT_EQ(error->code(), ENOENT);
        EXPECT_FALSE(fs::exists(BPGlobalConfiguration::sharedInstance().oldArchiveDirectory()));
    }

    corvel::testing::TempRoot root;
    std::string home, staging;
};

TEST_F(HelperService, AStagedItemBelongsToTheInstallerWithPlainModesAndNoAccessLists) {
    const std::string item = home + "/incoming/App.ipa";
    fs::create_directories(item + "/Payload");
    // The tool starts with both set-ID bits and execute rights, all of which must be gone once it
    // is staged.
    std::ofstream(item + "/Payload/tool") << "x";
    ::chmod((item + "/Payload/tool").c_str(), 06755);
    acl_t acl = ::acl_from_text("u::rwx,u:12345:rwx,g::r-x,m::rwx,o::r-x");
    ASSERT_TRUE(acl);
    ASSERT_EQ(::acl_set_file((item + "/Payload").c_str(), ACL_TYPE_ACCESS, acl), 0);
    ::acl_free(acl);

    std::string staged;
    auto error = bundleplacerd::stageItem(&item, &staged);
    ASSERT_FALSE(error) << error->description();
    // Staging moves the item: nothing stays behind in the installer's folder.
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(fs::path(staged).filename(), "App.ipa");
    // The item keeps its name inside a folder of its own, as in staging/<folder>/App.ipa, so two
    // steps up lead back to the staging root.
    EXPECT_EQ(fs::path(staged).parent_path().parent_path(), staging);
    // The list covers the item, a folder inside it and a file, so modes and owners are checked at
    // each depth.
    struct Want {
        std::string path;
        mode_t mode;
    } wants[] = {{staged, 0755}, {staged + "/Payload", 0755}, {staged + "/Payload/tool", 0644}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.path);
        struct stat st {};
        ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, w.mode);
        EXPECT_EQ(st.st_uid, platform::users::hostUID(33));
        EXPECT_EQ(st.st_gid, platform::users::hostGID(33));
    }
    EXPECT_EQ(::acl_extended_file((staged + "/Payload").c_str()), 0);
}

TEST_F(HelperService, StagingRefusalsLeaveNoTemporaryDirectory) {
    fs::create_directories(root.resolve("/etc/secret"));
    std::ofstream(root.resolve("/etc/secret/file")) << "x";
    // One link is the last component of the path and the other stands in the middle of it.
    // Checking only the final component would let the second through.
    fs::create_symlink(root.resolve("/etc/secret"), home + "/incoming/link");
    fs::create_symlink(root.resolve("/etc"), home + "/incoming/through");
    // A missing path argument has its own code, 104, and no legacy string is checked for it. The
    // other rows share code 3. In the last one the three steps up lead from incoming to
    // appwrightd, to var and to the root, so the path begins under the home but ends in
    // /etc/secret.
    struct Case {
        std::optional<std::string> path;
        int64_t code;
        const char *legacy;
    } cases[] = {
        {std::nullopt, 104, nullptr},
        {home + "/incoming/missing", 3, "PackageInspectionFailed"},
        {root.resolve("/etc/secret"), 3, "PackageInspectionFailed"},          // not a staging source
        {home + "/incoming/link", 3, "PackageInspectionFailed"},              // a final link
        {home + "/incoming/through/secret", 3, "PackageInspectionFailed"},    // a link on the way
        {home + "/incoming/../../../etc/secret", 3, "PackageInspectionFailed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.value_or("nil"));
        // The marker text shows that a refusal leaves the caller's output string alone.
        std::string staged = "untouched";
        auto error = bundleplacerd::stageItem(c.path ? &*c.path : nullptr, &staged);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), BPInstallerErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        if (c.legacy) {
            EXPECT_EQ(error->userInfo().at(BPLegacyErrorStringKey).stringValue(), c.legacy);
        }
        EXPECT_EQ(staged, "untouched");
        // Checked after each row, so a folder left behind is pinned to the case that caused it.
        EXPECT_TRUE(stagingEmpty());
    }
    // A refused source is not moved or emptied either.
    EXPECT_TRUE(fs::exists(root.resolve("/etc/secret/file")));
}

TEST_F(HelperService, WipingRemovesTheStagingRoot) {
    std::ofstream(staging + "/left-over") << "x";
    // The call returns an error or nothing, so false means success. The root itself goes, not just
    // what it holds.
    EXPECT_FALSE(bundleplacerd::wipeStagingRoot());
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(HelperService, ContentMigrationWithoutOldLogsStillFinishes) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    fs::create_directories(config.oldDataDirectoryPath() + "/sub");
    // The file sits one level down, so the owner check below shows that the change of owner
    // reaches into the moved tree.
    std::ofstream(config.oldDataDirectoryPath() + "/sub/state") << "x";
    fs::create_directories(config.oldArchiveDirectory());
    expectMigrationFindsNoOldLogs();
    struct stat st {};
    ASSERT_EQ(::stat((config.dataDirectoryPath() + "/sub/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, platform::users::hostUID(33));
    // The marker is written although the migration answered ENOENT, so missing old logs do not
    // keep it from being recorded.
    auto marker = platform::plist::readFile(config.roleUserMigrationMarkerFilePath());
    ASSERT_TRUE(marker && marker->isDictionary());
    EXPECT_EQ(marker->get("BPHMigrationVersionNumber")->stringValue(), "1A100");
    EXPECT_TRUE(marker->get("BPHMigrationTime")->isString());
}

TEST_F(HelperService, ContentMigrationWhoseMarkerCannotBeWrittenAnswersItsOwnError) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    // A file where the marker's folder would be.
    fs::create_directories(fs::path(config.dataDirectoryPath()).parent_path());
    // The data directory's path is taken by a plain file, so no marker can be created beneath it.
    std::ofstream(config.dataDirectoryPath()) << "in the way";
    fs::create_directories(config.oldArchiveDirectory());
    // The answer is still the ENOENT of the missing logs, with the old archive removed, just as
    // when the marker can be written.
    expectMigrationFindsNoOldLogs();
    EXPECT_TRUE(fs::is_regular_file(config.dataDirectoryPath()));
}

TEST_F(HelperService, ContentMigrationMovesOldLogsAndRefusesAnUnlistableFolder) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    // With a log folder to list, the first run has nothing to report and ends without an error.
    fs::create_directories(config.oldLoggingPath());
    std::ofstream(config.oldLoggingPath() + "/one.log") << "x";
    auto first = bundleplacerd::migrateMobileContent();
    EXPECT_FALSE(first) << first->description();
    EXPECT_TRUE(fs::exists(config.logDirectory() + "/one.log"));
    EXPECT_FALSE(fs::exists(config.oldLoggingPath()));

    // The first run's marker is taken away, so one found at the end could only come from the
    // second run.
    fs::remove(config.roleUserMigrationMarkerFilePath());
    // The path exists but cannot be listed. Unlike a missing folder, which still lets the marker
    // be written, this gives code 109 and no marker, so the migration does not count as done.
    std::ofstream(config.oldLoggingPath()) << "a file, not a folder";
    auto error = bundleplacerd::migrateMobileContent();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 109);
    EXPECT_FALSE(fs::exists(config.roleUserMigrationMarkerFilePath()));
}

TEST(ChangeOwner, AMissingTreeCountsOneFailure) {
    corvel::testing::TempRoot root;
    // The result is a count of failures and not an error code: a root that is missing adds one.
    EXPECT_EQ(bundleplacerd::_changeOwnerToAtURL(33, root.path() + "/none"), 1u);
    EXPECT_EQ(getCurrentMobileUserId(), 501u);
}

}  // namespace
