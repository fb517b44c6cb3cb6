// The parameter encoding: integers in the fewest bytes, key order, merge
// against add, the readers over replies (duplicates, overruns) and packed
// buffers; and that the key store reads what is built here.

#include "system/keybag/keystore/parameters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/keystore/parameters.h"

namespace {

using platform::Bytes;
using platform::Value;
using namespace sys;

struct Encoded {
    uint8_t *bytes = nullptr;
    size_t length = 0;
    ~Encoded() { pdict_free_encoding(bytes, length); }
    Bytes vector() const { return Bytes(bytes, bytes + length); }
    const uint8_t *end() const { return bytes + length; }
};

struct List {
    pdict_list list;
    ~List() { pdict_free(&list); }
    Bytes encode() {
        Encoded e;
        EXPECT_EQ(pdict_encode(&list, &e.bytes, &e.length), 0);
        return e.vector();
    }
};

pdict_key key(const char *text) { return pdict_key_named(text); }

TEST(KeybagParameters, IntegersTakeTheFewestBytesThatKeepTheSign) {
    struct Case {
        int64_t value;
        Bytes content;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x00, 0x80}},
        {255, {0x00, 0xFF}},
        {-1, {0xFF}},
        {-128, {0x80}},
        {-129, {0xFF, 0x7F}},
        {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {INT64_MIN, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        List l;
        ASSERT_EQ(pdict_add_int(&l.list, key("gp"), c.value), 0);
        const Bytes der = l.encode();
        // SET { SEQUENCE { "gp", INTEGER } }
        Bytes expected{0x31, static_cast<uint8_t>(8 + c.content.size()), 0x30,
                       static_cast<uint8_t>(6 + c.content.size()), 0x0C, 0x02, 'g', 'p', 0x02,
                       static_cast<uint8_t>(c.content.size())};
        expected.insert(expected.end(), c.content.begin(), c.content.end());
        EXPECT_EQ(der, expected) << c.value;
        int64_t back = 0;
        EXPECT_TRUE(pdict_get_int(key("gp"), der.data(), der.data() + der.size(), &back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(KeybagParameters, BooleansAndKeyOrder) {
    List l;
    // Added out of order; the encoding sorts by key, a prefix first.
    ASSERT_EQ(pdict_add_int(&l.list, key("mua"), 1), 0);
    ASSERT_EQ(pdict_add_bool(&l.list, key("pdp"), true), 0);
    ASSERT_EQ(pdict_add_int(&l.list, key("etp"), 2), 0);
    ASSERT_EQ(pdict_add_bool(&l.list, key("p"), false), 0);
    ASSERT_EQ(pdict_add_int(&l.list, key("gp"), 3), 0);
    ASSERT_EQ(pdict_add_int(&l.list, key("bd"), 4), 0);
    const Bytes der = l.encode();
    EXPECT_EQ(pdict_encoded_size(&l.list), der.size());
    std::vector<std::string> order;
    pdict_iterate(der.data(), der.data() + der.size(),
                  [](const uint8_t *k, const uint8_t *, const uint8_t *, void *ctx) {
                      static_cast<std::vector<std::string> *>(ctx)->emplace_back(reinterpret_cast<const char *>(k + 2), k[1]);
                      return 1;
                  },
                  &order);
    EXPECT_EQ(order, (std::vector<std::string>{"bd", "etp", "gp", "mua", "p", "pdp"}));
    EXPECT_TRUE(pdict_get_bool(key("pdp"), der.data(), der.data() + der.size()));
    EXPECT_FALSE(pdict_get_bool(key("p"), der.data(), der.data() + der.size()));
    // True is written 0x01.
    const uint8_t *v = pdict_find(key("pdp"), der.data(), der.data() + der.size());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((Bytes{v, v + 3}), (Bytes{0x01, 0x01, 0x01}));

    // The key store reads it as the same dictionary.
    auto decoded = platform::keystore::decodeParameters(der);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)["etp"].intValue(), 2);
    EXPECT_EQ((*decoded)["pdp"], Value(true));
}

TEST(KeybagParameters, AddKeepsBothWhileMergeReplaces) {
    List l;
    const uint8_t one[] = {1}, two[] = {2, 2};
    ASSERT_EQ(pdict_add_data(&l.list, key("p"), one, 1), 0);
    ASSERT_EQ(pdict_add_data(&l.list, key("p"), two, 2), 0);
    const Bytes both = l.encode();
    size_t entries = 0;
    pdict_iterate(both.data(), both.data() + both.size(),
                  [](const uint8_t *, const uint8_t *, const uint8_t *, void *ctx) {
                      ++*static_cast<size_t *>(ctx);
                      return 1;
                  },
                  &entries);
    EXPECT_EQ(entries, 2u);
    // The duplicate stops the lookup at the second and keeps the first.
    const pdict_key keys[] = {key("p"), key("gp")};
    const uint8_t *values[2];
    bool duplicate = false;
    pdict_lookup_keys(both.data(), both.data() + both.size(), keys, values, 2, &duplicate);
    EXPECT_TRUE(duplicate);
    ASSERT_NE(values[0], nullptr);
    EXPECT_EQ(values[0][1], 2);  // the newer entry comes first: the sort keeps the list's order
    EXPECT_EQ(values[1], nullptr);

    List m;
    ASSERT_EQ(pdict_add_data(&m.list, key("p"), two, 2), 0);
    ASSERT_EQ(pdict_add_int(&m.list, key("gp"), 9), 0);
    List reply;
    ASSERT_EQ(pdict_add_data(&reply.list, key("p"), one, 1), 0);
    const Bytes replyDer = reply.encode();
    ASSERT_EQ(pdict_merge(&m.list, replyDer.data(), replyDer.data() + replyDer.size()), 0);
    uint8_t out[2] = {};
    EXPECT_EQ(pdict_get_fixed(&m.list, "p", out, 1), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(pdict_get_fixed(&m.list, "p", out, 2), -19);
    EXPECT_EQ(pdict_get_fixed(&m.list, "salt", out, 1), -3);
    EXPECT_EQ(pdict_get_fixed(&m.list, std::string(127, 'k'), out, 1), -1);
    int64_t gp = 0;
    EXPECT_EQ(pdict_get_int_from_list(&m.list, key("gp"), &gp), 0);
    EXPECT_EQ(gp, 9);

    pdict_remove(&m.list, key("gp"));
    EXPECT_EQ(pdict_get_int_from_list(&m.list, key("gp"), &gp), -1);
    List copy;
    ASSERT_EQ(pdict_copy(&copy.list, &m.list), 0);
    EXPECT_EQ(copy.encode(), m.encode());
}

TEST(KeybagParameters, BuildersRefuseWhatIsMissingOrTooLong) {
    List l;
    EXPECT_EQ(pdict_add_int(nullptr, key("gp"), 1), -1);
    EXPECT_EQ(pdict_add_int(&l.list, nullptr, 1), -1);
    EXPECT_EQ(pdict_add_data(&l.list, key("p"), nullptr, 3), -1);
    EXPECT_EQ(pdict_add_string(&l.list, key("p"), nullptr), -1);
    EXPECT_EQ(pdict_add_data_named(&l.list, std::string(127, 'k'), reinterpret_cast<const uint8_t *>("x"), 1), -11);
    EXPECT_EQ(pdict_add_data_named(&l.list, std::string(126, 'k'), reinterpret_cast<const uint8_t *>("x"), 1), 0);
    const uint8_t truncated[] = {0x04, 0x05, 1, 2};
    EXPECT_EQ(pdict_add_raw(&l.list, key("d"), truncated, truncated + sizeof truncated), -1);
    Encoded e;
    pdict_list empty;
    EXPECT_EQ(pdict_encode(&empty, &e.bytes, &e.length), -1);
    EXPECT_TRUE(pdict_is_empty(&empty));
    EXPECT_EQ(pdict_key_named("not-a-key"), nullptr);
    EXPECT_NE(pdict_fixed_key(kPDictFixedKeyCount - 1), nullptr);
    EXPECT_EQ(pdict_fixed_key(kPDictFixedKeyCount), nullptr);
}

TEST(KeybagParameters, ReadersStopAtTheEndTheyAreGiven) {
    List l;
    const uint8_t data[] = {9, 8, 7};
    ASSERT_EQ(pdict_add_data(&l.list, key("sert"), data, 3), 0);
    ASSERT_EQ(pdict_add_int(&l.list, key("ses"), 300), 0);
    const Bytes der = l.encode();
    // Every cut short of the whole encoding is refused, never read past.
    for (size_t cut = 0; cut < der.size(); ++cut) {
        Bytes part(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(cut));
        const uint8_t *bytes = nullptr;
        size_t n = 0;
        EXPECT_FALSE(pdict_get_data(key("sert"), part.data(), part.data() + part.size(), &bytes, &n)) << cut;
    }
    const uint8_t *bytes = nullptr;
    size_t n = 0;
    ASSERT_TRUE(pdict_get_data(key("sert"), der.data(), der.data() + der.size(), &bytes, &n));
    EXPECT_EQ(Bytes(bytes, bytes + n), Bytes(data, data + 3));
    int64_t wrongType = 0;
    EXPECT_FALSE(pdict_get_int(key("sert"), der.data(), der.data() + der.size(), &wrongType));
    // An INTEGER of nine bytes is not an integer to the getter.
    const Bytes nine{0x31, 0x10, 0x30, 0x0E, 0x0C, 0x01, 'f', 0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(pdict_get_int(key("f"), nine.data(), nine.data() + nine.size(), &wrongType));

    uint8_t options[8] = {1, 2, 3, 4, 5, 6, 7, 8}, back[8];
    Encoded e;
    ASSERT_EQ(pdict_options_encode(options, &e.bytes, &e.length), 0);
    ASSERT_EQ(pdict_options_decode(e.bytes, e.end(), back), 0);
    EXPECT_EQ(Bytes(back, back + 8), Bytes(options, options + 8));
    EXPECT_EQ(pdict_options_decode(der.data(), der.data() + der.size(), back), 0);
    EXPECT_EQ(Bytes(back, back + 8), Bytes(8, 0));

    uint32_t words[2];
    const Bytes big{0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x01};
    ASSERT_TRUE(pdict_read_unsigned(big.data(), big.data() + big.size(), words, 2, nullptr));
    EXPECT_EQ(words[0], 0x80000001u);
    EXPECT_EQ(words[1], 0u);
    const Bytes negative{0x02, 0x01, 0x80};
    EXPECT_FALSE(pdict_read_unsigned(negative.data(), negative.data() + negative.size(), words, 2, nullptr));
}

TEST(KeybagParameters, PackedBufferLeavesOutAbsentItems) {
    const uint8_t five[] = {1, 2, 3, 4, 5};
    const uint8_t none = 0;
    const pdict_pack_item items[] = {{five, 5}, {nullptr, 7}, {&none, 0}};
    Encoded e;
    ASSERT_EQ(pdict_pack(items, 3, &e.bytes, &e.length), 0);
    EXPECT_EQ(e.vector(), (Bytes{2, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));
    auto unpacked = platform::keystore::unpackBuffer(e.vector());
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->size(), 2u);
}

// What pdict_dump prints for an encoded dictionary.
std::string dumped(const Bytes &der) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    pdict_dump(der.data(), der.data() + der.size(), out);
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    return printed;
}

TEST(KeybagParameters, DumpPrintsOneLinePerElement) {
    List inner;
    ASSERT_EQ(pdict_add_string(&inner.list, key("id"), "x"), 0);
    List l;
    ASSERT_EQ(pdict_add_dict(&l.list, key("o"), &inner.list), 0);
    ASSERT_EQ(pdict_add_int(&l.list, key("f"), -5), 0);
    const Bytes der = l.encode();
    EXPECT_EQ(dumped(der),
              "9 DICTIONARY(24)\n"
              " 8 Key: f\n"
              "  7 INTEGER(1) -5\n"
              " 8 Key: o\n"
              "  7 DICTIONARY(9)\n"
              "   6 Key: id\n"
              "    5 STRING(1) x\n");
}

// A key whose length takes two bytes prints its own text and nothing past it.
TEST(KeybagParameters, DumpReadsALongFormKeyByItsLength) {
    const Bytes der{0x31, 0x09, 0x30, 0x07, 0x0c, 0x81, 0x01, 'a', 0x02, 0x01, 0x05};
    EXPECT_EQ(dumped(der),
              "9 DICTIONARY(9)\n"
              " 8 Key: a\n"
              "  7 INTEGER(1) 5\n");
}

}  // namespace
