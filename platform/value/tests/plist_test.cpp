/*
 * Drives the property list reader and writer with round trips through their own output, with
 * hand-built binary and XML input, and with real files in a temporary folder. Binary input is made
 * by small object encoders whose results go, in index order, into binaryPlist, which adds the
 * offset table and trailer. Round-trip tests run once per format. Reading through a Tree is
 * checked by walking it beside the Value that parse gives for the same bytes. Malformed input sits
 * in tables of named cases, which one helper checks for the error's domain and code.
 */
#include "platform/value/plist.h"

#include "platform/base/sibling_temporary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>

namespace platform::plist {
namespace {

using Bytes = Value::Bytes;
const uint64_t kUIntMax = std::numeric_limits<uint64_t>::max();

// The length comes from the view, so NUL bytes inside survive, but a literal holding a NUL needs
// its length given explicitly.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes &b) { return std::string(b.begin(), b.end()); }

// --- A hand-made binary property list, for inputs no writer would make.
void putBE(Bytes &out, uint64_t v, unsigned n) {
    // Most significant byte first: 0x0102 with n = 2 gives 01 02. The test comes before the
    // decrement, so the unsigned k ends the loop at zero; n may be at most 8.
    for (unsigned k = n; k-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
// The entry count is separate from refs because a dictionary has two references per entry, and
// because malformed cases claim entries they do not hold. refSize has to match the one in the
// trailer.
Bytes container(uint8_t kind, const std::vector<uint64_t> &refs, size_t entries,
                unsigned refSize = 2) {
    Bytes o;
    if (entries < 15) {
        o.push_back(static_cast<uint8_t>(kind << 4 | entries));
    } else {
        // A low nibble of 15 means the count follows as an integer object, here a 4-byte one: 20
        // dictionary entries give DF 12 00 00 00 14.
        o.push_back(static_cast<uint8_t>(kind << 4 | 0xf));
        o.push_back(0x12);
        putBE(o, entries, 4);
    }
    for (uint64_t r : refs) putBE(o, r, refSize);
    return o;
}
Bytes arrayObject(const std::vector<uint64_t> &refs) { return container(0xA, refs, refs.size()); }
// All key references come first, then all values in the same order, and the count is of pairs:
// keys {1, 2} with values {3, 4} give D2, then 1, 2, 3, 4 as 2-byte references.
Bytes dictObject(const std::vector<uint64_t> &keys, const std::vector<uint64_t> &values) {
    std::vector<uint64_t> refs = keys;
    refs.insert(refs.end(), values.begin(), values.end());
    return container(0xD, refs, keys.size());
}
// The length shares the marker byte, so s must be shorter than 15 characters; 15 would announce a
// separate count.
Bytes asciiObject(std::string_view s) {
    Bytes o{static_cast<uint8_t>(0x50 | s.size())};
    for (char c : s) o.push_back(static_cast<uint8_t>(c));
    return o;
}
// The length counts 16-bit units, not bytes, and must stay below 15. Units are not checked, so a
// lone surrogate can be written.
Bytes utf16Object(const std::vector<uint16_t> &units) {
    Bytes o{static_cast<uint8_t>(0x60 | units.size())};
    for (uint16_t u : units) putBE(o, u, 2);
    return o;
}
// Marker 0x13 means 2^3 = 8 bytes. Readers take these as signed, so passing 2^64 - 1 writes -1.
Bytes intObject(uint64_t v) {
    Bytes o{0x13};
    putBE(o, v, 8);
    return o;
}
// The double's bits are copied into an integer so that putBE can write them big-endian whatever
// the host's byte order.
Bytes dateObject(double d) {
    Bytes o{0x33};
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    putBE(o, bits, 8);
    return o;
}
// Fields left empty get the true value in binaryPlist; setting one makes the trailer lie. refSize
// changes only what the trailer says, as the objects already hold their references.
struct Trailer {
    uint8_t offsetSize = 4, refSize = 2;
    std::optional<uint64_t> count, top, table;
};
// Starts from a truthful trailer and lets a case change one field inline, so that field is the
// only thing wrong.
template <class F>
Trailer tweak(F change) {
    Trailer t;
    change(t);
    return t;
}
// An object's index in the vector is the number references use for it, and object 0 is the top
// unless t says otherwise. One empty array gives 45 bytes: 8 of magic, 1 of object at offset 8, 4
// of offset table, 32 of trailer.
Bytes binaryPlist(const std::vector<Bytes> &objects, Trailer t = {}) {
    Bytes out = bytesOf("bplist00");
    std::vector<uint64_t> offsets;
    for (const auto &o : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) putBE(out, off, t.offsetSize);
    // These six zeros, the two sizes and three 8-byte fields make up the 32-byte trailer, which
    // readers find by counting back from the end.
    out.insert(out.end(), 6, 0);
    out.push_back(t.offsetSize);
    out.push_back(t.refSize);
    putBE(out, t.count.value_or(objects.size()), 8);
    putBE(out, t.top.value_or(0), 8);
    putBE(out, t.table.value_or(table), 8);
    return out;
}
// n arrays, each holding the next.
Bytes nestedBinary(size_t n) {
    // For n = 3 the objects are [1], [2] and []. Comparing i + 1 with n keeps n = 0 from wrapping
    // round; it gives a single empty array, as n = 1 does.
    std::vector<Bytes> objects;
    for (size_t i = 0; i + 1 < n; ++i) objects.push_back(arrayObject({i + 1}));
    objects.push_back(arrayObject({}));
    return binaryPlist(objects);
}
std::string nestedXml(size_t n, bool closed = true) {
    std::string s = "<plist version=\"1.0\">";
    for (size_t i = 0; i < n; ++i) s += "<array>";
    if (closed)
        for (size_t i = 0; i < n; ++i) s += "</array>";
    return s + (closed ? "</plist>" : "");
}
// The body goes in unescaped, so a case can pass broken markup.
std::string xmlDoc(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
           std::string(body) + "</plist>";
}
// n counts the arrays including the innermost empty one, so nestedValue(kMaxDepth) sits exactly on
// the limit.
Value nestedValue(size_t n) {
    Value v = Value::array();
    for (size_t i = 1; i < n; ++i) v = Value(Value::Array{std::move(v)});
    return v;
}

std::optional<Value> parseText(std::string_view s, Error *e = nullptr) {
    return parse(bytesOf(s), e);
}

// --- Round trips

// Every type a property list holds, nested; UUIDs come back as their string.
Value everyType(bool fractionalDates) {
    Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The values sit at edges: 2^63 is the first integer that needs UInt, the strings hold
    // characters XML must escape and UTF-8 sequences of two to four bytes, and the data includes
    // zero bytes. The fractional dates end in quarters, which both a double and whole microseconds
    // hold exactly. Date -978307200 is the start of 1970.
    Value v(Value::Dictionary{
        {"bool", Value::Array{true, false}},
        {"int", Value::Array{0, -1, 42, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max()}},
        {"uint", Value::Array{kUIntMax, uint64_t{1} << 63, (uint64_t{1} << 63) + 12345}},
        {"real", Value::Array{0.1, -2.5, 1e300, std::numeric_limits<double>::infinity()}},
        {"string", Value::Array{"", "plain", "<&> \"quoted\" 'x'",
                                "h\xc3\xa9llo \xe2\x8c\x9a \xf0\x9f\x98\x80"}},
        {"data", Value::Array{Value::Bytes{}, Value::Bytes{0, 1, 2, 0xff, 0}}},
        {"date", Value::Array{Value::Date{0}, Value::Date{-978307200},
                              Value::Date{fractionalDates ? 765432.25 : 765432},
                              Value::Date{fractionalDates ? -4.75 : -5}}},
        {"uuid", uuid},
        {"nested",
         Value::Array{Value::dictionary(), Value::array(),
                      Value::Dictionary{{"deeper", Value::Array{Value::Dictionary{{"k", 1}}}}}}},
        {"h\xc3\xa9 key with spaces", 1},
    });
    return v;
}

class PlistRoundTripTest : public testing::TestWithParam<Format> {};

TEST_P(PlistRoundTripTest, EveryTypeNested) {
    bool binary = GetParam() == Format::Binary;
    Value original = everyType(binary);  // XML keeps whole seconds only
    Error error;
    auto bytes = serialize(original, GetParam(), &error);
    ASSERT_TRUE(bytes) << error.description();
    auto back = parse(*bytes, &error);
    ASSERT_TRUE(back) << error.description();

    Value expected = original;
    // The UUID is the one entry that comes back as another type; the rest must equal the original.
    expected["uuid"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    EXPECT_EQ(*back, expected) << back->description();
    // Above INT64_MAX stays unsigned; negatives stay signed.
    for (const auto &u : *back->get("uint")->asArray()) EXPECT_EQ(u.type(), Value::Type::UInt);
    EXPECT_EQ(back->get("int")->at(1)->type(), Value::Type::Int);
    EXPECT_EQ(back->get("int")->at(1)->intValue(), -1);
    EXPECT_EQ(back->get("uint")->at(0)->uintValue(), kUIntMax);
    // And once more through our own output.
    auto again = serialize(*back, GetParam());
    // The second trip starts from a Value whose UUID is already a string, so nothing may change
    // any more.
    ASSERT_TRUE(again);
    EXPECT_EQ(*parse(*again), expected);
}

TEST_P(PlistRoundTripTest, NestingUpToTheCap) {
    auto ok = serialize(nestedValue(kMaxDepth), GetParam());
    ASSERT_TRUE(ok);
    ASSERT_TRUE(parse(*ok));
    EXPECT_EQ(*parse(*ok), nestedValue(kMaxDepth));

    // One level more is refused while writing. Too-deep input for the reader therefore has to be
    // built by hand, as nestedBinary and nestedXml do.
    Error error;
    EXPECT_FALSE(serialize(nestedValue(kMaxDepth + 1), GetParam(), &error));
    EXPECT_EQ(error.code(), kErrorTooDeep);
}

TEST_P(PlistRoundTripTest, RejectsWhatAPropertyListCannotHold) {
    // The explicit lengths keep the NULs in the strings. "\xe2\x82" is a three-byte character cut
    // short, and "\xc0\xaf" is an overlong form of a slash, which UTF-8 forbids. Dates of 3e9
    // either way lie past 2^31, about 2.147e9 seconds.
    const Value bad[] = {
        Value(),
        Value(Value::Dictionary{{"a", Value::Array{1, Value()}}}),
        Value(Value::Array{std::make_shared<FileDescriptor>()}),
        Value(std::string("nul\0inside", 10)),
        Value(Value::Dictionary{{std::string("k\0", 2), 1}}),
        Value("bad \xff utf-8"),
        Value("cut \xe2\x82"),
        Value(Value::Dictionary{{"\xc0\xaf", 1}}),
        Value(Value::Date{3e9}),  // past what a 32-bit date holds
        Value(Value::Date{-3e9}),
        Value(Value::Date{std::nan("")}),
    };
    // A new Error for each value keeps an earlier failure's code from passing for this one's.
    for (const auto &v : bad) {
        Error error;
        EXPECT_FALSE(serialize(v, GetParam(), &error)) << v.description();
        EXPECT_EQ(error.domain(), kErrorDomain);
        EXPECT_EQ(error.code(), kErrorUnsupported) << v.description();
    }
}

// A Value made again as Nodes one by one, keys in the Value's order; empty
// where a maker refused, with its error.
Node nodeOf(const Value &v, Error *error) {
    // Builds from the leaves up: each finished child is moved into its parent, which then owns it.
    switch (v.type()) {
        case Value::Type::Bool: return Node::boolean(*v.asBool());
        case Value::Type::Int: return Node::integer(*v.asInt());
        case Value::Type::UInt: return Node::unsignedInteger(*v.asUInt(), error);
        case Value::Type::Real: return Node::real(*v.asReal());
        case Value::Type::String: return Node::string(*v.asString(), error);
        case Value::Type::UUID: return Node::string(v.asUuid()->string(), error);
        case Value::Type::Data: return Node::data(*v.asData(), error);
        case Value::Type::Date: return Node::date(v.asDate()->secondsSinceReference, error);
        case Value::Type::Array: {
            Node array = Node::array();
            for (const Value &item : *v.asArray()) {
                Node node = nodeOf(item, error);
                // Stopping at the first refusal keeps that maker's error; the half-built array is
                // freed by its destructor.
                if (!node) return Node();
                array.append(std::move(node));
            }
            return array;
        }
        case Value::Type::Dictionary: {
            Node dictionary = Node::dictionary();
            // A Dictionary iterates in sorted key order, which Nodes need for their bytes to match
            // those of the Value.
            for (const auto &[key, item] : *v.asDictionary()) {
                Node node = nodeOf(item, error);
                // set is where a bad key is refused. An empty item never reaches it, because the
                // first test cuts the condition short.
                if (!node || !dictionary.set(key, std::move(node), error)) return Node();
            }
            return dictionary;
        }
        // Null and descriptors have no maker, so they give an empty Node and leave error
        // untouched.
        default: return Node();
    }
}

TEST_P(PlistRoundTripTest, NodesWriteWhatTheirValueWrites) {
    Value value = everyType(GetParam() == Format::Binary);
    // Equal neighbours are added because a binary writer may store them as one shared object; both
    // routes must then share alike.
    value["twice"] = Value(Value::Array{Value("same"), Value("same"), Value(1), Value(1)});
    Error error;
    Node node = nodeOf(value, &error);
    ASSERT_TRUE(node) << error.description();
    auto fromNodes = serialize(node, GetParam(), &error);
    ASSERT_TRUE(fromNodes) << error.description();
    // Compares bytes rather than parsed values, so key order and object layout count too.
    EXPECT_EQ(*fromNodes, *serialize(value, GetParam()));

    // A key set again keeps its place with the new value.
    Node twice = Node::dictionary();
    ASSERT_TRUE(twice.set("b", Node::integer(1)));
    ASSERT_TRUE(twice.set("a", Node::integer(2)));
    ASSERT_TRUE(twice.set("b", Node::string("last")));
    Value::Dictionary expected{{"a", Value(2)}, {"b", Value("last")}};
    // Parsed keys are sorted, so this compares two entries: a with 2, and b with the string that
    // replaced its integer.
    EXPECT_EQ(*parse(*serialize(twice, GetParam())), Value(expected));

    // Refused as serialize refuses them.
    const Value bad[] = {
        Value(std::string("nul\0inside", 10)), Value(Value::Dictionary{{std::string("k\0", 2), 1}}),
        Value("bad \xff utf-8"),  Value(Value::Dictionary{{"\xc0\xaf", 1}}),
        Value(Value::Date{3e9}),  Value(Value::Date{std::nan("")}),
    };
    for (const Value &v : bad) {
        Error refused;
        EXPECT_FALSE(nodeOf(v, &refused)) << v.description();
        Error expectedError;
        EXPECT_FALSE(serialize(v, GetParam(), &expectedError));
        // Compares whole errors, not just codes, so both routes must report a refusal the same
        // way.
        EXPECT_EQ(refused, expectedError) << v.description();
    }
    // An empty Node is refused as a null Value is.
    EXPECT_FALSE(serialize(Node(), GetParam(), &error));
    EXPECT_EQ(error.code(), kErrorUnsupported);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlistRoundTripTest, testing::Values(Format::Xml, Format::Binary),
                         [](const auto &info) {
                             // Names the runs, giving tests such as EveryTypeNested/Xml;
                             // googletest accepts only letters, digits and underscores here.
                             return info.param == Format::Xml ? "Xml" : "Binary";
                         });

TEST(PlistTest, DatesUseTheReferenceDate) {
    auto xml = serialize(Value(Value::Date{0}), Format::Xml);
    ASSERT_TRUE(xml);
    EXPECT_NE(textOf(*xml).find("<date>2001-01-01T00:00:00Z</date>"), std::string::npos);

    auto epoch = parseText(xmlDoc("<date>1970-01-01T00:00:00Z</date>"));
    ASSERT_TRUE(epoch);
    EXPECT_EQ(epoch->asDate()->unixTime(), 0);
    auto leap = parseText(xmlDoc("<date>2024-02-29T12:30:05Z</date>"));
    ASSERT_TRUE(leap);
    // Midnight of 29 February 2024 is 1709164800 in Unix time, and 12:30:05 adds 45005 seconds.
    EXPECT_EQ(leap->asDate()->unixTime(), 1709209805);

    // A binary date is a double of seconds since the reference date.
    auto bin = parse(binaryPlist({arrayObject({1}), dateObject(-0.25e6 - 0.5)}));
    ASSERT_TRUE(bin);
    EXPECT_DOUBLE_EQ(bin->at(0)->asDate()->secondsSinceReference, -250000.5);

    // Either side of the reference date, within a second of it too, a
    // binary date keeps its sign, read as a Value or where it lies.
    for (double t : {-0.5, -0.25, -1e-6, 0.5, -1.5, 1.5}) {
        // For -0.5 the whole-second part is zero, so once split into seconds and microseconds the
        // sign rests on the fraction alone. -1e-6 is a single microsecond, the finest step binary
        // output keeps.
        SCOPED_TRACE(t);
        auto read = parse(binaryPlist({arrayObject({1}), dateObject(t)}));
        ASSERT_TRUE(read);
        EXPECT_DOUBLE_EQ(read->at(0)->asDate()->secondsSinceReference, t);
        auto written = serialize(Value(Value::Date{t}), Format::Binary);
        ASSERT_TRUE(written);
        auto back = parse(*written);
        ASSERT_TRUE(back);
        EXPECT_DOUBLE_EQ(back->asDate()->secondsSinceReference, t);
        auto tree = parseTree(*written);
        ASSERT_TRUE(tree);
        EXPECT_DOUBLE_EQ(tree->root().value().asDate()->secondsSinceReference, t);
    }
}

TEST(PlistTest, WideIntegersInBinary) {
    // 128-bit integers hold unsigned values above INT64_MAX.
    Bytes wide{0x14};
    // Marker 0x14 means 2^4 = 16 bytes: a zero upper half, then 2^64 - 2 in the lower half.
    putBE(wide, 0, 8);
    putBE(wide, kUIntMax - 1, 8);
    auto v = parse(binaryPlist({arrayObject({1, 2}), wide, intObject(kUIntMax)}));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->at(0), Value(kUIntMax - 1));
    EXPECT_EQ(v->at(0)->type(), Value::Type::UInt);
    // An 8-byte integer is signed.
    EXPECT_EQ(*v->at(1), Value(-1));
}

TEST(PlistTest, SharedObjectsAreExpanded) {
    // One dictionary referenced twice, as writers that share objects emit.
    auto v = parse(
        binaryPlist({arrayObject({1, 1}), dictObject({2}, {3}), asciiObject("k"), intObject(7)}));
    // Object 0 refers to object 1 twice, and a Value has no sharing, so the dictionary must appear
    // in full in both places.
    ASSERT_TRUE(v);
    Value one(Value::Dictionary{{"k", 7}});
    EXPECT_EQ(*v, Value(Value::Array{one, one}));
}

// --- Lists read where they lie

// The Item reads as the Value parse gives: same types (Int and UInt apart),
// values, entries in key order and look-ups.
void expectReadsAs(const Item &item, const Value &value, const std::string &where) {
    // A failed ASSERT leaves only this call, not the calling test. Stopping here and at the size
    // checks below keeps the loops from running past the shorter side.
    ASSERT_EQ(item.type(), value.type()) << where;
    EXPECT_EQ(item.value(), value) << where;
    EXPECT_EQ(item.asInt(), value.asInt()) << where;
    EXPECT_EQ(item.asUInt(), value.asUInt()) << where;
    if (const auto *array = value.asArray()) {
        std::vector<Item> items = item.items();
        ASSERT_EQ(items.size(), array->size()) << where;
        for (size_t i = 0; i < items.size(); ++i) expectReadsAs(items[i], (*array)[i], where + "/" + std::to_string(i));
    } else if (const auto *dictionary = value.asDictionary()) {
        std::vector<std::pair<std::string, Item>> entries = item.entries();
        ASSERT_EQ(entries.size(), dictionary->size()) << where;
        auto it = dictionary->begin();
        for (const auto &[key, entry] : entries) {
            EXPECT_EQ(key, it->first) << where;
            // Each entry is checked as entries() lists it and again as get() finds it, since the
            // two may search differently. The iterator moves in step because both sides are in key
            // order.
            expectReadsAs(entry, it->second, where + "/" + key);
            expectReadsAs(item.get(key), it->second, where + "/get " + key);
            ++it;
        }
        EXPECT_FALSE(item.get("no such key")) << where;
        // The view is three bytes long with a NUL in the middle; treating it as a C string would
        // cut it to "k" and wrongly find that key.
        EXPECT_FALSE(item.get(std::string_view("k\0x", 3))) << where;
    } else {
        EXPECT_TRUE(item.items().empty() && item.entries().empty() && !item.get("k")) << where;
    }
}

TEST(PlistTest, TreesReadAsTheValuesParseGives) {
    std::vector<uint64_t> manyKeys, manyValues;
    std::vector<Bytes> many{Bytes{}};
    // many.size() just before a push is the index the new object will get: round 0 makes key 1 and
    // value 2, round 19 makes key 39 and value 40. Key k3 first has the value 3, then 19.
    for (uint64_t i = 0; i < 20; ++i) {
        manyKeys.push_back(many.size());
        many.push_back(asciiObject(i == 19 ? "k3" : "k" + std::to_string(i)));  // the last repeats k3
        manyValues.push_back(many.size());
        many.push_back(intObject(i));
    }
    // Slot 0 was held by an empty placeholder so that the dictionary is the top object; it can be
    // filled only now that the indices are known. Its 20 entries also need the long form of the
    // count.
    many[0] = dictObject(manyKeys, manyValues);
    Bytes wide{0x14};
    putBE(wide, 0, 8);
    putBE(wide, kUIntMax - 1, 8);
    // Two cases are picked out by index after the loop, cases[2] and cases[7], so new ones belong
    // at the end.
    const std::pair<const char *, Bytes> cases[] = {
        {"every type, binary", *serialize(everyType(true), Format::Binary)},
        {"every type, XML", *serialize(everyType(false), Format::Xml)},
        {"a key written twice", binaryPlist({dictObject({1, 2}, {3, 4}), asciiObject("k"), asciiObject("k"),
                                             intObject(1), intObject(2)})},
        {"one key object twice", binaryPlist({dictObject({1, 1}, {2, 3}), asciiObject("k"), intObject(1), intObject(2)})},
        {"many keys, one twice", binaryPlist(many)},
        // libplist reads the UTF-16 key without its lone surrogate.
        {"keys that read alike", binaryPlist({dictObject({1, 2}, {3, 4}), asciiObject("a"), utf16Object({'a', 0xd800}),
                                              intObject(1), intObject(2)})},
        {"a key twice in XML", bytesOf(xmlDoc("<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>"))},
        {"wide and negative integers", binaryPlist({arrayObject({1, 2}), wide, intObject(kUIntMax)})},
        {"a shared dictionary", binaryPlist({arrayObject({1, 1}), dictObject({2}, {3}), asciiObject("k"), intObject(7)})},
        // Refused where no reader would look, as parse refuses them.
        {"a UID deep inside", binaryPlist({dictObject({1}, {2}), asciiObject("k"), arrayObject({3}), Bytes{0x80, 0x05}})},
        {"XML nested too deep", bytesOf(nestedXml(kMaxDepth + 1))},
        {"garbage", bytesOf("bplist00 not really")},
    };
    for (const auto &[what, bytes] : cases) {
        Error valueError, treeError;
        std::optional<Value> value = parse(bytes, &valueError);
        std::optional<Tree> tree = parseTree(bytes, &treeError);
        // Both readers must agree on whether a list is acceptable, even where the fault lies in a
        // part that no Item would visit.
        ASSERT_EQ(static_cast<bool>(tree), static_cast<bool>(value)) << what << ": " << valueError.description();
        if (!value) {
            EXPECT_EQ(treeError, valueError) << what;
            continue;
        }
        // The items point into the tree, which therefore has to outlive this call.
        expectReadsAs(tree->root(), *value, what);
    }
    // The later value of a key written twice is the one read.
    std::optional<Tree> twice = parseTree(cases[2].second);
    ASSERT_TRUE(twice);
    // Both key objects read "k"; the first is paired with 1 and the second with 2.
    EXPECT_EQ(twice->root().get("k").asInt(), 2);
    EXPECT_EQ(twice->root().entries().size(), 1u);
    std::optional<Tree> wideTree = parseTree(cases[7].second);
    ASSERT_TRUE(wideTree);
    EXPECT_EQ(wideTree->root().items()[0].type(), Value::Type::UInt);
    EXPECT_EQ(wideTree->root().items()[1].asInt(), -1);
    // A negative integer has no unsigned reading, so asUInt is empty instead of wrapping.
    EXPECT_EQ(wideTree->root().items()[1].asUInt(), std::nullopt);
}

// --- Malformed input

struct Bad {
    const char *name;
    Bytes bytes;
    // Cases that name no code expect kErrorMalformed; only other codes are spelled out.
    int64_t code = kErrorMalformed;
};

void expectRejected(const std::vector<Bad> &cases) {
    for (const auto &c : cases) {
        Error error;
        auto v = parse(c.bytes, &error);
        // The streamed text is evaluated only if the check fails, which is when v holds a value;
        // otherwise the dereference would be invalid.
        EXPECT_FALSE(v) << c.name << ": " << v->description();
        EXPECT_EQ(error.domain(), kErrorDomain) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.description();
        EXPECT_FALSE(error.localizedDescription().empty());
    }
}

TEST(PlistTest, RejectsMalformedBinary) {
    // A correct list from the same builders is parsed first, so the rejections below come from the
    // faults put in and not from the builders.
    Bytes good = binaryPlist({arrayObject({1, 2}), asciiObject("a"), intObject(1)});
    ASSERT_TRUE(parse(good));

    Bytes wide{0x14};
    // An upper half of 1 and a lower half of 0 make 2^64, one more than an unsigned 64-bit integer
    // holds.
    putBE(wide, 1, 8);
    putBE(wide, 0, 8);
    std::vector<Bytes> dag;  // each array holds the next one twice: 2^40 nodes once expanded
    // Nesting here is only 41 arrays, well under kMaxDepth, so the depth limit cannot be what
    // stops the expansion.
    for (uint64_t i = 0; i < 40; ++i) dag.push_back(arrayObject({i + 1, i + 1}));
    dag.push_back(arrayObject({}));
    Bytes uid{0x80, 0x01};

    // Sizes are claimed without the bytes to back them: the data object 4F 12 00 01 00 00
    // announces 65536 bytes and holds none, and container(0xA, {}, 1000) announces 1000 references
    // and holds none.
    expectRejected({
        {"magic only", bytesOf("bplist00")},
        {"zero offset size",
         binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.offsetSize = 0; }))},
        {"zero ref size", binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.refSize = 0; }))},
        {"offset table past the end",
         binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.table = 1u << 20; }))},
        {"offset table inside header",
         binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.table = 2; }))},
        {"object count beyond the table",
         binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.count = uint64_t{1} << 40; }))},
        {"no objects", binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.count = 0; }))},
        {"top object out of range",
         binaryPlist({arrayObject({})}, tweak([](Trailer &t) { t.top = 1; }))},
        {"reference out of range", binaryPlist({arrayObject({5})})},
        {"array longer than the file", binaryPlist({container(0xA, {}, 1000)})},
        {"data longer than the file", binaryPlist({arrayObject({1}), Bytes{0x4f, 0x12, 0, 1, 0, 0}})},
        {"huge array count", binaryPlist({container(0xA, {}, 0x7fffffff)})},
        {"object offset into the trailer",
         [] {
             // The file is 45 bytes long, so this is byte 12, and the offset goes from 8 to 255,
             // beyond the end of the file.
             Bytes b = binaryPlist({arrayObject({})});
             b[b.size() - 32 - 1] = 0xff;  // last byte of the only offset
             return b;
         }()},
        {"array holding itself", binaryPlist({arrayObject({0})})},
        {"arrays holding each other", binaryPlist({arrayObject({1}), arrayObject({0})})},
        {"dictionary key not a string", binaryPlist({dictObject({1}, {1}), intObject(3)})},
        {"NUL in an ASCII key",
         binaryPlist(
             {dictObject({1}, {2}), asciiObject(std::string_view("a\0", 2)), intObject(3)})},
        {"NUL in a UTF-16 key",
         binaryPlist({dictObject({1}, {2}), Bytes{0x62, 0, 'a', 0, 0}, intObject(3)})},
        {"unknown marker", binaryPlist({arrayObject({1}), Bytes{0x70}})},
        {"shared objects expand without bound", binaryPlist(dag)},
        {"nesting past the cap", nestedBinary(kMaxDepth + 1), kErrorTooDeep},
        {"nesting that overflows libplist's stack", nestedBinary(200000), kErrorTooDeep},
        {"128-bit integer beyond 64 bits", binaryPlist({arrayObject({1}), wide}),
         kErrorUnsupported},
        {"date beyond 32-bit seconds", binaryPlist({arrayObject({1}), dateObject(1e10)}),
         kErrorUnsupported},
        {"UID", binaryPlist({arrayObject({1}), uid}), kErrorUnsupported},
    });
    ASSERT_TRUE(parse(nestedBinary(kMaxDepth)));

    // Every truncation of a real file is rejected.
    auto full = serialize(everyType(true), Format::Binary);
    ASSERT_TRUE(full);
    // The full length is left out because it is valid. The trailer is read from the last 32 bytes,
    // so after any cut other bytes stand in its place.
    for (size_t n = 0; n < full->size(); ++n) {
        Bytes cut(full->begin(), full->begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(parse(cut)) << "length " << n;
    }
}

TEST(PlistTest, RejectsMalformedXml) {
    // Numbers lie just past their limits: 18446744073709551616 is 2^64 and -9223372036854775809 is
    // one below INT64_MIN. "010" is refused rather than read as 8 or 10. 2023 has no 29 February,
    // while the date in 2100 is well formed but too far out, hence its different code. The NUL
    // case gives its length of 34 so the view does not end at the NUL.
    std::vector<Bad> cases = {
        {"empty", {}},
        {"not a property list", bytesOf("hello")},
        {"unterminated", bytesOf("<plist version=\"1.0\"><string>abc")},
        {"unclosed array", bytesOf(nestedXml(3, false))},
        {"mismatched tags", bytesOf(xmlDoc("<array><string>a</string></dict>"))},
        {"unknown element", bytesOf(xmlDoc("<thing>1</thing>"))},
        {"unknown entity", bytesOf(xmlDoc("<string>&bogus;</string>"))},
        {"NUL character",
         bytesOf(xmlDoc(std::string_view("<dict><key>a\0b</key><true/></dict>", 34)))},
        {"dictionary value without key",
         bytesOf(xmlDoc("<dict><string>x</string><integer>1</integer></dict>"))},
        {"letters in an integer", bytesOf(xmlDoc("<integer>abc</integer>"))},
        {"trailing letters in an integer", bytesOf(xmlDoc("<integer>12abc</integer>"))},
        {"octal-looking integer", bytesOf(xmlDoc("<integer>010</integer>"))},
        {"integer beyond 64 bits", bytesOf(xmlDoc("<integer>18446744073709551616</integer>"))},
        {"integer below INT64_MIN", bytesOf(xmlDoc("<integer>-9223372036854775809</integer>"))},
        {"empty integer", bytesOf(xmlDoc("<integer></integer>"))},
        {"self-closed integer", bytesOf(xmlDoc("<integer/>"))},
        {"letters in a real", bytesOf(xmlDoc("<real>1,5</real>"))},
        {"garbage date", bytesOf(xmlDoc("<date>garbage</date>"))},
        {"impossible date", bytesOf(xmlDoc("<date>2023-02-29T00:00:00Z</date>"))},
        {"date without zone", bytesOf(xmlDoc("<date>2001-01-01T00:00:00</date>"))},
        {"date beyond 32-bit seconds", bytesOf(xmlDoc("<date>2100-01-01T00:00:00Z</date>")),
         kErrorUnsupported},
        {"bad base64", bytesOf(xmlDoc("<data>!!!</data>"))},
        {"wrong type inside a number", bytesOf(xmlDoc("<integer><string>1</string></integer>"))},
        {"unterminated comment", bytesOf(xmlDoc("<!-- <array>"))},
        {"nesting past the cap", bytesOf(nestedXml(kMaxDepth + 1)), kErrorTooDeep},
        {"nesting that overflows libplist's stack", bytesOf(nestedXml(1000000)), kErrorTooDeep},
    };
    // The million nested arrays must come back as an ordinary error; a crash would end the whole
    // test program.
    expectRejected(cases);

    // The limits themselves are accepted.
    EXPECT_TRUE(parseText(nestedXml(kMaxDepth)));
    // Spaces around a number and a signed hexadecimal one are accepted: -0x10 is -16. The base64
    // has padding in the middle: AAE= gives 00 01 and /w== gives ff, joined across the line break.
    // The array inside the comment must not count as opened.
    auto v =
        parseText(xmlDoc("<array><integer> -0x10 </integer><integer>-9223372036854775808</integer>"
                         "<integer>18446744073709551615</integer><real>+infinity</real>"
                         "<data>AAE=\n  /w==</data><!-- <array> --><true/></array>"));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value(Value::Array{-16, std::numeric_limits<int64_t>::min(), kUIntMax,
                                     std::numeric_limits<double>::infinity(),
                                     Value::Bytes{0, 1, 0xff}, true}));
}

// --- Files

class PlistFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "plist_test.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern must be writable and holds the
        // real folder name afterwards. If it fails, the test body does not run.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "prefs.plist").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The order of the names is unspecified, so tests sort them before comparing more than one.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename());
        return names;
    }
    // Reads from the stream's current position, so it also works on a file opened before it was
    // replaced.
    static std::string slurp(std::istream &in) {
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(PlistFileTest, WritesAndReadsBothFormats) {
    Value v(Value::Dictionary{{"enabled", true}, {"count", 3}});
    for (Format f : {Format::Xml, Format::Binary}) {
        Error error;
        ASSERT_TRUE(writeFileAtomically(path_, v, f, &error, 0600)) << error.description();
        auto back = readFile(path_, &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_EQ(*back, v);
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions, which must be exactly the
        // mode passed in. The second format overwrites the first one's file, so replacing is
        // covered as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"prefs.plist"});  // no temporary left behind
}

TEST_F(PlistFileTest, ReplacesTheFileWhole) {
    Value big(Value::Dictionary{{"blob", Value::Bytes(100000, 0xab)}});
    Value small(Value::Dictionary{{"x", 1}});
    ASSERT_TRUE(writeFileAtomically(path_, big, Format::Xml));
    // The unique_ptr keeps the stream alive to the end of the statement and gives slurp the lvalue
    // its reference parameter needs.
    std::string oldText = slurp(*std::make_unique<std::ifstream>(path_));

    // A reader that opened the old file keeps reading all of it: the new
    // contents go to a new file, never into the old one.
    std::ifstream reader(path_, std::ios::binary);
    ASSERT_TRUE(writeFileAtomically(path_, small, Format::Binary));
    // The blob takes over 130000 characters as base64, so a writer that reused the old file would
    // show up here.
    EXPECT_EQ(slurp(reader), oldText);
    EXPECT_EQ(*readFile(path_), small);
}

TEST_F(PlistFileTest, FailureLeavesTheOldFile) {
    Value old(Value::Dictionary{{"keep", "me"}});
    ASSERT_TRUE(writeFileAtomically(path_, old, Format::Xml));

    // A value that cannot be written.
    Error error;
    EXPECT_FALSE(writeFileAtomically(path_, Value(Value::Dictionary{{"bad", Value()}}), Format::Xml,
                                     &error));
    EXPECT_EQ(error.code(), kErrorUnsupported);
    EXPECT_EQ(*readFile(path_), old);

    // The rename fails: the path is a directory that is not empty.
    std::string busy = (dir_ / "busy").string();
    std::filesystem::create_directory(busy);
    // The temporary stream closes at the end of the statement, so the file exists before the write
    // is tried.
    std::ofstream(busy + "/inside") << "x";
    EXPECT_FALSE(writeFileAtomically(busy, old, Format::Xml, &error));
    EXPECT_EQ(error.code(), kErrorIO);
    EXPECT_TRUE(std::filesystem::is_directory(busy));

    // The folder does not exist.
    EXPECT_FALSE(
        writeFileAtomically((dir_ / "missing" / "x.plist").string(), old, Format::Xml, &error));
    EXPECT_EQ(error.code(), kErrorIO);
    EXPECT_EQ(error.userInfo().at("errno").intValue(), ENOENT);

    auto names = entries();
    std::sort(names.begin(), names.end());
    // The exact list also shows that the failed rename left no temporary behind.
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "prefs.plist"}));
    EXPECT_EQ(*readFile(path_), old);
}

// A writer killed between making its temporary and renaming it leaves the
// temporary behind; the next write takes it away, never a live writer's.
TEST_F(PlistFileTest, AKilledWritersTemporaryGoesWithTheNextWrite) {
    const Value v(Value::Dictionary{{"n", 1}});
    ASSERT_TRUE(writeFileAtomically(path_, v, Format::Binary));
    // The pipe lets the child report that its temporary exists before the parent goes on.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child must never return into the test framework: it leaves through _exit or waits in
    // pause until it is killed.
    if (writer == 0) {
        std::string temporary;
        const int fd = platform::createSiblingTemporary(path_, &temporary);
        const bool wrote = fd >= 0 && ::write(fd, "bplist", 6) == 6;
        // Its last write long ago, as if it had been stopped since.
        const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        // The old time makes the temporary look abandoned while its writer lives, so age alone
        // must not be enough to remove it.
        const bool aged = wrote && ::futimens(fd, old) == 0;
        if (::write(ready[1], aged ? "y" : "n", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent's own write end is closed by now, so if the child dies early this reads end of
    // file and fails instead of waiting for ever.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
    ASSERT_EQ(entries().size(), 2u);

    // Still alive: its temporary stays.
    ASSERT_TRUE(writeFileAtomically(path_, v, Format::Binary));
    EXPECT_EQ(entries().size(), 2u);

    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    // SIGKILL gives the child no chance to clean up, and waiting here makes sure it is gone before
    // the next write looks at its temporary.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(writeFileAtomically(path_, Value(Value::Dictionary{{"n", 2}}), Format::Binary));
    EXPECT_EQ(entries(), std::vector<std::string>{"prefs.plist"});
    EXPECT_EQ(readFile(path_)->get("n")->intValue(), 2);
}

TEST_F(PlistFileTest, ReadErrors) {
    Error error;
    EXPECT_FALSE(readFile((dir_ / "absent.plist").string(), &error));
    EXPECT_EQ(error.code(), kErrorIO);
    EXPECT_EQ(error.userInfo().at("errno").intValue(), ENOENT);

    std::ofstream(path_) << "<plist version=\"1.0\"><integer>oops</integer></plist>";
    EXPECT_FALSE(readFile(path_, &error));
    // Damaged content has its own code, so a caller can tell it from a file that could not be
    // read.
    EXPECT_EQ(error.code(), kErrorMalformed);
}

TEST_F(PlistFileTest, APipeOrADeviceInAListsPlaceIsRefusedAtOnce) {
    // Opened the old way, the pipe held the reader until some writer came.
    const std::string pipe = (dir_ / "pipe.plist").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Runs on its own thread, so a read that blocks can be timed out instead of hanging the test.
    auto read = std::async(std::launch::async, [&] {
        Error error;
        std::optional<Value> value = readFile(pipe, &error);
        return std::make_pair(value.has_value(), error);
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the reader go before failing.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        // The future's destructor waits for the thread, so the reader has to be released first:
        // opening the pipe for writing ends its wait, and closing it gives end of file.
        read.wait();
        FAIL() << "reading a pipe waited for a writer";
    }
    auto [got, error] = read.get();
    EXPECT_FALSE(got);
    EXPECT_EQ(error.code(), kErrorIO);

    // A device never ends: not read either.
    EXPECT_FALSE(readFile("/dev/zero", &error));
    // /dev/zero supplies bytes without end, so a reader that went on to the end of the file would
    // never return.
    EXPECT_EQ(error.code(), kErrorIO);
}

}  // namespace
}  // namespace platform::plist
