// Identifier conflicts: data containers of other kinds and built-in
// identifiers refuse a bundle, by bundle type, under its bundle and its
// signing identifier.

#include <gtest/gtest.h>

#include "software/install/bp_executable_bundle.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

// Writes a bundle, opens it and asks its conflict check whether the bundle's identifier is free.
// An identifier is taken either by a container put live in the stub container client or by a
// bundle written into one of the system directories, followed by rescan(). check() turns the
// answer into 0 or an error code and keeps the error's text in message_, so message_ belongs to
// the latest check() and must be read before the next one. Signing information can reach the check
// in two ways: handed over by the test, or signed into the app on disk.
class Conflicts : public BundleTest {
  protected:
    // ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // recorded with EXPECT and the null pointer still goes back to the caller.
    std::shared_ptr<BPExecutableBundle> open(const std::string &path) {
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        EXPECT_TRUE(b) << error.description();
        return b;
    }
    // 0 when free, else the code; the message is kept.
    int64_t check(const std::shared_ptr<BPExecutableBundle> &b, const std::optional<std::string> &signing = std::nullopt,
                  Value::Dictionary entitlements = {}) {
        // Stays empty when the caller gives neither a signing identifier nor entitlements, and the
        // check then gets a null pointer. Entitlements alone still build one, with no signing
        // identifier in it; the entitled rows further down rely on that.
        std::optional<BPCodeSigningInfo> info;
        if (signing || !entitlements.empty())
            info.emplace("signer", "org", signing, entitlements, false, false, false, false);
        Error error;
        // Without this, a check that passes would leave the text of an earlier refusal behind.
        message_.clear();
        if (b->hasNoConflictsWithOtherInstalledEntitiesForSigningInfoError(info ? &*info : nullptr, &error)) return 0;
        message_ = error.description();
        return error.code();
    }
    std::string staging() const { return root_.path() + "/staging"; }
    std::string message_;
};

TEST_F(Conflicts, InstalledCodeOfOtherKindsByBundleType) {
    // The three bundles share one identifier and differ in their extension, so only the bundle's
    // type and the class of the live container can change the result.
    const std::string user = writeBundle(staging(), "User", {{"CFBundleIdentifier", Value("com.x.taken")}});
    const std::string vpn = writeBundle(staging(), "Vpn", {{"CFBundleIdentifier", Value("com.x.taken")}}, "vpnplugin");
    const std::string appex = writeBundle(staging(), "Ext", {{"CFBundleIdentifier", Value("com.x.taken")}}, "appex");
    struct Case {
        const char *name;
        std::string bundle;
        // As the expected texts show, 2 is reported as an app, 4 as an app extension and 6 as a
        // VPN plug-in.
        uint64_t containerClass;  // the taken identifier's kind
        int64_t code;
        const char *kind = "";
    } cases[] = {
        {"app against a VPN plug-in", user, 6, 81, "VPN Plugin with identifier com.x.taken"},
        {"app against an extension", user, 4, 81, "App Extension with identifier com.x.taken"},
        {"app against its own kind", user, 2, 0},
        {"VPN plug-in against an app", vpn, 2, 81, "App with identifier com.x.taken"},
        {"VPN plug-in against an extension", vpn, 4, 81, "App Extension with identifier"},
        {"VPN plug-in against its own kind", vpn, 6, 0},
        {"extension against a VPN plug-in", appex, 6, 81, "VPN plugin with identifier com.x.taken"},
        {"extension against an app", appex, 2, 81, "App with identifier"},
        {"extension against its own kind", appex, 4, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stub for each row, made the shared client before the check. With one stub for all,
        // class 6 from the first row would still be live in the third, and the app against its own
        // kind would get 81 instead of 0.
        stub_ = std::make_shared<software::testing::StubContainerClient>(root_.path());
        BPContainerClient::setShared(stub_);
        stub_->addLive(c.containerClass, "com.x.taken");
        EXPECT_EQ(check(open(c.bundle)), c.code) << message_;
        if (c.code) {
            // A case-sensitive search for a part of the text: the refusal of an app says "VPN
            // Plugin", that of an extension "VPN plugin".
            EXPECT_NE(message_.find(c.kind), std::string::npos) << message_;
        }
    }
}

TEST_F(Conflicts, TheSigningIdentifierIsCheckedTooAndANilOneIsSkipped) {
    auto app = open(writeBundle(staging(), "User", {{"CFBundleIdentifier", Value("com.x.user")}}));
    stub_->addLive(6, "com.x.signed");
    // com.x.signed is already live here, yet the app passes, because no signing identifier is
    // given and its own com.x.user is free.
    EXPECT_EQ(check(app), 0);
    // Taken after a first check, so the difference counts the look-ups of one check alone.
    const int before = stub_->lookups;
    EXPECT_EQ(check(app), 0);
    EXPECT_EQ(stub_->lookups - before, 2);  // B against VPN plug-ins and extensions only
    // Same app and same stub as before; the signing identifier alone turns 0 into 81, and the
    // message names it instead of com.x.user.
    EXPECT_EQ(check(app, std::string("com.x.signed")), 81);
    EXPECT_NE(message_.find("VPN Plugin with identifier com.x.signed"), std::string::npos) << message_;
}

TEST_F(Conflicts, BuiltInAppsAndRemovableSystemApps) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    writeBundle(config.systemAppsDirectory(), "Builtin", {{"CFBundleIdentifier", Value("com.x.builtin")}});
    // The removable app brings three identifiers with it: its own, that of the extension in
    // PlugIns and that of the service in NBXServices. The rows below expect a different text for
    // each.
    const std::string holder = writeBundle(config.systemAppPlaceholdersDirectory(), "Removable",
                                           {{"CFBundleIdentifier", Value("com.x.removable")}});
    writeBundle(holder + "/PlugIns", "RemExt", {{"CFBundleIdentifier", Value("com.x.removable.ext")}}, "appex");
    writeBundle(holder + "/NBXServices", "RemSvc", {{"CFBundleIdentifier", Value("com.x.removable.svc")}}, "nbx");
    // Comes after the four bundles above and before the first check. The bundles written in the
    // loop are not followed by a rescan, S1 to S3 in the system apps directory included.
    rescan();
    // Given straight to check(); the bundles of this test are not signed.
    const Value::Dictionary systemApplication{{"com.ovrin.private.security.system-application", Value(true)}};
    struct Case {
        const char *name;
        std::string dir, bundleName, extension, identifier;
        // S1 and S3 differ in this alone: with the entitlement a system app may take the removable
        // app's identifier (0), without it the answer is 81. S2 has the entitlement too, but asks
        // for the extension's identifier and is refused.
        Value::Dictionary entitlements;
        int64_t code;
        // The comma in "is a System App," matters: without it the text would also match "is a
        // System App Extension" and "is a System App NBX Service".
        const char *text = "";
    } cases[] = {
        {"extension named like a built-in app", staging(), "E1", "appex", "com.x.builtin", {}, 81, "App with identifier com.x.builtin"},
        {"VPN plug-in named like a built-in app", staging(), "V1", "vpnplugin", "com.x.builtin", {}, 81, "App with identifier"},
        {"user app named like a removable app", staging(), "U1", "app", "com.x.removable", {}, 81, "is a System App,"},
        {"user app named like a removable app's extension", staging(), "U2", "app", "com.x.removable.ext", {}, 81,
         "is a System App Extension"},
        {"user app named like a removable app's service", staging(), "U3", "app", "com.x.removable.svc", {}, 81,
         "is a System App NBX Service"},
        {"entitled system app named like a removable app", config.systemAppsDirectory(), "S1", "app", "com.x.removable",
         systemApplication, 0},
        {"entitled system app named like a removable app's extension", config.systemAppsDirectory(), "S2", "app",
         "com.x.removable.ext", systemApplication, 81, "is a System App Extension"},
        {"unentitled system app named like a removable app", config.systemAppsDirectory(), "S3", "app", "com.x.removable", {},
         81, "is a System App,"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto b = open(writeBundle(c.dir, c.bundleName, {{"CFBundleIdentifier", Value(c.identifier)}}, c.extension));
        EXPECT_EQ(check(b, std::nullopt, c.entitlements), c.code) << message_;
        if (c.code) {
            EXPECT_NE(message_.find(c.text), std::string::npos) << message_;
        }
    }
}

TEST_F(Conflicts, AnExtensionOfAnEntitledSystemAppIsExemptFromTheRemovableAppsParts) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string holder = writeBundle(config.systemAppPlaceholdersDirectory(), "Removable",
                                           {{"CFBundleIdentifier", Value("com.x.removable")}});
    writeBundle(holder + "/PlugIns", "RemExt", {{"CFBundleIdentifier", Value("com.x.removable.ext")}}, "appex");
    rescan();
    const std::string system = writeBundle(config.systemAppsDirectory(), "Sys", {{"CFBundleIdentifier", Value("com.x.sys")}});
    writeBundle(system + "/PlugIns", "Ext", {{"CFBundleIdentifier", Value("com.x.removable.ext")}}, "appex");
    // The entitlement is signed into the parent app before it is opened. The check on the
    // extension gets no signing information at all, so the exemption has to come from the app
    // around it.
    ASSERT_TRUE(sign(system, "com.x.sys", true, {{"com.ovrin.private.security.system-application", Value(true)}}));
    auto app = open(system);
    auto ext = app->addonIndexBundlesSkippingPlatformValidationWithError(true, nullptr)->front();
    EXPECT_EQ(check(ext), 0) << message_;
    // Signed again without the entitlement, then opened anew, so that nothing read from the first
    // signature is reused. The same extension now goes from 0 to 81.
    ASSERT_TRUE(sign(system, "com.x.sys", true));
    auto plain = open(system)->addonIndexBundlesSkippingPlatformValidationWithError(true, nullptr)->front();
    EXPECT_EQ(check(plain), 81);
    EXPECT_NE(message_.find("is a System App Extension"), std::string::npos) << message_;
}

TEST_F(Conflicts, FrameworksPassUnaskedOddTypesAndLookupFailuresFail4) {
    const std::string framework = writeBundle(staging(), "Kit", {{"CFBundleIdentifier", Value("com.x.kit")}}, "framework");
    // The framework's identifier is taken, so a look-up would have something to find; the
    // unchanged counter shows that none is made.
    stub_->addLive(2, "com.x.kit");
    const int before = stub_->lookups;
    EXPECT_EQ(check(open(framework)), 0);
    EXPECT_EQ(stub_->lookups, before);

    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string core = writeBundle(config.coreServicesDirectory(), "Core", {{"CFBundleIdentifier", Value("com.x.core")}});
    rescan();
    // A bundle from the core services directory is neither let through like a framework nor
    // compared like an app: the check itself fails, with 4 and not the 81 of a conflict.
    EXPECT_EQ(check(open(core)), 4);
    EXPECT_NE(message_.find("Don't know how to check bundle"), std::string::npos) << message_;

    // Look-ups now fail with the manager's own code 5. The check answers with its own code 4, and
    // the text still carries "busy" from the cause.
    stub_->lookupError = platform::Error(kBPContainerManagerErrorDomain, 5, {{platform::Error::kDescriptionKey, Value("busy")}});
    // No identifier is given here; the message below shows the one the bundle gets, com.x.User,
    // made with the bundle's name.
    EXPECT_EQ(check(open(writeBundle(staging(), "User", {}))), 4);
    EXPECT_NE(message_.find("Unable to check if VPN Plugin with bundle identifier com.x.User is already installed."),
              std::string::npos)
        << message_;
    EXPECT_NE(message_.find("busy"), std::string::npos) << message_;
}

}  // namespace
