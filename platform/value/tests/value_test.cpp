/*
 * Exercises Value and its helper types through their public calls: type selection, typed access,
 * container editing, equality, text output and descriptor ownership. Each test builds its own
 * values, so the order of running does not matter. ASSERT checks come before steps that would be
 * meaningless after a failure, such as following a pointer from get(), while EXPECT checks let the
 * test go on. The death tests and the description test match exact text, so rewording an assertion
 * or changing the printed form shows up here. The descriptor test works on real kernel descriptors
 * and needs standard input to be open.
 */
#include "platform/value/value.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/base/format.h"

namespace platform {
namespace {

// A pointer must never quietly become a Bool.
static_assert(!std::is_constructible_v<Value, int *>);
// Checked while compiling, so losing this property stops the build instead of failing a test.
static_assert(Describable<Value>);

// The sign of the C++ type decides between Int and UInt, not the number: 5 gives Int and 5u gives
// UInt. Width plays no part, and a float ends up as Real.
TEST(ValueTest, ConstructorsPickTheType) {
    EXPECT_EQ(Value().type(), Value::Type::Null);
    EXPECT_EQ(Value(nullptr).type(), Value::Type::Null);
    EXPECT_EQ(Value(true).type(), Value::Type::Bool);
    EXPECT_EQ(Value(5).type(), Value::Type::Int);
    EXPECT_EQ(Value(int8_t{-1}).type(), Value::Type::Int);
    EXPECT_EQ(Value(5u).type(), Value::Type::UInt);
    EXPECT_EQ(Value(uint8_t{200}).type(), Value::Type::UInt);
    EXPECT_EQ(Value(size_t{3}).type(), Value::Type::UInt);
    EXPECT_EQ(Value(1.5f).type(), Value::Type::Real);
    EXPECT_EQ(Value("text").type(), Value::Type::String);
    EXPECT_EQ(Value(std::string_view("text")).type(), Value::Type::String);
    EXPECT_EQ(Value(Value::Bytes{1, 2}).type(), Value::Type::Data);
    EXPECT_EQ(Value(Value::Date{1}).type(), Value::Type::Date);
    EXPECT_EQ(Value(Value::Uuid{}).type(), Value::Type::UUID);
    EXPECT_EQ(Value::array().type(), Value::Type::Array);
    EXPECT_EQ(Value::dictionary().type(), Value::Type::Dictionary);
    EXPECT_EQ(Value(std::make_shared<FileDescriptor>()).type(), Value::Type::Fd);
}

// Each accessor answers only for the types it names, so one table covers them
// all: a value, then whether each of the typed accessors answers.
TEST(ValueTest, AccessorsAnswerOnlyForTheirTypes) {
    // The largest UInt has no int64_t counterpart, so its row answers as UInt and Real but not as
    // Int.
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    struct Row {
        Value value;
        bool b, i, u, r, s, d, date, uuid, a, dict, fd;
    };
    // Integers cross over where the number fits: 5u also answers as Int, -5 does not answer as
    // UInt, and both answer as Real. Nothing converts to or from Bool or String, so "5" is not a
    // number.
    const Row rows[] = {
        {Value(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {Value(true), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {Value(5), 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {Value(-5), 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {Value(5u), 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {Value(big), 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {Value(2.5), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {Value("5"), 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {Value(Value::Bytes{5}), 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {Value(Value::Date{5}), 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {Value(Value::Uuid{}), 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {Value::array(), 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        {Value::dictionary(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        {Value(std::make_shared<FileDescriptor>()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const auto &row : rows) {
        const Value &v = row.value;
        // Names the failing row in the output, since the checks below are the same lines for each
        // row.
        SCOPED_TRACE(v.description());
        EXPECT_EQ(v.asBool().has_value(), row.b);
        EXPECT_EQ(v.asInt().has_value(), row.i);
        EXPECT_EQ(v.asUInt().has_value(), row.u);
        EXPECT_EQ(v.asReal().has_value(), row.r);
        EXPECT_EQ(v.asString() != nullptr, row.s);
        EXPECT_EQ(v.asData() != nullptr, row.d);
        EXPECT_EQ(v.asDate().has_value(), row.date);
        EXPECT_EQ(v.asUuid().has_value(), row.uuid);
        EXPECT_EQ(v.asArray() != nullptr, row.a);
        EXPECT_EQ(v.asDictionary() != nullptr, row.dict);
        EXPECT_EQ(v.asFd() != nullptr, row.fd);
        // Conveniences give the default for the wrong type.
        if (!row.b) {
            // The defaults passed here differ from zero, false and empty, so an accessor that
            // returned a blank result instead of the default would be caught.
            EXPECT_TRUE(v.boolValue(true));
        }
        if (!row.i) {
            EXPECT_EQ(v.intValue(-7), -7);
        }
        if (!row.u) {
            EXPECT_EQ(v.uintValue(7), 7u);
        }
        if (!row.r) {
            EXPECT_EQ(v.realValue(0.5), 0.5);
        }
        if (!row.s) {
            EXPECT_EQ(v.stringValue("def"), "def");
        }
    }
    EXPECT_EQ(Value(5u).intValue(), 5);
    EXPECT_EQ(Value(big).uintValue(), big);
    EXPECT_EQ(Value(-5).realValue(), -5.0);
    EXPECT_EQ(Value("x").stringValue("def"), "x");
    // The lowest int64_t has no positive counterpart, so it would expose any detour through a
    // magnitude.
    EXPECT_EQ(Value(std::numeric_limits<int64_t>::min()).intValue(),
              std::numeric_limits<int64_t>::min());
}

TEST(ValueTest, DictionaryHelpers) {
    Value v;
    v["outer"]["inner"] = 1;  // null becomes a dictionary at each level
    v.set("name", "watch");
    ASSERT_TRUE(v.isDictionary());
    ASSERT_NE(v.get("outer"), nullptr);
    EXPECT_EQ(v.get("outer")->get("inner")->intValue(), 1);
    EXPECT_EQ(v.get("missing"), nullptr);
    EXPECT_TRUE(v.contains("name"));
    // Two entries, "outer" and "name"; size() does not count what is nested inside "outer".
    EXPECT_EQ(v.size(), 2u);
    v.set("name", 2);  // replaces
    EXPECT_EQ(v.get("name")->intValue(), 2);
    EXPECT_TRUE(v.remove("name"));
    // The second removal finds no entry and reports false, so the result tells whether something
    // was erased.
    EXPECT_FALSE(v.remove("name"));
    EXPECT_EQ(v.size(), 1u);
    *v.get("outer")->get("inner") = "changed";
    EXPECT_EQ(v.get("outer")->get("inner")->stringValue(), "changed");

    const Value notDict(5);
    // Looking up or removing on a value that is no dictionary is an ordinary miss. Only the calls
    // that have to insert insist on the type.
    EXPECT_EQ(notDict.get("x"), nullptr);
    Value str("x");
    EXPECT_FALSE(str.remove("x"));
}

TEST(ValueTest, ArrayHelpersAndSize) {
    // Starts as Null and turns into an Array on the first push, as subscripting does for
    // dictionaries.
    Value a;
    a.push(1);
    a.push("two");
    ASSERT_TRUE(a.isArray());
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a.at(1)->stringValue(), "two");
    // An index equal to the size is already outside and yields a null pointer, as does any index
    // on a value that is not an array.
    EXPECT_EQ(a.at(2), nullptr);
    EXPECT_EQ(Value(3).at(0), nullptr);

    // The size is in bytes for strings and data, and 0 for scalars, however many digits they have.
    EXPECT_EQ(Value("four").size(), 4u);
    EXPECT_EQ(Value(Value::Bytes{1, 2, 3}).size(), 3u);
    EXPECT_EQ(Value(12345).size(), 0u);
    EXPECT_TRUE(Value().empty());
}

TEST(ValueDeathTest, SubscriptOnAnotherTypeAsserts) {
    Value v(5);
    // The expected text is the asserted expression, so the local names d and a in value.cpp are
    // part of this test: renaming them there means changing these strings too. The statement runs
    // in a child process, leaving v untouched here.
    EXPECT_DEATH(v["key"] = 1, "d != nullptr");
    Value s("x");
    EXPECT_DEATH(s.push(1), "a != nullptr");
}

TEST(ValueTest, Equality) {
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(Value(5), Value(5u));    // Int and UInt by value
    EXPECT_NE(Value(-1), Value(big));  // same bits, different numbers
    EXPECT_NE(Value(1), Value(1.0));   // a real is not an integer
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(), Value::dictionary());
    double nan = std::nan("");
    EXPECT_EQ(Value(nan), Value(nan));  // a value equals its copy

    // Equality has to reach through nested containers. x and y start as copies of d; changing 2.5
    // to 2.6 two levels down in y makes them differ, which also proves that y does not share its
    // contents with x.
    Value::Dictionary d{{"a", Value::Array{1, "x", Value::Bytes{0}}},
                        {"b", Value::Dictionary{{"c", 2.5}}}};
    Value x(d), y(d);
    EXPECT_EQ(x, y);
    (*y.get("b"))["c"] = 2.6;
    EXPECT_NE(x, y);

    // Descriptors compare by shared object, so two separate empty FileDescriptors are unequal.
    auto fd = std::make_shared<FileDescriptor>();
    EXPECT_EQ(Value(fd), Value(fd));
    EXPECT_NE(Value(fd), Value(std::make_shared<FileDescriptor>()));
}

TEST(ValueTest, DescriptionIsReadable) {
    // Parsed from lower case but printed in upper case below.
    Value::Uuid u = *Value::Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    Value v(Value::Dictionary{
        {"a", Value::Array{1, -2, 3u, 1.0, 0.25, true, Value()}},
        {"b", "q\"\n"},
        {"c", Value::Bytes{0xde, 0xad, 0xbe, 0xef, 0x01}},
        {"d", Value::Date{0.5}},
        {"e", u},
        {"f", Value::dictionary()},
    });
    // Covers the less obvious forms: 1.0 keeps its fraction so it does not read as an integer,
    // bytes are grouped by four, and half a second after the reference date prints as .500.
    EXPECT_EQ(
        v.description(),
        "{\"a\": [1, -2, 3, 1.0, 0.25, true, null], \"b\": \"q\\\"\\n\", \"c\": <deadbeef 01>, "
        "\"d\": 2001-01-01T00:00:00.500Z, \"e\": E621E1F8-C36C-495A-93FC-0C247A3E6E5F, \"f\": {}}");
    EXPECT_EQ(format("got %@", v.get("a")), "got [1, -2, 3, 1.0, 0.25, true, null]");
    // Long data is cut.
    Value longData(Value::Bytes(1000, 0));
    // 64 bytes make 128 digits and 15 spaces; with the brackets and the 15 characters of " ...
    // 1000 bytes" that is 160 characters.
    EXPECT_LT(longData.description().size(), 200u);
    EXPECT_NE(longData.description().find("1000 bytes"), std::string::npos);
}

TEST(ValueTest, DatesAndUuids) {
    EXPECT_EQ(Value::Date::fromUnixTime(978307200).secondsSinceReference, 0);
    EXPECT_EQ(Value::Date{-978307200}.unixTime(), 0);
    auto now = Value::Date::now();
    EXPECT_GT(now.secondsSinceReference, 7e8);  // after 2023

    auto u = Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bytes[0], 0xe6);
    EXPECT_EQ(u->bytes[15], 0x5f);
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // In turn: empty, one digit short, right length but a hyphen missing at index 8, a non-hex
    // digit, and an underscore where the last hyphen belongs.
    for (const char *bad :
         {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C-495A-93FC-0C247A3E6E5F0",
          "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"}) {
        EXPECT_FALSE(Value::Uuid::fromString(bad)) << bad;
    }
    auto r1 = Value::Uuid::random(), r2 = Value::Uuid::random();
    EXPECT_NE(r1, r2);
    EXPECT_EQ(r1.bytes[6] >> 4, 4);
    EXPECT_EQ(r1.bytes[8] & 0xc0, 0x80);
}

TEST(ValueTest, FileDescriptorOwnsAndCopiesShare) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    int raw = fds[0];
    {
        // From here the Value owns raw, so the test must not close it by hand. The copy shares
        // that one owner, whereas duplicate() gets a new number that dup closes itself.
        Value v(std::make_shared<FileDescriptor>(raw));
        Value copy = v;
        EXPECT_EQ(copy.asFd()->get(), raw);
        EXPECT_EQ(copy, v);
        FileDescriptor dup = copy.asFd()->duplicate();
        ASSERT_TRUE(dup.valid());
        EXPECT_NE(dup.get(), raw);
        EXPECT_GE(::fcntl(raw, F_GETFD), 0);
    }
    // The last holder closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    FileDescriptor a(::dup(0));
    int held = a.get();
    // Reading a after the move is deliberate: a moved-from descriptor must be empty, or both
    // destructors would close the same number.
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), held);
    // After release() nobody closes the number automatically, so it must still be open and the
    // test closes it itself.
    int released = b.release();
    EXPECT_FALSE(b.valid());
    EXPECT_GE(::fcntl(released, F_GETFD), 0);
    ::close(released);
}

}  // namespace
}  // namespace platform
