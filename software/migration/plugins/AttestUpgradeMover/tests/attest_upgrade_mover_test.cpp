// AttestUpgradeMover over a fresh root: classes of the attestation file and
// its folder, the leading value rewritten only from 2, and only a regular
// file of its own used.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "software/migration/plugins/AttestUpgradeMover/attest_upgrade_mover.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::keystore;
using software::AttestUpgradeMover;

int classOf(const std::string &path) {
    int c = -1;
    return fp::getProtectionClassOfPath(path, &c, false) == 0 ? c : -1;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

class AttestUpgradeMoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = root_.resolve(software::kAttestationDirectory);
        fs::create_directories(dir_ + "below");
        file_ = dir_ + software::kAttestationFileName;
        ASSERT_EQ(fp::setProtectionClassOfPath(dir_, 0), 0);
        ASSERT_EQ(fp::setProtectionClassOfPath(dir_ + "below", 0), 0);
    }
    void writeFile(const std::string &content, int protectionClass) {
        std::ofstream(file_, std::ios::binary) << content;
        ASSERT_EQ(fp::setProtectionClassOfPath(file_, protectionClass), 0);
    }
    corvel::testing::TempRoot root_;
    std::string dir_, file_;
};

TEST_F(AttestUpgradeMoverTest, MovesTheClassesAndRewritesOnlyALeadingTwo) {
    struct Case {
        const char *name;
        std::string content, want;
        bool readOnly;
    } cases[] = {
        {"version 2", bytes({0, 0, 0, 2, 9}), bytes({0, 0, 0, 1, 9}), false},
        {"version 3", bytes({0, 0, 0, 3}), bytes({0, 0, 0, 3}), false},
        {"shorter than 4 bytes", bytes({0, 0}), bytes({0, 0}), false},
        {"read-only", bytes({0, 0, 0, 2}), bytes({0, 0, 0, 2}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        writeFile(c.content, 3);
        ASSERT_EQ(fp::setProtectionClassOfPath(dir_, 0), 0);
        if (c.readOnly) fs::permissions(file_, fs::perms::owner_read);
        AttestUpgradeMover mover;
        EXPECT_EQ(mover.dataClassName(), "QuelletPb");
        EXPECT_FLOAT_EQ(mover.estimatedDuration(), 0.2f);
        EXPECT_TRUE(mover.performMigration());
        EXPECT_EQ(classOf(file_), 4);
        EXPECT_EQ(classOf(dir_), 4);
        EXPECT_EQ(classOf(dir_ + "below"), 4);
        if (::geteuid() != 0 || !c.readOnly) {
            EXPECT_EQ(corvel::testing::readFile(file_), c.want);
        }
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(AttestUpgradeMoverTest, AnEmptyFileFailsAndAMissingOneIsNoFailure) {
    EXPECT_TRUE(AttestUpgradeMover().performMigration());
    EXPECT_EQ(classOf(dir_), 0);
    writeFile("", 3);
    EXPECT_FALSE(AttestUpgradeMover().performMigration());
    EXPECT_EQ(classOf(file_), 4);
}

TEST_F(AttestUpgradeMoverTest, OnlyARegularFileOfItsOwnIsUsed) {
    // A folder of the file's name: nothing migrated, nothing opened.
    fs::create_directories(file_);
    ASSERT_EQ(fp::setProtectionClassOfPath(file_, 3), 0);
    EXPECT_TRUE(AttestUpgradeMover().performMigration());
    EXPECT_EQ(classOf(file_), 3);
    EXPECT_EQ(classOf(dir_), 0);
    fs::remove(file_);
    // A link in its place leads nowhere the mover goes.
    const std::string outside = root_.path() + "/outside";
    std::ofstream(outside, std::ios::binary) << bytes({0, 0, 0, 2});
    ASSERT_EQ(fp::setProtectionClassOfPath(outside, 3), 0);
    fs::create_symlink(outside, file_);
    EXPECT_TRUE(AttestUpgradeMover().performMigration());
    EXPECT_EQ(classOf(outside), 3);
    EXPECT_EQ(corvel::testing::readFile(outside), bytes({0, 0, 0, 2}));
    EXPECT_EQ(classOf(dir_), 0);
}

}  // namespace
