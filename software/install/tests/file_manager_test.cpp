// The file manager: removal, creation with a class, copies and moves (also
// across file systems), the ownership clean-up, listings, bundle attributes
// and disk usage.

#include "software/install/bp_file_manager.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/keystore/file_protection.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
namespace fs = std::filesystem;

BPFileManager &fm() { return BPFileManager::defaultManager(); }

// The stream is a temporary, so the text is flushed and the file closed before the mode is set.
// That order matters for 0000, which an ordinary user could not open for writing. An explicit
// chmod is also needed because the umask would trim a mode given at creation.
void write(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// googletest builds a new fixture object for each test, so every test starts from its own root and
// can reuse short names such as "f" or "src".
class FileManager : public ::testing::Test {
  protected:
    std::string at(const std::string &name) const { return root_.path() + "/" + name; }
    corvel::testing::TempRoot root_;
};

TEST_F(FileManager, RemovalOfMissingItemsTreesAndLinks) {
    Error error;
    // A removal asks for the end state, so a missing item is a success, and so is one whose parent
    // folders are missing too. A null URL is different: it names nothing and fails with EFAULT.
    EXPECT_TRUE(fm().removeItemAtURLError(at("missing"), &error));
    EXPECT_TRUE(fm().removeItemAtURLError(at("no/such/parent"), &error));
    EXPECT_FALSE(fm().removeItemAtURLError(nullptr, &error));
    EXPECT_EQ(error.code(), EFAULT);

    fs::create_directories(at("tree/a/b"));
    write(at("tree/a/b/f"), "x");
    fs::create_directories(at("outside"));
    write(at("outside/keep"), "x");
    // The link is absolute and points at a folder beside the tree. A removal that followed links
    // would delete outside/keep.
    fs::create_symlink(at("outside"), at("tree/a/link"));
    EXPECT_TRUE(fm().removeItemAtURLError(at("tree"), &error));
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_TRUE(fs::exists(at("outside/keep")));  // the link went, not what it named
}

TEST_F(FileManager, DirectoryCreationSetsTheClassAlsoOnExistingDirectories) {
    Error error;
    ASSERT_TRUE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeClassError(at("a/b/c"), true, 0755, 4, &error))
        << error.description();
    // Starting at -1, which neither call asks for, shows that the lookup really filled the value
    // in.
    int cls = -1;
    ASSERT_EQ(platform::keystore::getProtectionClassOfPath(at("a/b/c"), &cls), 0);
    EXPECT_EQ(cls, 4);
    // The directory is already there and no parents may be made, yet the call succeeds and changes
    // the class from 4 to 3.
    ASSERT_TRUE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeClassError(at("a/b/c"), false, 0755, 3, &error));
    ASSERT_EQ(platform::keystore::getProtectionClassOfPath(at("a/b/c"), &cls), 0);
    EXPECT_EQ(cls, 3);
    // Only the last directory gets it.
    ::removexattr(at("a/b").c_str(), platform::keystore::kProtectionClassAttribute);
    EXPECT_EQ(::getxattr(at("a/b").c_str(), platform::keystore::kProtectionClassAttribute, nullptr, 0), -1);

    write(at("file"), "x");
    // Without a class, an existing item is enough for success even when it is a plain file. With a
    // class the item has to be a directory, so the same path then fails with ENOTDIR.
    EXPECT_TRUE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeError(at("file"), false, 0755, &error));
    EXPECT_FALSE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeClassError(at("file"), false, 0755, 1, &error));
    EXPECT_EQ(error.code(), ENOTDIR);
    // The parent x does not exist and intermediate directories were not asked for, hence ENOENT.
    EXPECT_FALSE(fm().createDirectoryAtURLWithIntermediateDirectoriesModeError(at("x/y"), false, 0755, &error));
    EXPECT_EQ(error.code(), ENOENT);
}

TEST_F(FileManager, CopiesNeverMergeIntoADirectoryAndKeepLinksAndMetadata) {
    fs::create_directories(at("src/sub"));
    write(at("src/sub/f"), "data", 0640);
    ASSERT_EQ(::setxattr(at("src/sub/f").c_str(), "user.k", "v", 1, 0), 0);
    // The link text is relative, so after a faithful copy it resolves inside the copy and not back
    // into src.
    fs::create_symlink("sub/f", at("src/link"));
    fs::create_directories(at("dir"));
    // A link to a directory is as much an existing destination as the directory itself. Following
    // it would drop the copy into dir.
    fs::create_symlink(at("dir"), at("dirlink"));

    // Each row is one copy, judged by its result and error code. The "new" row succeeds with a
    // missing source because it uses the if-exists call; "new2" asks for the same with the strict
    // call and gets ENOENT. The tree made by the last row is examined after the loop.
    struct Case {
        const char *to;
        bool ifExists;
        const char *from;
        int code;  // 0: succeeds
    } cases[] = {
        {"dir", false, "src", EEXIST},
        {"dirlink", false, "src", EEXIST},
        {"new", true, "missing", 0},
        {"new2", false, "missing", ENOENT},
        {"copy", false, "src", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        Error error;
        const bool ok = c.ifExists ? fm().copyItemIfExistsAtURLToURLError(at(c.from), at(c.to), &error)
                                   : fm().copyItemAtURLToURLError(at(c.from), at(c.to), &error);
        EXPECT_EQ(ok, c.code == 0);
        // The code is compared only for rows that must fail, as a success promises nothing about
        // the error object.
        if (c.code) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
    EXPECT_FALSE(fs::exists(at("new")));
    // One check covers two rows, since dirlink leads to dir: a merge through either name would
    // leave something in here.
    EXPECT_TRUE(fs::is_empty(at("dir")));
    EXPECT_EQ(corvel::testing::readFile(at("copy/sub/f")), "data");
    EXPECT_TRUE(fs::is_symlink(at("copy/link")));
    EXPECT_EQ(fs::read_symlink(at("copy/link")), "sub/f");
    EXPECT_EQ(fs::status(at("copy/sub/f")).permissions(), fs::perms(0640));
    char v = 0;
    // The call returns the length of the value, so 1 means the single byte "v" came along with the
    // file.
    EXPECT_EQ(::getxattr(at("copy/sub/f").c_str(), "user.k", &v, 1), 1);
}

TEST_F(FileManager, AFailedCopyLeavesNoPartialDestination) {
    // Only the superuser can take on another user's ids, and it could itself read a file of mode
    // 0000, so the copy has to run as somebody else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to drop to another user";
    fs::create_directories(at("src/a"));
    // This file can be copied, which gives the copy a chance to put something at the destination
    // before it meets the unreadable one. Directory order is not fixed, so either may come first.
    write(at("src/a/readable"), "x", 0644);
    write(at("src/z-unreadable"), "x", 0000);
    // The child runs as a stranger to these files. It must be able to create entries in out and to
    // pass through the root, so both get their modes opened before the fork.
    fs::create_directories(at("out"));
    ::chmod(at("out").c_str(), 0777);
    ::chmod(root_.path().c_str(), 0755);
    // Dropping all three user ids cannot be undone, so it is done in a child and the test process
    // keeps its rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because once the user id is dropped the process may no longer
        // change its group. Leaving through _exit keeps the child from running the fixture's
        // destructors, which belong to the parent.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        Error error;
        const bool ok = fm().copyItemAtURLToURLError(at("src"), at("out/copy"), &error);
        ::_exit(!ok && error.code() == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Zero means the copy was refused with EACCES. A 1 means another outcome, and a 3 means the
    // ids could not be dropped and the copy was not tried.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(at("out/copy")));
}

TEST_F(FileManager, MovesIfExistsAndAcrossFileSystems) {
    Error error;
    // A missing source counts as done for the if-exists move, while the strict move on the next
    // line reports ENOENT.
    EXPECT_TRUE(fm().moveItemIfExistsAtURLToURLError(at("missing"), at("to"), &error));
    EXPECT_FALSE(fm().moveItemAtURLToURLError(at("missing"), at("to"), &error));
    EXPECT_EQ(error.code(), ENOENT);
    write(at("f"), "x");
    EXPECT_TRUE(fm().moveItemAtURLToURLError(at("f"), at("g"), &error));
    EXPECT_FALSE(fs::exists(at("f")));

    // The device numbers tell whether the two places lie on different file systems. If they match,
    // a plain rename would do and the rest of the test would prove nothing, so it is skipped.
    struct stat a {}, b {};
    ASSERT_EQ(::stat("/dev/shm", &b), 0);
    ASSERT_EQ(::stat(root_.path().c_str(), &a), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/dev/shm/bp-move-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    const std::string other = templ;
    fs::create_directories(other + "/tree/sub");
    write(other + "/tree/sub/f", "moved");
    // A rename cannot cross file systems, so the tree has to arrive by copying and the source has
    // to be removed afterwards. The checks look at both halves.
    EXPECT_TRUE(fm().moveItemAtURLToURLError(other + "/tree", at("tree"), &error)) << error.description();
    EXPECT_EQ(corvel::testing::readFile(at("tree/sub/f")), "moved");
    EXPECT_FALSE(fs::exists(other + "/tree"));
    // From the placeholder folders the source stays.
    fs::create_directories(other + "/System/Library/AppPlaceholders/p.app");
    EXPECT_TRUE(fm().moveItemAtURLToURLError(other + "/System/Library/AppPlaceholders/p.app", at("p.app"), &error));
    EXPECT_TRUE(fs::exists(other + "/System/Library/AppPlaceholders/p.app"));
    EXPECT_TRUE(fs::exists(at("p.app")));
    // This directory lies outside the fixture's root and is removed here by hand.
    fs::remove_all(other);
}

TEST_F(FileManager, OwnershipCleanUpModesSetIdBitsAndAccessLists) {
    fs::create_directories(at("item/sub"));
    // Set-user-ID and executable at the start, 0644 at the end: a file loses its execute bits
    // along with the special one.
    write(at("item/tool"), "x", 04755);
    // Mode 0600 ends as 0644, so the clean-up sets a fixed mode and does not merely mask bits
    // away.
    write(at("item/sub/plain"), "x", 0600);
    ::chmod(at("item/sub").c_str(), 02777);
    fs::create_symlink("sub/plain", at("item/inside"));
    // A list with a named user needs a mask entry to be valid. User 12345 is the extra entry that
    // must be gone afterwards.
    acl_t acl = ::acl_from_text("u::rw-,u:12345:rwx,g::r--,m::rwx,o::r--");
    ASSERT_TRUE(acl);
    ASSERT_EQ(::acl_set_file(at("item/sub/plain").c_str(), ACL_TYPE_ACCESS, acl), 0);
    ::acl_free(acl);

    // The superuser hands the tree to 33, an id other than its own, so the change shows. An
    // ordinary user may not give files away, so its own ids are used and the call still succeeds.
    const uid_t uid = ::geteuid() == 0 ? 33 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 33 : ::getegid();
    Error error;
    // The two flags ask for link validation and for the removal of access lists. The link
    // item/inside stays within the tree, so validation lets it pass.
    ASSERT_TRUE(fm().standardizeOwnershipAtURLToUIDGIDValidateSymlinksRemoveACLsError(at("item"), uid, gid, true, true,
                                                                                      &error))
        << error.description();
    struct Want {
        const char *path;
        mode_t mode;
    } wants[] = {{"item", 0755}, {"item/tool", 0644}, {"item/sub", 0755}, {"item/sub/plain", 0644}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.path);
        struct stat st {};
        ASSERT_EQ(::lstat(at(w.path).c_str(), &st), 0);
        // The mask 07777 takes in the set-ID and sticky bits, so item/sub going from 02777 to 0755
        // is checked in full.
        EXPECT_EQ(st.st_mode & 07777, w.mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
    }
    struct stat link {};
    // lstat looks at the link itself, which shows that the link's own owner was changed and not
    // just that of its target.
    ASSERT_EQ(::lstat(at("item/inside").c_str(), &link), 0);
    EXPECT_EQ(link.st_uid, uid);
    // Zero means there are no entries beyond the three plain ones; 1 would mean an extended list
    // and -1 a failed call.
    EXPECT_EQ(::acl_extended_file(at("item/sub/plain").c_str()), 0);

    // A link that leaves the tree stops the clean-up.
    fs::create_symlink("../../elsewhere", at("item/sub/escape"));
    // Read from item/sub, the two steps up reach the folder that holds item, so the target lies
    // beside the tree. The target need not exist for the refusal.
    EXPECT_FALSE(fm().standardizeOwnershipAtURLToUIDGIDValidateSymlinksRemoveACLsError(at("item"), uid, gid, true, false,
                                                                                       &error));
    EXPECT_EQ(error.code(), 70);
    EXPECT_EQ(error.userInfo().at(BPLegacyErrorStringKey).stringValue(), "InvalidSymlink");
    // The same tree, with the escaping link still in it, is accepted once validation is turned
    // off.
    EXPECT_TRUE(fm().standardizeOwnershipAtURLToUIDGIDValidateSymlinksRemoveACLsError(at("item"), uid, gid, false, false,
                                                                                      &error));
}

TEST_F(FileManager, ListingsWithAndWithoutLinks) {
    fs::create_directories(at("d/sub"));
    write(at("d/file"), "x");
    fs::create_symlink("file", at("d/filelink"));
    fs::create_symlink("sub", at("d/dirlink"));
    Error error;
    auto all = fm().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(at("d"), false, &error);
    ASSERT_TRUE(all);
    // A directory is read in no promised order, so the entries are sorted by path before the
    // comparison.
    std::sort(all->begin(), all->end(), [](const auto &x, const auto &y) { return x.path < y.path; });
    // The flag describes the entry itself and not what it leads to: dirlink points at a directory
    // and still has false, so only d/sub has true.
    const std::vector<BPFileURL> expected{
        {at("d/dirlink"), false}, {at("d/file"), false}, {at("d/filelink"), false}, {at("d/sub"), true}};
    EXPECT_EQ(*all, expected);
    auto plain = fm().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(at("d"), true, &error);
    ASSERT_TRUE(plain);
    // Four entries less the two links leaves file and sub.
    EXPECT_EQ(plain->size(), 2u);
    // The folder to list may not itself be a link, even one that leads to a real directory.
    EXPECT_FALSE(fm().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(at("d/dirlink"), false, &error));
    EXPECT_FALSE(fm().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(at("none"), false, &error));
    EXPECT_EQ(error.code(), ENOENT);
}

TEST_F(FileManager, BundleAttributes) {
    fs::create_directories(at("b.app"));
    const std::string b = at("b.app");
    Error error;
    EXPECT_FALSE(fm().bundleAtURLIsPlaceholder(b));
    ASSERT_TRUE(fm().markBundleAsPlaceholderWithError(b, &error)) << error.description();
    EXPECT_TRUE(fm().bundleAtURLIsPlaceholder(b));
    // The first byte is 1 in both values, yet neither counts as a placeholder mark, so the length
    // of the value matters as well as its content.
    for (size_t size : {2u, 8u}) {
        const std::string bytes(size, '\1');
        ASSERT_EQ(::setxattr(b.c_str(), kBPPlaceholderAttribute, bytes.data(), size, 0), 0);
        EXPECT_FALSE(fm().bundleAtURLIsPlaceholder(b)) << size;
    }

    EXPECT_EQ(fm().installTypeForBundleError(b, &error), 0u);
    // Eight different bytes make a lost half or a swapped order visible when the number is read
    // back.
    ASSERT_TRUE(fm().setInstallTypeOnBundleError(0x0102030405060708ull, b, &error));
    EXPECT_EQ(fm().installTypeForBundleError(b, &error), 0x0102030405060708ull);
    // Four bytes are too short for the stored number. The answer is then 0, the same as for a
    // bundle with no type, and error code 4 tells the two apart.
    ASSERT_EQ(::setxattr(b.c_str(), kBPInstallTypeAttribute, "abcd", 4, 0), 0);
    EXPECT_FALSE(fm().installTypeForBundleError(b, &error));
    EXPECT_EQ(error.code(), 4);

    // With no identifier set, the system's own error comes through: ENODATA, in the POSIX domain.
    EXPECT_FALSE(fm().uniqueInstallIDForBundleError(b, &error));
    EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), ENODATA);
    // Three plain characters and one of two bytes make five bytes. The size check at the end
    // expects exactly these, so no terminator is stored.
    const std::string id = "id-\xc3\xa9";
    const std::string empty;
    // An empty identifier and a null one are both refused, and neither refusal is followed by a
    // read before the valid one is set.
    EXPECT_FALSE(fm().setUniqueInstallIDOnBundleError(&empty, b, &error));
    EXPECT_FALSE(fm().setUniqueInstallIDOnBundleError(nullptr, b, &error));
    ASSERT_TRUE(fm().setUniqueInstallIDOnBundleError(&id, b, &error));
    EXPECT_EQ(fm().uniqueInstallIDForBundleError(b, &error), id);
    EXPECT_EQ(::getxattr(b.c_str(), kBPUniqueInstallIDAttribute, nullptr, 0), static_cast<ssize_t>(id.size()));
}

TEST_F(FileManager, DiskUsageCountsHardLinksOnce) {
    fs::create_directories(at("u/empty/deeper"));
    // Directories add nothing to the total, however deeply they are nested.
    EXPECT_EQ(fm().diskUsageForURL(at("u")), 0u);
    write(at("u/f"), std::string(10000, 'x'));
    const uint64_t one = fm().diskUsageForURL(at("u"));
    // How much space 10000 bytes take depends on the file system, so only a figure above zero is
    // required.
    EXPECT_GT(one, 0u);
    // The second name leads to the same inode, so the total must stay at the figure taken before.
    ASSERT_EQ(::link(at("u/f").c_str(), at("u/empty/hard").c_str()), 0);
    EXPECT_EQ(fm().diskUsageForURL(at("u")), one);
    EXPECT_EQ(fm().diskUsageForURL(at("u/f")), 0u);  // a plain file is no tree
}

TEST_F(FileManager, ExistenceTemporaryDirectoriesAndPathStrings) {
    fs::create_symlink(at("nowhere"), at("dangling"));
    // The link's target was never made. Existence is judged on the link itself, so a dangling link
    // exists while the path it names does not.
    EXPECT_TRUE(fm().itemExistsAtURL(at("dangling")));
    EXPECT_FALSE(fm().itemDoesNotExistAtURL(at("dangling")));
    Error error;
    EXPECT_FALSE(fm().itemExistsAtURLError(at("nowhere"), &error));
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_TRUE(fm().itemDoesNotExistAtURL(at("nowhere")));

    auto temp = fm().createTemporaryDirectoryInDirectoryURLError(root_.path(), &error);
    ASSERT_TRUE(temp);
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // "temp.".
    EXPECT_EQ(fs::path(*temp).filename().string().rfind("temp.", 0), 0u);
    EXPECT_EQ(fs::status(*temp).permissions(), fs::perms(0700));
    EXPECT_FALSE(fm().createTemporaryDirectoryInDirectoryURLError(at("missing"), &error));
    EXPECT_EQ(error.code(), 4);
    // The reported path is the template with its X characters unreplaced, which shows what was
    // attempted.
    EXPECT_EQ(error.userInfo().at(BPPathArgumentErrorKey).stringValue(), at("missing") + "/temp.XXXXXX");

    // Only a whole component of two dots counts. In "..b" and "b.." the dots are part of a longer
    // name.
    EXPECT_TRUE(BPContainsDotDotPathComponents("a/../b"));
    EXPECT_TRUE(BPContainsDotDotPathComponents(".."));
    EXPECT_FALSE(BPContainsDotDotPathComponents("a/..b"));
    EXPECT_FALSE(BPContainsDotDotPathComponents("a/b.."));
}

// A bundle's metadata writer killed midway leaves the old file; its
// temporary goes with the next write.
TEST_F(FileManager, AKilledAtomicWritersTemporaryGoesWithTheNextWrite) {
    const std::string folder = at("meta"), path = folder + "/Info.plist";
    fs::create_directories(folder);
    ASSERT_TRUE(BPWriteDataToPathAtomically(path, platform::Bytes{'o', 'l', 'd'}, nullptr));
    // The new content is long and unlike the old, so a partly written target could not be mistaken
    // for "old".
    ASSERT_TRUE(corvel::testing::killedWhileWriting(
        [&] { BPWriteDataToPathAtomically(path, platform::Bytes(65536, 'x'), nullptr); }));
    EXPECT_EQ(corvel::testing::readFile(path), "old");
    // The two entries are Info.plist and the temporary the killed writer left beside it.
    ASSERT_EQ(corvel::testing::entryNames(folder).size(), 2u);

    // The leftover is made to look old before the next write. That write then has to clear it as
    // well as replace the file, leaving one name.
    corvel::testing::ageEntries(folder);
    ASSERT_TRUE(BPWriteDataToPathAtomically(path, platform::Bytes{'n', 'e', 'w'}, nullptr));
    EXPECT_EQ(corvel::testing::entryNames(folder), std::vector<std::string>{"Info.plist"});
    EXPECT_EQ(corvel::testing::readFile(path), "new");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
}

}  // namespace
