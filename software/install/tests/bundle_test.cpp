// The bundle model and the executable bundle: validation, types by place
// and by the configuration's maps, sub-bundles and extension filtering,
// applicability to the device, unique install IDs, the data-container need
// and the executable's mode.

#include "software/install/bp_executable_bundle.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "software/install/bp_file_manager.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

class Bundle : public BundleTest {};

TEST_F(Bundle, ValidationRefusesBadIdentifiersAndExecutablesThatLeaveTheBundle) {
    struct Case {
        const char *name;
        Value::Dictionary info;
        int64_t code;  // 0: valid
    } cases[] = {
        {"slash", {{"CFBundleIdentifier", Value("com.x/evil")}}, 69},
        {"empty", {{"CFBundleIdentifier", Value("")}}, 12},
        {"number", {{"CFBundleIdentifier", Value(int64_t{5})}}, 12},
        {"dotdot", {{"CFBundleExecutable", Value("../../bin/sh")}}, 11},
        {"noexec", {{"CFBundleExecutable", Value("")}}, 11},
        {"missing", {{"CFBundleExecutable", Value("NotYetThere")}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeBundle(root_.path() + "/staging", c.name, c.info, "app", false);
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        EXPECT_EQ(b != nullptr, c.code == 0);
        if (c.code) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
    Error error;
    EXPECT_FALSE(BPBundle::initWithBundleURLError(root_.path() + "/nothing.app", &error));
    EXPECT_EQ(error.code(), 35);
}

TEST_F(Bundle, TypesByPlaceAndByTheConfigurationsMaps) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    // An app in the system apps folder makes its identifier a system app's anywhere.
    writeBundle(config.systemAppsDirectory(), "Listed", {{"CFBundleIdentifier", Value("com.x.listed")}});
    writeBundle(config.systemAppPlaceholdersDirectory(), "Removable", {{"CFBundleIdentifier", Value("com.x.removable")}});
    writeBundle(config.coreServicesDirectory(), "Service", {{"CFBundleIdentifier", Value("com.x.service")}});
    writeBundle(config.internalAppsDirectory(), "Inside", {{"CFBundleIdentifier", Value("com.x.inside")}});
    rescan();
    struct Case {
        std::string dir, name, extension;
        uint8_t type;
        const char *description;
        std::string identifier = "";
    } cases[] = {
        {config.systemAppsDirectory(), "Sys", "app", 1, "System App"},
        {config.internalAppsDirectory(), "Int", "app", 2, "Internal App"},
        {config.developerAppsDirectory(), "Dev", "app", 3, "Disk Image App"},
        {config.factoryMountDirectory() + "x/Applications", "Fac", "app", 3, "Disk Image App"},
        {config.coreServicesDirectory() + "/Sub", "Core", "app", 5, "Unknown"},
        {config.systemAppPlaceholdersDirectory(), "Holder", "app", 11, "System App Placeholder"},
        {root_.path() + "/staging", "Copy", "app", 1, "System App", "com.x.listed"},
        {root_.path() + "/staging", "RemovableCopy", "app", 1, "System App", "com.x.removable"},
        {root_.path() + "/staging", "ServiceCopy", "app", 5, "Unknown", "com.x.service"},
        {root_.path() + "/staging", "InsideCopy", "app", 2, "Internal App", "com.x.inside"},
        {root_.path() + "/staging", "User", "app", 4, "User App"},
        {root_.path() + "/staging", "Vpn", "vpnplugin", 6, "VPN Plugin"},
        {root_.path() + "/staging", "Ext", "appex", 7, "App Extension"},
        {root_.path() + "/staging", "Kit", "framework", 8, "Framework"},
        {root_.path() + "/staging", "Svc", "nbx", 9, "NBXService"},
        {root_.path() + "/staging", "Odd", "bundle", 0, "Unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dictionary info;
        if (!c.identifier.empty()) info["CFBundleIdentifier"] = Value(c.identifier);
        const std::string path = writeBundle(c.dir, c.name, info, c.extension);
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        ASSERT_TRUE(b) << error.description();
        EXPECT_EQ(b->bundleType(), c.type);
        EXPECT_EQ(b->bundleTypeDescription(), c.description);
    }
    EXPECT_EQ(BPBundleTypeDescription(200), "Unknown");
}

TEST_F(Bundle, ExtensionsAreFilteredByOSVersionAndCapabilities) {
    writeFacts({{"ProductVersion", Value("4.3")}, {"wifi", Value(true)}});
    const std::string app = writeBundle(root_.path() + "/staging", "Host", {});
    struct Case {
        const char *name;
        const char *minimum;
        Value capabilities;
        bool kept;
    } cases[] = {
        {"Plain", "3.0", Value(), true},
        {"Malformed30", "3.0", Value(int64_t{5}), true},   // 66 below 8.2 stays
        {"Unmet", "3.0", Value(Value::Array{Value("gps")}), false},  // 67
        {"Malformed82", "8.2", Value(int64_t{5}), false},  // and fails the OS check too
        {"TooNew", "5.0", Value(), false},
    };
    for (const auto &c : cases) {
        Value::Dictionary info{{"MinimumOSVersion", Value(c.minimum)}};
        if (!c.capabilities.isNull()) info["UIRequiredDeviceCapabilities"] = c.capabilities;
        writeBundle(app + "/PlugIns", c.name, info, "appex");
    }
    Error error;
    auto host = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(app, &error);
    ASSERT_TRUE(host);
    auto list = host->addonIndexBundlesWithError(&error);
    ASSERT_TRUE(list) << error.description();
    std::set<std::string> names;
    for (const auto &b : *list) names.insert(b->bundleName());
    for (const auto &c : cases) EXPECT_EQ(names.count(std::string(c.name) + ".appex"), c.kept ? 1u : 0u) << c.name;
    // Asked again while skipping validation, the filtered list is answered.
    EXPECT_EQ(host->addonIndexBundlesSkippingPlatformValidationWithError(true, &error)->size(), list->size());

    // The capabilities answer apart from the OS check: 66 for a malformed value, 67 unmet.
    auto malformed = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(app + "/PlugIns/Malformed82.appex", &error);
    EXPECT_FALSE(malformed->isApplicableToCurrentDeviceCapabilitiesWithError(&error));
    EXPECT_EQ(error.code(), 66);
    auto unmet = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(app + "/PlugIns/Unmet.appex", &error);
    EXPECT_FALSE(unmet->isApplicableToCurrentDeviceCapabilitiesWithError(&error));
    EXPECT_EQ(error.code(), 67);

    // A parent without "PlugIns" has none.
    auto bare = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(
        writeBundle(root_.path() + "/staging", "Bare", {}), &error);
    EXPECT_TRUE(bare->addonIndexBundlesWithError(&error)->empty());
}

TEST_F(Bundle, AZidizAppsNestedExtensionsAreSearchedInItsFirstKitExtensionOnly) {
    writeFacts({{"ProductVersion", Value("4.3")}});
    const std::string app =
        writeBundle(root_.path() + "/staging", "Wrist", {{"UIDeviceFamily", Value(Value::Array{Value(int64_t{1}), Value("4")})}});
    const Value kit(Value::Dictionary{{"QFExtensionPointIdentifier", Value("com.ovrin.bandkit")}});
    writeBundle(app + "/PlugIns", "AKit", {{"QFExtension", kit}}, "appex");
    writeBundle(app + "/PlugIns", "BKit", {{"QFExtension", kit}}, "appex");
    writeBundle(app + "/PlugIns/AKit.appex/PlugIns", "Inner", {}, "appex");
    writeBundle(app + "/PlugIns/BKit.appex/PlugIns", "Ignored", {}, "appex");
    Error error;
    auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(app, &error);
    EXPECT_TRUE(b->isZidizApp());
    auto list = b->addonIndexBundlesWithError(&error);
    ASSERT_TRUE(list) << error.description();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[2]->bundleName(), "Inner.appex");
    EXPECT_EQ((*list)[2]->validationOverrideParentBundleID(), "com.x.AKit");
    EXPECT_EQ((*list)[2]->parentBundle(), b);
}

TEST_F(Bundle, OSVersionApplicability) {
    const std::string dir = root_.path() + "/staging";
    auto make = [&](const std::string &name, Value::Dictionary info) {
        Error error;
        return BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(writeBundle(dir, name, info), &error);
    };
    const Value wrist(Value::Array{Value(int64_t{4})});
    EXPECT_TRUE(make("Zidiz", {{"MinimumOSVersion", Value("8.2.1")}, {"UIDeviceFamily", wrist}})->isApplicableToOSVersionError("4.3", nullptr));
    Error error;
    EXPECT_FALSE(make("Phone", {{"MinimumOSVersion", Value("8.2.1")}})->isApplicableToOSVersionError("4.3", &error));
    EXPECT_EQ(error.code(), 9);
    EXPECT_TRUE(make("Tens", {{"MinimumOSVersion", Value("4.9")}})->isApplicableToOSVersionError("4.10", nullptr));
    EXPECT_TRUE(make("None", {})->isApplicableToOSVersionError("1.0", nullptr));

    auto embedded = [&](const std::string &name, const char *minimum) {
        return BPExecutableBundle::initWithBundleURLError<BPEmbeddedZidizBundle>(
            writeBundle(dir, name, {{"MinimumOSVersion", Value(minimum)}}), &error);
    };
    EXPECT_FALSE(embedded("Five", "5.0")->isApplicableToKnownCorvelVersion());
    EXPECT_TRUE(embedded("Known", "4.9.9")->isApplicableToKnownCorvelVersion());
    EXPECT_EQ(embedded("Typed", "1.0")->bundleType(), BPBundleTypeEmbeddedZidizApp);
}

TEST_F(Bundle, DeviceFamilyAndThinning) {
    const std::string dir = root_.path() + "/staging";
    Error error;
    auto make = [&](const std::string &name, Value::Dictionary info) {
        return BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(writeBundle(dir, name, info), &error);
    };
    writeFacts({{"SupportedDeviceFamilies", Value(Value::Array{Value(int64_t{4})})},
                {"ProductType", Value("Wristlet1,1")},
                {"ArtworkTraits", Value(Value::Dictionary{{"CompatibleDeviceFallback", Value("Wristlet0,9")}})}});
    EXPECT_TRUE(make("Fam", {{"UIDeviceFamily", Value(Value::Array{Value("4")})}})->isApplicableToCurrentDeviceFamilyWithError(&error));
    EXPECT_FALSE(make("Phone", {{"UIDeviceFamily", Value(Value::Array{Value(int64_t{1})})}})->isApplicableToCurrentDeviceFamilyWithError(&error));
    EXPECT_EQ(error.code(), 10);

    struct Case {
        const char *name;
        Value devices;
        int64_t code;
        const char *line;
    } cases[] = {
        {"Exact", Value(Value::Array{Value("Wristlet1,1")}), 0, nullptr},
        {"Fallback", Value(Value::Array{Value("Wristlet0,9")}), 0, "Matched thinning based on fallback Wristlet0,9"},
        {"Other", Value(Value::Array{Value("Phone9,9")}), 86, "Fallback Wristlet0,9 did not match supported devices."},
        {"NotStrings", Value(Value::Array{Value("Wristlet1,1"), Value(int64_t{3})}), 87, nullptr},
    };
    platform::log::MemorySink sink;
    software::BPLogOpenHandle("test", kBPLogDebug);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = make(c.name, {{"SupportedDevices", c.devices}});
        const bool ok = b->thinningMatchesCurrentDeviceWithError(&error);
        EXPECT_EQ(ok, c.code == 0);
        if (!ok) {
            EXPECT_EQ(error.code(), c.code);
        }
        if (c.line) {
            EXPECT_TRUE(sink.contains(c.line));
        }
    }
    // The defaults override, once set.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.melistostored", "ThinnedAppVariantID", Value("Phone9,9")));
    EXPECT_TRUE(make("Override", {{"SupportedDevices", Value(Value::Array{Value("Phone9,9")})}})->thinningMatchesCurrentDeviceWithError(&error));
    EXPECT_TRUE(sink.contains("Matched thinning based on defaults override Phone9,9"));
    ASSERT_TRUE(platform::prefs::removeValue("com.ovrin.melistostored", "ThinnedAppVariantID"));
    // 87 comes before any device question.
    writeFacts({});
    std::filesystem::remove(at("/etc/corvel/device-facts.plist"));
    auto bad = make("NoFacts", {{"SupportedDevices", Value(Value::Array{Value(int64_t{3})})}});
    EXPECT_FALSE(bad->thinningMatchesCurrentDeviceWithError(&error));
    EXPECT_EQ(error.code(), 87);
    software::BPLogCloseHandle();
}

TEST_F(Bundle, UniqueInstallIDs) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    Error error;
    auto system = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(
        writeBundle(config.systemAppsDirectory(), "Sys", {}), &error);
    const auto first = system->uniqueInstallIDWithError(&error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    ASSERT_TRUE(system->setUniqueInstallIDWithError(&error));
    EXPECT_EQ(system->uniqueInstallIDWithError(&error), first);

    auto user = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(
        writeBundle(root_.path() + "/staging", "User", {}), &error);
    EXPECT_FALSE(user->uniqueInstallIDWithError(&error));
    const auto made = user->uniqueInstallIDSettingIfNotSetWithError(&error);
    ASSERT_TRUE(made) << error.description();
    EXPECT_EQ(user->uniqueInstallIDSettingIfNotSetWithError(&error), made);
    EXPECT_NE(made, first);

    auto framework = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(
        writeBundle(root_.path() + "/staging", "Kit", {}, "framework"), &error);
    EXPECT_FALSE(framework->uniqueInstallIDWithError(&error));
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(_HashStringForString("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Bundle, WhoNeedsADataContainer) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const Value yes(true);
    struct Case {
        const char *name;
        std::string dir;
        std::string extension;
        std::string signedAs;  // "": unsigned
        Value::Dictionary entitlements;
        bool needs;
    } cases[] = {
        {"UserPlain", root_.path() + "/staging", "app", "com.x.UserPlain", {}, true},
        {"UserUnsigned", root_.path() + "/staging", "app", "", {}, true},
        {"UserNoSandbox", root_.path() + "/staging", "app", "com.x.UserNoSandbox", {{"com.ovrin.private.security.no-sandbox", yes}}, false},
        {"UserHarness", root_.path() + "/staging", "app", "com.x.UserHarness", {{"harness-profiles", yes}}, true},
        {"UserNoContainer", root_.path() + "/staging", "app", "com.x.UserNoContainer", {{"com.ovrin.private.security.no-container", yes}}, false},
        {"SysUnsigned", config.systemAppsDirectory(), "app", "", {}, true},
        {"SysPlain", config.systemAppsDirectory(), "app", "com.x.SysPlain", {}, true},
        {"SysHarness", config.systemAppsDirectory(), "app", "com.x.SysHarness", {{"harness-profiles", yes}}, false},
        {"DiskImage", config.developerAppsDirectory(), "app", "", {}, false},
        {"InternalUnsigned", config.internalAppsDirectory(), "app", "", {}, false},
        {"Vpn", root_.path() + "/staging", "vpnplugin", "", {}, true},
        {"Kit", root_.path() + "/staging", "framework", "", {}, false},
        {"Odd", root_.path() + "/staging", "bundle", "", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeBundle(c.dir, c.name, {}, c.extension);
        if (!c.signedAs.empty()) {
            ASSERT_TRUE(sign(path, c.signedAs, false, c.entitlements));
        }
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        ASSERT_TRUE(b) << error.description();
        EXPECT_EQ(b->needsDataContainer(), c.needs);
    }
}

TEST_F(Bundle, GrandfatheredSystemAppsRunWithoutAContainerUnlessTheyAskForOne) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string id = *BPGrandfatheredNonContainerizedIdentifiers().begin();
    for (const bool required : {false, true}) {
        SCOPED_TRACE(required);
        const std::string name = required ? "Required" : "Plain";
        const std::string path = writeBundle(config.systemAppsDirectory(), name, {{"CFBundleIdentifier", Value(id)}});
        Value::Dictionary ents;
        if (required) ents["com.ovrin.private.security.container-required"] = Value(true);
        ASSERT_TRUE(sign(path, id, false, ents));
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        ASSERT_TRUE(b) << error.description();
        EXPECT_EQ(b->needsDataContainer(), required);
    }
}

TEST_F(Bundle, AMissingDataContainerAnswers21WithoutALogLine) {
    Error error;
    auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(
        writeBundle(root_.path() + "/staging", "User", {}), &error);
    platform::log::MemorySink sink;
    EXPECT_FALSE(b->dataContainerWithError(&error));
    EXPECT_EQ(error.domain(), kBPContainerManagerErrorDomain);
    EXPECT_EQ(error.code(), 21);
    EXPECT_FALSE(sink.contains("Failed to get data container"));
}

TEST_F(Bundle, PlaceholdersAndLaunchProhibitedAppsAreNotMadeExecutable) {
    Error error;
    const std::string dir = root_.path() + "/staging";
    auto plain = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(writeBundle(dir, "Plain", {}), &error);
    auto holder = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(writeBundle(dir, "Holder", {}), &error);
    auto prohibited = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(
        writeBundle(dir, "NoLaunch", {{"LSApplicationLaunchProhibited", Value("YES")}}), &error);
    ASSERT_TRUE(BPFileManager::defaultManager().markBundleAsPlaceholderWithError(holder->bundleURL(), &error));
    for (const auto &b : {plain, holder, prohibited}) {
        ::chmod(b->executableURL().c_str(), 0600);
        EXPECT_TRUE(b->makeExecutableWithError(&error));
    }
    auto mode = [](const std::string &p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(plain->executableURL()), 0755u);
    EXPECT_EQ(mode(holder->executableURL()), 0600u);
    EXPECT_EQ(mode(prohibited->executableURL()), 0600u);
    EXPECT_TRUE(holder->isPlaceholder());
    EXPECT_TRUE(prohibited->isLaunchProhibited());
}

}  // namespace
