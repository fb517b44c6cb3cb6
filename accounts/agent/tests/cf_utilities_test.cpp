/*
 * Pins down the agent's value helpers: text descriptions, errors and their dictionary form, Base64
 * and PEM, and typed dictionary access. Most cases are tables of input and exact expected output,
 * because the precise text and the fallback values are what is being checked. Errors are taken
 * through a full round trip, from object to dictionary and back, with a nested error inside. Much
 * of the rest covers absent, null and empty input, which the helpers do not treat alike.
 */
#include "accounts/agent/cf_utilities.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;

// Dates are built relative to the current clock, since their description depends on how far they
// lie from now.
Value::Date fromNow(double seconds) {
    return Value::Date{platform::dispatch::currentDateSinceReferenceDate() + seconds};
}

// An absent value and a null value have different texts. Dictionary keys come out sorted, with "A"
// before "b" although "b" is written first here. Data prints as quoted text when its bytes are
// printable and as hex otherwise, and empty data counts as text.
TEST(CFUtilitiesTest, DescriptionsOfPlainValues) {
    struct Case {
        std::optional<Value> value;
        const char *text;
    } cases[] = {
        {std::nullopt, "[ NULL ] "},
        {Value(), "NULL"},
        {Value(Value::Array{Value("a"), Value(2)}), "( \"a\", 2)"},
        {Value(Value::Dictionary{{"b", Value(1)}, {"A", Value(2)}}), "{ \"A\"=2, \"b\"=1 }"},
        {Value(Bytes{0x68, 0x69}), "$\"hi\""},
        {Value(Bytes{0x00, 0xff}), "$00ff"},
        {Value(Bytes{}), "$\"\""},
        {Value("tab\there\x01"), "\"tab\\there\\97\""},
        {Value(1.5), "1.50000"},
        {Value(true), "true"},
        {Value(int64_t{-7}), "-7"},
        // Credentials show only that they are there.
        {Value(Value::Dictionary{{"HashedPassword", Value("s3cret")}}), "{ \"HashedPassword\"=\"<present>\" }"},
    };
    for (const Case &c : cases) EXPECT_EQ(describeCFValue(c.value), c.text);
    std::ostringstream out;
    const uint8_t bytes[] = {'a', 0, '\n', 0x80};
    // The length is passed explicitly because the bytes contain a zero, which prints as "(null)"
    // and does not end the text. The byte 0x80 goes through unchanged.
    appendEscaped(out, bytes, sizeof bytes);
    EXPECT_EQ(out.str(), "a(null)\\n\x80");
}

// Within a second of now the text is "now-ish" or "soon-ish", and at two minutes it gives the
// seconds. At ten minutes the prefix is gone and the 19-character timestamp stands alone.
TEST(CFUtilitiesTest, DatesSayHowNearTheyAre) {
    struct Case {
        double offset;
        const char *prefix;
    } cases[] = {
        {-0.5, "now-ish "}, {0.5, "soon-ish "}, {120, "120 seconds from now, "}, {-120, "120 seconds ago, "},
    };
    // The clock moves on between fromNow and the description, so an offset that has shrunk to
    // 119.99 must still print as 120.
    for (const Case &c : cases) {
        const std::string text = describeCFValue(Value(fromNow(c.offset)));
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.offset << ": " << text;
        EXPECT_EQ(text.size(), std::string(c.prefix).size() + 19) << text;  // 2014/03/07 09:05:02
    }
    const std::string later = describeCFValue(Value(fromNow(600)));
    EXPECT_EQ(later.size(), 19u) << later;
    EXPECT_EQ(later[4], '/');
}

TEST(CFUtilitiesTest, ErrorsByNameAndThroughTheirDictionaries) {
    Error wrong(kCSIdentityErrorDomain, -101);
    EXPECT_EQ(describeCFValue(wrong), "ERROR:\"CSIdentityErrorDomain\" #-101 kCSIdentityOvrinIDInvalidAccountOrPasswordErr");
    // The symbolic name depends on the domain as well as the code: the same -101 under another
    // domain prints without one.
    EXPECT_EQ(describeCFValue(Error("Other", -101)), "ERROR:\"Other\" #-101");
    EXPECT_STREQ(trustResultName(5), "kSecTrustResultRecoverableTrustFailure");
    EXPECT_EQ(trustResultName(8), nullptr);

    // A null function and file are stored as "-", whereas an absent failure reason leaves its key
    // out altogether.
    Error inner = makeIdentityError(-2, std::nullopt, "inner", std::nullopt, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(inner.userInfo().at("function").stringValue(), "-");
    EXPECT_EQ(inner.userInfo().at("file").stringValue(), "-");
    EXPECT_FALSE(inner.userInfo().contains(kErrorFailureReasonKey));
    // The nested error travels in the base dictionary in its value form, and the outer error must
    // pick it up from there as its underlying error.
    Value::Dictionary base{{"extra", Value(1)}, {Error::kUnderlyingKey, inner.toValue()}};
    Error outer = makeIdentityError(-1, "why", "what", "try again", &base, "fn", "f.cpp", 12);
    EXPECT_EQ(outer.userInfo().at(kErrorRecoverySuggestionKey).stringValue(), "try again");
    EXPECT_EQ(outer.userInfo().at("line").intValue(), 12);

    auto dict = copyErrorDictionary(outer);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->get("Domain")->stringValue(), kCSIdentityErrorDomain);
    EXPECT_EQ(dict->get("Code")->intValue(), -1);
    // The nested error has to become a dictionary of its own with its own Code, or the way back
    // below could not rebuild it.
    const Value *under = dict->get("UserInfo")->get(Error::kUnderlyingKey);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->get("Code")->intValue(), -2);
    auto back = copyErrorFromDictionary(dict);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code(), -1);
    ASSERT_TRUE(back->underlying());
    EXPECT_EQ(back->underlying()->code(), -2);
    EXPECT_EQ(back->underlying()->localizedDescription(), "inner");

    // Domain and Code are enough to rebuild an error. Without Code, with a Domain that is not a
    // string, or from something that is not a dictionary, the result is empty.
    auto plain = copyErrorFromDictionary(Value(Value::Dictionary{{"Domain", Value("X")}, {"Code", Value(5)}}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, Error("X", 5));
    // An error without user info gets no "UserInfo" key, not an empty dictionary.
    EXPECT_FALSE(copyErrorDictionary(Error("X", 5))->contains("UserInfo"));
    EXPECT_FALSE(copyErrorFromDictionary(Value(Value::Dictionary{{"Domain", Value("X")}})));
    EXPECT_FALSE(copyErrorFromDictionary(Value(Value::Dictionary{{"Domain", Value(1)}, {"Code", Value(5)}})));
    EXPECT_FALSE(copyErrorFromDictionary(Value("X")));
    EXPECT_FALSE(copyErrorDictionary(std::nullopt));
}

TEST(CFUtilitiesTest, Base64AndPEM) {
    const Bytes abc{'a', 'b', 'c'};
    // Three bytes encode to four characters, which fill a line of length 4 and so earn a newline.
    // A length of 0 turns line breaks off.
    EXPECT_EQ(copyBase64StringWithAffixes(abc, std::nullopt, std::nullopt, 4), "YWJj\n");
    EXPECT_EQ(copyBase64StringWithAffixes(abc, "<", ">", 0), "<YWJj>");
    // 48 bytes encode to exactly 64 characters, so a newline at index 64 shows that the default
    // line length is 64.
    EXPECT_EQ(copyBase64String(Bytes(48, 0))->find('\n'), 64u);

    // Spaces are skipped, and "<" ends the input, so the second "YWJj" is not decoded. Empty text
    // gives no value rather than empty data.
    struct Decode {
        const char *text;
        std::optional<Bytes> bytes;
    } decodes[] = {
        {"YW Jj", abc},
        {"YQ==", Bytes{'a'}},
        {"YWI=", Bytes{'a', 'b'}},
        {"YWJj<YWJj", abc},
        {"Y\xc3\xa9WJj", abc},  // bytes from 0x80 up are skipped
        {"YWJjYQ", abc},         // an incomplete group is dropped
        {"", std::nullopt},
    };
    for (const Decode &d : decodes) EXPECT_EQ(copyBase64DecodedData(std::string(d.text)), d.bytes) << d.text;
    EXPECT_FALSE(copyBase64DecodedData(std::nullopt));

    // The markers match in either case, and text without markers is decoded as bare Base64. An
    // empty body between two markers gives empty data, but a BEGIN without its END gives nothing.
    struct Pem {
        const char *text;
        std::optional<Bytes> bytes;
    } pems[] = {
        {"-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n", abc},
        {"-----begin x-----\nYW\nJj\n-----end x-----", abc},
        {"YWJj", abc},
        {"-----BEGIN X-----\n-----END X-----\n", Bytes{}},
        {"-----BEGIN X-----", std::nullopt},
    };
    for (const Pem &p : pems) EXPECT_EQ(copyDERFromPEM(std::string(p.text)), p.bytes) << p.text;
    EXPECT_FALSE(copyDERFromPEM(std::nullopt));

    auto digest = copySHA256OfString("abc");
    ASSERT_TRUE(digest);
    EXPECT_EQ(corvel::testing::hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(copySHA256OfString(std::nullopt));
    EXPECT_EQ(copyUUIDData(Value::Uuid::random())->size(), 16u);
    EXPECT_FALSE(copyBuiltInServerURL());
}

TEST(CFUtilitiesTest, DictionaryHelpers) {
    Value::Dictionary d{{"b", Value(true)}, {"i", Value(7)}, {"r", Value(2.5)}, {"s", Value("9")},
                        {"big", Value(int64_t{1} << 40)}};
    // The fallback of -1 shows which entries a getter refuses. Booleans and numeric strings such
    // as "9" do not count as numbers, 2.5 is cut to 2 for the integers, and 2^40 does not fit 32
    // bits, so getIntValue returns the fallback instead of a truncated number.
    struct Case {
        const char *key;
        bool boolean;
        int32_t i;
        int64_t l;
        double r;
    } cases[] = {
        {"b", true, -1, -1, -1.0},  {"i", false, 7, 7, 7.0},  {"r", false, 2, 2, 2.5},
        {"s", false, -1, -1, -1.0}, {"big", false, -1, int64_t{1} << 40, double(int64_t{1} << 40)},
        {"none", false, -1, -1, -1.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(getBooleanValue(&d, c.key, false), c.boolean) << c.key;
        EXPECT_EQ(getIntValue(&d, c.key, -1), c.i) << c.key;
        EXPECT_EQ(getLongValue(&d, c.key, -1), c.l) << c.key;
        EXPECT_EQ(getDoubleValue(&d, c.key, -1), c.r) << c.key;
    }
    EXPECT_EQ(getIntValue(nullptr, "i", 3), 3);

    Value::Dictionary base{{"a", Value(1)}, {"b", Value(2)}}, over{{"b", Value(3)}, {"c", Value(4)}};
    // The flag settles who wins on a shared key: "b" becomes 3 when the second dictionary
    // overrides and stays 2 when it does not.
    EXPECT_EQ(copyMergedDictionary(&base, &over, true),
              (Value::Dictionary{{"a", Value(1)}, {"b", Value(3)}, {"c", Value(4)}}));
    EXPECT_EQ(copyMergedDictionary(&base, &over, false),
              (Value::Dictionary{{"a", Value(1)}, {"b", Value(2)}, {"c", Value(4)}}));
    EXPECT_EQ(copyMergedDictionary(nullptr, &over, true), over);
    EXPECT_EQ(copyMergedDictionary(&base, nullptr, true), base);
    // One missing side gives the other unchanged, but with both missing there is no dictionary at
    // all.
    EXPECT_FALSE(copyMergedDictionary(nullptr, nullptr, true));
    EXPECT_EQ(copyDictionaryWithValue(&base, "z", Value(0)).size(), 3u);
    EXPECT_EQ(copyDictionaryWithValue(&base, std::nullopt, Value(0)), base);

    // A pair that lacks its key or its value is skipped, and when no pair is left the result is
    // absent rather than empty.
    auto two = makeDictionaryOfPairs({"a", Value(1)}, {std::nullopt, Value(2)});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 1u);
    EXPECT_FALSE(makeDictionaryOfPairs({"a", std::nullopt}, {}, {}));
    EXPECT_EQ(makeDictionaryOfPairs({"a", Value(1)}, {"b", Value(2)}, {}, {}, {}, {"f", Value(6)})->size(), 3u);

    int calls = 0;
    // A callback returning false stops the walk and becomes the result: two calls are made
    // although the dictionary has five entries.
    EXPECT_FALSE(forEachDictionaryPair(&d, [&](const std::string &, const Value &) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    // Empty input does not mean the same for each walker: dictionaries and arrays report false, a
    // set reports true. A null set is false again.
    Value::Dictionary empty;
    EXPECT_FALSE(forEachDictionaryPair(&empty, [](const std::string &, const Value &) { return true; }));
    Value::Array numbers{Value(1), Value(2)}, none;
    EXPECT_TRUE(forEachArrayValue(&numbers, [](const Value &v) { return v.isNumber(); }));
    EXPECT_FALSE(forEachArrayValue(&none, [](const Value &) { return true; }));
    EXPECT_TRUE(forEachSetValue(&none, [](const Value &) { return false; }));
    EXPECT_FALSE(forEachSetValue(nullptr, [](const Value &) { return true; }));
    EXPECT_FALSE(forEachSetValue(&numbers, [](const Value &v) { return v.intValue() != 1; }));
}

}  // namespace
