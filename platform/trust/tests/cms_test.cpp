// Signed data: content back from a good signature, nothing from a tampered
// blob or from bytes that are no signed data.

#include "platform/trust/cms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/trust/certificate_builder.h"

namespace {

using platform::Bytes;

// The signer is self-signed and no anchor is set anywhere, so success here depends on the
// signature alone.
TEST(TrustCms, SignedContentVerifiesWithoutTrust) {
    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    ASSERT_TRUE(key);
    platform::trust::CertificateTemplate t;
    t.commonName = "signer";
    t.subjectKey = key;
    t.setValidity(1);
    auto cert = platform::trust::issueCertificate(t, nullptr, *key);
    ASSERT_TRUE(cert);
    Bytes content{'h', 'e', 'l', 'l', 'o'};
    auto blob = platform::trust::cmsSign(content, *cert, *key);
    ASSERT_TRUE(blob);
    EXPECT_EQ(platform::trust::cmsVerifiedContent(*blob), content);

    // The content is attached, so its bytes can be found as they are inside the DER.
    auto pos = std::search(blob->begin(), blob->end(), content.begin(), content.end());
    ASSERT_NE(pos, blob->end());
    Bytes tampered = *blob;
    // Replacing h by j keeps every length the same: the blob still parses, and only the signature
    // check can refuse it.
    tampered[static_cast<size_t>(pos - blob->begin())] = 'j';
    EXPECT_FALSE(platform::trust::cmsVerifiedContent(tampered));
    // The SEQUENCE announces three bytes of content but only two follow.
    EXPECT_FALSE(platform::trust::cmsVerifiedContent(Bytes{0x30, 0x03, 0x02, 0x01}));
    EXPECT_FALSE(platform::trust::cmsVerifiedContent(Bytes{}));
}

}  // namespace
