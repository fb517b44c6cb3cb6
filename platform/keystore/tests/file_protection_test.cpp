// Protection classes recorded on files and directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/keystore/file_protection.h"
#include "tests/support/test_support.h"

namespace ks = platform::keystore;

namespace {

TEST(KeyStoreFileProtection, ClassesAreRecordedPerItem) {
    corvel::testing::TempRoot root;
    const std::string file = root.path() + "/file", dir = root.path() + "/dir", link = root.path() + "/link";
    std::ofstream(file) << "x";
    std::filesystem::create_directory(dir);
    std::filesystem::create_symlink(file, link);

    int c = -1;
    ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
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
    EXPECT_NE(ks::setProtectionClassOfPath(link, 1, false), 0);
    ASSERT_EQ(ks::getProtectionClassOfPath(file, &c), 0);
    EXPECT_EQ(c, 3);

    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ks::setProtectionClass(fd, 1), 0);
    EXPECT_EQ(ks::getProtectionClass(fd, &c), 0);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(ks::setProtectionClass(fd, 16), EINVAL);
    EXPECT_EQ(ks::setProtectionClass(fd, -1), EINVAL);
    ::close(fd);
    EXPECT_EQ(ks::getProtectionClassOfPath(root.path() + "/missing", &c), ENOENT);
}

}  // namespace
