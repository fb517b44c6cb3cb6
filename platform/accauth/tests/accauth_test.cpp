/*
 * Exercises accessory certificates from parsing through facts, serial number, chain and challenge,
 * and then the making of the development authority. Certificates come from two sources: the named
 * ones the build made, and ones issued on the spot around chosen extension bytes or serials. Tests
 * that depend on installed anchors first create a TempRoot, which must outlive the calls because
 * anchors and keys are looked up under the current data root. The other tests need no anchor,
 * since parsing does not judge the issuer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/accauth/accauth.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/crypto/secret_file.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate_builder.h"
#include "tests/support/test_support.h"

namespace platform::accauth {
namespace {

using testing::accessoryCertificateBytes;
using testing::authorityCertificate;
using testing::authorityKey;
using testing::installAccessoryAnchor;

// Gives null when the named certificate is absent, because the empty bytes then returned do not
// parse.
std::shared_ptr<const AccessoryCertificate> named(const std::string &name) {
    return AccessoryCertificate::parse(accessoryCertificateBytes(name));
}

// A certificate issued here by accessory-root-ca, with a quick key.
Bytes issued(std::vector<trust::CertificateExtension> extensions, Bytes serial = Bytes(16, 0x42)) {
    trust::CertificateTemplate t;
    t.commonName = "Made in the test";
    t.subjectKey = crypto::Key::generateEC(crypto::Curve::kP256);
    t.extensions = std::move(extensions);
    t.serialNumber = std::move(serial);
    t.setValidity(1);
    auto root = authorityCertificate("accessory-root-ca");
    auto key = authorityKey("accessory-root-ca");
    auto cert = trust::issueCertificate(t, root.get(), *key);
    // A failed issue gives empty bytes, which parse refuses, so the failure shows up at the
    // caller's assertion.
    return cert ? cert->der() : Bytes{};
}

// The value goes in exactly as given, with no encoding or checking here, so a test can place
// malformed facts inside a well-formed certificate.
trust::CertificateExtension facts(Bytes value) { return {kAccessoryInfoExtensionOID, std::move(value), false}; }

TEST(AccessoryCertificateTest, TheTestAuthoritiesCarryTheirFacts) {
    struct Case {
        const char *name;
        uint32_t version;
        uint32_t certificateClass;
        bool validBlock;
        bool highPower;
    };
    const Case cases[] = {
        {"accessory-v3", 3, 0, true, true},
        {"accessory-v3-nocaps", 3, 0, false, false},
        {"accessory-v2", 2, 7, false, false},
        {"accessory-v2-class11", 2, 11, false, false},
        {"accessory-foreign", 3, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto cert = named(c.name);
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->authVersionMajor(), c.version);
        // An optional is compared with a plain number, and an empty optional equals no number. The
        // rows with class 0 therefore demand that the class is present, not merely that it reads
        // as zero.
        EXPECT_EQ(cert->certificateClass(), c.certificateClass);
        auto block = cert->capabilityBlock();
        EXPECT_EQ(block.has_value(), c.validBlock);
        // Without a block the left side is false, so those rows must list highPower as false.
        EXPECT_EQ(block && capabilitiesAllowHighPowerCharging(*block), c.highPower);
        EXPECT_TRUE(cert->hasValidSerialNumber());
        // Large enough for the certificate cache, which keeps 512 to 2048 bytes.
        EXPECT_GE(cert->bytes().size(), 512u);
        EXPECT_LE(cert->bytes().size(), 2048u);
    }
}

TEST(AccessoryCertificateTest, FactsThatAreNotTheSequenceReadAsNone) {
    struct Case {
        const char *what;
        Bytes value;
        uint32_t version;
        std::optional<uint32_t> certificateClass;
        size_t capabilities;  // length carried; 0 when none
    };
    // The hand-written rows are DER: 0x30 opens a sequence, 0x02 an integer and 0x04 an octet
    // string, each followed by its length. In "class above 255" the class bytes 01 00 make 256,
    // one past the limit; in "negative version" the byte FD is -3 in two's complement. In
    // "trailing byte" the length 6 covers both integers and leaves the last byte outside, while
    // "length beyond the value" claims 127 bytes where 3 follow.
    const Case cases[] = {
        {"version and class", accessoryInfoExtensionValue(3, 5, std::nullopt), 3, 5, 0},
        {"a short block is carried but not valid", accessoryInfoExtensionValue(3, 0, Bytes(31, 1)), 3, 0, 31},
        {"an integer alone", {0x02, 0x01, 0x03}, 0, std::nullopt, 0},
        {"one item", {0x30, 0x03, 0x02, 0x01, 0x03}, 0, std::nullopt, 0},
        {"four items", {0x30, 0x0B, 0x02, 0x01, 0x03, 0x02, 0x01, 0x00, 0x04, 0x00, 0x02, 0x01, 0x00}, 0, std::nullopt, 0},
        {"class above 255", {0x30, 0x07, 0x02, 0x01, 0x03, 0x02, 0x02, 0x01, 0x00}, 0, std::nullopt, 0},
        {"negative version", {0x30, 0x06, 0x02, 0x01, 0xFD, 0x02, 0x01, 0x00}, 0, std::nullopt, 0},
        {"block of the wrong type", {0x30, 0x08, 0x02, 0x01, 0x03, 0x02, 0x01, 0x00, 0x05, 0x00}, 0, std::nullopt, 0},
        {"trailing byte", {0x30, 0x06, 0x02, 0x01, 0x03, 0x02, 0x01, 0x00, 0x00}, 0, std::nullopt, 0},
        {"length beyond the value", {0x30, 0x7F, 0x02, 0x01, 0x03}, 0, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes der = issued({facts(c.value)});
        ASSERT_FALSE(der.empty());
        auto cert = AccessoryCertificate::parse(der);
        // Bad facts do not make the certificate unparsable. They read as version 0 with no class
        // and no capabilities, so callers have to look at the version rather than rely on parse
        // having succeeded.
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->authVersionMajor(), c.version);
        EXPECT_EQ(cert->certificateClass(), c.certificateClass);
        EXPECT_EQ(cert->capabilities() ? cert->capabilities()->size() : 0, c.capabilities);
        // This holds for every row: either no block is carried, or it has 31 bytes where a valid
        // one has 32.
        EXPECT_FALSE(cert->capabilityBlock());
    }
    // A certificate with no facts extension at all reads the same way as one with malformed facts:
    // version 0.
    auto plain = AccessoryCertificate::parse(issued({}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->authVersionMajor(), 0u);
}

TEST(AccessoryCertificateTest, BytesThatHoldNoSingleCertificateAreRefused) {
    const Bytes good = accessoryCertificateBytes("accessory-v3");
    ASSERT_FALSE(good.empty());
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes truncated(good.begin(), good.end() - 1);
    // The inputs sit at the edges: nothing, a lone tag byte, one byte short, one byte too many,
    // and one byte over the length limit. The trailing case shows that a complete certificate is
    // still refused when anything follows it.
    for (const Bytes &bad : {Bytes{}, Bytes{0x30}, truncated, trailing, Bytes(kMaxCertificateLength + 1, 0x30)}) {
        // The error is made anew for each input, so a code left by the previous one cannot satisfy
        // the check.
        Error error;
        EXPECT_FALSE(AccessoryCertificate::parse(bad, &error));
        EXPECT_EQ(error.code(), kErrorInvalidCertificate);
    }
}

TEST(AccessoryCertificateTest, SerialNumbersOfFifteenOrSixteenBytesAreValid) {
    struct Case {
        Bytes serial;
        bool valid;
    };
    Bytes fifteen(15, 0x11);
    Bytes seventeen(17, 0x11);
    Bytes eight(8, 0x11);
    const Case cases[] = {{Bytes(16, 0x42), true}, {fifteen, true}, {seventeen, false}, {eight, false}};
    for (const Case &c : cases) {
        auto cert = AccessoryCertificate::parse(issued({facts(accessoryInfoExtensionValue(3, 0, Bytes(32, 0)))}, c.serial));
        // A serial of the wrong length still parses and is returned unchanged; only
        // hasValidSerialNumber tells it apart.
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->serialNumber(), c.serial);
        EXPECT_EQ(cert->hasValidSerialNumber(), c.valid) << c.serial.size();
    }
    // Each byte becomes two digits, so the leading zero byte is kept as "00". Serials that differ
    // only in leading zeros therefore give different strings.
    EXPECT_EQ(serialNumberString(Bytes{0x00, 0xAB, 0x7F}), "00AB7F");
}

TEST(AccessoryCertificateTest, OnlyCertificatesOfTheInstalledAuthorityChain) {
    corvel::testing::TempRoot root;
    Error error;
    // With no anchors under the fresh root, even a well-formed certificate has nothing to chain
    // to.
    EXPECT_FALSE(named("accessory-v3")->chainsToAccessoryAuthority(&error));
    EXPECT_EQ(error.code(), kErrorUntrusted);

    ASSERT_TRUE(installAccessoryAnchor());
    EXPECT_TRUE(named("accessory-v3")->chainsToAccessoryAuthority());
    EXPECT_TRUE(named("accessory-v2")->chainsToAccessoryAuthority());
    EXPECT_FALSE(named("accessory-foreign")->chainsToAccessoryAuthority(&error));
    EXPECT_EQ(error.code(), kErrorUntrusted);
}

TEST(AccessoryCertificateTest, AResponseMustSignTheNonceWithTheCertificatesKey) {
    auto cert = named("accessory-v3");
    auto key = authorityKey("accessory-v3");
    auto otherKey = authorityKey("accessory-v2");
    // The keys and the certificate are dereferenced below, so a missing one has to stop the test
    // here.
    ASSERT_TRUE(cert && key && otherKey);
    const Bytes nonce = makeNonce(32);
    ASSERT_EQ(nonce.size(), 32u);
    auto response = signChallenge(*key, nonce);
    ASSERT_TRUE(response);
    EXPECT_TRUE(cert->verifyChallengeResponse(nonce, *response));

    // One changed bit is enough in either input. The nonce and the response are altered
    // separately, so each refusal has a single cause.
    Bytes otherNonce = nonce;
    otherNonce[0] ^= 1;
    Bytes flipped = *response;
    flipped[flipped.size() / 2] ^= 0x80;
    EXPECT_FALSE(cert->verifyChallengeResponse(otherNonce, *response));
    EXPECT_FALSE(cert->verifyChallengeResponse(nonce, flipped));
    // The nonce and the signature are both sound here, but the signature was made with another
    // certificate's key.
    EXPECT_FALSE(cert->verifyChallengeResponse(nonce, *signChallenge(*otherKey, nonce)));
    EXPECT_FALSE(cert->verifyChallengeResponse(nonce, {}));
    EXPECT_FALSE(cert->verifyChallengeResponse({}, *response));
}

TEST(AccessoryCertificateTest, CapabilityGrantsNeedAValidBlock) {
    Bytes block(kCapabilityBlockLength, 0);
    // Only the maker bits are set, which shows that they do not bring high-power charging with
    // them.
    block[0] = kCapabilityMakerAccessory | kCapabilityMakerModule;
    EXPECT_FALSE(capabilitiesAllowHighPowerCharging(block));
    EXPECT_TRUE(capabilitiesMarkMakerAccessory(block));
    EXPECT_TRUE(capabilitiesMarkMakerModule(block));
    // Every bit is set but the block is one byte short, so a refusal can only come from the length
    // check.
    Bytes shortBlock(kCapabilityBlockLength - 1, 0xFF);
    EXPECT_FALSE(capabilitiesAllowHighPowerCharging(shortBlock));
    EXPECT_FALSE(capabilitiesMarkMakerAccessory(shortBlock));
}

TEST(DevelopmentAuthorityTest, IsMadeOnceOnARootWithoutAnchorsAndIssuesTrustedCertificates) {
    corvel::testing::TempRoot root;
    bool made = false;
    ASSERT_TRUE(ensureDevelopmentAuthority(&made));
    EXPECT_TRUE(made);
    const std::string anchor = root.resolve(std::string(kAccessoryAnchorsFolder) + "/accessory-ca.pem");
    const std::string keyPath = root.resolve(std::string(kDevelopmentAuthorityFolder) + "/accessory-ca.key.pem");
    struct stat st {};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = corvel::testing::readFile(anchor);
    ASSERT_FALSE(first.empty());

    // The second call finds the anchor written by the first and returns early. It must also set
    // made back to false, since the variable still holds true, and leave the anchor's bytes as
    // they were.
    ASSERT_TRUE(ensureDevelopmentAuthority(&made));
    EXPECT_FALSE(made);
    EXPECT_EQ(corvel::testing::readFile(anchor), first);

    // What the authority issues is an accessory certificate the system takes.
    auto ca = trust::Certificate::fromPEM(first);
    auto caKey = crypto::readSecretFile(keyPath);
    ASSERT_TRUE(ca && caKey);
    // The secret file is read as raw bytes, while fromPEM is given text, hence the string built
    // from the byte range.
    auto key = crypto::Key::fromPEM(std::string(caKey->data(), caKey->data() + caKey->size()));
    ASSERT_TRUE(key);
    trust::CertificateTemplate t;
    t.commonName = "Simulated accessory";
    t.subjectKey = crypto::Key::generateEC(crypto::Curve::kP256);
    t.extensions = {facts(accessoryInfoExtensionValue(3, 0, Bytes(32, 0)))};
    t.setValidity(1);
    auto leaf = trust::issueCertificate(t, ca.get(), *key);
    ASSERT_TRUE(leaf);
    // No anchor is installed by the test itself: the chain succeeds through the one
    // ensureDevelopmentAuthority wrote under this root.
    EXPECT_TRUE(AccessoryCertificate::parse(leaf->der())->chainsToAccessoryAuthority());
}

TEST(DevelopmentAuthorityTest, AnInstalledAnchorIsLeftAlone) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(installAccessoryAnchor());
    // Starts as true so that the false expected below must have been written by the call.
    bool made = true;
    ASSERT_TRUE(ensureDevelopmentAuthority(&made));
    EXPECT_FALSE(made);
    // The anchor check comes before the key folder is prepared, so an installed anchor leaves no
    // trace of a development authority.
    EXPECT_FALSE(std::filesystem::exists(root.resolve(kDevelopmentAuthorityFolder)));
}

}  // namespace
}  // namespace platform::accauth
