// Protection classes recorded on files and directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "tests/support/test_support.h"

namespace ks = platform::keystore;

namespace {

// Walks one file, one directory and one symbolic link through the path calls, then the same file
// through the descriptor calls. Each step builds on the class left by the one before: unrecorded,
// then 3, then 1.
TEST(KeyStoreFileProtection, ClassesAreRecordedPerItem) {
    corvel::testing::TempRoot root;
    const std::string file = root.path() + "/file", dir = root.path() + "/dir", link = root.path() + "/link";
    std::ofstream(file) << "x";
    std::filesystem::create_directory(dir);
    std::filesystem::create_symlink(file, link);

    int c = -1;
    ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
    // A file with no class recorded is not an error: the call returns 0 and reports this marker
    // value.
    EXPECT_EQ(c, ks::kProtectionClassUnrecorded);
    ASSERT_EQ(ks::setProtectionClassOfPath(file, 3), 0);
    ASSERT_EQ(ks::setProtectionClassOfPath(dir, 0), 0);
    ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
    EXPECT_EQ(c, 3);
    ASSERT_EQ(ks::getProtectionClassOfPath(dir, &c), 0);
    EXPECT_EQ(c, 0);
    // Through the link, and on the link itself.
    ASSERT_EQ(ks::getProtectionClassOfPath(link, &c), 0);
    EXPECT_EQ(c, 3);
    // Passing false aims the call at the link itself, which must fail. The two checks after it
    // show the call did not follow the link, since the file still has class 3 and not 1.
    EXPECT_NE(ks::setProtectionClassOfPath(link, 1, false), 0);
    ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
    EXPECT_EQ(c, 3);

    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Descriptor and path calls share one record, so this replaces the 3 set by path.
    EXPECT_EQ(ks::setProtectionClass(fd, 1), 0);
    EXPECT_EQ(ks::getProtectionClass(fd, &c), 0);
    EXPECT_EQ(c, 1);
    // These calls return the error number directly, unlike openProtected, which returns -1 and
    // sets errno. Both 16 and -1 are outside the accepted range.
    EXPECT_EQ(ks::setProtectionClass(fd, 16), EINVAL);
    EXPECT_EQ(ks::setProtectionClass(fd, -1), EINVAL);
    ::close(fd);
    EXPECT_EQ(ks::getProtectionClassOfPath(root.path() + "/missing", &c), ENOENT);
}

// A recorded value that is no class, however long, reads as EINVAL, and a
// class set over it replaces it.
TEST(KeyStoreFileProtection, ARecordedValueThatIsNoClassIsInvalidAndCanBeReplaced) {
    corvel::testing::TempRoot root;
    const std::string file = root.path() + "/file";
    std::ofstream(file) << "x";
    // The values probe strict reading. "1x" starts with a digit, "0004" would be 4 if leading
    // zeros were skipped, and the 300 digits test a value far longer than any class needs.
    for (const std::string &recorded : std::vector<std::string>{"99", "1x", "123", "0004", "12345", std::string(300, '1')}) {
        SCOPED_TRACE(recorded.size() > 8 ? recorded.substr(0, 8) + "..." : recorded);
        // Flags of 0 let setxattr create or replace, so later rounds can overwrite the class 2
        // left by the round before.
        ASSERT_EQ(::setxattr(file.c_str(), ks::kProtectionClassAttribute, recorded.data(), recorded.size(), 0), 0);
        int c = -1;
        EXPECT_EQ(ks::getProtectionClassOfPath(file, &c), EINVAL);
        // The class passed in does not stand in for an unreadable record: the check fails instead
        // of falling back to D.
        EXPECT_EQ(ks::checkProtectedOpen(file, O_RDONLY, ks::kProtectionClassD), EINVAL);
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ks::getProtectionClass(fd, &c), EINVAL);
        // A descriptor opened read-only is enough to replace the record.
        EXPECT_EQ(ks::setProtectionClass(fd, 3), 0);
        ::close(fd);
        ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
        EXPECT_EQ(c, 3);
        // The bad value is put back so that the path setter also has to replace it, not the valid
        // 3 just written.
        ASSERT_EQ(::setxattr(file.c_str(), ks::kProtectionClassAttribute, recorded.data(), recorded.size(), 0), 0);
        EXPECT_EQ(ks::setProtectionClassOfPath(file, 2), 0);
        ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
        EXPECT_EQ(c, 2);
    }
}

TEST(KeyStoreFileProtection, EachClassOpensAsTheLockStateAllows) {
    // The fields are locked, then unlockedSinceBoot. The last state is a device that is locked and
    // has not been unlocked since it started.
    const ks::ProtectionState unlocked{false, true}, locked{true, true}, beforeFirstUnlock{true, false};
    // Each row gives the expected result per state, 0 or EPERM. Creating matters only for B: while
    // locked, an existing B file is refused but a new one can be made. C depends on
    // unlockedSinceBoot, not on locked, so it opens in the second state but not in the third.
    struct Case {
        int cls;
        bool creating;
        int whenUnlocked, whenLocked, beforeFirst;
    } cases[] = {
        {ks::kProtectionClassA, false, 0, EPERM, EPERM},
        {ks::kProtectionClassA, true, 0, EPERM, EPERM},
        {ks::kProtectionClassB, false, 0, EPERM, EPERM},
        {ks::kProtectionClassB, true, 0, 0, 0},
        {ks::kProtectionClassC, false, 0, 0, EPERM},
        {ks::kProtectionClassC, true, 0, 0, EPERM},
        {ks::kProtectionClassD, false, 0, 0, 0},
        {0, false, 0, 0, 0},
        {6, true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.cls << (c.creating ? ", made" : ""));
        EXPECT_EQ(ks::protectionAllows(unlocked, c.cls, c.creating), c.whenUnlocked);
        EXPECT_EQ(ks::protectionAllows(locked, c.cls, c.creating), c.whenLocked);
        EXPECT_EQ(ks::protectionAllows(beforeFirstUnlock, c.cls, c.creating), c.beforeFirst);
    }
}

// No key store runs here: as when it runs without a device bag, nothing is
// refused, and a new file records the class it was made with.
TEST(KeyStoreFileProtection, WithoutAKeyStoreEveryClassOpensAndNewFilesRecordTheirClass) {
    corvel::testing::TempRoot root;
    const ks::ProtectionState state = ks::currentProtectionState();
    EXPECT_FALSE(state.locked);
    EXPECT_TRUE(state.unlockedSinceBoot);
    for (int cls : {ks::kProtectionClassA, ks::kProtectionClassB, ks::kProtectionClassC, ks::kProtectionClassD}) {
        const std::string path = root.path() + "/f" + std::to_string(cls);
        int fd = ks::openProtected(path, O_WRONLY | O_CREAT | O_EXCL, 0600, cls);
        ASSERT_GE(fd, 0) << cls;
        ::close(fd);
        int c = -1;
        // The descriptor is assigned inside the call so that the next line can close it.
        ASSERT_EQ(ks::getProtectionClass(fd = ::open(path.c_str(), O_RDONLY), &c), 0);
        ::close(fd);
        EXPECT_EQ(c, cls);
        // Reopened asking for another class: the recorded one stays.
        fd = ks::openProtected(path, O_RDWR | O_CREAT, 0600, ks::kProtectionClassD);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(ks::getProtectionClassOfPath(path, &c), 0);
        EXPECT_EQ(c, cls);
        EXPECT_EQ(ks::checkProtectedOpen(path, O_RDONLY, ks::kProtectionClassD), 0);
    }
    // Cleared so that an old errno cannot pass for the result. The second failure needs no reset,
    // because errno then holds ENOENT, not EINVAL.
    errno = 0;
    EXPECT_EQ(ks::openProtected(root.path() + "/missing", O_RDONLY, 0, ks::kProtectionClassA), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ks::openProtected(root.path() + "/bad", O_RDWR | O_CREAT, 0600, 16), -1);
    EXPECT_EQ(errno, EINVAL);
}

// An exclusive create is one: a file there already, with a class recorded or
// none, is left as it is.
TEST(KeyStoreFileProtection, AnExclusiveCreateOfAFileThatIsThereFails) {
    corvel::testing::TempRoot root;
    const std::string recorded = root.path() + "/recorded", plain = root.path() + "/plain";
    int fd = ks::openProtected(recorded, O_WRONLY | O_CREAT | O_EXCL, 0600, ks::kProtectionClassC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ::close(fd);
    std::ofstream(plain) << "kept";
    for (const std::string &path : {recorded, plain}) {
        SCOPED_TRACE(path);
        errno = 0;
        // O_TRUNC makes a wrongly successful open visible: the file would shrink from 4 bytes to 0
        // and fail the size check below.
        fd = ks::openProtected(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600, ks::kProtectionClassD);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EEXIST);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(std::filesystem::file_size(path), 4u);
    }
}

}  // namespace
