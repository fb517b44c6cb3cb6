// App extensions: the identifier prefix, the overlay on the extension
// point's defaults, the checks of one extension, the rules across an app's
// extensions and the first-generation wrist app inside a kit extension.

#include <gtest/gtest.h>

#include <filesystem>

#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

// Writes an app and its extensions to disk, opens them as bundles and compares the code of the
// refusal, with 0 standing for a pass. extension() makes an Info.plist that tests alter,
// addExtension() puts it under PlugIns, and checkOne() or checkApp() opens the app anew and runs
// either the check of a single extension or the rules across the app. Opening anew matters because
// a bundle object can keep an earlier answer and miss what was written since.
Value dict(Value::Dictionary d) { return Value(std::move(d)); }
Value strings(std::initializer_list<const char *> list) {
    Value::Array a;
    for (const char *s : list) a.push_back(Value(s));
    return Value(std::move(a));
}

// Holds one staged app, com.example.app, for the test's lifetime. Extension identifiers are
// validated against that name, so a test that is not about the prefix keeps to it.
class Appex : public BundleTest {
  protected:
    std::string app_;
    void SetUp() override {
        BundleTest::SetUp();
        app_ = writeBundle(root_.path() + "/staging", "App", {{"CFBundleIdentifier", Value("com.example.app")}});
    }
    // The result passes the single-extension check at the default point when the identifier fits
    // the app, so a test needs to change only the key it is about. A point identifier already in
    // qf wins over the point argument.
    static Value::Dictionary extension(const std::string &id, Value::Dictionary qf = {},
                                       const std::string &point = "com.ovrin.fileprovider-nonui") {
        if (!qf.count("QFExtensionPointIdentifier")) qf["QFExtensionPointIdentifier"] = Value(point);
        return {{"CFBundleIdentifier", Value(id)},
                {"CFBundleVersion", Value("1")},
                {"CFBundleName", Value("Ext")},
                {"QFExtension", dict(std::move(qf))}};
    }
    // The name is that of the folder and has no bearing on the identifier. An empty app means
    // app_.
    void addExtension(const std::string &name, Value::Dictionary info, const std::string &app = "") {
        writeBundle((app.empty() ? app_ : app) + "/PlugIns", name, std::move(info), "appex");
    }
    std::shared_ptr<BPExecutableBundle> open(const std::string &path = "") {
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path.empty() ? app_ : path, &error);
        EXPECT_TRUE(b) << error.description();
        return b;
    }
    // The one extension's own check: 0 when it passes, else the code.
    int64_t checkOne(Value::Dictionary info, Error *refusal = nullptr) {
        // Table tests call this in a loop, and what an earlier row left would break the
        // expectation of exactly one extension.
        std::filesystem::remove_all(app_ + "/PlugIns");
        addExtension("One", std::move(info));
        auto app = open();
        Error error;
        auto list = app->addonIndexBundlesWithError(&error);
        EXPECT_TRUE(list && list->size() == 1) << error.description();
        // No row expects -1, so a list that could not be made is never taken for the code of a
        // check.
        if (!list || list->empty()) return -1;
        if (list->front()->validateBundleMetadataWithError(&error)) return 0;
        if (refusal) *refusal = error;
        return error.code();
    }
    // Unlike checkOne, this leaves PlugIns as it is, so a test can add extensions step by step and
    // check after each.
    int64_t checkApp(const std::string &path = "") {
        auto app = open(path);
        Error error;
        return app->validatePluginMetadataWithError(&error) ? 0 : error.code();
    }
};

// The identifier must be the app's, a dot and one more part. com.example.app.share leaves "share"
// and passes; com.example.app leaves nothing and com.example.other.share does not match, both 37;
// com.example.app.share.more leaves "share.more", whose dot gives 89.
TEST_F(Appex, OneExtensionsChecks) {
    // The default point supplies a principal class, so an extension naming neither class nor
    // storyboard passes. An empty storyboard of its own is still refused with 42: the default
    // class does not make up for it. The intents UI point supplies neither, so there the bare
    // extension fails with 42 as well.
    struct Case {
        const char *name;
        Value::Dictionary info;
        int64_t code;
    } cases[] = {
        {"prefixed", extension("com.example.app.share"), 0},
        {"bare app identifier", extension("com.example.app"), 37},
        {"other app", extension("com.example.other.share"), 37},
        {"dot after prefix", extension("com.example.app.share.more"), 89},
        {"principal class from the defaults", extension("com.example.app.a"), 0},
        {"storyboard of its own, class from the defaults", extension("com.example.app.a", {{"QFExtensionMainStoryboard", Value("")}}), 42},
        {"no class nor storyboard", extension("com.example.app.a", {}, "com.ovrin.intents-ui-service"), 42},
        {"UI point with its own storyboard",
         extension("com.example.app.a",
                   {{"QFExtensionMainStoryboard", Value("Main")},
                    {"QFExtensionAttributes", dict({{"IntentsSupported", strings({"Send"})}})}},
                   "com.ovrin.intents-ui-service"),
         0},
        {"unknown point", extension("com.example.app.a", {}, "com.example.point"), 59},
        {"one-part point", extension("com.example.app.a", {}, "bandkit"), 59},
        {"no QFExtension", {{"CFBundleIdentifier", Value("com.example.app.a")}, {"CFBundleVersion", Value("1")}, {"CFBundleName", Value("x")}}, 39},
        {"context class empty", extension("com.example.app.a", {{"QFExtensionContextClass", Value("")}}), 43},
        {"host class number", extension("com.example.app.a", {{"QFExtensionContextHostClass", Value(int64_t{1})}}), 44},
        {"view controller host empty", extension("com.example.app.a", {{"QFExtensionViewControllerHostClass", Value("")}}), 68},
        {"attributes not a dictionary", extension("com.example.app.a", {{"QFExtensionAttributes", Value("x")}}), 47},
        {"point name empty", extension("com.example.app.a", {{"QFExtensionAttributes", dict({{"QFExtensionPointName", Value("")}})}}), 48},
        {"point version number", extension("com.example.app.a", {{"QFExtensionAttributes", dict({{"QFExtensionPointVersion", Value(int64_t{2})}})}}), 49},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkOne(c.info), c.code);
    }
}

// Left out and empty are different cases. The base Info.plist has no short version and passes,
// while an empty one gives 40. A package type left out is filled with "NBX!" from the defaults,
// but any other value of the extension's own, of whatever type, gives 41.
TEST_F(Appex, VersionsNamesServiceAndPackageType) {
    // A null Value removes the key from the base Info.plist; any other value adds or replaces it.
    auto with = [](Value::Dictionary changes) {
        auto info = extension("com.example.app.a");
        for (auto &[k, v] : changes) {
            if (v.isNull())
                info.erase(k);
            else
                info[k] = v;
        }
        return info;
    };
    struct Case {
        const char *name;
        Value::Dictionary info;
        int64_t code;
    } cases[] = {
        {"no version", with({{"CFBundleVersion", Value()}}), 33},
        {"empty short version", with({{"CFBundleShortVersionString", Value("")}}), 40},
        {"short version", with({{"CFBundleShortVersionString", Value("1.0")}}), 0},
        {"no name", with({{"CFBundleName", Value()}}), 52},
        {"service not a dictionary", with({{"NBXService", Value("x")}}), 38},
        {"empty run loop", with({{"NBXService", dict({{"RunLoopType", Value("")}})}}), 50},
        {"application main without display name", with({{"NBXService", dict({{"RunLoopType", Value("_UIApplicationMain")}})}}), 53},
        {"application main with display name",
         with({{"NBXService", dict({{"RunLoopType", Value("_UIApplicationMain")}})}, {"CFBundleDisplayName", Value("Share")}}), 0},
        {"empty service type", with({{"NBXService", dict({{"ServiceType", Value("")}})}}), 51},
        {"package type NBX!", with({{"CFBundlePackageType", Value("NBX!")}}), 0},
        {"package type other", with({{"CFBundlePackageType", Value("APPL")}}), 41},
        {"package type number", with({{"CFBundlePackageType", Value(int64_t{3})}}), 41},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkOne(c.info), c.code);
    }
}

// A refusal names the check that made it (not a helper inside it), so a
// log reader finds the rule.
TEST_F(Appex, ARefusalNamesItsCheck) {
    // Each row breaks one rule in a different function: the version in the outer check, the
    // service and the extension dictionary in the two checks it runs.
    auto info = extension("com.example.app.a");
    info["NBXService"] = Value("x");
    auto unversioned = extension("com.example.app.a");
    unversioned.erase("CFBundleVersion");
    struct Case {
        const char *name;
        Value::Dictionary info;
        int64_t code;
        const char *check;
    } cases[] = {
        {"no version", unversioned, 33, "validateBundleMetadataWithError"},
        {"service not a dictionary", info, 38, "_validateNBXServiceWithOverlaidDictionaryError"},
        {"context class empty", extension("com.example.app.a", {{"QFExtensionContextClass", Value("")}}), 43,
         "_validateQFExtensionWithOverlaidDictionaryError"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Error refusal;
        // Stops here on any other outcome, since checkOne fills refusal only when the check itself
        // refused.
        ASSERT_EQ(checkOne(c.info, &refusal), c.code);
        // The key has to be known to exist, because at() in the next statement throws when it does
        // not.
        ASSERT_TRUE(refusal.userInfo().count(BPFunctionNameErrorKey));
        EXPECT_EQ(refusal.userInfo().at(BPFunctionNameErrorKey).stringValue(), c.check);
    }
}

TEST_F(Appex, TheDefaultsDisplayNameDoesNotCount) {
    // The message-payload point's defaults carry a display name and the
    // application run loop; the extension's own Info.plist must name itself.
    auto info = extension("com.example.app.m", {{"QFExtensionPrincipalClass", Value("Mine")}}, "com.ovrin.message-payload-provider");
    // The extension has no NBXService of its own, so the application run loop that makes a display
    // name necessary comes from the defaults, while the display name beside it there is not
    // accepted.
    EXPECT_EQ(checkOne(info), 53);
    info["CFBundleDisplayName"] = Value("Mine");
    EXPECT_EQ(checkOne(info), 0);
}

TEST_F(Appex, TheOverlayFillsWhatTheExtensionLeavesOutAndNeverReplacesItsValues) {
    addExtension("Own", extension("com.example.app.own", {{"QFExtensionPrincipalClass", Value("MyClass")}}));
    auto app = open();
    auto list = app->addonIndexBundlesWithError(nullptr);
    ASSERT_TRUE(list && list->size() == 1);
    Error error;
    auto overlaid = list->front()->overlaidInfoPlistWithError(&error);
    ASSERT_TRUE(overlaid) << error.description();
    const Value &qf = overlaid->at("QFExtension");
    // The point's defaults have a principal class as well, so this shows the extension's own value
    // winning and not merely surviving for want of a rival.
    EXPECT_EQ(qf.get("QFExtensionPrincipalClass")->stringValue(), "MyClass");
    EXPECT_EQ(overlaid->at("CFBundlePackageType").stringValue(), "NBX!");

    // Nested dictionaries are merged at every depth; other values stay the base's.
    const Value::Dictionary base{{"a", dict({{"b", dict({{"c", Value("own")}})}})}, {"s", Value("own")}};
    const Value::Dictionary overlay{{"a", dict({{"b", dict({{"c", Value("sdk")}, {"d", Value("sdk")}})}})},
                                    {"s", dict({{"x", Value("sdk")}})},
                                    {"n", Value("sdk")}};
    // The overlay is the first argument and the base the second; swapped, the defaults would win.
    // Here c is in both and stays "own", d and n exist only in the overlay and are added, and s
    // stays a string although the overlay has a dictionary there.
    auto merged = BPAddonIndexPluginBundle::_overlayDictionaryOnDictionary(overlay, base);
    EXPECT_EQ(merged.at("a").get("b")->get("c")->stringValue(), "own");
    EXPECT_EQ(merged.at("a").get("b")->get("d")->stringValue(), "sdk");
    EXPECT_EQ(merged.at("s").stringValue(), "own");
    EXPECT_EQ(merged.at("n").stringValue(), "sdk");
}

TEST_F(Appex, ExtensionPointIdentifiersNeedTwoNonEmptyParts) {
    // The defaults lookup refuses unknown points first, so the split rule is
    // checked on an overlaid dictionary directly.
    addExtension("One", extension("com.example.app.a"));
    auto list = open()->addonIndexBundlesWithError(nullptr);
    ASSERT_TRUE(list && list->size() == 1);
    // Counting the parts is not enough: "com..x" has three, but the middle one is empty, and
    // ".com" and "com." each have an empty end.
    for (const char *point : {"single", "com..x", ".com", "com.", ""}) {
        SCOPED_TRACE(point);
        // A principal class is present so that the refusal can come only from the identifier and
        // not from the class or storyboard rule.
        Value::Dictionary d{{"QFExtension", dict({{"QFExtensionPrincipalClass", Value("C")},
                                                  {"QFExtensionPointIdentifier", Value(point)}})}};
        Error error;
        EXPECT_FALSE(list->front()->_validateQFExtensionWithOverlaidDictionaryError(d, &error));
        EXPECT_EQ(error.code(), 46);
    }
}

// Locked-screen restrictions must name supported intents: "Pay" passes when "Send" and "Pay" are
// supported and gives 116 when only "Send" is. The restricted list may be empty, the supported one
// may not, and leaving it out counts the same as empty, 114.
TEST_F(Appex, IntentsSupportedAndRestrictedWhileLocked) {
    auto intents = [](Value attributes) {
        return extension("com.example.app.i", {{"QFExtensionAttributes", std::move(attributes)}}, "com.ovrin.intents-service");
    };
    struct Case {
        const char *name;
        Value attributes;
        int64_t code;
    } cases[] = {
        {"restricted empty", dict({{"IntentsSupported", strings({"Send"})}, {"IntentsRestrictedWhileLocked", strings({})}}), 0},
        {"restricted subset", dict({{"IntentsSupported", strings({"Send", "Pay"})}, {"IntentsRestrictedWhileLocked", strings({"Pay"})}}), 0},
        {"restricted outside", dict({{"IntentsSupported", strings({"Send"})}, {"IntentsRestrictedWhileLocked", strings({"Pay"})}}), 116},
        {"restricted not strings", dict({{"IntentsSupported", strings({"Send"})}, {"IntentsRestrictedWhileLocked", Value("Send")}}), 115},
        {"supported empty", dict({{"IntentsSupported", strings({})}}), 114},
        {"supported missing", dict({}), 114},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkOne(intents(c.attributes)), c.code);
    }
}

TEST_F(Appex, RulesAcrossAnAppsExtensions) {
    auto intents = [](const std::string &id, const char *point, Value supported) {
        Value::Dictionary qf{{"QFExtensionAttributes", dict({{"IntentsSupported", std::move(supported)}})}};
        // This point's defaults bring neither a class nor a storyboard, so the extension has to
        // bring one itself.
        if (std::string(point) == "com.ovrin.intents-ui-service") qf["QFExtensionMainStoryboard"] = Value("Main");
        return extension(id, std::move(qf), point);
    };
    // Two file providers.
    addExtension("F1", extension("com.example.app.f1"));
    addExtension("F2", extension("com.example.app.f2"));
    // Both lie at the default file provider point, and an app may have only one there.
    EXPECT_EQ(checkApp(), 62);
    // The two providers would otherwise go on causing 62 and hide the outcome of the intent rules.
    std::filesystem::remove_all(app_ + "/PlugIns");

    // An intents and an intents-UI extension may share an intent; two intents extensions may not.
    addExtension("I1", intents("com.example.app.i1", "com.ovrin.intents-service", strings({"Send", "Send"})));
    addExtension("U1", intents("com.example.app.u1", "com.ovrin.intents-ui-service", strings({"Send"})));
    // I1 lists "Send" twice, and a repeat within one extension is no clash. U1 shares the intent
    // from a different point, which is allowed too.
    EXPECT_EQ(checkApp(), 0);
    EXPECT_EQ(open()->veyraIntents(), (std::set<std::string>{"Send"}));
    addExtension("I2", intents("com.example.app.i2", "com.ovrin.intents-service", strings({"Send"})));
    // I2 claims "Send" at the same point as I1, which is the clash the rule is about.
    EXPECT_EQ(checkApp(), 117);
}

TEST_F(Appex, IntentsOfAnApp) {
    // An app without any intents extension answers nullopt, which callers can tell from an empty
    // set.
    EXPECT_EQ(open()->veyraIntents(), std::nullopt);
    addExtension("I1", extension("com.example.app.i1", {{"QFExtensionAttributes", dict({{"IntentsSupported", strings({"A"})}})}},
                                 "com.ovrin.intents-service"));
    addExtension("I2", extension("com.example.app.i2", {{"QFExtensionAttributes", dict({{"IntentsSupported", strings({"B"})}})}},
                                 "com.ovrin.intents-service"));
    EXPECT_EQ(open()->veyraIntents(), (std::set<std::string>{"A", "B"}));
}

TEST_F(Appex, MessagesStubApps) {
    const std::string stub = writeBundle(root_.path() + "/staging", "Stub",
                                         {{"CFBundleIdentifier", Value("com.example.stub")},
                                          {"LSApplicationLaunchProhibited", Value(true)}});
    // An app that may not be launched has to carry a message payload extension, and this one has
    // no extension yet.
    EXPECT_EQ(checkApp(stub), 122);
    const std::string holder = writeBundle(root_.path() + "/placeholders", "Stub",
                                           {{"CFBundleIdentifier", Value("com.example.stub")},
                                            {"LSApplicationLaunchProhibited", Value(true)}},
                                           "app", false);
    // Same keys as the stub and no extension either; the marking alone turns the refusal into a
    // pass.
    ASSERT_TRUE(BPFileManager::defaultManager().markBundleAsPlaceholderWithError(holder, nullptr));
    ASSERT_TRUE(open(holder)->isPlaceholder());
    EXPECT_EQ(checkApp(holder), 0);

    auto payload = [](const std::string &id) {
        auto info = extension(id, {{"QFExtensionPrincipalClass", Value("P")}}, "com.ovrin.message-payload-provider");
        // The display name in the payload point's defaults does not count, so the extension brings
        // its own.
        info["CFBundleDisplayName"] = Value("P");
        return info;
    };
    addExtension("P1", payload("com.example.stub.p1"), stub);
    EXPECT_EQ(checkApp(stub), 0);
    addExtension("P2", payload("com.example.stub.p2"), stub);
    // One payload extension satisfies the stub, a second is one too many.
    EXPECT_EQ(checkApp(stub), 121);
    // Back to a single payload extension, so the next refusal, 123, is owed to the extension of
    // another kind.
    std::filesystem::remove_all(stub + "/PlugIns/P2.appex");
    addExtension("F", extension("com.example.stub.f"), stub);
    EXPECT_EQ(checkApp(stub), 123);
}

TEST_F(Appex, ZidizAppsKitExtensionAndWhereOtherExtensionsLie) {
    auto zidiz = [&](const char *name, const char *minimum) {
        return writeBundle(root_.path() + "/staging", name,
                           {{"CFBundleIdentifier", Value("com.example.app")},
                            {"UIDeviceFamily", Value(Value::Array{Value(int64_t{4})})},
                            {"MinimumOSVersion", Value(minimum)}});
    };
    auto kit = [](Value attributes) {
        Value::Dictionary qf;
        // Null leaves the key out altogether, which is a different input from an empty dictionary;
        // the table has a row for each, and both give 93.
        if (!attributes.isNull()) qf["QFExtensionAttributes"] = std::move(attributes);
        return extension("com.example.app.kit", std::move(qf), "com.ovrin.bandkit");
    };
    struct Case {
        const char *name;
        const char *minimum;
        Value attributes;
        bool directExtension;
        int64_t code;
    } cases[] = {
        {"kit names the app", "2.0", dict({{"BDKAppBundleIdentifier", Value("com.example.app")}}), false, 0},
        {"no attributes", "2.0", Value(), false, 93},
        {"identifier missing", "2.0", dict({}), false, 93},
        {"identifier of another app", "2.0", dict({{"BDKAppBundleIdentifier", Value("com.example.other")}}), false, 93},
        {"direct extension, minimum 2.0", "2.0", dict({{"BDKAppBundleIdentifier", Value("com.example.app")}}), true, 118},
        {"direct extension, minimum 3.0", "3.0", dict({{"BDKAppBundleIdentifier", Value("com.example.app")}}), true, 0},
    };
    // Numbers the apps Z0, Z1 and so on, so every row has a folder of its own and no extension
    // carries over.
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary string lives until the end of the full expression, so the pointer stays
        // valid throughout the call.
        const std::string app = zidiz(("Z" + std::to_string(n++)).c_str(), c.minimum);
        addExtension("Kit", kit(c.attributes), app);
        // Extensions inside the kit extension are fine whatever the minimum.
        writeBundle(app + "/PlugIns/Kit.appex/PlugIns", "Inner", extension("com.example.app.kit.inner"), "appex");
        if (c.directExtension)
            addExtension("Direct",
                         extension("com.example.app.direct",
                                   {{"QFExtensionAttributes", dict({{"IntentsSupported", strings({"Send"})}})}},
                                   "com.ovrin.intents-service"),
                         app);
        // An extension directly in the app's PlugIns is what the minimum version decides: 118 at
        // 2.0, 0 at 3.0. The inner one is there in every row and changes neither result.
        EXPECT_EQ(checkApp(app), c.code);
    }
}

TEST_F(Appex, FirstGenerationWristAppInsideTheKitExtension) {
    addExtension("Kit", extension("com.example.app.kit", {}, "com.ovrin.bandkit"));
    auto app = open();
    auto kit = app->addonIndexBundlesWithError(nullptr)->front();
    Error error;
    // The kit extension holds no app at all yet, which gives 85.
    EXPECT_FALSE(kit->bandkitAppBundleWithError(&error));
    EXPECT_EQ(error.code(), 85);
    // The answer is kept: a wrist app added later is not seen by this object.
    writeBundle(kit->bundleURL(), "Watch", {{"CFBundleIdentifier", Value("com.example.app.kit.watch")}, {"BDKBandkitApp", Value(true)}});
    // A separate object, so the 85 below must come from the second call and cannot be left over
    // from the first.
    Error again;
    EXPECT_FALSE(kit->bandkitAppBundleWithError(&again));
    EXPECT_EQ(again.code(), 85);

    // Opening the app again makes new extension objects, which have kept no answer and look at the
    // disk.
    auto fresh = open()->addonIndexBundlesWithError(nullptr)->front();
    auto watch = fresh->bandkitAppBundleWithError(&error);
    ASSERT_TRUE(watch) << error.description();
    EXPECT_EQ(watch->bundleType(), BPBundleTypeEmbeddedZidizApp);
    // Moving the extension moves the wrist app with it.
    fresh->setBundleParentDirectoryURL(root_.path() + "/moved");
    // The new parent takes the place of the app's folder and the path below it is kept: PlugIns,
    // Kit.appex, then Watch.app. Only the fresh object was moved; kit still has the old path,
    // which the steps below use.
    EXPECT_EQ(watch->bundleURL(), root_.path() + "/moved/PlugIns/Kit.appex/Watch.app");

    // Watch.app is still on disk, so the extension now holds two wrist apps and the choice is
    // refused with 90.
    writeBundle(kit->bundleURL(), "Second", {{"BDKBandkitApp", Value(true)}});
    EXPECT_FALSE(open()->addonIndexBundlesWithError(nullptr)->front()->bandkitAppBundleWithError(&error));
    EXPECT_EQ(error.code(), 90);
    std::filesystem::remove_all(kit->bundleURL() + "/Second.app");
    // With both wrist apps gone, Plain is the only app found, and it lacks BDKBandkitApp. That
    // gives 92, not the 85 of an extension without any app.
    std::filesystem::remove_all(kit->bundleURL() + "/Watch.app");
    writeBundle(kit->bundleURL(), "Plain", {});
    EXPECT_FALSE(open()->addonIndexBundlesWithError(nullptr)->front()->bandkitAppBundleWithError(&error));
    EXPECT_EQ(error.code(), 92);
}

TEST_F(Appex, OverrideParentIdentifierIsUsedForThePrefix) {
    addExtension("Kit", extension("com.example.app.kit", {}, "com.ovrin.bandkit"));
    writeBundle(app_ + "/PlugIns/Kit.appex/PlugIns", "Inner", extension("com.example.app.kit.inner"), "appex");
    auto parent = std::static_pointer_cast<BPBundle>(open());
    Error error;
    auto nested = BPAddonIndexPluginBundle::bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
        parent, nullptr, "PlugIns/Kit.appex/PlugIns", nullptr, &error);
    ASSERT_TRUE(nested && nested->size() == 1);
    // With no override the prefix is the app's identifier, so com.example.app.kit.inner leaves
    // "kit.inner", and its dot gives 89.
    EXPECT_FALSE(nested->front()->validateBundleMetadataWithError(&error));
    EXPECT_EQ(error.code(), 89);
    // A named string, because the call takes the address of the identifier.
    const std::string kitID = "com.example.app.kit";
    nested = BPAddonIndexPluginBundle::bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
        parent, &kitID, "PlugIns/Kit.appex/PlugIns", nullptr, &error);
    ASSERT_TRUE(nested && nested->size() == 1);
    // Measured against com.example.app.kit the same identifier leaves just "inner", one part, and
    // passes.
    EXPECT_TRUE(nested->front()->validateBundleMetadataWithError(&error)) << error.description();
}

TEST_F(Appex, CreatedOnlyAsASubBundle) {
    const std::string path = writeBundle(root_.path() + "/staging", "Loose", extension("com.example.loose"), "appex");
    // Opening an extension without a parent bundle ends the process instead of returning an error.
    // The macro runs the statement in a child process, so the test program itself goes on.
    EXPECT_DEATH(BPBundle::initWithBundleURLError<BPAddonIndexPluginBundle>(path, nullptr), "");
}

}  // namespace
