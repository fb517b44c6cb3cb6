// DER primitives: backwards encoding into an exact buffer, and decoding that
// stops at the end it is given.

#include "platform/crypto/der.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;
namespace der = platform::crypto::der;

TEST(CryptoDER, BackwardsIntoAnExactBuffer) {
    const Bytes body(300, 0xAB);
    // A SEQUENCE around an OCTET STRING of 300 bytes: both with two-byte lengths.
    const size_t inner = der::sizeOfElement(body.size());
    ASSERT_EQ(inner, 1u + 3u + 300u);
    const size_t outer = der::sizeOfElement(inner);
    Bytes buffer(outer);
    uint8_t *end = buffer.data() + buffer.size();
    ASSERT_TRUE(der::encodeElement(0x04, body, buffer.data(), &end));
    ASSERT_TRUE(der::encodeTagAndLength(0x30, inner, buffer.data(), &end));
    EXPECT_EQ(end, buffer.data());
    EXPECT_EQ((Bytes{buffer.begin(), buffer.begin() + 4}), (Bytes{0x30, 0x82, 0x01, 0x30}));
    EXPECT_EQ((Bytes{buffer.begin() + 4, buffer.begin() + 8}), (Bytes{0x04, 0x82, 0x01, 0x2C}));
    // No room for one more byte.
    EXPECT_FALSE(der::encodeTagAndLength(0x02, 0, buffer.data(), &end));

    const uint8_t *p = buffer.data();
    crypto::ByteView seq, str;
    ASSERT_TRUE(der::decodeExpected(&p, buffer.data() + buffer.size(), 0x30, &seq));
    EXPECT_EQ(p, buffer.data() + buffer.size());
    const uint8_t *q = seq.data();
    ASSERT_TRUE(der::decodeExpected(&q, seq.data() + seq.size(), 0x04, &str));
    EXPECT_EQ(Bytes(str.begin(), str.end()), body);
}

TEST(CryptoDER, DecodingNeverPassesTheEnd) {
    struct Case {
        Bytes bytes;
        const char *why;
    } cases[] = {
        {{}, "nothing"},
        {{0x04}, "a tag without a length"},
        {{0x04, 0x03, 0x01, 0x02}, "content shorter than its length"},
        {{0x04, 0x80}, "an indefinite length"},
        {{0x04, 0x85, 1, 0, 0, 0, 0}, "a five-byte length"},
        {{0x04, 0x82, 0x01}, "a length cut short"},
        {{0x1F, 0x01, 0x00}, "a high tag number"},
    };
    for (const auto &c : cases) {
        const uint8_t *p = c.bytes.data();
        EXPECT_FALSE(der::decodeExpected(&p, c.bytes.data() + c.bytes.size(), c.bytes.empty() ? 0 : c.bytes[0], nullptr))
            << c.why;
        EXPECT_EQ(p, c.bytes.data()) << c.why;
        EXPECT_EQ(der::elementSize(c.bytes.data(), c.bytes.data() + c.bytes.size()), 0u) << c.why;
    }
    const Bytes two{0x01, 0x01, 0xFF, 0x05, 0x00};
    EXPECT_EQ(der::elementSize(two.data(), two.data() + two.size()), 3u);
    const uint8_t *p = two.data();
    EXPECT_FALSE(der::decodeExpected(&p, two.data() + two.size(), 0x02, nullptr));  // another tag
}

}  // namespace
