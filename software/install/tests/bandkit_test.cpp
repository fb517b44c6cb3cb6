// Wrist apps inside companion apps: the second-generation lookup in
// "Ravav" and its fall-back to the first generation, counterpart
// identifiers, the kit version and the allowed Info.plist keys.

#include <gtest/gtest.h>

#include <filesystem>

#include "software/install/bp_executable_bundle.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

Value dict(Value::Dictionary d) { return Value(std::move(d)); }

class Bandkit : public BundleTest {
  protected:
    std::string app_;
    void SetUp() override {
        BundleTest::SetUp();
        app_ = writeBundle(root_.path() + "/staging", "App",
                           {{"CFBundleIdentifier", Value("com.example.app")}, {"BDKBandkitApp", Value(true)}});
    }
    // A wrist app in "Ravav"; minimum above every known OS when incompatible.
    std::string wristApp(const std::string &name, bool compatible = true, bool kit = true) {
        Value::Dictionary info{{"CFBundleIdentifier", Value("com.example.app.watch" + name)}};
        if (kit) info["BDKBandkitApp"] = Value(true);
        if (!compatible) info["MinimumOSVersion"] = Value("99.0");
        return writeBundle(app_ + "/Ravav", name, info);
    }
    void firstGeneration() {
        writeBundle(app_ + "/PlugIns", "Kit",
                    {{"CFBundleIdentifier", Value("com.example.app.kit")},
                     {"CFBundleVersion", Value("1")},
                     {"CFBundleName", Value("Kit")},
                     {"QFExtension", dict({{"QFExtensionPointIdentifier", Value("com.ovrin.bandkit")}})}},
                    "appex");
        writeBundle(app_ + "/PlugIns/Kit.appex", "Old", {{"BDKBandkitApp", Value(true)}});
    }
    std::shared_ptr<BPExecutableBundle> open(const std::string &path = "") {
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path.empty() ? app_ : path, &error);
        EXPECT_TRUE(b) << error.description();
        return b;
    }
};

TEST_F(Bandkit, SecondGenerationAppIsKeptAfterItsFolderGoes) {
    wristApp("Watch");
    auto app = open();
    Error error;
    auto watch = app->bandkitAppBundleForBDKVersionOrEarlerError(BPBandkitVersion_2_0, &error);
    ASSERT_TRUE(watch) << error.description();
    EXPECT_EQ(watch->bundleURL(), app_ + "/Ravav/Watch.app");
    std::filesystem::remove_all(app_ + "/Ravav");
    EXPECT_EQ(app->bandkitAppBundleForBDKVersionOrEarlerError(BPBandkitVersion_2_0, &error), watch);
    // Moving the app moves the wrist app.
    app->setBundleParentDirectoryURL(root_.path() + "/moved");
    EXPECT_EQ(watch->bundleURL(), root_.path() + "/moved/App.app/Ravav/Watch.app");
}

TEST_F(Bandkit, LookupTable) {
    struct Case {
        const char *name;
        std::function<void()> layout;
        int64_t code;  // 0: found
        const char *found = "";
    } cases[] = {
        {"no Ravav, no first generation", [] {}, 85},
        {"no Ravav, first generation", [&] { firstGeneration(); }, 0, "/PlugIns/Kit.appex/Old.app"},
        {"two apps", [&] { wristApp("A"); wristApp("B"); }, 91},
        {"incompatible first", [&] { wristApp("A", false); wristApp("B"); }, 0, "/Ravav/B.app"},
        {"incompatible last", [&] { wristApp("A"); wristApp("B", false); }, 0, "/Ravav/A.app"},
        {"only incompatible", [&] { wristApp("A", false); }, 85},
        {"not a kit app", [&] { wristApp("A", true, false); }, 92},
        {"Ravav is a file",
         [&] { ASSERT_TRUE(corvel::testing::writeBytes(app_ + "/Ravav", {})); }, 85},
        {"Ravav is a file, first generation",
         [&] { ASSERT_TRUE(corvel::testing::writeBytes(app_ + "/Ravav", {})); firstGeneration(); }, 0,
         "/PlugIns/Kit.appex/Old.app"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(app_ + "/Ravav");
        std::filesystem::remove_all(app_ + "/PlugIns");
        c.layout();
        auto app = open();
        Error error;
        auto watch = app->bandkitAppBundleForBDKVersionOrEarlerError(BPBandkitVersion_2_0, &error);
        if (c.code) {
            EXPECT_FALSE(watch);
            EXPECT_EQ(error.code(), c.code) << error.description();
        } else {
            ASSERT_TRUE(watch) << error.description();
            EXPECT_EQ(watch->bundleURL(), app_ + c.found);
        }
    }
    Error error;
    EXPECT_FALSE(open()->bandkitAppBundleForBDKVersionOrEarlerError(7, &error));
    EXPECT_EQ(error.code(), 4);
}

TEST_F(Bandkit, NoWristAppSaysSoForTheFirstGeneration) {
    Error error;
    EXPECT_FALSE(open()->bandkitAppBundleForBDKVersionOrEarlerError(BPBandkitVersion_2_0, &error));
    EXPECT_EQ(error.code(), 85);
    EXPECT_NE(error.description().find("No Bandkit 1.0 app bundle found for app com.example.app"), std::string::npos)
        << error.description();
}

TEST_F(Bandkit, KitVersion) {
    EXPECT_EQ(open()->bandkitVersion(), BPBandkitVersion_1_0);
    writeBundle(app_ + "/PlugIns", "Kit",
                {{"CFBundleIdentifier", Value("com.example.app.kit")},
                 {"QFExtension", dict({{"QFExtensionPointIdentifier", Value("com.ovrin.bandkit")}})}},
                "appex");
    EXPECT_EQ(open()->bandkitVersion(), BPBandkitVersion_2_0);
    // Extensions that cannot be listed: a plug-in without an Info.plist.
    std::filesystem::create_directories(app_ + "/PlugIns/Broken.appex");
    EXPECT_EQ(open()->bandkitVersion(), BPBandkitVersion_1_0);
    const std::string plain = writeBundle(root_.path() + "/staging", "Plain", {});
    EXPECT_EQ(open(plain)->bandkitVersion(), BPBandkitVersionNone);
}

TEST_F(Bandkit, CompanionAndCounterpartIdentifiers) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string system = writeBundle(config.systemAppsDirectory(), "Sys",
                                           {{"CFBundleIdentifier", Value("com.x.sys")},
                                            {"BDKCompanionAppBundleIdentifier", Value("com.x.phone")}});
    const std::string listed = writeBundle(config.systemAppsDirectory(), "Listed",
                                           {{"CFBundleIdentifier", Value("com.x.listed")},
                                            {"LSCounterpartIdentifiers", Value(Value::Array{Value("com.x.a"), Value("com.x.b")})}});
    const std::string mixed = writeBundle(config.systemAppsDirectory(), "Mixed",
                                          {{"CFBundleIdentifier", Value("com.x.mixed")},
                                           {"BDKCompanionAppBundleIdentifier", Value("com.x.phone")},
                                           {"LSCounterpartIdentifiers", Value(Value::Array{Value(int64_t{1})})}});
    const std::string user = writeBundle(root_.path() + "/staging", "User",
                                         {{"CFBundleIdentifier", Value("com.x.user")},
                                          {"BDKCompanionAppBundleIdentifier", Value("com.x.phone")}});
    rescan();
    EXPECT_EQ(open(system)->counterpartIdentifiers(), std::nullopt);
    EXPECT_EQ(open(listed)->counterpartIdentifiers(), (Value::Array{Value("com.x.a"), Value("com.x.b")}));
    EXPECT_EQ(open(mixed)->counterpartIdentifiers(), (Value::Array{Value("com.x.phone")}));
    EXPECT_EQ(open(user)->counterpartIdentifiers(), (Value::Array{Value("com.x.phone")}));
    EXPECT_EQ(open(user)->companionAppIdentifier(), "com.x.phone");
    EXPECT_EQ(open()->counterpartIdentifiers(), std::nullopt);
}

TEST_F(Bandkit, InterfaceResources) {
    const std::string watch = wristApp("Watch");
    ASSERT_TRUE(corvel::testing::writeBytes(watch + "/Interface-glance.plist", {}));
    std::filesystem::create_directories(watch + "/en.lproj");
    ASSERT_TRUE(corvel::testing::writeBytes(watch + "/en.lproj/Interface-notification.plist", {}));
    auto b = open(watch);
    EXPECT_TRUE(b->hasZidizGlance());
    EXPECT_TRUE(b->hasZidizCustomNotification());
    EXPECT_FALSE(open()->hasZidizGlance());
}

TEST_F(Bandkit, AllowedInfoPlistKeys) {
    const std::string watch = wristApp("Watch");
    auto b = open(watch);
    Error error;
    EXPECT_TRUE(b->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(BPBandkitVersion_1_0, &error));
    Value::Dictionary info{{"CFBundleIdentifier", Value("com.example.app.watchWatch")},
                           {"CFBundleExecutable", Value("Watch")},
                           {"UIBackgroundModes", Value(Value::Array{Value("audio")})}};
    ASSERT_TRUE(platform::plist::writeFileAtomically(watch + "/Info.plist", Value(info), platform::plist::Format::Xml));
    EXPECT_TRUE(b->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(BPBandkitVersion_2_0, &error));
    EXPECT_FALSE(b->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(BPBandkitVersion_1_0, &error));
    EXPECT_EQ(error.code(), 99);
    EXPECT_NE(error.description().find("Bandkit v2 app has disallowed Info.plist key: UIBackgroundModes"), std::string::npos)
        << error.description();
    info["NSUnexpected"] = Value("x");
    ASSERT_TRUE(platform::plist::writeFileAtomically(watch + "/Info.plist", Value(info), platform::plist::Format::Xml));
    EXPECT_FALSE(b->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(BPBandkitVersion_2_0, &error));
    EXPECT_EQ(error.code(), 99);
    std::filesystem::remove(watch + "/Info.plist");
    EXPECT_TRUE(b->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(BPBandkitVersion_2_0, &error));
}

}  // namespace
