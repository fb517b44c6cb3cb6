// The key store's parameter dictionaries and packed buffers, byte for byte,
// and the malformed input the decoder must refuse.

#include <gtest/gtest.h>

#include "platform/keystore/parameters.h"

namespace ks = platform::keystore;
using platform::Bytes;
using platform::Value;

namespace {

Bytes encodedValueOf(const Value &v) {
    // One entry {"k": v}: SET, SEQUENCE, key "k", then the value element.
    auto der = ks::encodeParameters(Value::Dictionary{{"k", v}});
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function that
    // returns a value. The empty result then fails the caller's comparison too.
    EXPECT_TRUE(der);
    if (!der) return {};
    // Skips seven bytes: the tag and length of the SET, the tag and length of the SEQUENCE, then
    // tag, length and the one letter of the key. This holds only while both outer lengths fit in
    // one byte, so it suits small values.
    return Bytes(der->begin() + 7, der->end());
}

// Integers are big-endian two's complement without a redundant leading byte. 255 needs 00 FF
// because FF alone is -1, 128 needs 00 80 for the same reason, and -129 comes out as FF 7F.
TEST(KeyStoreParameters, IntegersAndBooleansInTheFewestBytes) {
    const std::pair<int64_t, Bytes> ints[] = {
        {0, {0x02, 0x01, 0x00}},          {255, {0x02, 0x02, 0x00, 0xFF}},
        {-1, {0x02, 0x01, 0xFF}},         {-129, {0x02, 0x02, 0xFF, 0x7F}},
        {127, {0x02, 0x01, 0x7F}},        {128, {0x02, 0x02, 0x00, 0x80}},
        {INT64_MIN, {0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &[v, bytes] : ints) {
        EXPECT_EQ(encodedValueOf(v), bytes) << v;
        auto back = ks::decodeParameters(*ks::encodeParameters(Value::Dictionary{{"k", v}}));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->at("k").asInt(), v);
    }
    EXPECT_EQ(encodedValueOf(true), (Bytes{0x01, 0x01, 0x01}));
    EXPECT_EQ(encodedValueOf(false), (Bytes{0x01, 0x01, 0x00}));
}

TEST(KeyStoreParameters, KeysInKeyOrderAndEveryValueKindRoundTrips) {
    Value::Dictionary d{{"pdp", Bytes{1}}, {"p", Bytes{2}}, {"mua", 10}, {"gp", 300}, {"etp", 1}, {"bd", 60},
                        {"name", "value"}, {"nested", Value::Dictionary{{"ss", true}}}};
    auto der = ks::encodeParameters(d);
    ASSERT_TRUE(der);
    std::vector<std::string> order;
    ks::ByteView set(*der);
    // Walks the entries by their one-byte lengths, which works because this dictionary encodes to
    // fewer than 128 bytes. For "bd" at i = 2, set[3] is 7 and set[5] is 2, so the key starts at 6
    // and the next entry at 2 + 2 + 7 = 11.
    for (size_t i = 2; i < set.size();) {
        const size_t entryLength = set[i + 1];
        const size_t keyLength = set[i + 3];
        order.emplace_back(set.begin() + static_cast<std::ptrdiff_t>(i + 4),
                           set.begin() + static_cast<std::ptrdiff_t>(i + 4 + keyLength));
        i += 2 + entryLength;
    }
    // Order goes by key text, not by entry size: "gp" precedes "p" although the entry for "p" is
    // shorter, and "p" precedes "pdp" as its prefix.
    EXPECT_EQ(order, (std::vector<std::string>{"bd", "etp", "gp", "mua", "name", "nested", "p", "pdp"}));
    auto back = ks::decodeParameters(*der);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);

    // These have no encoding here: a key of 127 characters, a floating-point number, and an
    // unsigned value above INT64_MAX. The encoder returns nothing instead of shortening or
    // rounding them.
    EXPECT_FALSE(ks::encodeParameters(Value::Dictionary{{std::string(127, 'k'), 1}}));
    EXPECT_FALSE(ks::encodeParameters(Value::Dictionary{{"d", 1.5}}));
    EXPECT_FALSE(ks::encodeParameters(Value::Dictionary{{"u", Value(UINT64_MAX)}}));
    // Long values take the long length form.
    auto big = ks::encodeParameters(Value::Dictionary{{"blob", Bytes(300, 7)}});
    ASSERT_TRUE(big);
    EXPECT_EQ(ks::decodeParameters(*big)->at("blob"), Value(Bytes(300, 7)));
}

TEST(KeyStoreParameters, MalformedDictionariesAreRefused) {
    // A valid encoding of two entries. The truncated, trailing byte and not a set cases each alter
    // a copy of it in one place.
    const Bytes good = *ks::encodeParameters(Value::Dictionary{{"gp", 1}, {"p", Bytes{1, 2}}});
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"not a set", [&] { Bytes b = good; b[0] = 0x30; return b; }()},
        {"length past the end", {0x31, 0x20, 0x30, 0x03, 0x0C, 0x01, 'p'}},
        {"five length bytes", {0x31, 0x85, 0, 0, 0, 0, 1}},
        {"entry without value", {0x31, 0x05, 0x30, 0x03, 0x0C, 0x01, 'p'}},
        {"key not a string", {0x31, 0x08, 0x30, 0x06, 0x04, 0x01, 'p', 0x02, 0x01, 0x00}},
        {"duplicate key", {0x31, 0x10, 0x30, 0x06, 0x0C, 0x01, 'p', 0x02, 0x01, 0x00, 0x30, 0x06, 0x0C, 0x01, 'p',
                           0x02, 0x01, 0x01}},
        {"integer of 9 bytes", {0x31, 0x0F, 0x30, 0x0D, 0x0C, 0x01, 'p', 0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"boolean of 2 bytes", {0x31, 0x09, 0x30, 0x07, 0x0C, 0x01, 'p', 0x01, 0x02, 0x00, 0x01}},
        {"unknown tag", {0x31, 0x07, 0x30, 0x05, 0x0C, 0x01, 'p', 0x05, 0x00}},
    };
    for (const auto &c : cases) EXPECT_FALSE(ks::decodeParameters(c.bytes)) << c.what;

    // Nesting beyond 8 levels.
    Value deep = Value::Dictionary{{"x", 1}};
    // The starting dictionary plus nine wrappers makes ten levels. The refusal checked here is the
    // encoder's.
    for (int i = 0; i < 9; ++i) deep = Value::Dictionary{{"x", deep}};
    EXPECT_FALSE(ks::encodeParameters(*deep.asDictionary()));
}

TEST(KeyStoreParameters, PackedBuffers) {
    const Bytes five = {1, 2, 3, 4, 5};
    // Layout: a little-endian count, then for each item a four-byte length and its bytes padded
    // with zeros to a multiple of four. The five bytes get three of padding. The nullopt is left
    // out of the count, while the empty view is counted and written as length 0.
    const Bytes packed = ks::packBuffer({ks::ByteView(five), std::nullopt, ks::ByteView()});
    EXPECT_EQ(packed, (Bytes{2, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));
    auto items = ks::unpackBuffer(packed);
    ASSERT_TRUE(items);
    // An omitted item leaves no gap, so the empty view, third on packing, comes back second.
    EXPECT_EQ(*items, (std::vector<Bytes>{five, {}}));

    // Two bytes cannot hold the four-byte count.
    EXPECT_FALSE(ks::unpackBuffer(Bytes{1, 0}));
    EXPECT_FALSE(ks::unpackBuffer(Bytes{1, 0, 0, 0, 9, 0, 0, 0, 1, 2}));   // item past the end
    EXPECT_FALSE(ks::unpackBuffer(Bytes{2, 0, 0, 0, 1, 0, 0, 0, 7}));      // second item missing
    EXPECT_FALSE(ks::unpackBuffer(Bytes{200, 0, 0, 0}));                    // more items than allowed
    // A count of zero is valid and gives an empty list, not a refusal.
    EXPECT_EQ(ks::unpackBuffer(Bytes{0, 0, 0, 0})->size(), 0u);
}

}  // namespace
