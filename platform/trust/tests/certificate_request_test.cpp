// Signing requests read back: subject in order, key and key usage.

#include "platform/trust/certificate_request.h"

#include <gtest/gtest.h>

#include "platform/trust/certificate_builder.h"

namespace {

TEST(TrustCertificateRequest, SubjectKeyAndUsageRoundTrip) {
    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    ASSERT_TRUE(key);
    platform::trust::CertificateRequestTemplate t;
    // The comma in the organization shows that values come back unescaped, in the order given.
    t.subject = {{"CN", "someone"}, {"C", "US"}, {"O", "Maker, Inc."}};
    t.keyUsage = platform::trust::kKeyUsageKeyEncipherment;
    auto der = platform::trust::createCertificateRequest(t, *key);
    ASSERT_TRUE(der);
    auto summary = platform::trust::readCertificateRequest(*der);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->subject, "CN=someone, C=US, O=Maker, Inc.");
    EXPECT_EQ(summary->keyUsage, platform::trust::kKeyUsageKeyEncipherment);
    EXPECT_TRUE(summary->publicKey->matches(*key->publicKey()));

    platform::Bytes broken = *der;
    // The signature is the last field of the DER, so the third byte from the end lies inside it.
    // The structure and lengths stay intact, and it is the self-signature check that must refuse
    // the request.
    broken[broken.size() - 3] ^= 0xff;
    EXPECT_FALSE(platform::trust::readCertificateRequest(broken));
}

}  // namespace
