// Certificates made by the builder and read back: the facts callers read,
// both encodings, and input that holds no certificate.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/trust/certificate_builder.h"
#include "platform/trust/tests/test_authorities.h"

namespace trust = platform::trust;
namespace crypto = platform::crypto;
using platform::Bytes;
using platform::Value;
using trust::testing::authorityCertificate;
using trust::testing::authorityChain;

namespace {

// Reads certificates made by the build, so the expected names, addresses and markers here must
// change together with the tool that makes them.
TEST(TrustCertificate, FactsOfTheTestAuthorities) {
    auto signer = authorityCertificate("codesigning-signer");
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->subjectSummary(), "Corvel Test Signer");
    EXPECT_EQ(signer->organizations(), std::vector<std::string>{"Corvel Test Developer"});
    EXPECT_FALSE(signer->isCertificateAuthority());
    EXPECT_FALSE(signer->isSelfIssued());
    // A substring is enough here, so the check does not depend on how the rest of the issuer name
    // is laid out.
    EXPECT_NE(signer->issuerName().find("Corvel Test Code Signing Root CA"), std::string::npos);
    // Sixteen bytes is the length the builder gives a serial number when the template sets none.
    EXPECT_EQ(signer->serialNumber().size(), 16u);
    EXPECT_LT(signer->notValidBefore(), Value::Date::now());
    EXPECT_GT(signer->notValidAfter(), Value::Date::now());
    EXPECT_TRUE(signer->publicKey()->matches(*trust::testing::authorityKey("codesigning-signer")));

    // This certificate must parse although its validity has ended; expiry is judged in trust
    // evaluation, not on reading.
    auto expired = authorityCertificate("expired-server");
    ASSERT_TRUE(expired);
    EXPECT_LT(expired->notValidAfter(), Value::Date::now());

    auto server = authorityCertificate("server");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->dnsNames(), std::vector<std::string>{"localhost"});
    EXPECT_EQ(server->ipAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(server->publicKey()->type(), crypto::KeyType::kRSA);

    auto root = authorityCertificate("root-ca");
    EXPECT_TRUE(root->isCertificateAuthority());
    EXPECT_TRUE(root->isSelfIssued());

    auto marked = authorityCertificate("maker-intermediate-ca");
    EXPECT_TRUE(marked->hasExtension(trust::testing::kTestIntermediateMarker));
    // 05 00 is the DER of NULL: the value comes back as the extension's raw content, without its
    // OID or critical flag.
    EXPECT_EQ(marked->extensionValue(trust::testing::kTestIntermediateMarker), (Bytes{0x05, 0x00}));
    EXPECT_FALSE(marked->hasExtension(trust::testing::kTestLeafMarker));
    // Text that is no OID counts as an absent extension rather than an error.
    EXPECT_FALSE(marked->hasExtension("not an oid"));
}

// Equality and fingerprints must survive both encodings, so a certificate loaded from DER matches
// the same one loaded from PEM.
TEST(TrustCertificate, EncodingsRoundTripAndGarbageIsRefused) {
    auto server = authorityCertificate("server");
    auto fromDer = trust::Certificate::fromDER(server->der());
    ASSERT_TRUE(fromDer);
    EXPECT_TRUE(*fromDer == *server);
    EXPECT_EQ(fromDer->fingerprint(), server->fingerprint());
    EXPECT_NE(server->fingerprint(), authorityCertificate("client")->fingerprint());
    auto fromPem = trust::Certificate::fromPEM(server->pem());
    ASSERT_TRUE(fromPem);
    EXPECT_TRUE(*fromPem == *server);

    // The chain file holds the leaf first, then its intermediate, and leaves out the root; the
    // trust tests count on that order and size.
    auto chain = authorityChain("server");
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(*chain[0] == *server);
    EXPECT_TRUE(*chain[1] == *authorityCertificate("intermediate-ca"));

    Bytes der = server->der();
    // One byte after a complete certificate is enough for a refusal: the input must be the
    // certificate and nothing more.
    der.push_back(0);
    platform::Error error;
    EXPECT_FALSE(trust::Certificate::fromDER(der, &error));
    EXPECT_EQ(error.code(), trust::kErrorInvalidCertificate);
    // Half the bytes leave the outer SEQUENCE announcing more content than is there.
    der.resize(der.size() / 2);
    EXPECT_FALSE(trust::Certificate::fromDER(der));
    EXPECT_FALSE(trust::Certificate::fromDER({}));
    // The armour and base64 are well formed, but AAAA decodes to three zero bytes, which are no
    // certificate.
    EXPECT_FALSE(trust::Certificate::fromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_TRUE(trust::Certificate::allFromPEM("nothing here").empty());
}

// The same template is reused and altered from step to step, so the order of the checks matters.
TEST(TrustCertificate, BuilderNamesAndItsRefusals) {
    auto key = crypto::Key::generateEC(crypto::Curve::kP256);
    trust::CertificateTemplate t;
    t.organizations = {"First Org", "Second Org"};
    t.subjectKey = key;
    t.setValidity(1);
    auto cert = trust::issueCertificate(t, nullptr, *key);
    ASSERT_TRUE(cert);
    EXPECT_FALSE(cert->commonName());
    // With no common name, the summary falls back to the first organization.
    EXPECT_EQ(cert->subjectSummary(), "First Org");
    EXPECT_EQ(cert->organizations(), (std::vector<std::string>{"First Org", "Second Org"}));

    platform::Error error;
    auto other = crypto::Key::generateEC(crypto::Curve::kP256);
    EXPECT_FALSE(trust::issueCertificate(t, nullptr, *other, &error));  // self-signed needs its own key
    EXPECT_EQ(error.code(), trust::kErrorInvalidArgument);
    // An issuer is given in this call and the next; neither a public half as signing key nor a
    // missing subject key yields a certificate.
    EXPECT_FALSE(trust::issueCertificate(t, cert.get(), *key->publicKey()));
    t.subjectKey = nullptr;
    EXPECT_FALSE(trust::issueCertificate(t, cert.get(), *key));

    // A validity no certificate can hold.
    t.subjectKey = key;
    // The two huge values lie far outside any calendar date. NaN needs its own case because it
    // compares false with every bound, so a plain range check can let it through.
    for (double end : {1e300, -1e300, std::nan("")}) {
        t.notValidAfter = {end};
        EXPECT_FALSE(trust::issueCertificate(t, nullptr, *key)) << end;
    }
    // One day (86400 seconds) after the start is accepted again, which shows that the end date
    // alone caused the refusals above.
    t.notValidAfter = {t.notValidBefore.secondsSinceReference + 86400};
    EXPECT_TRUE(trust::issueCertificate(t, nullptr, *key));
}

}  // namespace
