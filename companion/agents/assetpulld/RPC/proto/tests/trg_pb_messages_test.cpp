// The resource messages: the bytes each class writes, what the readers make
// of the phone's bytes (packed variants, missing fields, truncation, unknown
// fields), merge, equality, hash and the log dictionary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/agents/assetpulld/RPC/proto/trg_pb_messages.h"
#include "platform/protobuf/writer.h"

namespace companion {
namespace {

using platform::Bytes;
using platform::protobuf::Message;
using platform::protobuf::WireType;
using platform::protobuf::Writer;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The encoding; an icon's own data() is its field.
Bytes encoded(const Message &m) { return m.data(); }

// All three fields are set, so the record passes the assertions in TRGPBIcon::writeTo.
std::shared_ptr<TRGPBIcon> icon(const std::string &bundleID, int32_t variant, std::string_view data) {
    auto i = std::make_shared<TRGPBIcon>();
    i->setBundleID(bundleID);
    i->setIconVariant(variant);
    i->setData(text(data));
    return i;
}

TEST(TRGPBResourceRequest, OnlyTheTypeDecodesWithNothingElseSet) {
    // Tag 0x10 is field 2 with wire type 0 (2 << 3 | 0), and the varint after it is the type, 1.
    auto r = Message::createWithData<TRGPBResourceRequest>(Bytes{0x10, 0x01});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type(), kTRGPBResourceTypeIcon);
    EXPECT_FALSE(r->hasBundleID());
    EXPECT_FALSE(r->hasIconVariant());
    EXPECT_FALSE(r->hasScreenScale());
    EXPECT_FALSE(r->hasProperties());
}

TEST(TRGPBResourceRequest, WritesFieldsInOrderOnlyWhenPresent) {
    TRGPBResourceRequest r;
    r.setType(1);
    EXPECT_EQ(r.data(), (Bytes{0x10, 0x01}));  // the type always, nothing else

    // The setters run out of field order on purpose: writeTo fixes the order 1 to 5, whatever the
    // order of the calls.
    r.setBundleID("a.b");
    r.setProperties(Bytes{0xff});
    r.setScreenScale(2.0f);
    r.setIconVariant(-1);
    // Tags: 0x0a is field 1 and 0x1a field 3, both with a length; 0x25 is field 4 as four fixed
    // bytes; 0x28 is field 5 as a varint. An int32 of -1 is sign-extended to 64 bits, so its
    // varint takes ten bytes, nine of 0xff and a last 0x01.
    const Bytes expected = {0x0a, 0x03, 'a', '.', 'b', 0x10, 0x01, 0x1a, 0x01, 0xff,
                            0x25, 0x00, 0x00, 0x00, 0x40,  // 2.0f, little-endian
                            0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    EXPECT_EQ(r.data(), expected);
    auto back = Message::createWithData<TRGPBResourceRequest>(expected);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(r));
    EXPECT_EQ(back->hash(), r.hash());
    EXPECT_EQ(back->iconVariant(), -1);
    EXPECT_FLOAT_EQ(back->screenScale(), 2.0f);
}

TEST(TRGPBFullSyncRequest, VariantsDecodeUnpackedAndPacked) {
    TRGPBFullSyncRequest r;
    r.setIconVariants({38, 39, 40});
    // Unpacked repeats tag 0x08 before each value. Packed has one tag 0x0a and a length, then the
    // bare varints. The writer uses the first form, but the reader must take both.
    const Bytes unpacked = {0x08, 38, 0x08, 39, 0x08, 40};
    EXPECT_EQ(r.data(), unpacked);
    const Bytes packed = {0x0a, 0x03, 38, 39, 40};
    const Bytes mixed = {0x08, 38, 0x0a, 0x02, 39, 40};
    // The mixed case shows that both forms append to the same list in wire order, so a packed run
    // does not replace the values before it.
    for (const Bytes &b : {unpacked, packed, mixed}) {
        auto back = Message::createWithData<TRGPBFullSyncRequest>(b);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->iconVariants(), (std::vector<int32_t>{38, 39, 40}));
    }
}

TEST(TRGPBFullSyncRequest, PackedRunPastItsLengthFails) {
    // The first run claims four bytes and has two. In the other two the last varint is 0x80, whose
    // continuation bit asks for a byte beyond the run. The third has already read 38 by then, and
    // still no message comes back.
    for (const Bytes &b : {Bytes{0x0a, 0x04, 38, 39}, Bytes{0x0a, 0x01, 0x80}, Bytes{0x0a, 0x02, 38, 0x80}}) {
        EXPECT_EQ(Message::createWithData<TRGPBFullSyncRequest>(b), nullptr);
    }
}

TEST(TRGPBResourceResponse, NoResourceMeansNotFound) {
    // Empty input, a field 2 varint and a field 3 of one byte all lack field 1. They decode, since
    // unknown fields are skipped, and resource() then falls back to empty bytes. Only
    // hasResource() tells this from a resource that was sent empty.
    for (const Bytes &b : {Bytes{}, Bytes{0x10, 0x05}, Bytes{0x1a, 0x01, 0x00}}) {
        auto r = Message::createWithData<TRGPBResourceResponse>(b);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->hasResource());
        EXPECT_TRUE(r->resource().empty());
    }
    auto found = Message::createWithData<TRGPBResourceResponse>(Bytes{0x0a, 0x02, 'p', 'n'});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->resource(), text("pn"));
}

TEST(TRGPBIcon, WritesAllThreeFieldsInOrder) {
    // The variant -2 also takes ten varint bytes: 0xfe, eight of 0xff, then 0x01.
    const Bytes expected = {0x0a, 0x01, 'a', 0x10, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
                            0x1a, 0x01, 'd'};
    EXPECT_EQ(encoded(*icon("a", -2, "d")), expected);
    // The variant is never set here and is still written, as 0x10 0x00. Data set to empty bytes
    // counts as present, so it passes the assertion and goes out as 0x1a 0x00.
    TRGPBIcon variantZero;
    variantZero.setBundleID("a");
    variantZero.setData({});
    EXPECT_EQ(encoded(variantZero), (Bytes{0x0a, 0x01, 'a', 0x10, 0x00, 0x1a, 0x00}));
    auto back = Message::createWithData<TRGPBIcon>(expected);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->iconVariant(), -2);
}

TEST(TRGPBFullSyncResponse, RoundTripsIconsInOrder) {
    TRGPBFullSyncResponse r;
    r.addIcons(icon("com.example.a", 38, "png-a"));
    r.addIcons(icon("com.example.b", 40, "png-b"));
    auto back = Message::createWithData<TRGPBFullSyncResponse>(r.data());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->iconsCount(), 2u);
    EXPECT_EQ(back->iconsAtIndex(1)->bundleID(), "com.example.b");
    EXPECT_EQ(back->iconsAtIndex(1)->iconVariant(), 40);
    EXPECT_EQ(back->iconsAtIndex(1)->data(), text("png-b"));
    // The decoded response holds icon objects of its own, so this passes only because isEqual
    // compares the icons by content and not by pointer.
    EXPECT_TRUE(back->isEqual(r));
    EXPECT_EQ(back->hash(), r.hash());
}

TEST(TRGPBFullSyncResponse, TruncatedSecondIconFailsTheWhole) {
    TRGPBFullSyncResponse r;
    r.addIcons(icon("com.example.a", 38, "png-a"));
    Writer w;
    // The first element is valid, so the failure can only come from the second, and an icon
    // already read must not save the message.
    w.writeMessage(1, *icon("com.example.a", 38, "png-a"));
    // The second element's length covers its bytes, but its data field claims more.
    const Bytes inner = {0x0a, 0x01, 'b', 0x10, 0x01, 0x1a, 0x09, 'x'};
    w.writeTag(1, WireType::LengthDelimited);
    // The length is 8, the true size of inner. Inside it, 0x1a 0x09 announces nine data bytes
    // where one is left.
    w.writeRawVarint(inner.size());
    w.writeRawBytes(inner);
    EXPECT_EQ(Message::createWithData<TRGPBFullSyncResponse>(w.data()), nullptr);

    // The element itself cut short by the end of the data.
    Bytes cut = r.data();
    Bytes second = encoded(*icon("com.example.b", 39, "png-b"));
    cut.push_back(0x0a);
    // A single byte is a valid varint length only below 128. This icon encodes to 24 bytes: 15 for
    // the bundle ID, 2 for the variant and 7 for the data.
    cut.push_back(static_cast<uint8_t>(second.size()));
    // Two bytes are left off, so the length promises 24 and 22 follow.
    cut.insert(cut.end(), second.begin(), second.end() - 2);
    EXPECT_EQ(Message::createWithData<TRGPBFullSyncResponse>(cut), nullptr);
}

TEST(TRGPBMessages, ReadersSkipUnknownFieldsStopAtEndGroupAndFailPastTheEnd) {
    struct Case {
        const char *name;
        Bytes bytes;
        bool decodes;
        // Compared only when the bytes decode; the failing rows carry 0 as filler.
        int32_t type;
    };
    // Fields 6 to 9 are unknown to this message: 0x30, 0x39, 0x42 and 0x4d are their tags in four
    // wire types. 0x33 and 0x34 open and close a group of field 6. 0x0c is an end-group tag with
    // no group open, so reading stops there and the type stays 1; the 0x10 0x02 after it is never
    // taken.
    const std::vector<Case> cases = {
        {"unknown varint, fixed64, bytes, fixed32", {0x30, 0x07, 0x39, 1, 2, 3, 4, 5, 6, 7, 8, 0x42, 0x01, 0x00,
                                                     0x4d, 1, 2, 3, 4, 0x10, 0x01}, true, 1},
        {"unknown group skipped", {0x33, 0x08, 0x01, 0x34, 0x10, 0x02}, true, 2},
        {"end group ends the message", {0x10, 0x01, 0x0c, 0x10, 0x02}, true, 1},
        {"last value wins", {0x10, 0x01, 0x10, 0x03}, true, 3},
        {"bundle ID past the end", {0x0a, 0x05, 'a'}, false, 0},
        {"scale cut short", {0x25, 0x00, 0x00}, false, 0},
        {"broken varint", {0x10, 0x80}, false, 0},
        {"field zero", {0x00, 0x01}, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Message::createWithData<TRGPBResourceRequest>(c.bytes);
        ASSERT_EQ(r != nullptr, c.decodes);
        if (r) {
            EXPECT_EQ(r->type(), c.type);
        }
    }
}

TEST(TRGPBMessages, MergeOverwritesPresentFieldsAndAppendsRepeated) {
    TRGPBResourceRequest a, b;
    a.setBundleID("one");
    a.setType(1);
    a.setIconVariant(3);
    b.setBundleID("two");
    b.setScreenScale(3.0f);
    // b never had its type or variant set, so a keeps 1 and 3. Merging goes by the has-flags, and
    // the 0 that b.type() would return must not get through.
    a.mergeFrom(b);
    EXPECT_EQ(a.bundleID(), "two");
    EXPECT_EQ(a.type(), 1);
    EXPECT_EQ(a.iconVariant(), 3);
    EXPECT_TRUE(a.hasScreenScale());

    TRGPBFullSyncRequest s, t;
    s.setIconVariants({1});
    t.setIconVariants({2, 3});
    s.mergeFrom(t);
    EXPECT_EQ(s.iconVariants(), (std::vector<int32_t>{1, 2, 3}));

    TRGPBFullSyncResponse x, y;
    y.addIcons(icon("b", 1, "d"));
    x.mergeFrom(y);
    y.iconsAtIndex(0)->setBundleID("changed");  // the merged copy is its own
    EXPECT_EQ(x.iconsAtIndex(0)->bundleID(), "b");
    // copy() clones each icon, so a later change through x does not reach c.
    auto c = x.copy();
    x.iconsAtIndex(0)->setBundleID("again");
    EXPECT_EQ(c->iconsAtIndex(0)->bundleID(), "b");
}

TEST(TRGPBMessages, EqualityTellsAbsentFromEmpty) {
    TRGPBResourceResponse absent, empty;
    // Setting empty bytes makes the field present. It is then written as a tag with length 0, and
    // the two states stay distinct on the wire too.
    empty.setResource({});
    EXPECT_FALSE(absent.isEqual(empty));
    EXPECT_TRUE(empty.isEqual(*empty.copy()));
    EXPECT_EQ(empty.data(), (Bytes{0x0a, 0x00}));
}

TEST(TRGPBMessages, DictionaryUsesTheFieldNames) {
    TRGPBResourceRequest r;
    r.setBundleID("a");
    r.setType(1);
    r.setIconVariant(38);
    const auto d = r.dictionaryRepresentation();
    EXPECT_EQ(d.get("bundleID")->stringValue(), "a");
    EXPECT_EQ(d.get("type")->intValue(), 1);
    EXPECT_EQ(d.get("iconVariant")->intValue(), 38);
    // An unset field has no key at all in the dictionary, rather than a default value.
    EXPECT_FALSE(d.contains("screenScale"));

    TRGPBFullSyncRequest s;
    s.setIconVariants({38, 39});
    EXPECT_EQ(s.dictionaryRepresentation().get("iconVariants")->size(), 2u);

    TRGPBFullSyncResponse f;
    f.addIcons(icon("b", 2, "d"));
    EXPECT_EQ(f.dictionaryRepresentation().get("icons")->at(0)->get("bundleID")->stringValue(), "b");
    EXPECT_NE(f.description().find("TRGPBFullSyncResponse"), std::string::npos);
}

TEST(TRGPBIconDeathTest, AnIconWithoutBundleIDOrDataIsNeverWritten) {
    // The threadsafe style runs the test binary again for each death check instead of only
    // forking, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TRGPBIcon noID;
    noID.setIconVariant(1);
    noID.setData(text("png"));
    // The pattern is matched against what the dying process prints, so the assertion has to print
    // its condition. writeTo checks the bundle ID first; noData below has one, and so reaches the
    // check on data_.
    EXPECT_DEATH((void)encoded(noID), "bundleID_");
    TRGPBIcon noData;
    noData.setBundleID("com.example.a");
    EXPECT_DEATH((void)encoded(noData), "data_");
    TRGPBFullSyncResponse r;
    // The container accepts the incomplete icon. The assertion fires only when the response is
    // encoded and writes its elements.
    r.addIcons(std::make_shared<TRGPBIcon>(noData));
    EXPECT_DEATH((void)r.data(), "data_");
}

}  // namespace
}  // namespace companion
