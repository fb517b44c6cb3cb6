// AppIndexMover over preference files under a test root, with a stand-in
// workspace that records the calls made of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "software/migration/plugins/AppIndexMover/ls_database_migrator.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

namespace fs = std::filesystem;

void writeText(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

class FakeWorkspace : public LSMigratorWorkspace {
  public:
    std::optional<std::vector<std::string>> allApplications() override {
        calls.push_back("list");
        return apps;
    }
    bool privateDatabaseNeedsRebuild() override {
        calls.push_back("needsRebuild");
        return needsRebuild;
    }
    void rebuildApplicationDatabases(bool s, bool i, bool u) override {
        calls.push_back(std::string("rebuild") + (s ? " system" : "") + (i ? " internal" : "") + (u ? " user" : ""));
    }
    void updateAppRemovalRestrictions() override { calls.push_back("restrictions"); }
    std::string securePreferencesFilePath() override { return secure; }
    std::string preferencesFilePath() override { return plain; }

    std::optional<std::vector<std::string>> apps = std::vector<std::string>{"com.example.road"};
    bool needsRebuild = false;
    std::vector<std::string> calls;
    std::string secure, plain;
};

class AppIndexMoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = std::make_shared<FakeWorkspace>();
        workspace_->secure = root_.resolve("/var/mobile/Library/AppRegistry/secure.plist");
        workspace_->plain = root_.resolve("/var/mobile/Library/AppRegistry/plain.plist");
        migrator_.setWorkspace(workspace_);
    }
    std::string oldSecure() { return platform::paths::resolve(kLSOldSecurePreferencesFile); }
    std::string oldPlain() { return platform::paths::resolve(kLSOldPreferencesFile); }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<FakeWorkspace> workspace_;
    LSDatabaseMigrator migrator_;
};

TEST_F(AppIndexMoverTest, OldFilesMoveAndAnExistingDestinationWins) {
    EXPECT_EQ(migrator_.dataClassName(), "LSDatabaseMigrator");
    EXPECT_EQ(migrator_.estimatedDuration(), 2.0f);
    EXPECT_EQ(migrator_.migrationProgress(), -1.0f);
    migrator_.setContext({{"SyntheticDidUpgrade", platform::Value(true)}});
    EXPECT_EQ(migrator_.estimatedDuration(), 120.0f);

    writeText(oldSecure(), "old secure");
    writeText(oldPlain(), "old plain");
    writeText(workspace_->plain, "current plain");
    EXPECT_TRUE(migrator_.performMigration());
    EXPECT_EQ(corvel::testing::readFile(workspace_->secure), "old secure");
    EXPECT_EQ(corvel::testing::readFile(workspace_->plain), "current plain");
    EXPECT_FALSE(fs::exists(oldSecure()));
    EXPECT_FALSE(fs::exists(oldPlain()));

    // Nothing left to move: two notes, still true.
    log_.clear();
    EXPECT_TRUE(migrator_.performMigration());
    EXPECT_EQ(log_.count("AppIndex: No file to migrate at URL"), 2u);
    EXPECT_TRUE(migrator_.moveItemAtURLDestination("", workspace_->plain));
}

TEST_F(AppIndexMoverTest, AnOldFileThatCannotBeRemovedFailsTheMoveButNotTheRun) {
    // A folder with content where the old file was: it cannot be removed as a file.
    writeText(oldSecure() + "/inside", "x");
    writeText(workspace_->secure, "current");
    EXPECT_FALSE(migrator_.moveItemAtURLDestination(oldSecure(), workspace_->secure));
    EXPECT_TRUE(log_.contains("AppIndex: Migration move item step failed with error"));
    EXPECT_TRUE(migrator_.performMigration());
}

TEST_F(AppIndexMoverTest, AnOldFileWhoseCopyFailsStaysForTheNextRun) {
    // A file where the destination's folder should be: the copy cannot be made.
    writeText(oldPlain(), "old plain");
    writeText(root_.resolve("/var/mobile/Library/Blocked"), "a file");
    const std::string destination = root_.resolve("/var/mobile/Library/Blocked/plain.plist");
    EXPECT_FALSE(migrator_.moveItemAtURLDestination(oldPlain(), destination));
    EXPECT_EQ(corvel::testing::readFile(oldPlain()), "old plain");
    EXPECT_TRUE(log_.contains("AppIndex: Migration move item step failed with error"));
}

TEST_F(AppIndexMoverTest, WithoutAppsTheRunFailsYetTheRebuildCheckAndRestrictionsStillRun) {
    struct Case {
        std::optional<std::vector<std::string>> apps;
        bool needsRebuild, result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {std::vector<std::string>{}, false, false, {"list", "needsRebuild", "restrictions"}},
        {std::nullopt, true, false, {"list", "needsRebuild", "rebuild system internal user", "restrictions"}},
        {std::vector<std::string>{"com.example.road"}, true, true,
         {"list", "needsRebuild", "rebuild system internal user", "restrictions"}},
    };
    for (const auto &k : cases) {
        workspace_->apps = k.apps;
        workspace_->needsRebuild = k.needsRebuild;
        workspace_->calls.clear();
        EXPECT_EQ(migrator_.performMigration(), k.result);
        EXPECT_EQ(workspace_->calls, k.calls);
    }
}

TEST_F(AppIndexMoverTest, APatternMatchesAnItemOnlyOnce) {
    const std::string folder = root_.resolve("/var/mobile/Library/Caches");
    for (const char *name : {"com.ovrin.AppIndex-1", "com.ovrin.AppIndex-AppIndex-2", "other", ".AppIndex-hidden"})
        writeText(folder + "/" + name, "x");
    EXPECT_EQ(migrator_.ItemsAtURLMatchingPattern(folder, "AppIndex-"),
              std::vector<std::string>{folder + "/com.ovrin.AppIndex-1"});
    EXPECT_TRUE(migrator_.ItemsAtURLMatchingPattern(folder, "(unclosed").empty());
    const std::string pattern = "AppIndex-";
    EXPECT_TRUE(migrator_.removeItemAtURLMatchingPattern(folder, &pattern));
    EXPECT_FALSE(fs::exists(folder + "/com.ovrin.AppIndex-1"));
    EXPECT_TRUE(fs::exists(folder + "/com.ovrin.AppIndex-AppIndex-2"));
    EXPECT_TRUE(migrator_.removeItemAtURLMatchingPattern(folder + "/missing", nullptr));
}

}  // namespace
}  // namespace software
