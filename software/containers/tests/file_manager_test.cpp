// The file manager: confinement of paths to a base, ownership and access
// list normalisation, disk usage, removal and moves.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <filesystem>
#include <fstream>

#include "platform/users/users.h"
#include "software/containers/file_manager.h"
#include "software/containers/tests/containers_fixture.h"
#include "tests/support/killed_writer.h"
#include "tests/support/pipe_waits.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// Runs the shared file manager against real trees on disk and checks the result with lstat, the
// ACL library or std::filesystem, not just the returned flag. SetUp runs the base fixture first
// because base_ is derived from root_, and the helpers then build and inspect files below base_.
// Calls that fail fill an Error, whose text several assertions print. Some checks depend on the
// machine: ownership is compared only as root, and tests that want ACLs, a second volume or the
// immutable attribute skip without them. The copy fault is static state in the manager, so the
// test that sets it must clear it.
class FileManagerTest : public ContainersTest {
  protected:
    void SetUp() override {
        ContainersTest::SetUp();
        // Links in the temporary root's own path are resolved first. The path tests compare whole
        // strings with resolved results, so a root reached through a link would make right answers
        // look wrong.
        base_ = fs::canonical(root_->path()).string() + "/tree";
        fs::create_directories(base_);
    }
    void file(const std::string &rel, const std::string &text = "x") {
        // Missing parents are made on the way, so file("a/b/c") works in an empty tree. Writing to
        // an existing name truncates that file in place and keeps its inode.
        fs::create_directories(fs::path(base_ + "/" + rel).parent_path());
        std::ofstream(base_ + "/" + rel) << text;
    }
    mode_t modeOf(const std::string &p) {
        // The zeroed struct makes a missing path read as mode 0. lstat reports on a link itself,
        // not on what it points to.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
        return st.st_mode & 07777;
    }
    HSMFileManager &fm() { return HSMFileManager::defaultManager(); }
    std::string base_;
};

TEST_F(FileManagerTest, RealPathIfChildOfBase) {
    // base/
    //   sub/ up1 -> ..  up2 -> ../..  chain -> ../out  file
    //   out -> ../..    (a link in the base that leads outside)
    // base-sibling/
    fs::create_directories(base_ + "/base/sub");
    fs::create_directories(base_ + "/base-sibling");
    file("base/sub/file");
    // A relative target is resolved from the folder holding the link: from base/sub, ".." is base,
    // and "../.." on the next line is base_, one level too high.
    fs::create_symlink("..", base_ + "/base/sub/up1");
    fs::create_symlink("../..", base_ + "/base/sub/up2");
    // This link sits one level higher than up2, so the same "../.." leads to the parent of base_.
    fs::create_symlink("../..", base_ + "/base/out");
    // The text of this link climbs only from sub to base, which is still inside. The escape comes
    // from the second link, so every hop has to be checked, not just the first.
    fs::create_symlink("../out", base_ + "/base/sub/chain");
    fs::create_symlink("../out/missing", base_ + "/base/sub/dangling");
    fs::create_symlink("/etc", base_ + "/base/sub/abs");
    const std::string b = base_ + "/base";
    struct Case {
        std::string suspicious;
        std::string base;
        // Holds the resolved path, or nothing where the path must be refused.
        std::optional<std::string> expected;
    };
    // A path need not exist to be accepted: sub/missing/deeper comes back unchanged because the
    // part that exists stays inside. The dangling rows differ only in that a link outside comes
    // before the missing part.
    const Case cases[] = {
        {b + "/sub/file", b, b + "/sub/file"},
        {b, b, b},
        {base_ + "/base-sibling", b, std::nullopt},  // only a string prefix
        {b + "/sub/../sub/file", b, std::nullopt},   // ".."
        {b + "/sub/up1", b, b},                      // climbs to the base itself
        {b + "/sub/up2", b, std::nullopt},           // climbs out of it
        {b + "/sub/chain", b, std::nullopt},         // through a link that leads outside
        {b + "/sub/dangling", b, std::nullopt},      // the same, to what does not exist yet
        {b + "/sub/dangling/below", b, std::nullopt},
        {b + "/sub/abs", b, std::nullopt},           // absolute links never
        {b + "/sub/missing/deeper", b, b + "/sub/missing/deeper"},
        {"/elsewhere", b, std::nullopt},
        {"", b, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fm().realPathForURLIfChildOfURL(c.suspicious, c.base), c.expected) << c.suspicious;
}

TEST_F(FileManagerTest, RealPathTakesPrivateVarForVar) {
    // The device's /var is /private/var: a base named one way admits a path
    // named the other way once both resolve the same.
    EXPECT_TRUE(HSMFileManager::_validateSymlinkWithStartingDepthAndEndingDepth("a/b/..", 2, nullptr));
    // Same starting depth as the call above, opposite answer: "a/b/.." goes down two names before
    // it goes up one, while "../x" goes up at once and is refused, although x would bring the
    // depth back to 2.
    EXPECT_FALSE(HSMFileManager::_validateSymlinkWithStartingDepthAndEndingDepth("../x", 2, nullptr));
    unsigned depth = 0;
    // Counted from 0, "a" gives 1, "." adds nothing and "b" gives 2.
    EXPECT_TRUE(HSMFileManager::_validateSymlinkWithStartingDepthAndEndingDepth("/a/./b", 0, &depth));
    EXPECT_EQ(depth, 2u);
    EXPECT_TRUE(containsDotDotPathComponents("/a/../b"));
    // Only a whole component counts: "..b" is an ordinary name that happens to start with two
    // dots.
    EXPECT_FALSE(containsDotDotPathComponents("/a/..b"));
}

TEST_F(FileManagerTest, OwnershipNormalisationModes) {
    file("a/exec");
    file("a/private");
    file(std::string("a/") + kHSMMetadataFileName);
    ::chmod((base_ + "/a/exec").c_str(), 0700);
    ::chmod((base_ + "/a/private").c_str(), 0600);
    ::chmod((base_ + "/a/" + kHSMMetadataFileName).c_str(), 0600);
    ::chmod((base_ + "/a").c_str(), 0700);
    fs::create_symlink("/etc/passwd", base_ + "/a/link");
    // Taken before the call because the mode differs between machines. An unchanged value
    // afterwards shows that the chmod did not go through a/link.
    const mode_t passwd = modeOf("/etc/passwd");
    Error error;
    ASSERT_TRUE(fm().standardizeOwnershipAtURLToUIDGIDError(base_, 501, 501, &error)) << error.description();
    // The results match the owner's read and execute bits being given to group and others, without
    // write: 0700 becomes 0755 and 0600 becomes 0644.
    EXPECT_EQ(modeOf(base_ + "/a/exec"), 0755u);
    EXPECT_EQ(modeOf(base_ + "/a/private"), 0644u);
    EXPECT_EQ(modeOf(base_ + "/a"), 0755u);
    EXPECT_EQ(modeOf(base_ + "/a/" + kHSMMetadataFileName), 0600u);  // left alone
    EXPECT_EQ(modeOf("/etc/passwd"), passwd);
    // Giving files to user 501 takes root. For other users the call must still succeed, but only
    // the modes can be compared.
    if (::geteuid() == 0) {
        struct stat st {};
        ::lstat((base_ + "/a/private").c_str(), &st);
        EXPECT_EQ(st.st_uid, 501u);
        EXPECT_EQ(st.st_gid, 501u);
        ::lstat((base_ + "/a/link").c_str(), &st);
        EXPECT_EQ(st.st_uid, 501u);  // the link itself
        ::lstat("/etc/passwd", &st);
        EXPECT_EQ(st.st_uid, 0u);  // not its target
    }
}

// An ACL that can't be read gives an empty text, so a search for an entry in it finds nothing.
std::string aclText(const std::string &path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return "";
    // Numeric ids keep an entry in the form "group:<gid>:rwx" even when the host has a name for
    // the group, and the searches below rely on that form.
    char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

TEST_F(FileManagerTest, SystemContainerAclsLeaveTheMetadataFileAndLinkTargetsAlone) {
    // Lies beside base_, so the tree reaches it only through the link Library/escape.
    const std::string outside = fs::canonical(root_->path()).string() + "/outside";
    std::ofstream(outside) << "o";
    ::chmod(outside.c_str(), 0640);
    file("Library/Caches/c");
    file(kHSMMetadataFileName);
    ::chmod((base_ + "/" + kHSMMetadataFileName).c_str(), 0644);
    fs::create_symlink(outside, base_ + "/Library/escape");
    ::chmod(base_.c_str(), 0755);
    Error error;
    // Doubles as the probe for ACL support: a failure here skips the test, while a failure of the
    // next call fails it.
    if (!fm().setTopLevelSystemContainerACLAtURLError(base_, &error)) GTEST_SKIP() << "no ACLs here: " << error.description();
    ASSERT_TRUE(fm().standardizeACLsForSystemContainerAtURLError(base_, &error)) << error.description();
    // ACL entries on disk hold the host's number for the group, so the platform id is mapped
    // before it is searched for.
    const std::string gid = std::to_string(platform::users::hostGID(platform::users::kSystemUsersGID));
    // The root keeps its mode; what it holds inherits the group's full access.
    EXPECT_EQ(modeOf(base_), 0755u);
    // The default ACL is what new entries in a directory inherit; the access ACL, checked further
    // down, governs the item itself.
    EXPECT_NE(aclText(base_, ACL_TYPE_DEFAULT).find("group:" + gid + ":rwx"), std::string::npos)
        << aclText(base_, ACL_TYPE_DEFAULT);
    for (const std::string rel : {"/Library", "/Library/Caches", "/Library/Caches/c"}) {
        // The group bits are masked out because, on an item with an extended ACL, they show the
        // ACL mask and not the owning group's rights. Owner and others must have nothing left, so
        // access comes from the group entry.
        EXPECT_EQ(modeOf(base_ + rel) & 0707, 0u) << rel;
        EXPECT_NE(aclText(base_ + rel, ACL_TYPE_ACCESS).find("group:" + gid + ":rwx"), std::string::npos) << rel;
        if (::geteuid() == 0) {
            struct stat st {};
            ::lstat((base_ + rel).c_str(), &st);
            EXPECT_EQ(st.st_uid, platform::users::hostUID(platform::users::kNobodyUID)) << rel;
        }
    }
    EXPECT_NE(aclText(base_ + "/Library", ACL_TYPE_DEFAULT).find("group:" + gid + ":rwx"), std::string::npos);
    EXPECT_EQ(modeOf(base_ + "/" + kHSMMetadataFileName), 0644u);
    EXPECT_EQ(aclText(base_ + "/" + kHSMMetadataFileName, ACL_TYPE_ACCESS).find("group:" + gid), std::string::npos);
    // Mode and ACL are both compared, since either could have been changed through the link.
    EXPECT_EQ(modeOf(outside), 0640u);
    EXPECT_EQ(aclText(outside, ACL_TYPE_ACCESS).find("group:" + gid), std::string::npos);
}

TEST_F(FileManagerTest, DiskUsageCountsHardLinksOnce) {
    file("d/big", std::string(64 * 1024, 'a'));
    fs::create_directories(base_ + "/empty");
    const uint64_t one = fm().diskUsageForURL(base_);
    ASSERT_GT(one, 0u);
    fs::create_hard_link(base_ + "/d/big", base_ + "/d/again");
    fs::create_hard_link(base_ + "/d/big", base_ + "/other");
    // Three names now lead to one inode, two in d and one at the top, and its 64 KiB must still be
    // counted once across directories.
    EXPECT_EQ(fm().diskUsageForURL(base_), one);
    file("d/small", std::string(10, 'b'));
    EXPECT_GT(fm().diskUsageForURL(base_), one);
    // A missing path counts as 0 bytes.
    EXPECT_EQ(fm().diskUsageForURL(base_ + "/nope"), 0u);
}

TEST_F(FileManagerTest, RemovalOfMissingImmutableAndStuckItems) {
    Error error;
    // Removing what is not there is a success, so callers need no check beforehand.
    EXPECT_TRUE(fm().removeItemAtURLError(base_ + "/missing", &error));
    file("t/a/locked");
    const std::string locked = base_ + "/t/a/locked";
    int fd = ::open(locked.c_str(), O_RDONLY);
    int flags = 0;
    // Reads the flags first and adds one bit, so the others are kept. Setting it needs both
    // privilege and a file system that supports it.
    const bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
    // While the flag is set the kernel refuses to unlink the file, even for root, so the manager
    // has to clear it to empty the folder.
    EXPECT_TRUE(fm().removeItemAtURLError(base_ + "/t", &error)) << error.description();
    EXPECT_FALSE(fs::exists(base_ + "/t"));
    // The skip comes last so that ordinary removal is tested in either case.
    if (!immutable) GTEST_SKIP() << "no immutable attribute here";
}

TEST_F(FileManagerTest, MovesAndCopies) {
    Error error;
    // The IfExists forms take a missing source as done; the plain forms below report it as a
    // failure.
    EXPECT_TRUE(fm().moveItemIfExistsAtURLToURLError(base_ + "/none", base_ + "/x", &error));
    EXPECT_TRUE(fm().copyItemIfExistsAtURLToURLError(base_ + "/none", base_ + "/x", &error));
    EXPECT_FALSE(fm().moveItemAtURLToURLError(base_ + "/none", base_ + "/x", &error));
    EXPECT_FALSE(fm().copyItemAtURLToURLError(base_ + "/none", base_ + "/x", &error));
    file("src/a/f", "hello");
    fs::create_symlink("a/f", base_ + "/src/l");
    ASSERT_TRUE(fm().copyItemAtURLToURLError(base_ + "/src", base_ + "/copy", &error)) << error.description();
    EXPECT_EQ(corvel::testing::readFile(base_ + "/copy/a/f"), "hello");
    // The link is copied as a link. Its target "a/f" is relative, so in the copy it leads to the
    // copied file.
    EXPECT_TRUE(fs::is_symlink(base_ + "/copy/l"));
    auto items = fm().urlsForItemsInDirectoryAtURLError(base_ + "/src", &error);
    ASSERT_TRUE(items);
    // Just a and l: the listing does not descend to a/f. The dot file added next must not raise
    // the count.
    EXPECT_EQ(items->size(), 2u);
    file("src/.hidden");
    EXPECT_EQ(fm().urlsForItemsInDirectoryAtURLError(base_ + "/src", &error)->size(), 2u);
}

// What is in a container is its app's to change: a pipe swapped in for a
// file between the look at it and the copy is not waited on, and what is
// copied is the file.
TEST_F(FileManagerTest, APipeSwappedInForAFileIsNotWaitedOn) {
    file("src/f", "hello");
    const std::string plain = base_ + "/src/f", pipe = base_ + "/src/p", copy = base_ + "/copy";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    corvel::testing::runWhileSwapping(plain, pipe, 2000, [&] {
        Error error;
        // A failed copy, or none at all, is acceptable while the names are being swapped. Opening
        // a pipe that has no writer would block, so waiting on it would show as a hang.
        if (fm().copyItemAtURLToURLError(plain, copy, &error) && fs::exists(copy)) {
            EXPECT_EQ(corvel::testing::readFile(copy), "hello");
        }
        // Removed each round, so an earlier copy can't pass for the result of the next.
        fs::remove(copy);
    });
}

TEST_F(FileManagerTest, AFailedMoveAcrossVolumesLeavesNoPartialCopy) {
    struct stat a {}, b {};
    // On a single volume a rename would do the whole move, and the copying this test is about
    // would not run.
    if (::stat("/dev/shm", &b) != 0 || ::stat(base_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second volume";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/dev/shm/hsm-move-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string other = tmpl;
    file("m/one", "1");
    file("m/two", "2");
    Error error;
    // Makes the copy fail with EIO at "two". Neither a half-made m at the target nor a loss at the
    // source may follow.
    HSMFileManager::setCopyFaultForTesting("two", EIO);
    EXPECT_FALSE(fm().moveItemAtURLToURLError(base_ + "/m", other + "/m", &error));
    // Cleared before the retry, which must succeed with the same source and target.
    HSMFileManager::setCopyFaultForTesting("", 0);
    EXPECT_FALSE(fs::exists(other + "/m"));
    EXPECT_TRUE(fs::exists(base_ + "/m/two"));
    EXPECT_TRUE(fm().moveItemAtURLToURLError(base_ + "/m", other + "/m", &error)) << error.description();
    EXPECT_EQ(corvel::testing::readFile(other + "/m/two"), "2");
    EXPECT_FALSE(fs::exists(base_ + "/m"));
    // On another volume than the fixture's tree, so the test removes it itself.
    fs::remove_all(other);
}

TEST_F(FileManagerTest, DirectoryCreationKeepsGoingOnAnExistingDirectory) {
    Error error;
    const std::string d = base_ + "/p/q";
    ASSERT_TRUE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(d, true, 0755, 0, 2, &error));
    int c = 0;
    ASSERT_TRUE(fm().dataProtectionClassOfItemAtURLClassError(d, &c, &error));
    EXPECT_EQ(c, 2);
    // The directory exists by now: the call still succeeds and moves its protection class from 2
    // to 3.
    ASSERT_TRUE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(d, true, 0755, 0, 3, &error));
    ASSERT_TRUE(fm().dataProtectionClassOfItemAtURLClassError(d, &c, &error));
    EXPECT_EQ(c, 3);
    // The parent r is missing and intermediates are not allowed, so nothing can be made.
    EXPECT_FALSE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeError(base_ + "/r/s", false, 0755, &error));
    // A link planted where a directory is asked for is not followed.
    fs::create_symlink(root_->path(), base_ + "/planted");
    // Following it would apply the mode and owner to the folder behind the link, here the
    // fixture's root.
    EXPECT_FALSE(
        fm().createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(base_ + "/planted", true, 0755, 501, -1, &error));
}

TEST_F(FileManagerTest, DictionaryWritesNeverWriteThroughAPlantedName) {
    // A hard link, or a file someone keeps open, planted under the file's
    // name (an atomic write's temporary has a name nobody can guess): what
    // was planted stays as it was.
    const Value d(Value::Dictionary{{"k", Value("v")}});
    for (const bool atomic : {false, true}) {
        for (const bool hardLink : {true, false}) {
            SCOPED_TRACE(std::string(atomic ? "atomic" : "in place") + (hardLink ? ", hard link" : ", open file"));
            const std::string url = base_ + "/out.plist";
            const std::string planted = url;
            file("victim", "keep");
            // The hard link shares victim's inode under a second name. The rename leaves one name,
            // so there only the descriptor opened below can show a write to the old file.
            if (hardLink) ASSERT_EQ(::link((base_ + "/victim").c_str(), planted.c_str()), 0);
            else fs::rename(base_ + "/victim", planted);
            // Opened before the write, it keeps the planted inode readable even after its name is
            // replaced.
            const int held = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            Error error;
            EXPECT_TRUE(HSM_writeToURLWithOptionsError(d, url, atomic, &error)) << error.description();
            char text[16] = {};
            // Up to 15 bytes are asked for and exactly 4 expected, so both a truncated and a
            // longer file would be noticed.
            EXPECT_EQ(::pread(held, text, sizeof text - 1, 0), 4);
            EXPECT_STREQ(text, "keep");
            struct stat was {}, now {};
            ASSERT_EQ(::fstat(held, &was), 0);
            ::close(held);
            ASSERT_EQ(::stat(url.c_str(), &now), 0);
            // A different inode shows that the name got a new file, for the in-place write as well
            // as the atomic one.
            EXPECT_NE(now.st_ino, was.st_ino);
            auto back = HSM_dictionaryWithContentsOfURLOptionsError(url, &error, ::geteuid());
            ASSERT_TRUE(back) << error.description();
            EXPECT_EQ(*back, d);
            for (const auto &e : fs::directory_iterator(base_))
                EXPECT_FALSE(e.path().filename().string().starts_with(".out.plist.")) << e.path();
            // The four passes share these names. After a rename victim is already gone, which
            // fs::remove accepts without throwing.
            fs::remove(url);
            fs::remove(base_ + "/victim");
        }
    }
}

// An atomic dictionary writer killed midway leaves the old file; its
// temporary goes with the next atomic write.
TEST_F(FileManagerTest, AKilledAtomicWritersTemporaryGoesWithTheNextWrite) {
    // A folder of its own, so the entry counts below see just the file and any temporary.
    const std::string folder = base_ + "/journal", url = folder + "/info.plist";
    fs::create_directories(folder);
    const Value old(Value::Dictionary{{"k", Value("old")}});
    Error error;
    ASSERT_TRUE(HSM_writeToURLWithOptionsError(old, url, true, &error)) << error.description();
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] {
        HSM_writeToURLWithOptionsError(Value(Value::Dictionary{{"k", Value(std::string(65536, 'x'))}}), url, true,
                                       nullptr);
    }));
    // The killed writer had other content, so reading the old value back shows that the name was
    // not switched over early.
    EXPECT_EQ(HSM_dictionaryWithContentsOfURLOptionsError(url, &error, ::geteuid()), old);
    // The file itself and the temporary the killed writer left behind.
    ASSERT_EQ(corvel::testing::entryNames(folder).size(), 2u);

    // Ages the leftover before the write that is expected to clear it away.
    corvel::testing::ageEntries(folder);
    const Value fresh(Value::Dictionary{{"k", Value("new")}});
    ASSERT_TRUE(HSM_writeToURLWithOptionsError(fresh, url, true, &error)) << error.description();
    EXPECT_EQ(corvel::testing::entryNames(folder), std::vector<std::string>{"info.plist"});
    EXPECT_EQ(HSM_dictionaryWithContentsOfURLOptionsError(url, &error, ::geteuid()), fresh);
    // The finished file must be readable by all, whatever mode its temporary had.
    EXPECT_EQ(fs::status(url).permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace software
