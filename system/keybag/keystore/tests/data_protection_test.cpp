// The data-protection class setup on a volume under the test's root: the
// bootstrap and the white-list marker, the migration's protected set (case
// ignored), the general class change, and links that lead out of the volume.

#include "system/keybag/keystore/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
namespace fp = platform::keystore;
using platform::Value;

int classOf(const std::string &path) {
    int c = -1;
    EXPECT_EQ(fp::getProtectionClassOfPath(path, &c, false), 0) << path;
    return c;
}

void setClass(const std::string &path, int c) { ASSERT_EQ(fp::setProtectionClassOfPath(path, c, false), 0) << path; }

void touch(const std::string &path) {
    platform::paths::makeDirectories(path.substr(0, path.find_last_of('/')));
    std::ofstream(path) << "x";
}

mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

class DataProtectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        volume_ = root_.resolve("/var");
        ASSERT_TRUE(platform::paths::makeDirectories(volume_));
        ASSERT_TRUE(platform::volume::volumeAtMountPath("/private/var"));  // the data volume's record
    }
    std::string v(const std::string &relative) const { return volume_ + relative; }
    std::string marker() const { return corvel::testing::readFile(v("/root/.oks_whitelist")); }

    corvel::testing::TempRoot root_;
    std::string volume_;
};

TEST_F(DataProtectionTest, AFreshVolumeIsLaidOutOnceAVersion) {
    ASSERT_EQ(oks_setupwhitelist_fs((volume_ + "/").c_str(), kOKSVerbose), 0);
    EXPECT_EQ(marker(), "4");
    EXPECT_TRUE(exists(v("/root/.bootstrapped")));
    const oks_table_row *table = oks_table();
    for (size_t i = 0; i < kOKSBootstrapRows; ++i) {
        EXPECT_TRUE(exists(v(table[i].path))) << table[i].path;
        if (table[i].flags & kOKSRowWhiteListed) {
            EXPECT_EQ(classOf(v(table[i].path)), 4) << table[i].path;
        }
    }
    for (size_t i = kOKSBootstrapRows; i < kOKSTableRows; ++i) EXPECT_FALSE(exists(v(table[i].path))) << table[i].path;
    EXPECT_EQ(modeOf(v("/tmp")), 01777u);
    EXPECT_EQ(modeOf(v("/keybags")), 0700u);

    // A whole-tree row's directories below it go to class D; files keep theirs.
    platform::paths::makeDirectories(v("/mobile/Media/Downloads/a/b"));
    setClass(v("/mobile/Media/Downloads/a/b"), 1);
    touch(v("/mobile/Media/Downloads/a/file"));
    setClass(v("/mobile/Media/Downloads/a/file"), 1);

    // The same version again does nothing; a missing directory stays missing.
    ::rmdir(v("/vm").c_str());
    ASSERT_EQ(oks_setupwhitelist_fs((volume_ + "/").c_str(), kOKSVerbose), 0);
    EXPECT_FALSE(exists(v("/vm")));
    EXPECT_EQ(classOf(v("/mobile/Media/Downloads/a/b")), 1);

    // Another version reruns the bootstrap (forced) and the traverse.
    std::ofstream(v("/root/.oks_whitelist")) << "3";
    ASSERT_EQ(oks_setupwhitelist_fs((volume_ + "/").c_str(), kOKSVerbose), 0);
    EXPECT_TRUE(exists(v("/vm")));
    EXPECT_EQ(marker(), "4");
    EXPECT_EQ(classOf(v("/mobile/Media/Downloads/a/b")), 4);
    EXPECT_EQ(classOf(v("/mobile/Media/Downloads/a/file")), 1);
}

TEST_F(DataProtectionTest, MigrationLeavesTheProtectedSetAlone) {
    ASSERT_EQ(oks_setupwhitelist_fs((volume_ + "/").c_str(), 0), 0);
    const std::string kept = v("/keybags/systembag.kb"), app = v("/mobile/Applications/App/data"),
                      shouted = v("/MOBILE/applications/data"), plain = v("/mobile/Documents/notes");
    for (const auto &f : {kept, app, shouted, plain}) {
        touch(f);
        setClass(f, 4);
    }
    setClass(v("/mobile/Documents"), 4);

    ASSERT_EQ(oks_migrate_fs(volume_.c_str(), 0), 0);
    EXPECT_EQ(corvel::testing::readFile(v("/root/.oks_migrate")), "1");
    EXPECT_EQ(classOf(kept), 4);     // white-listed
    EXPECT_EQ(classOf(app), 4);      // skipped
    EXPECT_EQ(classOf(shouted), 4);  // matches the skipped row whatever the case
    EXPECT_EQ(classOf(plain), 3);    // class D becomes C
    EXPECT_EQ(classOf(v("/mobile/Documents")), 0);

    // Done once: a second migration changes nothing.
    setClass(plain, 4);
    ASSERT_EQ(oks_migrate_fs(volume_.c_str(), 0), 0);
    EXPECT_EQ(classOf(plain), 4);
    ASSERT_EQ(oks_migrate_fs(volume_.c_str(), kOKSForce), 0);
    EXPECT_EQ(classOf(plain), 3);
}

TEST_F(DataProtectionTest, MigratePathPrintsEachChangeWhenVerboseAndKeepsToTheFlagsRules) {
    const std::string dir = root_.resolve("/adi");
    platform::paths::makeDirectories(dir + "/below");
    const std::string file = dir + "/adi.pb";
    touch(file);
    setClass(file, 3);
    setClass(dir, 0);
    setClass(dir + "/below", 0);
    // Files only: the folders keep their class.
    testing::internal::CaptureStdout();
    ASSERT_EQ(aks_migrate_path(file.c_str(), 0x10 | kOKSVerbose, 3, 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), file + " update 3 -> 4\n");
    EXPECT_EQ(classOf(file), 4);
    // Folders only, from a class to another: the file is left.
    testing::internal::CaptureStdout();
    ASSERT_EQ(aks_migrate_path(dir.c_str(), 0x4 | kOKSVerbose, 0, 4), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(dir + " update 0 -> 4\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find(dir + "/below update 0 -> 4\n"), std::string::npos) << printed;
    EXPECT_EQ(classOf(dir + "/below"), 4);
    // Folders to none from any class print "set".
    testing::internal::CaptureStdout();
    ASSERT_EQ(aks_migrate_path(dir.c_str(), 0x8 | kOKSVerbose, 2, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(dir + " set 0\n"), std::string::npos);
    EXPECT_EQ(classOf(file), 4);
    EXPECT_EQ(aks_migrate_path("", 0, 3, 4), -1);
    EXPECT_EQ(aks_migrate_path(nullptr, 0, 3, 4), -1);
}

TEST_F(DataProtectionTest, MigratePathWithoutFlagsMovesDirectoriesToNoneAndFilesOn) {
    const std::string tree = root_.resolve("/tree");
    platform::paths::makeDirectories(tree + "/sub");
    setClass(tree + "/sub", 2);
    touch(tree + "/sub/two");
    setClass(tree + "/sub/two", 2);
    touch(tree + "/four");
    setClass(tree + "/four", 4);
    ASSERT_EQ(aks_migrate_path(tree.c_str(), 0, 2, 0), 0);
    EXPECT_EQ(classOf(tree), 0);
    EXPECT_EQ(classOf(tree + "/sub"), 0);
    EXPECT_EQ(classOf(tree + "/sub/two"), 3);
    EXPECT_EQ(classOf(tree + "/four"), 4);
    EXPECT_EQ(aks_migrate_path(root_.resolve("/missing").c_str(), 0, 2, 0), -1);
}

TEST_F(DataProtectionTest, ClassesNeverFollowALinkOutOfTheVolume) {
    const std::string outside = root_.resolve("/outside"), elsewhere = root_.resolve("/elsewhere");
    platform::paths::makeDirectories(outside);
    platform::paths::makeDirectories(elsewhere);
    setClass(outside, 1);
    setClass(elsewhere, 2);
    ASSERT_EQ(::symlink(outside.c_str(), v("/tmp").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), v("/logs").c_str()), 0);
    // A link that stays inside is followed.
    platform::paths::makeDirectories(v("/real-db"));
    ASSERT_EQ(::symlink(v("/real-db").c_str(), v("/db").c_str()), 0);

    oks_setupwhitelist_fs((volume_ + "/").c_str(), 0);
    EXPECT_EQ(classOf(outside), 1);
    EXPECT_EQ(classOf(elsewhere), 2);
    EXPECT_EQ(classOf(v("/real-db")), 4);
    // The bootstrap failed on them, so it has not counted as done.
    EXPECT_FALSE(exists(v("/root/.bootstrapped")));
    // The general class change keeps to no volume: it follows the link.
    EXPECT_EQ(set_path_class(v("/tmp").c_str(), -1, 3, 0), 0);
    EXPECT_EQ(classOf(outside), 3);
}

TEST_F(DataProtectionTest, AVolumeWithoutDataProtectionIsLeftAlone) {
    Value::Dictionary record{{"/private/var", Value(Value::Dictionary{{"Device", Value("/dev/disk0s1s2")},
                                                                     {"UUID", Value(Value::Uuid::random().string())},
                                                                     {"DataProtection", Value(false)}})}};
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(platform::volume::kVolumeRecordFile), Value(record),
                                                     platform::plist::Format::Xml));
    EXPECT_EQ(has_data_protection(volume_.c_str()), 0);
    EXPECT_EQ(oks_bootstrap_fs(volume_.c_str(), 0), 0);
    EXPECT_FALSE(exists(v("/keybags")));
    EXPECT_EQ(oks_migrate_fs(volume_.c_str(), 0), 0);
    EXPECT_FALSE(exists(v("/root/.oks_migrate")));
}

}  // namespace
