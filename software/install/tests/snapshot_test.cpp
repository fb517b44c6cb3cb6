// Wrist-app snapshots of installed apps: refusals, the full hard-linked
// copy with store metadata, the placeholder layout, icons and the
// companion placeholder's localised strings.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "software/install/bp_bandkit_app_snapshot.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;
namespace fs = std::filesystem;

class Snapshot : public BundleTest {
  protected:
    std::string container_, app_;
    void SetUp() override {
        BundleTest::SetUp();
        container_ = *stub_->addLive(1, "com.example.app")->url;
        app_ = writeBundle(container_, "App",
                           {{"CFBundleIdentifier", Value("com.example.app")},
                            {"CFBundleIconFiles", Value(Value::Array{Value("AppIcon")})}});
        touch(app_ + "/AppIcon.png");
        fs::create_directories(app_ + "/en.lproj");
        touch(app_ + "/en.lproj/InfoPlist.strings");
        fs::create_directories(app_ + "/fr.lproj");
        touch(app_ + "/fr.lproj/Other.strings");
        touch(container_ + "/MelistoMetadata.plist");
        dest_ = root_.path() + "/snap";
    }
    static void touch(const std::string &path) { ASSERT_TRUE(corvel::testing::writeBytes(path, {'x'})); }
    std::string secondGeneration(Value::Dictionary extra = {}) {
        Value::Dictionary info{{"CFBundleIdentifier", Value("com.example.app.watch")},
                               {"BDKBandkitApp", Value(true)},
                               {"CFBundleDisplayName", Value("Watch")},
                               {"CFBundleVersion", Value("7")}};
        for (auto &[k, v] : extra) info[k] = v;
        return writeBundle(app_ + "/Ravav", "Watch", info);
    }
    int64_t snapshot(bool onlyV1, bool placeholder, std::optional<Value::Dictionary> *result = nullptr) {
        BPBandkitAppSnapshot s("com.example.app", dest_, onlyV1, placeholder);
        Error error;
        if (!s.createSnapshotWithError(&error)) return error.code();
        if (result) *result = s.resultDict();
        return 0;
    }
    std::string dest_;
};

TEST_F(Snapshot, AnExistingDestinationIsRefusedUntouched) {
    secondGeneration();
    fs::create_directories(dest_);
    touch(dest_ + "/mine");
    EXPECT_EQ(snapshot(false, false), 84);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_), fs::directory_iterator()), 1);
    EXPECT_EQ(stub_->lookups, 0);
}

TEST_F(Snapshot, NoWristAppFailsAfterTheLookupWithNothingWritten) {
    EXPECT_EQ(snapshot(false, false), 85);
    EXPECT_GT(stub_->lookups, 0);
    EXPECT_FALSE(fs::exists(dest_));
    secondGeneration();
    EXPECT_EQ(snapshot(true, false), 85);  // only the first generation is asked for
    EXPECT_FALSE(fs::exists(dest_));
    // No container for the identifier: the lookup's error.
    BPBandkitAppSnapshot other("com.example.none", dest_, false, false);
    Error error;
    EXPECT_FALSE(other.createSnapshotWithError(&error));
    EXPECT_EQ(error.code(), 21);
}

TEST_F(Snapshot, AFullSnapshotLinksTheWristAppAndCarriesTheCompanionAndMetadata) {
    const std::string watch = secondGeneration();
    std::optional<Value::Dictionary> result;
    ASSERT_EQ(snapshot(false, false, &result), 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("CFBundleIdentifier").stringValue(), "com.example.app.watch");
    EXPECT_GT(result->at(kBPBandkitSnapshotInfoDiskUsageBytes).uintValue(), 0u);
    struct stat a {}, b {};
    ASSERT_EQ(::stat((watch + "/Info.plist").c_str(), &a), 0);
    ASSERT_EQ(::stat((dest_ + "/Payload/Watch.app/Info.plist").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    const std::string companion = dest_ + "/" + kBPCompanionPlaceholderDirectoryName;
    EXPECT_TRUE(fs::exists(companion + "/Info.plist"));
    EXPECT_TRUE(fs::exists(companion + "/en.lproj/InfoPlist.strings"));
    EXPECT_FALSE(fs::exists(companion + "/fr.lproj"));
    EXPECT_TRUE(fs::exists(companion + "/AppIcon.png"));
    EXPECT_TRUE(fs::exists(dest_ + "/MelistoMetadata.plist"));
    for (const std::string &dir : {dest_, dest_ + "/Payload", companion})
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755)) << dir;
}

TEST_F(Snapshot, APlaceholderSnapshotHoldsInfoPlistAndIconsOnly) {
    const std::string watch = secondGeneration({{"CFBundleIcons", Value(Value::Dictionary{
                                                     {"CFBundlePrimaryIcon", Value(Value::Dictionary{
                                                                                 {"CFBundleIconFiles", Value(Value::Array{Value("Face")})}})}})}});
    for (const char *f : {"Face", "Face.png", "Face@2x.png", "Face@3x.png", "Face@4x.png"}) touch(watch + "/" + f);
    std::optional<Value::Dictionary> result;
    ASSERT_EQ(snapshot(false, true, &result), 0);
    const std::string dir = dest_ + "/Payload/Watch.app";
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Info.plist", "Face", "Face.png", "Face@2x.png", "Face@3x.png"}));
    auto info = platform::plist::readFile(dir + "/Info.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get("CFBundleExecutable")->stringValue(), "Placeholder");
    EXPECT_EQ(info->get("CFBundleIdentifier")->stringValue(), "com.example.app.watch");
    EXPECT_EQ(info->get("CFBundleDisplayName")->stringValue(), "Watch");
    EXPECT_EQ(info->get("CFBundleVersion")->stringValue(), "7");
    EXPECT_TRUE(info->get("BDKBandkitApp")->boolValue());
    EXPECT_EQ(info->get("CFBundleShortVersionString"), nullptr);
    EXPECT_EQ(info->get("CFBundleIcons")->get("CFBundlePrimaryIcon")->get("CFBundleIconFiles")->asArray()->size(), 1u);
    EXPECT_EQ(result->at(kBPBandkitSnapshotInfoDiskUsageBytes).uintValue(), BPFileManager::defaultManager().diskUsageForURL(dir));
    EXPECT_FALSE(fs::exists(dest_ + "/MelistoMetadata.plist"));
}

TEST_F(Snapshot, IconNames) {
    struct Case {
        const char *name;
        Value::Dictionary info;
        std::vector<std::string> names;
    } cases[] = {
        {"top-level list", {{"CFBundleIconFiles", Value(Value::Array{Value("A"), Value(int64_t{1}), Value("B")})}}, {"A", "B"}},
        {"empty list falls back to the single file, not the icons dictionary",
         {{"CFBundleIconFiles", Value(Value::Array{})},
          {"CFBundleIconFile", Value("Single")},
          {"CFBundleIcons", Value(Value::Dictionary{{"CFBundlePrimaryIcon", Value(Value::Dictionary{
                                                                                {"CFBundleIconFiles", Value(Value::Array{Value("P")})}})}})}},
         {"Single"}},
        {"icons dictionary", {{"CFBundleIcons", Value(Value::Dictionary{{"CFBundlePrimaryIcon", Value(Value::Dictionary{
                                                                                                  {"CFBundleIconFiles", Value(Value::Array{Value("P")})}})}})}},
         {"P"}},
        {"none", {}, {}},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeBundle(root_.path() + "/staging", "I" + std::to_string(n++), c.info);
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        ASSERT_TRUE(b);
        EXPECT_EQ(BPBandkitAppSnapshot::_iconNamesForApp(*b), c.names);
    }
    EXPECT_EQ(BPBandkitAppSnapshot::_iconFileNamesForName("X"),
              (std::vector<std::string>{"X", "X.png", "X@2x.png", "X@3x.png"}));
}

TEST_F(Snapshot, IconNamesThatLeaveTheBundleAreNotCopied) {
    touch(root_.path() + "/secret.png");
    const std::string watch = secondGeneration({{"CFBundleIconFiles", Value(Value::Array{Value("../../../../secret"), Value("Ok")})}});
    touch(watch + "/Ok.png");
    ASSERT_EQ(snapshot(false, true), 0);
    EXPECT_TRUE(fs::exists(dest_ + "/Payload/Watch.app/Ok.png"));
    EXPECT_FALSE(fs::exists(dest_ + "/Payload/Watch.app/secret.png"));
    EXPECT_FALSE(fs::exists(dest_ + "/Payload/secret.png"));
}

}  // namespace
