// Code-signing verification over signed fixtures: valid, tampered, ad hoc,
// two organizations, a missing detached signature, the trust cache, and the
// wrist-app stub checks; signing a Mach-O again keeps its slice hashes.

#include "software/install/bp_code_signing_verifier.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "platform/codesign/code_signature.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/key.h"
#include "platform/log/log.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"
#include "software/install/bp_signature_agnostic_hasher.h"
#include "tests/support/macho_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
namespace cs = platform::codesign;
namespace trust = platform::trust;
namespace fs = std::filesystem;
using corvel::testing::MachOSlice;
using platform::Value;

cs::SigningIdentity identityOf(const std::string &name) {
    cs::SigningIdentity id;
    auto chain = trust::testing::authorityChain(name);
    id.certificate = chain.at(0);
    id.privateKey = trust::testing::authorityKey(name);
    id.intermediates.assign(chain.begin() + 1, chain.end());
    return id;
}

// A code-signing leaf of the test root naming two organizations.
cs::SigningIdentity twoOrganizations() {
    trust::CertificateTemplate t;
    t.commonName = "Corvel Test Two Orgs";
    t.organizations = {"First Org", "Second Org"};
    t.subjectKey = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    t.setValidity(30);
    t.keyUsage = trust::kKeyUsageDigitalSignature;
    t.extendedKeyUsage = {trust::kOIDCodeSigning};
    auto issuer = trust::testing::authorityCertificate("codesigning-root-ca");
    cs::SigningIdentity id;
    id.certificate = trust::issueCertificate(t, issuer.get(), *trust::testing::authorityKey("codesigning-root-ca"));
    id.privateKey = t.subjectKey;
    return id;
}

class Verification : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
    }

    // A bundle whose executable is the slice (or fat file) given.
    BPVerifierBundle makeBundle(const std::string &name, const platform::Bytes &executable,
                                  const std::string &identifier = "com.x.app") {
        const std::string dir = root.path() + "/" + name + ".app";
        fs::create_directories(dir);
        EXPECT_TRUE(platform::plist::writeFileAtomically(
            dir + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleExecutable", Value(name)}, {"CFBundleIdentifier", Value(identifier)}}),
            platform::plist::Format::Xml));
        EXPECT_TRUE(corvel::testing::writeBytes(dir + "/" + name, executable));
        return {dir, identifier, dir + "/" + name};
    }

    bool sign(const std::string &path, const std::string &identifier, std::optional<cs::SigningIdentity> identity) {
        cs::SigningRequest r;
        r.identifier = identifier;
        r.entitlements = {{"application-identifier", Value("T.com.x.app")}};
        r.identity = std::move(identity);
        platform::Error error;
        const bool ok = cs::signCode(path, r, &error);
        EXPECT_TRUE(ok) << error.description();
        return ok;
    }

    corvel::testing::TempRoot root;
};

TEST_F(Verification, Table) {
    struct Case {
        const char *name;
        std::optional<std::string> signer;  // none: ad hoc; "two": two organizations
        bool allowAdhoc;
        bool tamper;
        int64_t code;  // 0: valid
    } cases[] = {
        {"valid", "codesigning-signer", false, false, 0},
        {"tampered", "codesigning-signer", false, true, 13},
        {"adhoc-allowed", std::nullopt, true, false, 0},
        {"adhoc-refused", std::nullopt, false, false, 13},
        {"untrusted", "codesigning-unknown-signer", false, false, 13},
        {"two", std::string("two"), false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::MemorySink sink;
        BPVerifierBundle b = makeBundle(c.name, corvel::testing::machOSlice(MachOSlice{}));
        std::optional<cs::SigningIdentity> identity;
        if (c.signer) identity = *c.signer == "two" ? twoOrganizations() : identityOf(*c.signer);
        ASSERT_TRUE(sign(b.bundleURL, "com.x.app", identity));
        if (c.tamper) {
            std::fstream f(b.executableURL, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(300);
            f.put('\x7f');
        }
        BPCodeSigningVerifier v(b);
        v.allowAdhocSigning = c.allowAdhoc;
        Error error;
        const bool ok = v.performValidationWithError(&error);
        ASSERT_EQ(ok, c.code == 0) << error.description();
        if (!ok) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.userInfo().at(BPLegacyErrorStringKey).stringValue(), "ApplicationVerificationFailed");
            EXPECT_TRUE(error.userInfo().count(BPLibVordlErrorNumberKey));
            if (c.tamper) {
                EXPECT_EQ(error.userInfo().at(BPLibVordlErrorNumberKey).intValue(), int64_t{cs::kVordlErrorExecutableModified});
            }
            continue;
        }
        const BPCodeSigningInfo &info = *v.signingInfo();
        EXPECT_EQ(info.codeInfoIdentifier(), "com.x.app");
        EXPECT_EQ(info.entitlements()->at("application-identifier").stringValue(), "T.com.x.app");
        EXPECT_EQ(info.isAdHocSigned(), !c.signer);
        if (!c.signer) {
            EXPECT_FALSE(info.signerIdentity());
            EXPECT_FALSE(info.signerOrganization());
        } else if (*c.signer == "two") {
            EXPECT_EQ(info.signerOrganization(), "First Org");
            EXPECT_TRUE(sink.contains("Multiple signer organizations found for"));
        } else {
            EXPECT_EQ(info.signerOrganization(), "Corvel Test Developer");
            EXPECT_TRUE(info.signerIdentity());
        }
    }
}

TEST_F(Verification, AMissingDetachedSignatureAnswers129AfterTheFirstPass) {
    BPVerifierBundle b = makeBundle("Builtin", corvel::testing::machOSlice(MachOSlice{}), "com.ovrin.builtin");
    ASSERT_TRUE(sign(b.bundleURL, "com.ovrin.builtin", identityOf("codesigning-signer")));
    BPCodeSigningVerifier v(b);
    v.validateResources = true;
    v.validateUsingDetachedSignature = true;
    Error error;
    EXPECT_FALSE(v.performValidationWithError(&error));
    EXPECT_EQ(error.code(), 129);
    EXPECT_TRUE(v.lastOptions().at(cs::kVordlOptionValidateSignatureOnly).boolValue());
    EXPECT_FALSE(v.signingInfo());
}

TEST_F(Verification, TheTrustCacheAloneVouchesForBuiltInCode) {
    BPVerifierBundle b = makeBundle("Cached", corvel::testing::machOSlice(MachOSlice{}));
    ASSERT_TRUE(sign(b.bundleURL, "com.x.app", std::nullopt));
    BPCodeSigningVerifier unlisted(b);
    unlisted.verifyTrustCachePresence = true;
    Error error;
    EXPECT_FALSE(unlisted.performValidationWithError(&error));
    EXPECT_EQ(error.userInfo().at(BPLibVordlErrorNumberKey).intValue(), int64_t{cs::kVordlErrorNotInTrustCache});
    EXPECT_TRUE(unlisted.allowAdhocSigning);
    EXPECT_TRUE(unlisted.lastOptions().at(cs::kVordlOptionTrustCacheOnly).boolValue());
    EXPECT_TRUE(unlisted.lastOptions().at(cs::kVordlOptionAllowAdHocSigning).boolValue());

    // List the executable's hash as the manifest holds it.
    Value::Dictionary info;
    ASSERT_EQ(cs::VordlValidateSignatureAndCopyInfo(b.bundleURL, {{cs::kVordlOptionAllowAdHocSigning, Value(true)}}, &info),
              cs::kVordlSuccess);
    platform::Bytes manifestHash;
    {
        // The hash is the one the signature carries; read it back by hashing as the library does.
        cs::SigningRequest r;
        r.identifier = "probe";
        platform::Bytes detached;
        ASSERT_TRUE(cs::signCode(b.bundleURL, r, nullptr, &detached));
        auto blob = platform::plist::parse(detached);
        auto manifest = platform::plist::parse(*blob->get("Manifest")->asData());
        manifestHash = *manifest->get("ExecutableHash")->asData();
    }
    const std::string cache = root.resolve(cs::kTrustCacheFile);
    fs::create_directories(fs::path(cache).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        cache, Value(Value::Dictionary{{"CodeHashes", Value(Value::Array{Value(manifestHash)})}}), platform::plist::Format::Xml));
    ::chmod(cache.c_str(), 0644);
    BPCodeSigningVerifier listed(b);
    listed.verifyTrustCachePresence = true;
    ASSERT_TRUE(listed.performValidationWithError(&error)) << error.description();
    EXPECT_TRUE(listed.signingInfo()->isAdHocSigned());
    // A cache others may write is not believed.
    ::chmod(cache.c_str(), 0666);
    BPCodeSigningVerifier loose(b);
    loose.verifyTrustCachePresence = true;
    EXPECT_FALSE(loose.performValidationWithError(&error));
}

TEST_F(Verification, ResigningKeepsSliceHashesAndTheSignatureStaysInItsRegion) {
    MachOSlice s;
    s.is64 = true;
    BPVerifierBundle b = makeBundle("Again", corvel::testing::machOSlice(s));
    auto hashes = [&] {
        BPSignatureAgnosticHasher h(b.executableURL, std::nullopt);
        Error error;
        EXPECT_TRUE(h.performHashWithError(&error)) << error.description();
        return h.hashes();
    };
    const auto unsignedHashes = hashes();
    ASSERT_TRUE(sign(b.bundleURL, "com.x.app", identityOf("codesigning-signer")));
    const auto first = hashes();
    ASSERT_TRUE(sign(b.bundleURL, "com.x.other", std::nullopt));
    EXPECT_EQ(hashes(), first);
    EXPECT_EQ(first, unsignedHashes);
    Value::Dictionary info;
    EXPECT_EQ(cs::VordlValidateSignatureAndCopyInfo(b.bundleURL, {{cs::kVordlOptionAllowAdHocSigning, Value(true)}}, &info),
              cs::kVordlSuccess);
    EXPECT_EQ(info.at(cs::kVordlInfoSigningIdentifier).stringValue(), "com.x.other");
}

class Stubs : public Verification {
  protected:
    // A wrist app: its executable and the stub inside it.
    BPVerifierBundle makeApp(const std::string &name, const MachOSlice &stub, const std::string &stubID,
                               const platform::Bytes *executable = nullptr) {
        const platform::Bytes stubBytes = corvel::testing::machOSlice(stub);
        BPVerifierBundle b = makeBundle(name, executable ? *executable : stubBytes);
        fs::create_directories(b.bundleURL + "/_BandkitStub");
        EXPECT_TRUE(corvel::testing::writeBytes(b.bundleURL + "/_BandkitStub/BDK", stubBytes));
        EXPECT_TRUE(sign(b.bundleURL + "/_BandkitStub/BDK", stubID, identityOf("codesigning-signer")));
        // The app's executable is the stub signed by the app's developer.
        if (!executable) {
            EXPECT_TRUE(sign(b.bundleURL, "com.x.app", identityOf("codesigning-signer")));
        }
        return b;
    }
    MachOSlice stubSlice() {
        MachOSlice s;
        s.dataSections = std::vector<std::string>{"__bandkit"};
        return s;
    }
};

TEST_F(Stubs, Table) {
    MachOSlice other = stubSlice();
    other.cpuType = 16777228;
    other.cpuSubtype = 0;
    other.is64 = true;
    const platform::Bytes fat = corvel::testing::fatFile({{stubSlice()}, {other}});
    MachOSlice plain;  // no __bandkit section
    struct Case {
        const char *name;
        MachOSlice stub;
        std::string stubID;
        const platform::Bytes *executable;
        const char *message;  // none: passes
    } cases[] = {
        {"Good", stubSlice(), "com.ovrin.BDK", nullptr, nullptr},
        {"NoSection", plain, "com.ovrin.BDK", nullptr, "does not have required section __bandkit"},
        {"WrongID", stubSlice(), "com.ovrin.NotBDK", nullptr, "had unexpected signing identifier 'com.ovrin.NotBDK'"},
        {"Unchecked", stubSlice(), "com.ovrin.BDK", &fat, "Did not validate all slice hashes on executable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BPVerifierBundle b = makeApp(c.name, c.stub, c.stubID, c.executable);
        Error error;
        const bool ok = BPCodeSigningVerifier::validateBandkitV2StubExecutableBundleError(b, &error);
        EXPECT_EQ(ok, c.message == nullptr) << error.description();
        if (c.message) {
            EXPECT_EQ(error.code(), 72);
            EXPECT_EQ(error.userInfo().at(BPLegacyErrorStringKey).stringValue(), "InvalidStubExecutable");
            EXPECT_NE(error.localizedDescription().find(c.message), std::string::npos) << error.localizedDescription();
        }
    }
}

TEST_F(Stubs, AStubValidatedThroughAProfileIsRefusedAndAProfileAppCountsItsInstall) {
    const std::string folder = root.resolve(cs::kProvisioningProfilesFolder);
    fs::create_directories(folder);
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        folder + "/dev.plist",
        Value(Value::Dictionary{{"UUID", Value("B")},
                                {"Kind", Value("universal")},
                                {"DeveloperCertificates",
                                 Value(Value::Array{Value(trust::testing::authorityCertificate("codesigning-unknown-signer")->der())})}}),
        platform::plist::Format::Xml));
    ::chmod((folder + "/dev.plist").c_str(), 0644);
    const platform::Bytes stub = corvel::testing::machOSlice(stubSlice());
    BPVerifierBundle b = makeBundle("Profiled", stub);
    fs::create_directories(b.bundleURL + "/_BandkitStub");
    ASSERT_TRUE(corvel::testing::writeBytes(b.bundleURL + "/_BandkitStub/BDK", stub));
    ASSERT_TRUE(sign(b.bundleURL + "/_BandkitStub/BDK", "com.ovrin.BDK", identityOf("codesigning-unknown-signer")));
    Error error;
    EXPECT_FALSE(BPCodeSigningVerifier::validateBandkitV1StubExecutableBundleError(b, &error));
    EXPECT_EQ(error.code(), 72);
    EXPECT_NE(error.localizedDescription().find("not signed by Ovrin."), std::string::npos);

    ASSERT_TRUE(sign(b.bundleURL, "com.x.app", identityOf("codesigning-unknown-signer")));
    BPCodeSigningVerifier v(b);
    ASSERT_TRUE(v.performValidationWithError(&error)) << error.description();
    EXPECT_TRUE(v.signingInfo()->validatedByProfile());
    EXPECT_TRUE(v.signingInfo()->validatedByUPP());
    EXPECT_FALSE(v.signingInfo()->validatedByFreeProfile());
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue(kBPUPPInstallCounterKey), 1);
}

TEST_F(Stubs, ConfiguredHashesServeWhenThereIsNoStub) {
    const platform::Bytes stub = corvel::testing::machOSlice(stubSlice());
    BPVerifierBundle b = makeBundle("Configured", stub);
    BPSignatureAgnosticHasher h(b.executableURL, std::string("__bandkit"));
    Error error;
    ASSERT_TRUE(h.performHashWithError(&error));
    const uint64_t key = BPSignatureAgnosticHasher::packedNumberForCPUTypeSubtype(12, 12);
    const std::string file = root.resolve(kBPTrustedStubHashesFile);
    fs::create_directories(fs::path(file).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        file,
        Value(Value::Dictionary{{"V1", Value(Value::Dictionary{{std::to_string(key),
                                                                 Value(platform::crypto::base64Encode(h.hashes().at(key)))}})}}),
        platform::plist::Format::Xml));
    EXPECT_TRUE(BPCodeSigningVerifier::validateBandkitV1StubExecutableBundleError(b, &error)) << error.description();

    MachOSlice changed = stubSlice();
    changed.codeFill = 0x22;
    BPVerifierBundle other = makeBundle("Other", corvel::testing::machOSlice(changed));
    EXPECT_FALSE(BPCodeSigningVerifier::validateBandkitV1StubExecutableBundleError(other, &error));
    EXPECT_NE(error.localizedDescription().find("did not match stub hash for cputype 12 cpusubtype 12"), std::string::npos);
}

TEST(VordlErrorText, Forms) {
    EXPECT_EQ(BPCodeSigningVerifier::errorStringForVordlError(0x0000C002), "POSIX error 2 (No such file or directory)");
    EXPECT_EQ(BPCodeSigningVerifier::errorStringForVordlError(0x10000001), "Unknown error: 0x10000001");
    EXPECT_EQ(BPCodeSigningVerifier::errorStringForVordlError(cs::kVordlErrorUnsigned),
              cs::VordlCopyErrorString(cs::kVordlErrorUnsigned));
}

}  // namespace
