// A file the phone sends back goes only where a bundle declares one, never
// through a link, and replaces the old one in one step.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "companion/prefmirror/tps_file_restore.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;
namespace fs = std::filesystem;

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TPSFileRestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = root_.path() + "/bundles/files.bundle";
        fs::create_directories(dir);
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", Value("com.example.files"));
        Value fb = Value::dictionary();
        fb.set("TPSFilePaths", Value("/var/mobile/Library/one.plist"));
        fb.set("TPSDirectoryPaths", Value("/var/mobile/Library/Sounds"));
        info.set("TPSFileBackup", fb);
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir + "/Info.plist", info, platform::plist::Format::Xml));
        settings_.loadSettingsBundlesFromDirectory(root_.path() + "/bundles");
    }
    std::string received(const std::string &text) {
        const std::string path = root_.path() + "/incoming-" + std::to_string(++n_);
        std::ofstream(path) << text;
        return path;
    }

    corvel::testing::TempRoot root_;
    TPSSettings settings_;
    int n_ = 0;
};

TEST_F(TPSFileRestoreTest, OnlyDeclaredPlacesAreWritten) {
    struct Case {
        const char *target;
        bool restored;
    };
    const Case cases[] = {
        {"/var/mobile//Library/./one.plist", true},
        {"/var/mobile/Library/Sounds/deep/tone.caf", true},
        {"/var/mobile/Library/two.plist", false},
        {"/var/mobile/Library/Sounds/../two.plist", false},
        {"/var/mobile/Library/Sounds/../Sounds/x", false},
        {"relative/one.plist", false},
        {"/var/mobile/Library/Sounds", false},
    };
    platform::log::MemorySink sink;
    for (const auto &c : cases) {
        const std::string from = received(c.target);
        EXPECT_EQ(TPSRestoreBackedUpFile(settings_, c.target, from), c.restored) << c.target;
        if (c.restored) {
            EXPECT_EQ(contents(root_.resolve(TPSStandardizedPath(c.target))), c.target);
        }
    }
    EXPECT_TRUE(sink.contains("File path (/var/mobile/Library/two.plist) is not backup-able"));
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/Library/two.plist")));
    int protection = -1;
    ASSERT_EQ(platform::keystore::getProtectionClassOfPath(root_.resolve("/var/mobile/Library/Sounds/deep"), &protection),
              0);
    EXPECT_EQ(protection, platform::keystore::kProtectionClassD);
    ASSERT_EQ(platform::keystore::getProtectionClassOfPath(root_.resolve("/var/mobile/Library/one.plist"), &protection),
              0);
    EXPECT_EQ(protection, platform::keystore::kProtectionClassD);
}

TEST_F(TPSFileRestoreTest, ReplacesInOneStepAndFollowsNoLink) {
    const std::string target = root_.resolve("/var/mobile/Library/one.plist");
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream(target) << "old";
    EXPECT_FALSE(TPSRestoreBackedUpFile(settings_, "/var/mobile/Library/one.plist", root_.path() + "/missing"));
    EXPECT_EQ(contents(target), "old");
    EXPECT_TRUE(TPSRestoreBackedUpFile(settings_, "/var/mobile/Library/one.plist", received("new")));
    EXPECT_EQ(contents(target), "new");

    // A link where the file was is replaced itself; what it pointed to stays.
    const std::string elsewhere = root_.path() + "/elsewhere";
    std::ofstream(elsewhere) << "keep";
    fs::remove(target);
    fs::create_symlink(elsewhere, target);
    EXPECT_TRUE(TPSRestoreBackedUpFile(settings_, "/var/mobile/Library/one.plist", received("newer")));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(contents(elsewhere), "keep");

    // A link on the way into a declared folder is refused.
    fs::create_directories(root_.path() + "/outside");
    fs::create_directory_symlink(root_.path() + "/outside", root_.resolve("/var/mobile/Library/Sounds"));
    EXPECT_FALSE(TPSRestoreBackedUpFile(settings_, "/var/mobile/Library/Sounds/x", received("x")));
    EXPECT_TRUE(fs::is_empty(root_.path() + "/outside"));
}

}  // namespace
