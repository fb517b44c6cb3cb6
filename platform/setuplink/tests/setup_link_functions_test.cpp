/*
 * Checks the one-character integers, the pairing string in both directions and the resource names
 * chosen by attribute flags. The resource cases pass material and size themselves, so their
 * results don't hang on the device's facts.
 */
#include "platform/setuplink/setup_link_functions.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::setuplink;

// Covers both ends of each range: digits stop at 9, letters run from 10 to 35, and the values just
// outside give an empty string.
TEST(SetupLinkFunctions, OneCharacterPerSmallInteger) {
    EXPECT_EQ(KWStringRepresentationFromInteger(0), "0");
    EXPECT_EQ(KWStringRepresentationFromInteger(9), "9");
    EXPECT_EQ(KWStringRepresentationFromInteger(10), "A");
    EXPECT_EQ(KWStringRepresentationFromInteger(35), "Z");
    EXPECT_EQ(KWStringRepresentationFromInteger(36), "");
    EXPECT_EQ(KWStringRepresentationFromInteger(-1), "");
}

TEST(SetupLinkFunctions, PairingStringRoundTripsAndFitsTheCode) {
    Bytes key(32);
    // The product wraps at 256, so byte 7 is 259 - 256 = 3. The first byte is 0 and the second 37,
    // hex 25, hence the "002" that ends the prefix below.
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 37);
    std::string s = KWTrestloMagicCodeString(key, "12345112", 1, 2);
    EXPECT_EQ(s.substr(0, 19), "1--1--12345112--002");
    EXPECT_EQ(s.substr(s.size() - 13), "--2--2&&2.2.2");
    // 16 characters before the key, 64 hex digits and 13 after it make 93.
    EXPECT_LE(s.size(), kTrestloMagicCodeMaxLength);
    Value info = KWAdvertisingInfoFromPayload(s);
    ASSERT_TRUE(info.isDictionary());
    EXPECT_EQ(*info.get(KWTrestloOOBKeyKey)->asData(), key);
    EXPECT_EQ(info.get(KWTrestloAdvertisingNameKey)->stringValue(), "12345112");
    EXPECT_EQ(info.get(KWTrestloInternalSizeKey)->intValue(), 2);

    // Nothing to carry, or more than the code holds: no string.
    EXPECT_EQ(KWTrestloMagicCodeString({}, "12345112", 1, 2), "");
    EXPECT_EQ(KWTrestloMagicCodeString(key, "", 1, 2), "");
    // 49 bytes take 98 hex digits, which with the other 29 characters makes 127, over the limit of
    // 110.
    EXPECT_EQ(KWTrestloMagicCodeString(Bytes(49, 1), "12345112", 1, 2), "");
}

TEST(SetupLinkFunctions, PayloadsThatAreNotPairingStringsAreRefused) {
    // In order: empty, no ending, a non-hex digit, a space in the name, a version that is no
    // number, an odd count of hex digits, an empty name.
    for (const char *bad : {"", "1--1--name--00--2", "1--1--name--0G--2--2&&2.2.2", "1--1--na me--00--2--2&&2.2.2",
                            "x--1--name--00--2--2&&2.2.2", "1--1--name--0--2--2&&2.2.2", "1--1----00--2--2&&2.2.2"})
        EXPECT_TRUE(KWAdvertisingInfoFromPayload(bad).isNull()) << bad;
    EXPECT_TRUE(KWAdvertisingInfoFromPayload(std::string(111, '1')).isNull());
}

TEST(SetupLinkFunctions, ResourceNamesFollowTheAttributeFlags) {
    auto attributes = KWTrestloZidizAttributeController::sharedController();
    EXPECT_EQ(attributes->resourceStringMaterialSizeForAttributes("Loop", 3, 2, 4), "Loop-s2");
    // Flags 5 is 1 + 4, material and size without the edition.
    EXPECT_EQ(attributes->resourceStringMaterialSizeForAttributes("Outro2", 3, 2, 5), "Outro2-m3-s2");
    EXPECT_EQ(attributes->resourceStringMaterialSizeForAttributes("Intro", 3, 2, 0), "Intro");
    EXPECT_FALSE(KWAutomationUtilManager::isAutomationTesting());
}
