/*
 * Checks the salted digest and the cryptographer that keeps it by name, using a salt stored in the
 * keychain. The steps of the second test build on each other: no salt yet, then a salt added, then
 * a repeated name that must not be computed again, and last the salt removed under a live
 * cryptographer.
 */
#include "messaging/mirror/xk_tiko_cryptographer.h"

#include "messaging/mirror/tests/mirror_fixture.h"

namespace messaging {
namespace {

using platform::Bytes;

TEST(TikoSaltedDigest, WritesEachByteWithoutLeadingZero) {
    // SHA-1("abc") is a9993e36 4706816a ...: its byte 0x06 is written "6".
    EXPECT_EQ(TikoSaltedDigest("ab", Bytes{'c'}), "a9993e36476816aba3e25717850c26c9cd0d89d");
    // Both calls digest the same three bytes, "abc": the salt follows the name directly, with no
    // separator or length between them.
    EXPECT_EQ(TikoSaltedDigest("abc", Bytes{}), TikoSaltedDigest("ab", Bytes{'c'}));
}

using XKTikoCryptographerTest = testing::MirrorTest;

TEST_F(XKTikoCryptographerTest, NothingWithoutSaltThenDigestsOncePerName) {
    XKTikoCryptographer crypto;
    EXPECT_FALSE(crypto.stringDigestForName("+15551230000"));
    EXPECT_FALSE(crypto.stringDigestForName(""));

    auto attributes = TikoDeviceSaltAttributes();
    attributes[platform::keychain::kValueData] = Bytes{'s', 'a', 'l', 't'};
    ASSERT_EQ(platform::keychain::add(attributes), platform::keychain::kStatusSuccess);

    auto first = crypto.stringDigestForName("+15551230000");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, TikoSaltedDigest("+15551230000", Bytes{'s', 'a', 'l', 't'}));
    EXPECT_EQ(crypto.stringDigestForName("+15551230000"), first);
    EXPECT_EQ(crypto.computedDigestCount(), 1u);
    EXPECT_TRUE(crypto.stringDigestForName("someone@example.com"));
    EXPECT_EQ(crypto.computedDigestCount(), 2u);
    // Read on the cryptographer's own queue, which guards the cached name; it is now the second
    // name, the last one digested.
    crypto.dispatchQueue()->sync([&] { EXPECT_EQ(crypto.cachedRecipientName(), "someone@example.com"); });

    // A loaded salt stays for the life of the cryptographer.
    platform::keychain::remove(TikoDeviceSaltAttributes());
    EXPECT_TRUE(crypto.stringDigestForName("another"));
}

}  // namespace
}  // namespace messaging
