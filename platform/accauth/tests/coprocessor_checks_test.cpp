// The checks of a wired accessory's coprocessor, over the coprocessor test
// certificates the build makes.

#include "platform/accauth/coprocessor_checks.h"

#include <gtest/gtest.h>

#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::accauth {
namespace {

using testing::accessoryCertificateBytes;
using testing::authorityKey;
using testing::installAccessoryAnchor;

// Holds the build's certificates to the limits the checks use. The other tests here rely on it: a
// certificate over 2048 bytes would be refused for its length, whatever else they meant to show.
TEST(CoprocessorChecksTest, TheCoprocessorCertificatesFitTheCoprocessor) {
    for (const char *name : {"accessory-cp-v3", "accessory-cp-v2", "accessory-cp-nocharge", "accessory-cp-foreign"}) {
        Bytes der = accessoryCertificateBytes(name);
        EXPECT_GE(der.size(), 512u) << name;
        EXPECT_LE(der.size(), kCoprocessorCertificateMaxLength) << name;
        auto serial = coprocessorCertificateSerialNumber(der);
        ASSERT_TRUE(serial) << name;
        EXPECT_GE(serial->size(), 4u) << name;
        EXPECT_LE(serial->size(), kCoprocessorSerialMaxLength) << name;
    }
    EXPECT_EQ(coprocessorCertificateVersion(accessoryCertificateBytes("accessory-cp-v3")), 3u);
    EXPECT_EQ(coprocessorCertificateVersion(accessoryCertificateBytes("accessory-cp-v2")), 2u);
    // An empty sequence is within the length bound but is no certificate, so the version falls
    // back to 0.
    EXPECT_EQ(coprocessorCertificateVersion(Bytes{0x30, 0x00}), 0u);
}

TEST(CoprocessorChecksTest, TheAuthorityCheckNeedsTheAnchorAndASupportedVersion) {
    corvel::testing::TempRoot root;
    const Bytes v3 = accessoryCertificateBytes("accessory-cp-v3");
    EXPECT_FALSE(coprocessorCertificateVerifyAuthority({v3, 3}));  // nothing anchored yet
    ASSERT_TRUE(installAccessoryAnchor());
    EXPECT_TRUE(coprocessorCertificateVerifyAuthority({v3, 3}));
    EXPECT_TRUE(coprocessorCertificateVerifyAuthority({accessoryCertificateBytes("accessory-cp-v2"), 2}));
    EXPECT_FALSE(coprocessorCertificateVerifyAuthority({accessoryCertificateBytes("accessory-cp-foreign"), 3}));
    // The same certificate passed as version 3. Version 4 is turned away before the certificate is
    // parsed.
    EXPECT_FALSE(coprocessorCertificateVerifyAuthority({v3, 4}));
    // 600 bytes are well under the 2048 limit, so this refusal comes from the parser and not from
    // the length bound.
    EXPECT_FALSE(coprocessorCertificateVerifyAuthority({Bytes(600, 0x30), 3}));
    Bytes tooLong = v3;
    // resize fills up with zero bytes to 2049, one more than the bound accepts.
    tooLong.resize(kCoprocessorCertificateMaxLength + 1);
    EXPECT_FALSE(coprocessorCertificateVerifyAuthority({tooLong, 3}));
}

TEST(CoprocessorChecksTest, ListedSerialsAreRevokedAndADamagedListRevokesAll) {
    corvel::testing::TempRoot root;
    const Bytes serial{0x00, 0x41, 0xAB, 0xCD};
    EXPECT_EQ(coprocessorSerialNotRevoked(serial, 3), 1);  // no list
    // An unsupported version and an empty serial are refused even though no list exists; both are
    // tested before the file is looked for.
    EXPECT_EQ(coprocessorSerialNotRevoked(serial, 4), 0);
    EXPECT_EQ(coprocessorSerialNotRevoked({}, 3), 0);

    const std::string path = paths::resolve(kRevokedSerialsFile);
    ASSERT_TRUE(paths::makeDirectories(std::filesystem::path(path).parent_path().string()));
    // The entry is in lower case while the serial is written out as "0041ABCD", so the match also
    // shows that case is ignored.
    ASSERT_TRUE(plist::writeFileAtomically(path, Value(Value::Array{Value("0041abcd")}), plist::Format::Xml));
    EXPECT_EQ(coprocessorSerialNotRevoked(serial, 3), 0);
    // Entries carry no version: a listed serial is refused for version 2 as well as for 3.
    EXPECT_EQ(coprocessorSerialNotRevoked(serial, 2), 0);
    // "41ABCD" has six digits and the entry eight, so the length comparison keeps them apart
    // although one ends with the other.
    EXPECT_EQ(coprocessorSerialNotRevoked(Bytes{0x41, 0xAB, 0xCD}, 3), 1);  // another number, not a prefix

    // The file is now a readable property list whose root is a string, not an array. The serial
    // accepted just above is refused, since a list that cannot be understood clears nobody.
    ASSERT_TRUE(plist::writeFileAtomically(path, Value("not a list"), plist::Format::Xml));
    EXPECT_EQ(coprocessorSerialNotRevoked(Bytes{0x41, 0xAB, 0xCD}, 3), 0);
}

TEST(CoprocessorChecksTest, CapabilitiesAreForTheCertificatesOwnVersion) {
    const Bytes v3 = accessoryCertificateBytes("accessory-cp-v3");
    auto caps = coprocessorCertificateCapabilities(v3, 3);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->size(), kCapabilityBlockLength);
    EXPECT_TRUE(coprocessorCapabilitiesAllowCharging(*caps));
    EXPECT_TRUE(coprocessorCapabilitiesMarkMaker(*caps));
    // The version asked about must be the one inside the certificate; being a supported version is
    // not enough.
    EXPECT_FALSE(coprocessorCertificateCapabilities(v3, 2));

    auto noCharge = coprocessorCertificateCapabilities(accessoryCertificateBytes("accessory-cp-nocharge"), 3);
    ASSERT_TRUE(noCharge);
    // This certificate does carry a block, with a different bit set in its first byte, so the
    // refusal comes from the missing charging bit.
    EXPECT_FALSE(coprocessorCapabilitiesAllowCharging(*noCharge));
    // A certificate without a block grants the all-zero record.
    auto none = coprocessorCertificateCapabilities(accessoryCertificateBytes("accessory-v3-nocaps"), 3);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Bytes(kCapabilityBlockLength, 0));
    // All bits are set, the charging bit included, but 31 bytes are not a capability block and
    // grant nothing.
    EXPECT_FALSE(coprocessorCapabilitiesAllowCharging(Bytes(31, 0xFF)));
}

TEST(CoprocessorChecksTest, AChallengeNeedsTheVersionsNonceAndTheCertificatesKey) {
    const Bytes cert = accessoryCertificateBytes("accessory-cp-v3");
    auto key = authorityKey("accessory-cp-v3");
    auto otherKey = authorityKey("accessory-cp-v2");
    // Both keys are dereferenced below. The second is a stranger to the version 3 certificate but
    // the right key for the version 2 one at the end.
    ASSERT_TRUE(key && otherKey);
    EXPECT_EQ(coprocessorNonceLength(2), 20u);
    EXPECT_EQ(coprocessorNonceLength(3), 32u);
    EXPECT_EQ(coprocessorNonceLength(4), 0u);

    const Bytes nonce = makeNonce(32);
    auto response = signChallenge(*key, nonce);
    ASSERT_TRUE(response);
    EXPECT_LE(response->size(), kCoprocessorSignatureMaxLength);
    EXPECT_EQ(coprocessorVerifyChallenge({cert, nonce, *response, 3}), 1);
    EXPECT_EQ(coprocessorVerifyChallenge({cert, nonce, *signChallenge(*otherKey, nonce), 3}), 0);
    // The response is a good signature, but version 2 expects 20 bytes of nonce, so the check ends
    // before the signature is looked at.
    EXPECT_EQ(coprocessorVerifyChallenge({cert, nonce, *response, 2}), 0);  // a 32-byte nonce is not version 2's

    Bytes padded = *response;
    // The good signature is stretched with zeros to 129 bytes, one over the limit, and is refused
    // before the certificate is parsed.
    padded.resize(kCoprocessorSignatureMaxLength + 1);
    EXPECT_EQ(coprocessorVerifyChallenge({cert, nonce, padded, 3}), 0);
    EXPECT_EQ(coprocessorVerifyChallenge({cert, nonce, {}, 3}), 0);

    // The version 2 path accepts too when all three parts agree: a 20-byte nonce, the version 2
    // certificate and that certificate's own key.
    const Bytes nonce2 = makeNonce(20);
    const Bytes cert2 = accessoryCertificateBytes("accessory-cp-v2");
    EXPECT_EQ(coprocessorVerifyChallenge({cert2, nonce2, *signChallenge(*otherKey, nonce2), 2}), 1);
}

}  // namespace
}  // namespace platform::accauth
