#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/protobuf/message_list.h"

using namespace platform;
using namespace platform::protobuf;

namespace {

// A message class written the way the subsystems write theirs: optional
// scalars with has-flags, strings and data present when set, one embedded
// message and a repeated string.
class Sample : public Message {
  public:
    std::optional<uint32_t> version;
    std::optional<bool> flag;
    std::optional<int32_t> signedValue;
    std::optional<int64_t> zigzag;
    std::optional<double> real;
    std::optional<std::string> name;
    std::optional<Bytes> blob;
    // A pointer because a class cannot hold itself by value; null means the field is absent.
    std::shared_ptr<Sample> child;
    std::vector<std::string> tags;

    bool readFrom(Reader &r) override {
        return readFields(r, [&](uint32_t field, WireType) {
            switch (field) {
                case 1: version = r.readUInt32(); return true;
                case 2: flag = r.readBool(); return true;
                case 3: signedValue = r.readInt32(); return true;
                case 4: zigzag = r.readSInt64(); return true;
                case 5: real = r.readDouble(); return true;
                case 6: name = r.readString(); return true;
                case 7: blob = r.readData(); return true;
                case 8: {
                    auto c = std::make_shared<Sample>();
                    // The child is set only when it decoded whole. A later field 8 replaces an
                    // earlier one, with no merging of the two.
                    if (r.readEmbedded([&](Reader &in) { return c->readFrom(in); })) child = c;
                    return true;
                }
                case 9: tags.push_back(r.readString()); return true;
                default: return false;
            }
        });
    }
    // Fields go out in number order whatever order they were set or read in; the byte comparisons
    // below rely on that.
    void writeTo(Writer &w) const override {
        if (version) w.writeUInt32(1, *version);
        if (flag) w.writeBool(2, *flag);
        if (signedValue) w.writeInt32(3, *signedValue);
        if (zigzag) w.writeSInt64(4, *zigzag);
        if (real) w.writeDouble(5, *real);
        if (name) w.writeString(6, *name);
        if (blob) w.writeData(7, *blob);
        if (child) w.writeMessage(8, *child);
        for (const auto &t : tags) w.writeString(9, t);
    }
    std::string className() const override { return "Sample"; }
};

std::optional<Sample> decode(const Bytes &bytes) {
    Sample s;
    if (!s.readFromData(bytes)) return std::nullopt;
    return s;
}

}  // namespace

TEST(ProtobufTest, EncodesTheStandardWireFormat) {
    Sample s;
    // 150 is 128 + 22, so the low seven bits go first with the continuation bit, 0x96, and then
    // 0x01.
    s.version = 150;
    // A negative int32 is widened to 64 bits with its sign, which is why it takes the longest
    // varint and not five bytes.
    s.signedValue = -1;
    s.zigzag = -2;
    s.name = "";
    // Each tag is the field number times 8 plus the wire type: 0x18 is field 3 as a varint, and
    // 0x32 is field 6 with a length.
    Bytes expected = {0x08, 0x96, 0x01,                                                  // 150
                      0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // int32 -1: ten bytes
                      0x20, 0x03,                                                        // sint64 -2 zigzags to 3
                      0x32, 0x00};                                                       // present, empty
    EXPECT_EQ(s.data(), expected);

    auto back = decode(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, 150u);
    EXPECT_EQ(back->signedValue, -1);
    EXPECT_EQ(back->zigzag, -2);
    ASSERT_TRUE(back->name);  // present though empty
    EXPECT_TRUE(back->name->empty());
    // A field that never appeared stays unset, which is different from false.
    EXPECT_FALSE(back->flag);
}

TEST(ProtobufTest, RoundTripsEveryFieldKind) {
    Sample s;
    s.version = 1;
    s.flag = true;
    s.real = -0.25;
    s.name = "héllo";
    s.blob = Bytes{0, 1, 2, 255};
    s.child = std::make_shared<Sample>();
    s.child->tags = {"a", "b"};
    // A second level of nesting checks that the outer limit is restored after an inner message:
    // the tags of s come after the child in the encoding.
    s.child->child = std::make_shared<Sample>();
    s.child->child->version = 7;
    s.tags = {"x"};
    auto back = decode(s.data());
    ASSERT_TRUE(back);
    // Sample has no equality operator, so the two are compared through their encodings.
    EXPECT_EQ(back->data(), s.data());
    ASSERT_TRUE(back->child && back->child->child);
    EXPECT_EQ(back->child->child->version, 7u);
    EXPECT_EQ(back->child->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(ProtobufTest, ReadsWhatPeersSendLeniently) {
    struct Case {
        const char *what;
        Bytes bytes;
        std::function<void(const Sample &)> check;
    };
    // Every case here must decode without an error; check then looks at the fields that resulted.
    const std::vector<Case> cases = {
        {"empty input has no field", {}, [](const Sample &s) { EXPECT_FALSE(s.version || s.name || s.flag); }},
        {"a bool of 2 is true", {0x10, 0x02}, [](const Sample &s) { EXPECT_EQ(s.flag, true); }},
        {"a uint32 keeps the low 32 bits", {0x08, 0x80, 0x80, 0x80, 0x80, 0x10},  // 2^32
         [](const Sample &s) { EXPECT_EQ(s.version, 0u); }},
        {"the last occurrence wins", {0x08, 0x01, 0x08, 0x02}, [](const Sample &s) { EXPECT_EQ(s.version, 2u); }},
        {"unknown fields of every wire type are skipped",
         {0x50, 0x05,                                      // 10 varint
          0x59, 1, 2, 3, 4, 5, 6, 7, 8,                    // 11 fixed64
          0x62, 0x02, 0xaa, 0xbb,                          // 12 bytes
          0x6b, 0x08, 0x01, 0x73, 0x74, 0x6c,              // 13 group holding field 1 and a nested group 14
          0x7d, 1, 2, 3, 4,                                // 15 fixed32
          0x08, 0x2a},
         [](const Sample &s) {
             EXPECT_EQ(s.version, 42u);
             EXPECT_EQ(s.data(), (Bytes{0x08, 0x2a}));  // nothing of them is written back
         }},
        {"a known field is read as its declared type", {0x0a, 0x05, 0x10, 0x01},  // field 1 tagged as bytes
         [](const Sample &s) {
             // 0x0a is field 1 with the length-delimited wire type, yet 0x05 is taken as the
             // varint value and not as a length. The next two bytes are then an ordinary field 2,
             // which sets flag.
             EXPECT_EQ(s.version, 5u);
             EXPECT_EQ(s.flag, true);
         }},
        {"an end-group tag ends the message", {0x08, 0x01, 0x0c, 0x08, 0x02},
         [](const Sample &s) { EXPECT_EQ(s.version, 1u); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = decode(c.bytes);
        ASSERT_TRUE(s);
        c.check(*s);
    }
}

TEST(ProtobufTest, RefusesMalformedBytes) {
    Bytes deepGroups, deepMessages;
    for (int i = 0; i < kMaxDepth + 5; ++i) deepGroups.push_back(0x6b);  // group 13 opened again and again
    // Embedded messages, each holding the next in field 8.
    for (int i = 0; i < kMaxDepth + 5; ++i) {
        // Built from the inside out: each pass puts tag 0x42, field 8 with a length, in front of
        // what exists so far. The first pass gives 42 00, the second 42 02 42 00.
        Bytes outer = {0x42};
        Writer w;
        w.writeRawVarint(deepMessages.size());
        outer.insert(outer.end(), w.data().begin(), w.data().end());
        outer.insert(outer.end(), deepMessages.begin(), deepMessages.end());
        deepMessages = outer;
    }
    // Each entry breaks one rule of the format. The overlong varint runs to eleven bytes where ten
    // is the most. The huge length is 2^32 - 1 with nothing behind it. In the embedded case the
    // length 2 covers only 08 96, so the varint's last byte, 01, lies outside the child and may
    // not be used to finish it.
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"varint cut off", {0x08, 0x96}},
        {"overlong varint", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"length past the end", {0x32, 0x05, 'a', 'b'}},
        {"huge length", {0x32, 0xff, 0xff, 0xff, 0xff, 0x0f}},
        {"fixed64 cut off", {0x29, 1, 2, 3}},
        {"field number 0", {0x00, 0x01}},
        {"wire type 6", {0x0e, 0x01}},
        {"wire type 7", {0x0f}},
        {"field number past 2^29", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}},
        {"group without its end", {0x6b, 0x08, 0x01}},
        {"group ended by another field's end", {0x6b, 0x74}},
        {"embedded message that runs past its length", {0x42, 0x02, 0x08, 0x96, 0x01}},
        {"groups nested too deep", deepGroups},
        {"messages nested too deep", deepMessages},
    };
    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(decode(bytes));
        // The factory must report the same failure as null instead of handing out a half-read
        // message.
        EXPECT_EQ(Message::createWithData<Sample>(bytes), nullptr);
    }
}

TEST(ProtobufTest, StopsReadingOnceAnErrorIsSeen) {
    Bytes bytes = {0x32, 0x7f};  // a string longer than what is left
    Reader r(bytes);
    uint32_t field = 0;
    WireType type{};
    ASSERT_TRUE(r.readTag(&field, &type));
    // Failure shows in the error flag only. The empty string looks like a real empty value, so a
    // caller has to ask hasError() to tell them apart.
    EXPECT_EQ(r.readString(), "");
    EXPECT_TRUE(r.hasError());
    EXPECT_FALSE(r.hasMoreData());
    // Reads after the error give zero and no further tag, which is what lets a message's read loop
    // end without checking each value.
    EXPECT_EQ(r.readVarint(), 0u);
    EXPECT_FALSE(r.readTag(&field, &type));
}

namespace {

// An entry of a repeated embedded field, as the subsystems' message classes
// compare and hash theirs.
struct Entry : Message {
    explicit Entry(std::string n) : name(std::move(n)) {}
    std::string name;
    // Reading and writing are empty because the list helpers use only isEqual(), hash() and
    // dictionaryRepresentation().
    bool readFrom(Reader &) override { return true; }
    void writeTo(Writer &) const override {}
    Value dictionaryRepresentation() const override { return Value(Value::Dictionary{{"name", Value(name)}}); }
    bool isEqual(const Entry &o) const { return name == o.name; }
    // Depends on the length alone: "a" gives 2 and "bc" gives 3. The added 1 keeps an entry with
    // an empty name from hashing like a null entry, which adds 0.
    uint64_t hash() const { return name.size() + 1; }
};

using Entries = std::vector<std::shared_ptr<Entry>>;

}  // namespace

TEST(MessageListTest, ComparesEntryByEntryWithNullsEqualOnlyToNulls) {
    // a and a2 are equal in content but are different objects, so a comparison of pointers would
    // fail the cases that use both.
    auto a = std::make_shared<Entry>("a"), a2 = std::make_shared<Entry>("a"), bc = std::make_shared<Entry>("bc");
    const struct {
        const char *what;
        Entries left, right;
        bool equal;
    } cases[] = {
        {"both empty", {}, {}, true},
        {"equal entries, other objects", {a, bc}, {a2, bc}, true},
        {"nulls in the same places", {nullptr, a}, {nullptr, a2}, true},
        {"null against an entry", {nullptr}, {a}, false},
        {"an entry against null", {a}, {nullptr}, false},
        {"other order", {a, bc}, {bc, a}, false},
        {"one longer", {a}, {a, a}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(messageListsEqual(c.left, c.right), c.equal);
        // Run again with the sides swapped, since equality must not depend on which list comes
        // first.
        EXPECT_EQ(messageListsEqual(c.right, c.left), c.equal);
        // Hashes are compared only for equal lists, because unequal lists are allowed to share
        // one.
        if (c.equal) {
            EXPECT_EQ(messageListHash(c.left), messageListHash(c.right));
        }
    }
    // The order shows in the sum: {a, bc} gives 2 * 31 + 3 = 65 and {bc, a} gives 3 * 31 + 2 = 95.
    EXPECT_NE(messageListHash(Entries{a, bc}), messageListHash(Entries{bc, a}));
}

TEST(MessageListTest, LogFormLeavesNullEntriesOut) {
    // The null in the middle leaves no gap, so "y" moves from index 2 to index 1.
    const Value v = messageListValue(Entries{std::make_shared<Entry>("x"), nullptr, std::make_shared<Entry>("y")});
    ASSERT_TRUE(v.isArray());
    // Asserted, not merely expected, because the lines below index both entries.
    ASSERT_EQ(v.asArray()->size(), 2u);
    EXPECT_EQ((*v.asArray())[0].get("name")->stringValue(), "x");
    EXPECT_EQ((*v.asArray())[1].get("name")->stringValue(), "y");
}
