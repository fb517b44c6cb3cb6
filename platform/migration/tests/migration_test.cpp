// The migration environment's file, the runner's frames and which bundles
// the runner may load.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/migration/migration_environment.h"
#include "platform/migration/runner.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using platform::Bytes;
using platform::Value;
using namespace platform::migration;
namespace fs = std::filesystem;

// The steps build on one another: each value stays in the shared instance's file until it is
// cleared or the file is overwritten.
TEST(MigrationEnvironmentTest, KeepsWhatARunLeavesAndReadsABrokenFileAsEmpty) {
    corvel::testing::TempRoot root;
    auto &env = MigrationEnvironment::sharedInstance();
    EXPECT_FALSE(env.lastBuildVersion());
    env.setLastBuildVersion("1A100");
    env.setLastMigrationResults(false, "1A100");
    env.setMigrationContext({{"DidRestoreFromBackup", Value(true)}});
    env.setContinuousIntegrationMarker(true);
    EXPECT_EQ(env.lastBuildVersion(), "1A100");
    auto results = env.lastMigrationResults();
    ASSERT_TRUE(results);
    // An empty optional does not equal false, so this tells a recorded failure from no record at
    // all.
    EXPECT_EQ(MigrationEnvironment::successOfResults(*results), false);
    EXPECT_EQ(MigrationEnvironment::buildVersionOfResults(*results), "1A100");
    EXPECT_TRUE(env.migrationContext()->at("DidRestoreFromBackup").boolValue());
    EXPECT_TRUE(env.continuousIntegrationMarker());
    env.clearLastBuildVersion();
    env.clearMigrationContext();
    EXPECT_FALSE(env.lastBuildVersion());
    EXPECT_FALSE(env.migrationContext());

    ASSERT_TRUE(setCurrentBuildVersion("2B200"));
    EXPECT_EQ(env.currentBuildVersion(), "2B200");
    // Setting an empty build succeeds, yet it reads back as none.
    ASSERT_TRUE(setCurrentBuildVersion(""));
    EXPECT_FALSE(env.currentBuildVersion());

    { std::ofstream(env.path(), std::ios::trunc) << "not a property list"; }
    // The results and the marker were never cleared, so their absence comes from the overwritten
    // file alone. The stream's own block closed it before these reads.
    EXPECT_FALSE(env.lastMigrationResults());
    EXPECT_FALSE(env.continuousIntegrationMarker());
    EXPECT_TRUE(MigrationEnvironment::buildVersionsEqual(std::string("1A"), std::string("1A")));
    EXPECT_FALSE(MigrationEnvironment::buildVersionsEqual(std::string("1A"), std::nullopt));
}

// Feeding two joined frames one byte at a time puts a break at every position, inside the lengths
// as well as the bodies.
TEST(RunnerFrameTest, WholeFramesComeOutHoweverTheBytesArrive) {
    Bytes one = encodeFrame(Value(Value::Dictionary{{"success", Value(true)}}));
    Bytes two = encodeFrame(Value(Value::Dictionary{{"pid", Value(int64_t(7))}}));
    Bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    FrameReader reader;
    Value frame;
    for (size_t i = 0; i < both.size(); ++i) {
        reader.append(&both[i], 1);
        while (reader.next(&frame) == FrameReader::Status::Frame) {
            if (frame.get("success")) EXPECT_TRUE(frame.get("success")->boolValue());
            else EXPECT_EQ(frame.get("pid")->intValue(), 7);
        }
    }
    // Nothing left over means that both frames were consumed to their last byte.
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(RunnerFrameTest, MalformedFramesStopTheReader) {
    auto body = platform::plist::serialize(Value(Value::Array{Value(1)}), platform::plist::Format::Binary);
    // The cast keeps only the low byte of the size, so this length is right while the body is
    // shorter than 256 bytes.
    Bytes array = {0, 0, 0, static_cast<uint8_t>(body->size())};
    array.insert(array.end(), body->begin(), body->end());
    const std::vector<Bytes> cases = {
        {0, 0, 0, 0},                  // an empty frame
        {0x00, 0x10, 0x00, 0x01},      // over the limit, refused before anything is held
        {0xff, 0xff, 0xff, 0xff},
        {0, 0, 0, 3, 'a', 'b', 'c'},   // no property list
        array,                         // no dictionary
    };
    for (const Bytes &bytes : cases) {
        FrameReader reader;
        reader.append(bytes.data(), bytes.size());
        Value frame;
        EXPECT_EQ(reader.next(&frame), FrameReader::Status::Malformed);
        // Even a well-formed frame is not taken after a malformed one: append drops its bytes and
        // next keeps giving the same answer.
        Bytes good = encodeFrame(Value::dictionary());
        reader.append(good.data(), good.size());
        EXPECT_EQ(reader.next(&frame), FrameReader::Status::Malformed);
    }
}

// Each refused path breaks a different rule, and the error code is checked as well as the result.
TEST(RunnerTrustTest, OnlyFoldersOfTheSystemsOwnPluginFolderAreLoaded) {
    corvel::testing::TempRoot root;
    const std::string folder = root.resolve(kPluginDirectory);
    fs::create_directories(folder + "/Good.migrator");
    fs::create_directories(root.path() + "/elsewhere/Evil.migrator");
    fs::create_symlink(root.path() + "/elsewhere/Evil.migrator", folder + "/Linked.migrator");
    fs::create_directories(folder + "/Open.migrator");
    // The mode is set explicitly because the umask may take the write bits away when a directory
    // is created.
    chmod((folder + "/Open.migrator").c_str(), 0777);
    // The test creates these directories itself, so they pass the ownership check as belonging to
    // the process's effective user.
    EXPECT_TRUE(isTrustedPluginBundle(folder + "/Good.migrator"));
    EXPECT_TRUE(isTrustedPluginBundle(folder + "/Good.migrator/"));
    // The path ending in "/../x" climbs out again, so its parent resolves to the directory above
    // the plug-in folder. The folder itself fails in the same way, since its parent is not the
    // plug-in folder. The missing bundle has the right parent and fails only at lstat.
    for (const std::string &path : {folder + "/Linked.migrator", root.path() + "/elsewhere/Evil.migrator",
                                    folder + "/Open.migrator", folder + "/../DataClassMigrators/../x",
                                    folder + "/Missing.migrator", folder}) {
        platform::Error error;
        EXPECT_FALSE(isTrustedPluginBundle(path, &error)) << path;
        EXPECT_EQ(error.code(), kRunnerErrorRefused) << path;
    }
    // This bundle passed above and only the folder's mode has changed, so the refusal comes from
    // the check of the folder.
    chmod(folder.c_str(), 0777);
    EXPECT_FALSE(isTrustedPluginBundle(folder + "/Good.migrator"));
}

}  // namespace
