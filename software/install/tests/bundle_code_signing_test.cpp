// The code-signing state of a bundle: verified once, failures kept, built-in
// frameworks without executable, placeholders, identifier mismatches, the
// signature policy by place, and the container manager's store.

#include <sys/stat.h>

#include <fstream>

#include "platform/codesign/provisioning_profile.h"
#include "platform/log/log.h"
#include "software/install/bp_bundle_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

class CodeSigningState : public BundleTest {
  protected:
    void SetUp() override {
        BundleTest::SetUp();
        BPLogOpenHandle("test", kBPLogDebug);
    }
    void TearDown() override {
        BPLogCloseHandle();
        BundleTest::TearDown();
    }
    std::shared_ptr<BPExecutableBundle> open(const std::string &path) {
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        EXPECT_TRUE(b) << error.description();
        return b;
    }
    std::optional<BPCodeSigningInfo> info(BPExecutableBundle &b, Error *error, bool ignoreCache = false,
                                          bool trustCache = true) {
        return b.codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
            false, false, ignoreCache, trustCache, error);
    }
    std::string staging() const { return root_.path() + "/staging"; }
    platform::log::MemorySink sink_;
};

TEST_F(CodeSigningState, VerifiedOnceFailuresKeptAndIgnoringTheCacheVerifiesAgain) {
    const std::string path = writeBundle(staging(), "App", {});
    ASSERT_TRUE(sign(path, "com.x.App"));
    auto b = open(path);
    Error error;
    ASSERT_TRUE(info(*b, &error)) << error.description();
    EXPECT_EQ(b->codeSignatureVerificationState(), BPCodeSignatureStateVerified);
    const size_t verifications = sink_.count("Verifying signature of");
    ASSERT_TRUE(info(*b, &error));
    EXPECT_EQ(sink_.count("Verifying signature of"), verifications);
    EXPECT_TRUE(sink_.contains("Returning previously obtained code signing info for com.x.App"));

    {
        std::fstream f(b->executableURL(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(300);
        f.put('\x7f');
    }
    EXPECT_FALSE(info(*b, &error, true));
    EXPECT_EQ(b->codeSignatureVerificationState(), BPCodeSignatureStateFailed);
    const int64_t code = error.code();
    const size_t after = sink_.count("Verifying signature of");
    Error again;
    EXPECT_FALSE(info(*b, &again, true));
    EXPECT_EQ(again.code(), code);
    EXPECT_EQ(sink_.count("Verifying signature of"), after);
}

TEST_F(CodeSigningState, ABuiltInFrameworkWithoutExecutableAnswers71Unverified) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    auto b = open(writeBundle(config.systemFrameworksRootDirectory() + "/Frameworks", "Kit", {}, "framework", false));
    for (int i = 0; i < 2; ++i) {
        Error error;
        EXPECT_FALSE(info(*b, &error));
        EXPECT_EQ(error.code(), 71);
        EXPECT_EQ(b->codeSignatureVerificationState(), BPCodeSignatureStateFrameworkWithoutExecutable);
    }
    EXPECT_FALSE(sink_.contains("Verifying signature of"));
}

TEST_F(CodeSigningState, APlaceholderGetsMadeUpInformation) {
    auto b = open(writeBundle(staging(), "Holder", {}));
    Error error;
    ASSERT_TRUE(BPFileManager::defaultManager().markBundleAsPlaceholderWithError(b->bundleURL(), &error));
    auto i = info(*b, &error);
    ASSERT_TRUE(i);
    EXPECT_EQ(b->codeSignatureVerificationState(), BPCodeSignatureStatePlaceholder);
    EXPECT_EQ(i->signerIdentity(), "Unsigned Placeholder");
    EXPECT_EQ(i->signerOrganization(), "Unsigned Placeholder");
    EXPECT_EQ(i->codeInfoIdentifier(), "com.x.Holder");
    EXPECT_FALSE(i->entitlements());
    EXPECT_TRUE(i->validatedByProfile());
    EXPECT_TRUE(i->validatedByUPP());
    EXPECT_TRUE(i->validatedByFreeProfile());
    EXPECT_FALSE(i->isAdHocSigned());
    // Pushed with the placeholder option.
    ASSERT_TRUE(b->updateHSMWithCodeSigningInfoWithError(&error));
    EXPECT_TRUE(stub_->lastOptions.at("com.ovrin.HomeSiloManager.PlaceholderEntitlements").boolValue());
    EXPECT_EQ(stub_->lastOptions.at("com.ovrin.HomeSiloManager.DataContainerClass").intValue(), 2);
}

TEST_F(CodeSigningState, AnIdentifierMismatchAnswers77AndTakesTheExecuteBitsAway) {
    const std::string path = writeBundle(staging(), "Liar", {});
    ASSERT_TRUE(sign(path, "com.x.someoneelse"));
    auto b = open(path);
    ::chmod(b->executableURL().c_str(), 0755);
    Error error;
    EXPECT_FALSE(info(*b, &error));
    EXPECT_EQ(error.code(), 77);
    EXPECT_EQ(error.userInfo().at(BPLegacyErrorStringKey).stringValue(), "MismatchedBundleIDSigningIdentifier");
    EXPECT_EQ(b->codeSignatureVerificationState(), BPCodeSignatureStateIdentifierMismatch);
    struct stat st {};
    ::stat(b->executableURL().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CodeSigningState, ThePolicyByPlace) {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string sys = writeBundle(config.systemAppsDirectory(), "Sys", {});
    ASSERT_TRUE(sign(sys, "com.x.Sys", true));
    // A removable system app: its placeholder names the identifier.
    writeBundle(config.systemAppPlaceholdersDirectory(), "Rem", {{"CFBundleIdentifier", Value("com.x.Rem")}});
    const std::string rem = writeBundle(staging(), "Rem", {});
    const std::string ext = writeBundle(rem + "/PlugIns", "RemExt", {}, "appex");
    rescan();
    ASSERT_TRUE(open(sys)->isApplicableToOSVersionError("1", nullptr));

    struct Case {
        const char *name;
        std::string path;
        bool trustCache;
        bool adhoc, trust, resources, detached;
        const char *line;
    } cases[] = {
        {"system app", sys, true, true, true, false, false, "Validating as built-in: com.x.Sys"},
        {"system app, no trust cache", sys, false, true, false, false, false, nullptr},
        {"removable system app", rem, true, true, true, false, true, "Validating com.x.Rem as removable system app"},
        {"sub-bundle of one", ext, true, true, true, false, false, "as sub-bundle of removable system app"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<BPExecutableBundle> b, parent;  // a sub-bundle's parent link is weak
        if (c.path == ext) {
            parent = open(rem);
            Error error;
            auto list = BPExecutableBundle::bundlesInParentBundleSubDirectoryMatchingPredicateError<BPExecutableBundle>(
                parent, "PlugIns", nullptr, &error);
            ASSERT_TRUE(list && list->size() == 1);
            b = list->front();
        } else {
            b = open(c.path);
        }
        Error error;
        (void)info(*b, &error, false, c.trustCache);
        ASSERT_TRUE(b->lastVerifier());
        const auto &v = *b->lastVerifier();
        EXPECT_EQ(v.allowAdhocSigning, c.adhoc);
        EXPECT_EQ(v.verifyTrustCachePresence, c.trust);
        EXPECT_EQ(v.validateResources, c.resources);
        EXPECT_EQ(v.validateUsingDetachedSignature, c.detached);
        if (c.line) {
            EXPECT_TRUE(sink_.contains(c.line));
        }
    }
}

TEST_F(CodeSigningState, WithEnforcementDisabledAnAdHocUserAppIsAccepted) {
    writeFacts({{"CodeSigningStatus", Value(uint64_t{0})}});
    rescan();
    const std::string path = writeBundle(staging(), "Adhoc", {});
    ASSERT_TRUE(sign(path, "com.x.Adhoc", true));
    auto b = open(path);
    Error error;
    auto i = info(*b, &error);
    ASSERT_TRUE(i) << error.description();
    EXPECT_TRUE(i->isAdHocSigned());
    EXPECT_TRUE(sink_.contains("INTERNAL-ONLY BEHAVIOR: allowing bundle at " + path));
    std::filesystem::remove(at("/etc/corvel/device-facts.plist"));
    rescan();
    auto strict = open(path);
    EXPECT_FALSE(info(*strict, &error));
}

TEST_F(CodeSigningState, PushingOnlyVerifiedAppKinds) {
    const std::string bad = writeBundle(staging(), "Bad", {});
    auto failed = open(bad);
    Error error;
    EXPECT_FALSE(info(*failed, &error));  // unsigned
    EXPECT_TRUE(failed->updateHSMWithCodeSigningInfoWithError(&error));
    EXPECT_TRUE(sink_.contains("Not pushing signing info to HSM because state was 3"));

    const std::string kit = writeBundle(staging(), "Kit", {}, "framework");
    ASSERT_TRUE(sign(kit, "com.x.Kit"));
    auto framework = open(kit);
    ASSERT_TRUE(info(*framework, &error)) << error.description();
    EXPECT_TRUE(framework->updateHSMWithCodeSigningInfoWithError(&error));
    EXPECT_EQ(stub_->codeSigningWrites, 0);

    const std::string app = writeBundle(staging(), "App", {});
    ASSERT_TRUE(sign(app, "com.x.App"));
    auto pushed = open(app);
    ASSERT_TRUE(info(*pushed, &error));
    stub_->setCodeSigningResult = 55;
    EXPECT_FALSE(pushed->updateHSMWithCodeSigningInfoWithError(&error));
    EXPECT_EQ(error.code(), 110);
    stub_->setCodeSigningResult = 1;
    EXPECT_TRUE(pushed->updateHSMWithCodeSigningInfoWithError(&error));
    EXPECT_TRUE(stub_->codeSigningStore.count("com.x.App"));
}

// The store vouches only for the bundle in its live container: an unsigned
// bundle elsewhere with an installed app's identifier is verified (and fails).
TEST_F(CodeSigningState, TheStoreIsBelievedOnlyForABundleInItsLiveContainer) {
    const std::string id = "com.x.Installed";
    auto live = stub_->addLive(1, id);
    writeBundle(*live->url, "Installed", {{"CFBundleIdentifier", Value(id)}});
    BPCodeSigningInfo stored("Signer", "Org", id, Value::Dictionary{{"k", Value(true)}}, true, false, false, false);
    stub_->codeSigningStore[id] = stored.dictionaryRepresentation();

    Error error;
    auto container = BPBundleContainer::appBundleContainerWithIdentifierCreateIfNeededCreatedError(id, false, nullptr, &error);
    ASSERT_TRUE(container && container->bundle()) << error.description();
    auto i = info(*container->bundle(), &error);
    ASSERT_TRUE(i) << error.description();
    EXPECT_EQ(container->bundle()->codeSignatureVerificationState(), BPCodeSignatureStateFromContainerManager);
    EXPECT_EQ(i->signerIdentity(), "Signer");
    EXPECT_FALSE(sink_.contains("Verifying signature of"));

    auto impostor = open(writeBundle(staging(), "Impostor", {{"CFBundleIdentifier", Value(id)}}));
    EXPECT_FALSE(info(*impostor, &error));
    EXPECT_EQ(impostor->codeSignatureVerificationState(), BPCodeSignatureStateFailed);
}

}  // namespace

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;

class EmbeddedProfile : public BundleTest {};

// A developer whose signer chains to no anchor validates once the app's own
// profile, signed by the maker, is installed; a profile the maker did not
// sign is refused, so a bundle cannot vouch for itself.
TEST_F(EmbeddedProfile, OnlyTheMakersProfileIsInstalled) {
    namespace cs = platform::codesign;
    namespace tt = platform::trust::testing;
    const auto developer = tt::authorityChain("codesigning-unknown-signer");
    const Value profile(Value::Dictionary{{"UUID", Value("6B29FC40-CA47-1067-B31D-00DD010662DA")},
                                          {"Kind", Value("local")},
                                          {"DeveloperCertificates", Value(Value::Array{Value(developer.at(0)->der())})}});
    auto identity = [](const std::string &name) {
        cs::SigningIdentity id;
        auto chain = tt::authorityChain(name);
        id.certificate = chain.at(0);
        id.privateKey = tt::authorityKey(name);
        id.intermediates.assign(chain.begin() + 1, chain.end());
        return id;
    };
    const std::string path = writeBundle(root_.path() + "/staging", "Dev", {});
    {
        cs::SigningRequest r;
        r.identifier = "com.x.Dev";
        r.identity = identity("codesigning-unknown-signer");
        ASSERT_TRUE(cs::signCode(path, r));
    }
    auto verify = [&] {
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        return b->codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
            false, false, false, false, &error);
    };
    EXPECT_FALSE(verify());

    platform::log::MemorySink sink;
    std::vector<std::string> heard;
    auto install = [&] {
        Error error;
        auto b = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        b->installEmbeddedProvisioningProfileWithProgress([&](const std::string &s, int) { heard.push_back(s); });
    };
    // Its signer does not chain to the maker's roots: refused.
    auto selfSigned = cs::makeEmbeddedProvisioningProfile(profile, identity("codesigning-signer"));
    ASSERT_TRUE(selfSigned && corvel::testing::writeBytes(path + "/embedded.mobileprovision", *selfSigned));
    install();
    EXPECT_TRUE(sink.contains("Could not load profile at path " + path + "/embedded.mobileprovision"));
    EXPECT_EQ(heard, std::vector<std::string>{"InstallingEmbeddedProfile"});
    EXPECT_FALSE(verify());

    // The maker's: installed, and the developer's app validates through it.
    ASSERT_TRUE(tt::installAnchor("codesigning-root-ca", platform::trust::kMakerRootsFolder));
    install();
    EXPECT_TRUE(std::filesystem::exists(at(cs::kProvisioningProfilesFolder) + "/6B29FC40-CA47-1067-B31D-00DD010662DA.plist"));
    auto info = verify();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->validatedByProfile());
    EXPECT_FALSE(info->validatedByUPP());
}

}  // namespace
