// Chains judged under each policy: the trusted paths, and each failure with
// the result and reason callers read.

#include <gtest/gtest.h>

#include "platform/trust/certificate_builder.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "tests/support/test_support.h"

namespace trust = platform::trust;
using platform::Bytes;
using platform::Value;
using trust::CertificateRef;
using trust::Policy;
using trust::testing::authorityCertificate;
using trust::testing::authorityChain;

namespace {

// What one evaluation gave. The code is 0 when trusted and -1 when no Trust could be created, so a
// setup failure is not mistaken for a verdict.
struct Outcome {
    bool trusted;
    trust::TrustResultType result;
    int64_t code;
};

// Runs one evaluation from start to end. Anchors are names of test authorities: when absent, the
// setter is not called and the policies' own folders apply, which differs from passing an empty
// list. Without a date, the Trust keeps its default time.
Outcome judge(std::vector<CertificateRef> chain, std::vector<trust::PolicyRef> policies,
              std::optional<std::vector<std::string>> anchors, std::optional<Value::Date> when = std::nullopt) {
    auto t = trust::Trust::create(std::move(chain), std::move(policies));
    if (!t) return {false, trust::kSecTrustResultInvalid, -1};
    if (anchors) {
        std::vector<CertificateRef> certs;
        for (const auto &a : *anchors) certs.push_back(authorityCertificate(a));
        t->setAnchorCertificates(certs);
    }
    if (when) t->setVerifyDate(*when);
    platform::Error error;
    const bool trusted = t->evaluate(&error);
    // Checked on each call, so every test that uses this helper also proves that the returned
    // verdict and the stored result agree.
    EXPECT_EQ(trusted, trust::isTrusted(t->result()));
    return {trusted, t->result(), trusted ? 0 : error.code()};
}

// Follows one Trust object through its life: the result is Invalid until evaluate() runs, and the
// chain and key are read after it.
TEST(TrustEvaluation, ATrustedChainEndsAtItsAnchor) {
    auto t = trust::Trust::create(authorityChain("server"), {Policy::ssl(true, "localhost")});
    ASSERT_TRUE(t);
    t->setAnchorCertificates({authorityCertificate("root-ca")});
    EXPECT_EQ(t->result(), trust::kSecTrustResultInvalid);
    ASSERT_TRUE(t->evaluate());
    // Unspecified is a trusted result: the chain is good and no explicit user decision was
    // involved.
    EXPECT_EQ(t->result(), trust::kSecTrustResultUnspecified);
    // Two certificates come from the chain file and the third is the root, which evaluation adds
    // from the anchors. Index 2 is therefore the root, and index 3 is past the end and gives null.
    ASSERT_EQ(t->certificateCount(), 3u);
    EXPECT_TRUE(*t->certificateAtIndex(2) == *authorityCertificate("root-ca"));
    EXPECT_FALSE(t->certificateAtIndex(3));
    EXPECT_TRUE(t->copyPublicKey()->matches(*trust::testing::authorityKey("server")));
    EXPECT_STREQ(trust::trustResultName(t->result()), "kSecTrustResultUnspecified");
}

TEST(TrustEvaluation, EachFailureHasItsResultAndReason) {
    using R = trust::TrustResultType;
    const auto recoverable = trust::kSecTrustResultRecoverableTrustFailure;
    const std::vector<std::string> root = {"root-ca"};
    const Value::Date longAgo = Value::Date::fromUnixTime(1e9);  // 2001

    Bytes tampered = authorityCertificate("server")->der();
    // Flipping one bit leaves the lengths alone, so the certificate still parses below; reading
    // does not check the signature, only evaluation does.
    tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
    auto tamperedLeaf = trust::Certificate::fromDER(tampered);
    ASSERT_TRUE(tamperedLeaf);

    // One row per failure. Only the bad signature is fatal; the others are recoverable. A missing
    // intermediate reports an untrusted root, since the path never reaches the anchor. The client
    // row names no host, so key usage is the only thing left to fail. In the two-policy row
    // basicX509 alone would pass, so the outcome must come from the failing ssl policy.
    struct Case {
        const char *what;
        std::vector<CertificateRef> chain;
        std::vector<trust::PolicyRef> policies;
        std::optional<std::vector<std::string>> anchors;
        std::optional<Value::Date> when;
        R result;
        int64_t code;
    } cases[] = {
        {"unknown authority", authorityChain("unknown-server"), {Policy::ssl(true, "localhost")}, root, {}, recoverable,
         trust::kErrorUntrustedRoot},
        {"expired", authorityChain("expired-server"), {Policy::ssl(true, "localhost")}, root, {}, recoverable,
         trust::kErrorExpired},
        {"not yet valid", authorityChain("server"), {Policy::basicX509()}, root, longAgo, recoverable,
         trust::kErrorNotYetValid},
        {"a time past any certificate's", authorityChain("server"), {Policy::basicX509()}, root, Value::Date{1e300},
         recoverable, trust::kErrorExpired},
        {"a time before any certificate's", authorityChain("server"), {Policy::basicX509()}, root,
         Value::Date{-1e300}, recoverable, trust::kErrorNotYetValid},
        {"other host", authorityChain("server"), {Policy::ssl(true, "example.com")}, root, {}, recoverable,
         trust::kErrorHostNameMismatch},
        {"other address", authorityChain("server"), {Policy::ssl(true, "10.0.0.1")}, root, {}, recoverable,
         trust::kErrorHostNameMismatch},
        {"client as server", authorityChain("client"), {Policy::ssl(true)}, root, {}, recoverable,
         trust::kErrorKeyUsage},
        {"intermediate missing", {authorityCertificate("server")}, {Policy::basicX509()}, root, {}, recoverable,
         trust::kErrorUntrustedRoot},
        {"bad signature", {tamperedLeaf, authorityCertificate("intermediate-ca")}, {Policy::basicX509()}, root, {},
         trust::kSecTrustResultFatalTrustFailure, trust::kErrorBadSignature},
        {"server as code signer", authorityChain("server"), {Policy::codeSigning()}, root, {}, recoverable,
         trust::kErrorKeyUsage},
        {"host pairing without its root", authorityChain("server"), {Policy::hostPairing()}, std::nullopt, {},
         recoverable, trust::kErrorUntrustedRoot},
        {"worst of two policies", authorityChain("server"), {Policy::basicX509(), Policy::ssl(true, "example.com")},
         root, {}, recoverable, trust::kErrorHostNameMismatch},
    };
    for (const auto &c : cases) {
        // A new data root for each row keeps anchors installed elsewhere from turning an expected
        // failure into a pass.
        corvel::testing::TempRoot fresh;  // no anchor folders
        Outcome o = judge(c.chain, c.policies, c.anchors, c.when);
        EXPECT_FALSE(o.trusted) << c.what;
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(o.code, c.code) << c.what;
    }

    // The same chains pass where they should.
    EXPECT_TRUE(judge(authorityChain("server"), {Policy::ssl(true, "127.0.0.1")}, root).trusted);
    // These calls name their anchors, so they do not depend on any folder under the data root. The
    // address matches because the server certificate lists ::1 among its IP addresses.
    EXPECT_TRUE(judge(authorityChain("server"), {Policy::ssl(true, "::1")}, root).trusted);
    EXPECT_TRUE(judge(authorityChain("client"), {Policy::ssl(false)}, root).trusted);
    // The same chain and policy failed in the table when no anchors were given; supplying the root
    // is what makes it pass.
    EXPECT_TRUE(judge(authorityChain("server"), {Policy::hostPairing()}, root).trusted);
    EXPECT_TRUE(judge(authorityChain("codesigning-signer"), {Policy::codeSigning()},
                      std::vector<std::string>{"codesigning-root-ca"}).trusted);
    // A certificate that is its own anchor (a development signer).
    EXPECT_TRUE(judge({authorityCertificate("maker-leaf")}, {Policy::basicX509()},
                      std::vector<std::string>{"maker-leaf"}).trusted);
    // An empty chain or an empty policy list is refused at creation, before anything can be
    // evaluated.
    EXPECT_FALSE(trust::Trust::create({}, {Policy::basicX509()}));
    EXPECT_FALSE(trust::Trust::create(authorityChain("server"), {}));
}

// No call here names anchors, so each verdict depends on what the folders hold at that moment. The
// failing check must come before the matching install.
TEST(TrustEvaluation, PoliciesReadTheirAnchorsUnderTheDataRoot) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(judge(authorityChain("server"), {Policy::basicX509()}, std::nullopt).code, trust::kErrorUntrustedRoot);
    ASSERT_TRUE(trust::testing::installAnchor("root-ca", trust::kSystemAnchorsFolder));
    // The ssl policy reads the same system folder as basicX509, so the one installed root serves
    // both.
    EXPECT_TRUE(judge(authorityChain("server"), {Policy::ssl(true, "localhost")}, std::nullopt).trusted);
    // Code signatures do not use the system anchors.
    EXPECT_EQ(judge(authorityChain("codesigning-signer"), {Policy::codeSigning()}, std::nullopt).code,
              trust::kErrorUntrustedRoot);
    // A DER anchor file is read too.
    std::filesystem::create_directories(root.resolve(trust::kCodeSigningAnchorsFolder));
    // Kept in a variable so that data() and size() below refer to the same living buffer.
    const Bytes der = authorityCertificate("codesigning-root-ca")->der();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next evaluation reads it.
    std::ofstream(root.resolve(trust::kCodeSigningAnchorsFolder) + "/root.der", std::ios::binary)
        .write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
    EXPECT_TRUE(judge(authorityChain("codesigning-signer"), {Policy::codeSigning()}, std::nullopt).trusted);
}

// Shows the three things a pinned chain needs: the maker's root, a marked intermediate and a
// marked leaf. Each refusal below lacks one of them, and its error code tells which kind.
TEST(TrustEvaluation, APinnedChainIsAcceptedAndASubstituteRefused) {
    corvel::testing::TempRoot root;
    auto pinned = Policy::pinnedChain("TestResponse", trust::testing::kTestIntermediateMarker,
                                      trust::testing::kTestLeafMarker);
    ASSERT_TRUE(trust::testing::installAnchor("maker-root-ca", trust::kMakerRootsFolder));
    // Even a root the system trusts does not stand in for the maker's.
    ASSERT_TRUE(trust::testing::installAnchor("unknown-root-ca", trust::kSystemAnchorsFolder));

    auto ok = trust::Trust::create(authorityChain("maker-leaf"), {pinned});
    ASSERT_TRUE(ok->evaluate());
    // Leaf, intermediate and the root found in the maker's folder.
    EXPECT_EQ(ok->certificateCount(), 3u);

    Outcome substitute = judge(authorityChain("substitute-leaf"), {pinned}, std::nullopt);
    EXPECT_FALSE(substitute.trusted);
    EXPECT_EQ(substitute.code, trust::kErrorUntrustedRoot);
    // The substitute chain passes basicX509 through the system anchors, so the refusal above comes
    // from the pinning and not from a broken chain.
    EXPECT_TRUE(judge(authorityChain("substitute-leaf"), {Policy::basicX509()}, std::nullopt).trusted);

    // The code is a missing marker and not an untrusted root: this chain does reach the maker's
    // root and fails only on its leaf.
    Outcome unmarked = judge(authorityChain("maker-unmarked-leaf"), {pinned}, std::nullopt);
    EXPECT_EQ(unmarked.result, trust::kSecTrustResultRecoverableTrustFailure);
    EXPECT_EQ(unmarked.code, trust::kErrorMissingMarker);

    // A marked leaf issued straight by the root has no marked intermediate.
    trust::CertificateTemplate t;
    t.commonName = "Straight";
    t.subjectKey = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    t.setValidity(1);
    // The leaf marker is present, so the missing intermediate is the only thing left to refuse.
    // The critical flag keeps its default, false.
    t.extensions.push_back({trust::testing::kTestLeafMarker, {0x05, 0x00}});
    // The issuer's certificate is a temporary that lives until this statement ends, so the raw
    // pointer stays valid during the call.
    auto straight = trust::issueCertificate(t, authorityCertificate("maker-root-ca").get(),
                                            *trust::testing::authorityKey("maker-root-ca"));
    ASSERT_TRUE(straight);
    // The path is only leaf and root. With no intermediate to carry the marker the check must
    // fail, not be skipped.
    EXPECT_EQ(judge({straight}, {pinned}, std::nullopt).code, trust::kErrorMissingMarker);
}

}  // namespace
