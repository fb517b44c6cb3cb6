// Signatures made and checked: a signed executable and bundle pass; a
// tampered executable or resource, a wrong signer, an expired certificate,
// an ad-hoc or missing signature are refused with their numbers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include "platform/base/sibling_temporary.h"
#include "platform/codesign/code_identity.h"
#include "platform/codesign/code_signature.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/macho_writer.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace cs = platform::codesign;
namespace trust = platform::trust;
namespace fs = std::filesystem;
using platform::Bytes;
using platform::Value;
using trust::testing::authorityCertificate;
using trust::testing::authorityChain;
using trust::testing::authorityKey;

namespace {

// The first certificate of the chain is the signer's own and the rest become its intermediates, so
// a chain of three gives one certificate and two intermediates. An empty chain throws at
// chain.at(0), before the range from begin() + 1 is formed.
cs::SigningIdentity identityOf(const std::string &name) {
    cs::SigningIdentity id;
    auto chain = authorityChain(name);
    id.certificate = chain.at(0);
    id.privateKey = authorityKey(name);
    id.intermediates.assign(chain.begin() + 1, chain.end());
    return id;
}

std::string readAll(const std::string &path) { return trust::testing::readText(path); }

// The temporary stream replaces the whole file and is closed at the end of the statement, so the
// text is in the file before the next read or check.
void writeAll(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Gives each test its own data root, with the code-signing root as an anchor and an unsigned copy
// of the sample executable to sign. Tests may change the anchors and the copy freely, since gtest
// builds a new fixture for each one.
class CodeSignatureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
        exe_ = root_.path() + "/tool";
        fs::copy_file(SAMPLE_EXECUTABLE, exe_);
        // Kept so that a test can show that a detached, failed or removed signature leaves exactly
        // these bytes.
        original_ = readAll(exe_);
    }

    // An empty signer name leaves the identity unset, which asks for an ad-hoc signature.
    cs::SigningRequest request(const std::string &signer = "codesigning-signer") {
        cs::SigningRequest r;
        r.identifier = "com.ovrin.test.tool";
        r.entitlements = {{"com.ovrin.test.granted", true}, {"keychain-access-groups", Value::Array{"group.a"}}};
        if (!signer.empty()) r.identity = identityOf(signer);
        return r;
    }
    cs::VordlError validate(const std::string &path, Value::Dictionary options = {}, Value::Dictionary *info = nullptr) {
        return cs::VordlValidateSignatureAndCopyInfo(path, options, info);
    }

    // A bundle under the root holding the sample code as its executable
    // "Sample", named by its Info.plist.
    std::string sampleBundle(const std::string &name) {
        const std::string bundle = root_.path() + "/" + name;
        fs::create_directories(bundle);
        fs::copy_file(exe_, bundle + "/Sample");
        EXPECT_TRUE(writeInfo(bundle, "Sample"));
        return bundle;
    }
    static bool writeInfo(const std::string &bundle, const std::string &executable) {
        return platform::plist::writeFileAtomically(bundle + "/Info.plist",
                                                    Value(Value::Dictionary{{"CFBundleExecutable", executable}}),
                                                    platform::plist::Format::Xml);
    }

    corvel::testing::TempRoot root_;
    std::string exe_, original_;
};

TEST_F(CodeSignatureTest, ASignedExecutableGivesItsIdentityAndEntitlements) {
    platform::Error error;
    ASSERT_TRUE(cs::signCode(exe_, request(), &error)) << error.localizedDescription();
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);  // the mode is kept

    Value::Dictionary info;
    ASSERT_EQ(validate(exe_, {}, &info), cs::kVordlSuccess);
    EXPECT_EQ(info[cs::kVordlInfoSigningIdentifier], Value("com.ovrin.test.tool"));
    EXPECT_EQ(info[cs::kVordlInfoEntitlements].get("com.ovrin.test.granted")->boolValue(), true);
    EXPECT_EQ(*info[cs::kVordlInfoSignerCertificate].asData(), authorityCertificate("codesigning-signer")->der());
    EXPECT_EQ(info[cs::kVordlInfoCertificateChain].size(), 1u);
    EXPECT_EQ(info[cs::kVordlInfoValidatedByProfile], Value(false));
    EXPECT_EQ(info[cs::kVordlInfoExecutablePath], Value(exe_));

    auto identity = cs::codeIdentityOfExecutable(exe_);
    EXPECT_TRUE(identity.isValidlySigned());
    EXPECT_EQ(identity.identifier, "com.ovrin.test.tool");
    EXPECT_EQ(identity.signer->subjectSummary(), "Corvel Test Signer");

    // Signing again replaces the signature; removing it gives back the bytes.
    auto again = request();
    again.identifier = "com.ovrin.test.renamed";
    again.entitlements = {{"com.ovrin.test.other", true}};
    ASSERT_TRUE(cs::signCode(exe_, again));
    // The same path is asked again right after its contents changed, so an answer kept from the
    // first signature would show here.
    identity = cs::codeIdentityOfExecutable(exe_);
    EXPECT_EQ(identity.identifier, "com.ovrin.test.renamed");
    EXPECT_FALSE(identity.entitlements.contains("com.ovrin.test.granted"));
    ASSERT_TRUE(cs::removeSignature(exe_));
    EXPECT_EQ(readAll(exe_), original_);
    EXPECT_EQ(validate(exe_), cs::kVordlErrorUnsigned);
    EXPECT_FALSE(cs::codeIdentityOfExecutable(exe_).isValidlySigned());
}

TEST_F(CodeSignatureTest, EachRefusalHasItsNumber) {
    // Signing succeeds with an unknown, expired or unsuitable certificate too, so it is the check,
    // not the signer, that has to refuse it. Damage is done to a copy only after this returns.
    auto signedCopy = [&](const std::string &name, const std::string &signer) {
        const std::string path = root_.path() + "/" + name;
        fs::copy_file(exe_, path);
        EXPECT_TRUE(cs::signCode(path, request(signer))) << name;
        return path;
    };
    const std::string tampered = signedCopy("tampered", "codesigning-signer");
    {
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        const char was = static_cast<char>(f.get());
        // A file stream needs a seek between a read and a write. The read also moved the position
        // on to 101, so without this the new byte would not land on the old one.
        f.seekp(100);
        // XOR with a value other than zero changes whatever byte was there: 0x41 would become
        // 0x1B.
        f.put(static_cast<char>(was ^ 0x5A));
    }
    const std::string wrongSigner = signedCopy("wrong-signer", "codesigning-unknown-signer");
    const std::string expired = signedCopy("expired", "codesigning-expired-signer");
    // A TLS server's certificate under a trusted root is still no code signer.
    ASSERT_TRUE(trust::testing::installAnchor("root-ca", trust::kCodeSigningAnchorsFolder));
    // With its root installed just above, this chain leads to an anchor, so the refusal expected
    // below is about what the certificate may be used for.
    const std::string serverCert = signedCopy("server-cert", "server");
    const std::string adhoc = signedCopy("adhoc", "");
    const std::string unsignedCopy = root_.path() + "/unsigned";
    fs::copy_file(exe_, unsignedCopy);

    // An altered manifest no longer matches its signature.
    const std::string forged = signedCopy("forged", "codesigning-signer");
    {
        std::string text = readAll(forged);
        const size_t at = text.find("com.ovrin.test.granted");
        ASSERT_NE(at, std::string::npos);
        // The prefix "com.ovrin.test." is 15 characters long, so this turns "granted" into
        // "Xranted". The length stays the same, which keeps the structure around it readable and
        // leaves the signature as the thing that fails.
        text[at + 15] = 'X';
        writeAll(forged, text);
    }

    // The ad-hoc copy appears in four rows that differ only in their options, which shows that the
    // options decide its answer.
    struct Case {
        const char *what;
        std::string path;
        Value::Dictionary options;
        cs::VordlError expected;
    } cases[] = {
        {"tampered executable", tampered, {}, cs::kVordlErrorExecutableModified},
        {"wrong signer", wrongSigner, {}, cs::kVordlErrorUntrustedSigner},
        {"expired certificate", expired, {}, cs::kVordlErrorCertificateExpired},
        {"not a code-signing certificate", serverCert, {}, cs::kVordlErrorNotCodeSigningCertificate},
        {"forged manifest", forged, {}, cs::kVordlErrorVerificationFailed},
        {"unsigned", unsignedCopy, {}, cs::kVordlErrorUnsigned},
        {"ad hoc", adhoc, {}, cs::kVordlErrorAdHocNotAllowed},
        {"ad hoc allowed", adhoc, {{cs::kVordlOptionAllowAdHocSigning, true}}, cs::kVordlSuccess},
        {"trust cache only", adhoc, {{cs::kVordlOptionTrustCacheOnly, true}}, cs::kVordlErrorNotInTrustCache},
        {"bad option", adhoc, {{cs::kVordlOptionAllowAdHocSigning, "yes"}}, cs::kVordlErrorInvalidArgument},
        {"no such file", root_.path() + "/missing", {}, cs::vordlPOSIXError(ENOENT)},
    };
    for (const auto &c : cases) {
        Value::Dictionary info;
        EXPECT_EQ(validate(c.path, c.options, &info), c.expected) << c.what;
        // An ad-hoc signature has no signer to report, and a refusal must report nothing that a
        // caller could mistake for checked facts.
        if (c.expected == cs::kVordlSuccess) {
            EXPECT_FALSE(info.contains(cs::kVordlInfoSignerCertificate)) << c.what;
        } else {
            EXPECT_TRUE(info.empty()) << c.what;
        }
    }
    // ENOENT is 2 on Linux, and the code carries it in its low digits.
    EXPECT_EQ(cs::vordlPOSIXError(ENOENT), 0x0000C002u);
    // None of them gives an identity.
    for (const auto &p : {tampered, wrongSigner, expired, adhoc, forged})
        EXPECT_FALSE(cs::codeIdentityOfExecutable(p).isValidlySigned()) << p;

    // Without the anchor the good signature is refused too, and the answer follows the anchors.
    const std::string good = signedCopy("good", "codesigning-signer");
    // Asked before the anchor goes, so that a good answer has been given once and the later
    // refusal shows it was not simply repeated.
    EXPECT_TRUE(cs::codeIdentityOfExecutable(good).isValidlySigned());
    fs::remove_all(root_.resolve(trust::kCodeSigningAnchorsFolder));
    EXPECT_EQ(validate(good), cs::kVordlErrorUntrustedSigner);
    EXPECT_FALSE(cs::codeIdentityOfExecutable(good).isValidlySigned());

    EXPECT_FALSE(cs::VordlCopyErrorString(cs::kVordlErrorExecutableModified).empty());
    EXPECT_TRUE(cs::VordlCopyErrorString(0x0000C002).empty());
}

// A signed file's answer is kept, but never past a change of the anchors it
// was judged by: each change below is seen at the very next ask, as is the
// data root moving elsewhere and back.
TEST_F(CodeSignatureTest, AKeptAnswerFollowsEachChangeOfTheAnchorsAtTheNextAsk) {
    platform::Error error;
    ASSERT_TRUE(cs::signCode(exe_, request(), &error)) << error.localizedDescription();
    // Resolved once, so these paths stay in the first root even after a later step moves the data
    // root elsewhere.
    const std::string anchors = root_.resolve(trust::kCodeSigningAnchorsFolder);
    const std::string trustFolder = anchors.substr(0, anchors.rfind('/'));
    // Holding a second root moves the data root to it, and letting it go brings the first one
    // back, which the last two steps rely on.
    std::optional<corvel::testing::TempRoot> elsewhere;
    // Each step starts from the state the one before it left, so the order matters: a rename back
    // needs the rename away. None of them touches the executable, so a changed answer comes from
    // the anchors alone.
    struct Step {
        const char *what;
        std::function<void()> change;
        bool valid;
    } steps[] = {
        {"as installed", [] {}, true},
        {"the anchors folder removed", [&] { fs::remove_all(anchors); }, false},
        {"the anchor installed again",
         [] { ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder)); },
         true},
        {"the anchor renamed out of the folder",
         [&] { fs::rename(anchors + "/codesigning-root-ca.pem", trustFolder + "/codesigning-root-ca.pem"); }, false},
        {"and back", [&] { fs::rename(trustFolder + "/codesigning-root-ca.pem", anchors + "/codesigning-root-ca.pem"); },
         true},
        {"a folder on the way renamed away", [&] { fs::rename(trustFolder, trustFolder + ".away"); }, false},
        {"and back", [&] { fs::rename(trustFolder + ".away", trustFolder); }, true},
        {"another root without anchors", [&] { elsewhere.emplace(); }, false},
        {"the first root again", [&] { elsewhere.reset(); }, true},
    };
    for (const Step &step : steps) {
        step.change();
        EXPECT_EQ(cs::codeIdentityOfExecutable(exe_).isValidlySigned(), step.valid) << step.what;
        // Both lookups are asked, this one with the file's status supplied by the caller. Neither
        // may answer from before the step.
        struct stat st {};
        ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
        EXPECT_EQ(cs::sharedCodeIdentityOfExecutable(exe_, st)->isValidlySigned(), step.valid) << step.what;
    }
}

TEST_F(CodeSignatureTest, ABundleSealsItsResources) {
    const std::string bundle = sampleBundle("Sample.bundle");
    fs::create_directories(bundle + "/sub");
    writeAll(bundle + "/a.txt", "alpha");
    writeAll(bundle + "/sub/b.txt", "beta");
    // The seal covers where a link points, as the retargeting below shows, so the link has to be
    // there before signing.
    fs::create_symlink("a.txt", bundle + "/link");
    ASSERT_TRUE(cs::signCode(bundle, request()));
    EXPECT_EQ(validate(bundle), cs::kVordlSuccess);
    EXPECT_EQ(validate(bundle + "/Sample"), cs::kVordlSuccess);  // the executable alone

    // Each change is undone before the next, so that a row fails for its own change and not for a
    // leftover. The last undo does nothing because no later check needs this bundle intact. BETA
    // is as long as beta, so the size alone would not give that change away.
    struct Change {
        const char *what;
        std::function<void()> apply, undo;
    } changes[] = {
        {"modified", [&] { writeAll(bundle + "/sub/b.txt", "BETA"); }, [&] { writeAll(bundle + "/sub/b.txt", "beta"); }},
        {"added", [&] { writeAll(bundle + "/c.txt", "new"); }, [&] { fs::remove(bundle + "/c.txt"); }},
        {"removed", [&] { fs::remove(bundle + "/a.txt"); }, [&] { writeAll(bundle + "/a.txt", "alpha"); }},
        {"link retargeted",
         [&] {
             fs::remove(bundle + "/link");
             fs::create_symlink("sub/b.txt", bundle + "/link");
         },
         [&] {
             fs::remove(bundle + "/link");
             fs::create_symlink("a.txt", bundle + "/link");
         }},
        {"Info.plist", [&] { writeAll(bundle + "/Info.plist", readAll(bundle + "/Info.plist") + " "); }, [] {}},
    };
    for (const auto &c : changes) {
        c.apply();
        EXPECT_EQ(validate(bundle), cs::kVordlErrorResourcesModified) << c.what;
        // A signature-only check does not look at the resources.
        EXPECT_EQ(validate(bundle, {{cs::kVordlOptionValidateSignatureOnly, true}}), cs::kVordlSuccess) << c.what;
        c.undo();
    }

    const std::string empty = root_.path() + "/Empty.bundle";
    fs::create_directories(empty);
    EXPECT_EQ(validate(empty), cs::kVordlErrorNoBundleExecutable);
    // The fixture's executable does exist at this path, one level above the bundle, so the refusal
    // is for leaving the bundle and not for a missing file.
    ASSERT_TRUE(writeInfo(empty, "../tool"));
    EXPECT_EQ(validate(empty), cs::kVordlErrorNoBundleExecutable);
    EXPECT_FALSE(cs::signCode(empty, request()));
}

TEST_F(CodeSignatureTest, DetachedSignaturesAndTheSoftwareSigningRoots) {
    Bytes blob;
    ASSERT_TRUE(cs::signCode(exe_, request(), nullptr, &blob));
    EXPECT_EQ(readAll(exe_), original_);
    EXPECT_EQ(validate(exe_), cs::kVordlErrorUnsigned);
    // The file itself still counts as unsigned; it passes only with the blob handed in with the
    // check.
    EXPECT_EQ(validate(exe_, {{cs::kVordlOptionDetachedSignature, Value(blob)}}), cs::kVordlSuccess);
    Bytes other = blob;
    // Flips one bit in the middle. The error may depend on the part of the blob it falls in, so
    // only the failure is asserted.
    other[other.size() / 2] ^= 1;
    EXPECT_NE(validate(exe_, {{cs::kVordlOptionDetachedSignature, Value(other)}}), cs::kVordlSuccess);

    // Code signed under the maker's root passes only when its roots are asked for.
    trust::CertificateTemplate t;
    t.commonName = "Maker Software Signing";
    t.subjectKey = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    t.keyUsage = trust::kKeyUsageDigitalSignature;
    t.extendedKeyUsage = {trust::kOIDCodeSigning};
    t.setValidity(1);
    auto makerSigner = trust::issueCertificate(t, authorityCertificate("maker-root-ca").get(), *authorityKey("maker-root-ca"));
    ASSERT_TRUE(makerSigner);
    auto r = request("");
    r.identity = cs::SigningIdentity{makerSigner, t.subjectKey, {}};
    ASSERT_TRUE(cs::signCode(exe_, r));
    // The root goes into the maker's folder and not among the code-signing anchors, so the signer
    // stays untrusted until the option brings that folder in.
    ASSERT_TRUE(trust::testing::installAnchor("maker-root-ca", trust::kMakerRootsFolder));
    EXPECT_EQ(validate(exe_), cs::kVordlErrorUntrustedSigner);
    EXPECT_EQ(validate(exe_, {{cs::kVordlOptionUseSoftwareSigningCertificate, true}}), cs::kVordlSuccess);
}

TEST_F(CodeSignatureTest, AMachOKeepsItsSignatureInItsRegionAndSigningAgainTouchesNothingElse) {
    corvel::testing::MachOLayout layout;
    const Bytes original = corvel::testing::machOSlice(corvel::testing::MachOSlice{}, &layout);
    const std::string macho = root_.path() + "/macho";
    ASSERT_TRUE(corvel::testing::writeBytes(macho, original));
    EXPECT_EQ(validate(macho), cs::kVordlErrorUnsigned);
    ASSERT_TRUE(cs::signCode(macho, request()));
    const std::string first = readAll(macho);
    ASSERT_TRUE(cs::signCode(macho, request("")));
    const std::string second = readAll(macho);
    EXPECT_EQ(validate(macho, {{cs::kVordlOptionAllowAdHocSigning, true}}), cs::kVordlSuccess);
    // Everything before the region is the same but for the three sizes.
    ASSERT_GE(first.size(), layout.signatureOffset);
    ASSERT_GE(second.size(), layout.signatureOffset);
    for (size_t i = 0; i < layout.signatureOffset; ++i) {
        // Each size is a field of four bytes: one at offset 100 would cover 100 to 103. These may
        // change with the signature's length; a difference at any other offset fails the test.
        const bool size = (i >= layout.linkeditVMSizeOffset && i < layout.linkeditVMSizeOffset + 4) ||
                          (i >= layout.linkeditFileSizeOffset && i < layout.linkeditFileSizeOffset + 4) ||
                          (i >= layout.signatureSizeOffset && i < layout.signatureSizeOffset + 4);
        if (!size) {
            // The cast matters where char is signed: the byte 0xCF is 207 in original but -49 in
            // the string, and without the cast equal bytes would compare unequal.
            ASSERT_EQ(first[i], static_cast<char>(original[i])) << i;
        }
    }
    std::string tampered = second;
    // This byte belongs to the code and not to the signature region, so the signature is intact
    // and it is the executable's hash that no longer matches.
    tampered[layout.codeOffset] ^= 1;
    writeAll(macho, tampered);
    EXPECT_EQ(validate(macho, {{cs::kVordlOptionAllowAdHocSigning, true}}), cs::kVordlErrorExecutableModified);
}

TEST_F(CodeSignatureTest, BytesAfterAMachORegionOutliveSigningAndItsRemoval) {
    corvel::testing::MachOLayout layout;
    Bytes original = corvel::testing::machOSlice(corvel::testing::MachOSlice{}, &layout);
    const std::string tail = "bytes the region does not name";
    original.insert(original.end(), tail.begin(), tail.end());
    const std::string macho = root_.path() + "/macho";
    ASSERT_TRUE(corvel::testing::writeBytes(macho, original));
    // The second pass signs a file that is already signed, so it also shows that replacing a
    // signature keeps the tail at the end.
    for (const std::string signer : {"codesigning-signer", ""}) {
        SCOPED_TRACE(signer);
        ASSERT_TRUE(cs::signCode(macho, request(signer)));
        const std::string signedText = readAll(macho);
        ASSERT_GE(signedText.size(), tail.size());
        EXPECT_EQ(signedText.substr(signedText.size() - tail.size()), tail);
        EXPECT_EQ(validate(macho, {{cs::kVordlOptionAllowAdHocSigning, true}}), cs::kVordlSuccess);
    }
    ASSERT_TRUE(cs::removeSignature(macho));
    EXPECT_EQ(validate(macho), cs::kVordlErrorUnsigned);
    const std::string unsignedText = readAll(macho);
    // The size leaves no room for remains of the region: the 30 bytes of the tail start exactly
    // where the signature began.
    EXPECT_EQ(unsignedText.size(), layout.signatureOffset + tail.size());
    EXPECT_EQ(unsignedText.substr(layout.signatureOffset), tail);
}

// A signer killed midway leaves the bundle's code as it was; the copy it
// was writing goes before the next signing seals the bundle's resources.
TEST_F(CodeSignatureTest, AKilledSignersCopyIsNotSealedIntoTheBundle) {
    const std::string bundle = sampleBundle("Sample.bundle");
    // Killed once the code is copied, as the signature goes after it.
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { cs::signCode(bundle, request()); }, original_.size()));
    EXPECT_EQ(readAll(bundle + "/Sample"), original_);
    ASSERT_EQ(corvel::testing::entryNames(bundle).size(), 3u);

    // Age is what lets the next signing remove the leftover; a fresh one is sealed, as a later
    // test shows.
    corvel::testing::ageEntries(bundle);
    ASSERT_TRUE(cs::signCode(bundle, request()));
    EXPECT_EQ(corvel::testing::entryNames(bundle), (std::vector<std::string>{"Info.plist", "Sample"}));
    EXPECT_EQ(validate(bundle), cs::kVordlSuccess);
}

TEST_F(CodeSignatureTest, AnotherSignersCopyAtWorkIsNotSealedIntoTheBundle) {
    const std::string bundle = sampleBundle("Sample.bundle");
    // A second signer of the same bundle, its copy of the code locked while written.
    std::string copy;
    // The descriptor stays open until after the signing, because the lock that marks the copy as
    // being written lasts only while it is held.
    const int other = platform::createSiblingTemporary(bundle + "/Sample", &copy);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "part", 4), 4);
    ASSERT_TRUE(cs::signCode(bundle, request()));
    // The other signer ends: its copy goes from the bundle (renamed over the code, or removed).
    ::unlink(copy.c_str());
    ::close(other);
    // Checked only once the copy is gone. Had signing sealed it, its absence would now count as a
    // removed resource and the check would fail.
    EXPECT_EQ(validate(bundle), cs::kVordlSuccess);
}

// What no writer holds beside the code stays in the bundle however fresh:
// a signing that left it out would make a bundle that does not verify.
TEST_F(CodeSignatureTest, AFreshFileBesideTheCodeThatNoWriterHoldsIsSealed) {
    struct Case {
        const char *name;
        // An assertion that fails inside this function ends only the function, so the entry count
        // taken after it is what stops a row whose preparation failed.
        std::function<void(const std::string &bundle)> leave;
    } cases[] = {
        {"a copy a signer killed a moment ago left",
         [&](const std::string &bundle) {
             ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { cs::signCode(bundle, request()); },
                                                             original_.size()));
         }},
        {"a resource named like a copy of the code",
         [](const std::string &bundle) { std::ofstream(bundle + "/.Sample.backup") << "kept"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one bundle name, and copying the executable into a folder that already
        // has one would throw.
        fs::remove_all(root_.path() + "/Fresh.bundle");
        const std::string bundle = sampleBundle("Fresh.bundle");
        c.leave(bundle);
        ASSERT_EQ(corvel::testing::entryNames(bundle).size(), 3u);
        ASSERT_TRUE(cs::signCode(bundle, request()));
        EXPECT_EQ(corvel::testing::entryNames(bundle).size(), 3u);
        // An extra file that the seal left out would count as added, so success shows that the
        // third entry is sealed.
        EXPECT_EQ(validate(bundle), cs::kVordlSuccess);
    }
}

TEST_F(CodeSignatureTest, ASignatureTooLargeToBeReadBackIsNotMade) {
    cs::SigningRequest r = request("");
    // 5u << 20 is 5,242,880 bytes, enough to push the signature past the size that can be read
    // back, so signing must fail before it replaces anything.
    r.entitlements["com.ovrin.test.large"] = Value(Bytes(5u << 20, 0x42));
    platform::Error error;
    EXPECT_FALSE(cs::signCode(exe_, r, &error));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole executables.
    EXPECT_TRUE(readAll(exe_) == original_) << "the executable changed";
}

TEST_F(CodeSignatureTest, TheTrustCacheIsBelievedOnlyWhenTheSuperuserAloneWritesIt) {
    ASSERT_TRUE(cs::signCode(exe_, request("")));
    const Value::Dictionary cacheOnly{{cs::kVordlOptionTrustCacheOnly, true}};
    EXPECT_EQ(validate(exe_, cacheOnly), cs::kVordlErrorNotInTrustCache);
    Bytes detached;
    // This second, detached signature is made only to read the executable's hash out of its
    // manifest. The signature already in the file does not alter that hash, or the cached entry
    // would not match below.
    ASSERT_TRUE(cs::signCode(exe_, request(""), nullptr, &detached));
    auto blob = platform::plist::parse(detached);
    auto manifest = platform::plist::parse(*blob->get("Manifest")->asData());
    const std::string cache = root_.resolve(cs::kTrustCacheFile);
    fs::create_directories(fs::path(cache).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        cache, Value(Value::Dictionary{{"CodeHashes", Value(Value::Array{*manifest->get("ExecutableHash")})}}),
        platform::plist::Format::Xml));
    ::chmod(cache.c_str(), 0644);
    // A file the superuser wrote needs no change of owner. Anyone else must hand it over, and the
    // test is skipped where the system forbids that.
    if (::geteuid() != 0 && ::chown(cache.c_str(), 0, 0) != 0) GTEST_SKIP() << "the cache must be the superuser's";
    EXPECT_EQ(validate(exe_, cacheOnly), cs::kVordlSuccess);
    ::chmod(cache.c_str(), 0664);
    // 0664 differs from 0644 only in the group's write bit. That alone makes the cache
    // disbelieved, though its contents are unchanged.
    EXPECT_EQ(validate(exe_, cacheOnly), cs::kVordlErrorNotInTrustCache);
}

TEST_F(CodeSignatureTest, ADeveloperSignerCountsThroughAProfileThatNamesIt) {
    ASSERT_TRUE(cs::signCode(exe_, request("codesigning-unknown-signer")));
    // Without a profile the signer leads to no anchor, so the success below is owed to the profile
    // alone.
    EXPECT_EQ(validate(exe_), cs::kVordlErrorUntrustedSigner);
    const std::string folder = root_.resolve(cs::kProvisioningProfilesFolder);
    fs::create_directories(folder);
    // Both kinds go into the same file, so the second replaces the first and the store holds one
    // profile at a time.
    for (const char *kind : {"local", "universal"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            folder + "/profile.plist",
            Value(Value::Dictionary{{"UUID", Value("A")},
                                    {"Kind", Value(kind)},
                                    {"DeveloperCertificates",
                                     Value(Value::Array{Value(authorityCertificate("codesigning-unknown-signer")->der())})}}),
            platform::plist::Format::Xml));
        ::chmod((folder + "/profile.plist").c_str(), 0644);
        Value::Dictionary info;
        ASSERT_EQ(validate(exe_, {}, &info), cs::kVordlSuccess);
        EXPECT_TRUE(info.at(cs::kVordlInfoValidatedByProfile).boolValue());
        EXPECT_EQ(info.at(cs::kVordlInfoValidatedByUniversalProfile).boolValue(), std::string(kind) == "universal");
        EXPECT_EQ(info.at(cs::kVordlInfoValidatedByLocalProfile).boolValue(), std::string(kind) == "local");
    }
    // A profile others may write is not believed.
    ::chmod((folder + "/profile.plist").c_str(), 0666);
    // The contents are those that just passed; only the mode differs.
    EXPECT_EQ(validate(exe_), cs::kVordlErrorUntrustedSigner);
}

// What a bundle holds is its maker's to change while it is checked: a pipe
// swapped in for a file between the look at it and its reading is not waited
// on, and a link swapped in for the executable or a folder is not followed,
// so what is checked is what is in the bundle.
TEST_F(CodeSignatureTest, WhatIsSwappedInAfterTheLookIsNeitherWaitedOnNorFollowed) {
    const Value::Dictionary adHoc{{cs::kVordlOptionAllowAdHocSigning, true}, {cs::kVordlOptionLogResourceErrors, false}};
    // The bundle is checked once before any swapping, so that a later refusal is known to come
    // from the swap or the prepared change and not from a bundle that never passed.
    auto signedBundle = [&](const std::string &bundle) {
        fs::create_directories(bundle + "/sub");
        writeAll(bundle + "/tool", std::string(4096, 't'));
        writeAll(bundle + "/r.txt", "resource");
        writeAll(bundle + "/sub/s.txt", "sealed");
        EXPECT_TRUE(writeInfo(bundle, "tool"));
        EXPECT_TRUE(cs::signCode(bundle, request("")));
        EXPECT_EQ(validate(bundle, adHoc), cs::kVordlSuccess);
    };
    using Prepare = std::function<void(const std::string &bundle, const std::string &partner)>;
    // Opening a pipe that no one writes to blocks an ordinary reader, so a check that opened it
    // that way would never return.
    const Prepare pipe = [](const std::string &, const std::string &partner) { ::mkfifo(partner.c_str(), 0600); };
    // A link to a copy of what the bundle holds at the name, which is then
    // changed in the bundle: following the link would check the old one.
    auto linkToCopyOf = [](const std::string &name, std::function<void(const std::string &bundle)> change) -> Prepare {
        return [name, change](const std::string &bundle, const std::string &partner) {
            // The copy has to come before the change, so that the link leads to contents that
            // still match the seal while the bundle's own no longer do.
            fs::copy(bundle + "/" + name, partner + ".target", fs::copy_options::recursive);
            fs::create_symlink(partner + ".target", partner);
            change(bundle);
        };
    };
    struct Case {
        const char *what;
        const char *swapped;  // in the bundle
        Prepare prepare;
        bool alone;    // the executable checked by itself
        // With a pipe, the genuine file is in place part of the time and a check may rightly pass.
        // With a link, the bundle's own contents are already changed, so neither state is valid
        // and a single pass means the link was followed.
        bool mayPass;  // whether a check may pass at all
    } cases[] = {
        {"a pipe for a resource", "r.txt", pipe, false, true},
        {"a pipe for the executable", "tool", pipe, false, true},
        {"a pipe for the executable checked alone", "tool", pipe, true, true},
        {"a link for the executable, to a signed one", "tool",
         linkToCopyOf("tool", [](const std::string &bundle) {
             writeAll(bundle + "/tool", readAll(bundle + "/tool").replace(0, 1, "T"));
         }),
         false, false},
        {"a link for a folder, to a sealed one", "sub",
         linkToCopyOf("sub", [](const std::string &bundle) { writeAll(bundle + "/sub/s.txt", "changed"); }), false,
         false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle = root_.path() + "/Swap" + std::to_string(++n) + ".bundle";
        const std::string partner = root_.path() + "/partner" + std::to_string(n);
        signedBundle(bundle);
        c.prepare(bundle, partner);
        const std::string swapped = bundle + "/" + c.swapped, checked = c.alone ? swapped : bundle;
        int rounds = 0, passes = 0;
        // The check is repeated while the name changes between the bundle's entry and its partner.
        // For the pipe rows nothing is asserted afterwards: that the rounds come to an end is the
        // result.
        corvel::testing::runWhileSwapping(swapped, partner, 3000, [&] {
            ++rounds;
            if (validate(checked, adHoc) == cs::kVordlSuccess) ++passes;
        });
        if (!c.mayPass) {
            EXPECT_EQ(passes, 0) << "of " << rounds << " checks";
        }
    }
}

}  // namespace
