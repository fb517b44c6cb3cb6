/*
 * Builds messages, encodes them and parses bytes back, checking both directions against each other
 * and against byte arrays written by hand, so that encoder and parser cannot agree on a shared
 * mistake. A message is 0x40 0x40, a two-byte length and a two-byte ID, followed by parameters
 * that each have a two-byte length and a two-byte ID; lengths include their own header and numbers
 * are big-endian. The parser keeps its state between calls, so input may come in pieces, and after
 * success or a fault it must be reset. Received parameters stay raw bytes until a typed getter
 * converts them.
 */
#include "accessory/session/message.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "accessory/session/result_codes.h"
#include "platform/log/log.h"

namespace accessory {
namespace {

using Bytes = std::vector<uint8_t>;

// The generator is not told how large the buffer is, so the length must be asked for first and the
// buffer sized by it. A message that cannot be encoded has length 0 and gives an empty result.
Bytes encode(const Acp2Message &m) {
    Bytes out(m.getRawMsgLength());
    EXPECT_EQ(m.generateRawMsgBuffer(out.data()), out.size());
    return out;
}

// Throws on an index past the end, and also when the element is a group object and not a
// parameter. After parsing, groups are plain parameters holding data, so this works for them too.
std::shared_ptr<Acp2Param> paramAt(const Acp2Message &m, size_t i) {
    return std::get<std::shared_ptr<Acp2Param>>(m.getParamArray().at(i));
}

// A message with one parameter of every wire shape: none, one byte, two,
// four and eight bytes, a text, a long data block and a nested group.
std::shared_ptr<Acp2Message> sampleMessage() {
    // Encodes to 375 bytes: 6 of header, then 4, 5, 6, 8, 12, 11, 304 and 19. The text takes 7
    // bytes because é is two in UTF-8 and a terminator follows; the 300-byte block needs both
    // bytes of its length field.
    auto m = Acp2Message::createMsgWithID(0x4C07);
    m->createParamWithID(0);
    m->createParamWithIDAndDataU8(1, 0xA5);
    m->createParamWithIDAndDataU16(2, 0xBEEF);
    m->createParamWithIDAndDataU32(3, 0xDEADBEEF);
    m->createParamWithIDAndDataU64(4, 0x0102030405060708ull);
    m->createParamWithIDAndQFString(5, "héllo");
    m->createParamWithIDAndQFData(6, Bytes(300, 0x5C));
    auto g = m->allocAndAddGroupWithID(7);
    g->allocAndAddParamIDWithU16Data(1, 0x1234);
    g->allocAndAddGroupWithID(2)->allocAndAddParamIDWithBoolData(9, 1);
    return m;
}

// Feeds the bytes in the given chunk sizes, each chunk until it is used up
// or the message completes; returns the final result and checks that every
// call before the last asked for more.
int feed(Acp2Message &parser, const Bytes &wire, const std::vector<size_t> &chunks, size_t *consumedTotal) {
    // The chunk sizes must not add up to more than the wire holds, because nothing here checks the
    // read against its end. Splitting the sample's 375 bytes as 1 and 374 gives one call that asks
    // for more and one that completes.
    size_t at = 0;
    int result = kAcp2EINPROGRESS;
    for (size_t c = 0; c < chunks.size() && result == kAcp2EINPROGRESS; ++c) {
        uint16_t used = 0;
        result = parser.parseMsgBuffer(77, wire.data() + at, static_cast<uint16_t>(chunks[c]), &used);
        at += used;
        if (result == kAcp2EINPROGRESS) {
            // A parser still waiting for input has no reason to leave bytes behind; if it did, the
            // following chunks would no longer line up with the wire.
            EXPECT_EQ(used, chunks[c]);
        }
    }
    *consumedTotal = at;
    return result;
}

// The getters convert the parameters they read, so this changes the message and is meant to run
// once on a freshly parsed one.
void expectSampleContent(Acp2Message &m) {
    ASSERT_EQ(m.getMsgID(), 0x4C07);
    ASSERT_EQ(m.getParamCount(), 8u);
    // Starts nonzero so that the 0 checked next must have been set by the getter.
    int err = -1;
    paramAt(m, 0)->getParamDataAsNone(&err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(paramAt(m, 1)->getParamDataAsU8(&err), 0xA5);
    EXPECT_EQ(paramAt(m, 2)->getParamDataAsU16(&err), 0xBEEF);
    EXPECT_EQ(paramAt(m, 3)->getParamDataAsU32(&err), 0xDEADBEEFu);
    EXPECT_EQ(paramAt(m, 4)->getParamDataAsU64(&err), 0x0102030405060708ull);
    EXPECT_EQ(err, 0);
    const std::string *s = paramAt(m, 5)->getParamDataAsQFString(&err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, "héllo");
    const platform::Bytes *d = paramAt(m, 6)->getParamDataAsQFData(&err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, Bytes(300, 0x5C));

    // The group arrives as data; wrapped, its children parse, nested group included.
    const platform::Bytes *groupBytes = paramAt(m, 7)->getParamDataAsQFData(&err);
    ASSERT_NE(groupBytes, nullptr);
    // The group's own header was already used up as the header of parameter 7, so ID and length
    // are supplied here, and the length covers the children alone: 6 bytes for the number and 9
    // for the nested group.
    auto g = Acp2GroupParam::createWithGroupIDLen(7, static_cast<uint16_t>(groupBytes->size()));
    uint16_t used = 0;
    ASSERT_EQ(g->parseGroupParams(groupBytes->data(), static_cast<uint16_t>(groupBytes->size()),
                                  static_cast<uint16_t>(groupBytes->size()), &used),
              kAcp2Success);
    EXPECT_EQ(used, groupBytes->size());
    ASSERT_EQ(g->getParamArray().size(), 2u);
    auto first = std::get<std::shared_ptr<Acp2Param>>(g->getParamArray()[0]);
    EXPECT_EQ(first->getParamDataAsU16(&err), 0x1234);
    auto nested = std::get<std::shared_ptr<Acp2Param>>(g->getParamArray()[1]);
    const platform::Bytes *nestedBytes = nested->getParamDataAsQFData(&err);
    ASSERT_NE(nestedBytes, nullptr);
    // The nested group's data is its one child, a 5-byte parameter with ID 9 and the value 1.
    EXPECT_EQ(*nestedBytes, (Bytes{0x00, 0x05, 0x00, 0x09, 0x01}));
}

// The length 0x0C of the first message is 6 for its header plus 6 for the parameter, which is 4 of
// header and 2 of value.
TEST(Acp2MessageTest, BuildsTheDocumentedBytes) {
    auto m = Acp2Message::createMsgWithID(0x4C01);
    ASSERT_EQ(m->createParamWithIDAndDataU16(1, 0x0102), kAcp2Success);
    EXPECT_EQ(encode(*m), (Bytes{0x40, 0x40, 0x00, 0x0C, 0x4C, 0x01, 0x00, 0x06, 0x00, 0x01, 0x01, 0x02}));

    // Every inline type, signed ones included, and a Bool that keeps the byte it was given.
    auto t = Acp2Message::createMsgWithID(0x0102);
    t->createParamWithIDAndDataBool(1, 7);
    t->createParamWithIDAndDataInt8(2, -2);
    t->createParamWithIDAndDataInt16(3, -2);
    t->createParamWithIDAndDataInt32(4, -2);
    t->createParamWithIDAndDataInt64(5, -2);
    const uint8_t raw[3] = {9, 8, 7};
    t->createParamWithIDAndDataRaw(6, raw, 3);
    t->createParamWithIDAndQFString(7, "");
    // The lengths 5, 5, 6, 8, 12, 7 and 5 plus the header's 6 make 54, the 0x36. Each -2 is two's
    // complement at its own width, and the empty text still takes one byte for its terminator.
    EXPECT_EQ(encode(*t), (Bytes{0x40, 0x40, 0x00, 0x36, 0x01, 0x02,                                   //
                                 0x00, 0x05, 0x00, 0x01, 0x07,                                         //
                                 0x00, 0x05, 0x00, 0x02, 0xFE,                                         //
                                 0x00, 0x06, 0x00, 0x03, 0xFF, 0xFE,                                   //
                                 0x00, 0x08, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFE,                       //
                                 0x00, 0x0C, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,  //
                                 0x00, 0x07, 0x00, 0x06, 0x09, 0x08, 0x07,                             //
                                 0x00, 0x05, 0x00, 0x07, 0x00}));
}

// Lengths are added up from the children while encoding: the inner group is 4 + 8 = 12, the outer
// one 4 + 5 + 12 = 21 and the message 6 + 21 = 27, or 0x1B.
TEST(Acp2MessageTest, NestedGroupsGetTheirLengthWithoutBeingTold) {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    auto outer = m->allocAndAddGroupWithID(3);
    outer->allocAndAddParamIDWithU8Data(1, 0x11);
    auto inner = outer->allocAndAddGroupWithID(2);
    inner->allocAndAddParamIDWithU32Data(4, 0x01020304);
    // The stored length stays 0 in a group that is built and not received, so it cannot be used to
    // size a buffer.
    EXPECT_EQ(outer->getGroupLen(), 0u);
    EXPECT_EQ(encode(*m), (Bytes{0x40, 0x40, 0x00, 0x1B, 0x1D, 0x01,  //
                                 0x00, 0x15, 0x00, 0x03,              // outer group: 21 bytes
                                 0x00, 0x05, 0x00, 0x01, 0x11,        //
                                 0x00, 0x0C, 0x00, 0x02,              // inner group: 12 bytes
                                 0x00, 0x08, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}));
}

// Tries a cut at each position, so that one falls inside every length, ID and value, and adds 200
// random divisions with several cuts each.
TEST(Acp2MessageTest, ParsesTheSameWhateverTheChunking) {
    const Bytes wire = encode(*sampleMessage());
    std::vector<std::vector<size_t>> chunkings;
    chunkings.push_back(std::vector<size_t>(wire.size(), 1));  // a byte per call
    for (size_t split = 1; split < wire.size(); ++split) chunkings.push_back({split, wire.size() - split});
    // The fixed seed makes the random divisions the same on each run, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 200; ++i) {
        std::vector<size_t> sizes;
        for (size_t left = wire.size(); left > 0;) {
            // Sizes run from 1 to 40, capped by what is left, so each list adds up to exactly the
            // length of the wire, as feed needs.
            size_t n = std::min<size_t>(left, 1 + rng() % 40);
            sizes.push_back(n);
            left -= n;
        }
        chunkings.push_back(sizes);
    }
    for (const auto &chunks : chunkings) {
        // A new parser for each division, since one that has finished would refuse the next.
        Acp2Message parser;
        size_t consumed = 0;
        ASSERT_EQ(feed(parser, wire, chunks, &consumed), kAcp2Success);
        ASSERT_EQ(consumed, wire.size());
        EXPECT_EQ(parser.getMsgLen(), wire.size());
        // 77 is the time that feed passes with each chunk.
        EXPECT_EQ(parser.getMsgTimestampMs(), 77u);
        expectSampleContent(parser);
    }
}

// The input is a whole message of 6 bytes, the smallest there is, followed by the first 3 bytes of
// another. The consumed count tells the caller where to go on.
TEST(Acp2MessageTest, StopsAtTheEndOfTheMessage) {
    Bytes wire = {0x40, 0x40, 0x00, 0x06, 0x12, 0x34, 0x40, 0x40, 0x00};
    Acp2Message parser;
    uint16_t used = 0;
    EXPECT_EQ(parser.parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), kAcp2Success);
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(parser.getMsgID(), 0x1234);
    EXPECT_EQ(parser.getParamCount(), 0u);
    // A finished parser refuses more until it is reset.
    EXPECT_EQ(parser.parseMsgBuffer(0, wire.data() + 6, 3, &used), kAcp2EOPNOTSUPP);
    EXPECT_EQ(used, 0u);
    parser.reinit();
    // After the reset the leftover bytes count as the start of a new message, which is merely
    // incomplete and not an error.
    EXPECT_EQ(parser.parseMsgBuffer(0, wire.data() + 6, 3, &used), kAcp2EINPROGRESS);
    EXPECT_EQ(used, 3u);
}

// The consumed count includes the byte at which the fault became certain, so it pins down how
// early the parser gives up.
struct BadInput {
    const char *name;
    Bytes wire;
    int result;
    uint16_t consumed;
};

TEST(Acp2MessageTest, RefusesMalformedMessages) {
    platform::log::MemorySink sink;
    // A bad start byte is refused on the spot. Length 5 is below the 6-byte header and fails once
    // the length is read, while 7 and 9 leave 1 or 3 bytes, too few for a parameter's header, and
    // fail after the ID. A parameter length of 3 is below its own header. In the 11-byte message 5
    // bytes remain but the parameter claims 6. In the last case 6 remain, the parameter takes 4,
    // and the 2 left over cannot hold another.
    const BadInput cases[] = {
        {"first byte", {0x41, 0x40, 0x00, 0x06, 0x00, 0x00}, kAcp2ENOMSG, 1},
        {"second byte", {0x40, 0x00, 0x00, 0x06, 0x00, 0x00}, kAcp2ENOMSG, 2},
        {"length 5", {0x40, 0x40, 0x00, 0x05, 0x00, 0x00}, kAcp2EMSGSIZE, 4},
        {"length 7", {0x40, 0x40, 0x00, 0x07, 0x00, 0x00, 0x00}, kAcp2EMSGSIZE, 6},
        {"length 9", {0x40, 0x40, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}, kAcp2EMSGSIZE, 6},
        {"parameter length 3", {0x40, 0x40, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01}, kAcp2EMSGSIZE, 8},
        {"parameter past the message end",
         {0x40, 0x40, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x01},
         kAcp2EMSGSIZE,
         8},
        {"remainder of 1 to 3 after a parameter",
         {0x40, 0x40, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x04},
         kAcp2EMSGSIZE,
         10},
    };
    for (const BadInput &c : cases) {
        Acp2Message parser;
        uint16_t used = 0;
        EXPECT_EQ(parser.parseMsgBuffer(0, c.wire.data(), static_cast<uint16_t>(c.wire.size()), &used), c.result)
            << c.name;
        EXPECT_EQ(used, c.consumed) << c.name;
        // The fault is final until the parser is reset.
        EXPECT_EQ(parser.parseMsgBuffer(0, c.wire.data(), 1, &used), kAcp2EOPNOTSUPP) << c.name;
    }
    EXPECT_TRUE(sink.contains("Invalid msg length !"));
    EXPECT_TRUE(sink.contains("Invalid param length:0003 !"));

    // Null data, no data and a missing place for the count are refused as wrong use, with the same
    // code that a finished parser returns.
    Acp2Message parser;
    uint16_t used = 9;
    const uint8_t byte = 0x40;
    EXPECT_EQ(parser.parseMsgBuffer(0, nullptr, 1, &used), kAcp2EOPNOTSUPP);
    EXPECT_EQ(parser.parseMsgBuffer(0, &byte, 0, &used), kAcp2EOPNOTSUPP);
    EXPECT_EQ(parser.parseMsgBuffer(0, &byte, 1, nullptr), kAcp2EOPNOTSUPP);
}

// The first getter that succeeds fixes the parameter's type and moves the value inline; a getter
// that fails leaves the parameter as it was. The message length 0x21 is 6 + 4 + 5 + 6 + 12 = 33,
// and the two bytes after it already belong to a next message.
TEST(Acp2MessageTest, TypedGettersConvertOnceAndRefuseOtherTypes) {
    // Parameters as received: length 4 (none), 1, 2 and 8 bytes of data.
    const Bytes wire = {0x40, 0x40, 0x00, 0x21, 0x00, 0x01,                        //
                        0x00, 0x04, 0x00, 0x00,                                    //
                        0x00, 0x05, 0x00, 0x01, 0x01,                              //
                        0x00, 0x06, 0x00, 0x02, 0x01, 0x02,                        //
                        0x00, 0x0C, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0x01, 0x00,      //
                        0x40, 0x40};
    Acp2Message m;
    uint16_t used = 0;
    ASSERT_EQ(m.parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), kAcp2Success);
    auto none = paramAt(m, 0), one = paramAt(m, 1), two = paramAt(m, 2), eight = paramAt(m, 3);
    int err = 0;

    EXPECT_EQ(none->getParamType(), Acp2ParamType::None);
    none->getParamDataAsNone(&err);
    EXPECT_EQ(err, 0);
    none->getParamDataAsU8(&err);
    EXPECT_EQ(err, kAcp2ENODATA);
    none->getParamDataAsBool(&err);
    EXPECT_EQ(err, kAcp2ENODATA);
    EXPECT_EQ(none->getParamDataAsQFString(&err), nullptr);
    EXPECT_EQ(err, kAcp2ENODATA);
    // Set to something other than 0 so that the 0 below must come from the getter.
    uint16_t rawLen = 7;
    EXPECT_EQ(none->getParamDataAsRaw(&rawLen, &err), nullptr);
    EXPECT_EQ(rawLen, 0u);
    EXPECT_EQ(err, kAcp2ENODATA);

    // Two bytes are not enough for a 32-bit number. The refusal must not convert anything, or the
    // 16-bit read that follows would fail.
    EXPECT_EQ(two->getParamDataAsU32(&err), 0u);
    EXPECT_EQ(err, kAcp2ENODATA);
    EXPECT_EQ(two->getParamDataAsU16(&err), 0x0102);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(two->getParamDataAsU16(&err), 0x0102);  // read again from the inline value

    EXPECT_TRUE(one->getParamDataAsBool(&err));
    EXPECT_EQ(err, 0);
    // A U8 has the same size as a Bool, so it is the type fixed by the first read that refuses it,
    // not the length.
    one->getParamDataAsU8(&err);  // it stays a Bool
    EXPECT_EQ(err, kAcp2ENODATA);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(one->getParamDataPtr()));

    EXPECT_EQ(eight->getParamDataAsU64(&err), 0x100u);
    EXPECT_EQ(err, 0);

    // The walk passes a converted parameter with no bytes.
    std::vector<uint16_t> lengths;
    // The lengths are all 0 for two reasons: the first parameter never had data, and the other
    // three were converted above and no longer hold raw bytes. A callback must therefore be ready
    // for null data.
    Acp2MsgForEachParam(&m, [&](Acp2Param *, uint16_t len, const uint8_t *data, void *) {
        EXPECT_EQ(len == 0, data == nullptr);
        lengths.push_back(len);
        return 0;
    }, nullptr);
    EXPECT_EQ(lengths, (std::vector<uint16_t>{0, 0, 0, 0}));
}

TEST(Acp2MessageTest, TextNeedsItsTerminatorAndValidUTF8) {
    // The text ends at the first zero byte, so a, 0, z, 0 reads as "a", and data without a zero
    // byte, empty data included, is refused. C3 28 lacks a proper continuation byte, and ED A0 80
    // encodes a surrogate, which UTF-8 does not allow.
    struct Case {
        Bytes data;
        const char *text;  // null: refused
    } cases[] = {
        {{'a', 'b', 'c', 0}, "abc"},
        {{'a', 'b', 'c'}, nullptr},
        {{'a', 0, 'z', 0}, "a"},
        {{0xC3, 0x28, 0}, nullptr},
        {{0xED, 0xA0, 0x80, 0}, nullptr},
        {{}, nullptr},
    };
    for (const Case &c : cases) {
        // Starts as plain data, as a received parameter does. A refused conversion leaves the type
        // at QFData.
        auto p = Acp2Param::createParamWithIDAndQFData(1, c.data);
        int err = 0;
        const std::string *s = p->getParamDataAsQFString(&err);
        if (c.text) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(*s, c.text);
            EXPECT_EQ(p->getParamType(), Acp2ParamType::QFString);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(err, kAcp2ENODATA);
            EXPECT_EQ(p->getParamType(), Acp2ParamType::QFData);
        }
    }
}

// The callback returns 5 at the second parameter; the walk hands that value back and does not
// visit the third. Each data block starts with its parameter's ID, which ties the bytes passed to
// the parameter passed.
TEST(Acp2MessageTest, ForEachStopsAtTheFirstNonzeroResult) {
    auto m = Acp2Message::createMsgWithID(1);
    m->createParamWithIDAndQFData(1, {1});
    m->createParamWithIDAndQFData(2, {2, 2});
    m->createParamWithIDAndQFData(3, {3, 3, 3});
    std::vector<uint16_t> seen;
    int result = Acp2MsgForEachParam(m.get(), [&](Acp2Param *p, uint16_t len, const uint8_t *data, void *ctx) {
        EXPECT_EQ(ctx, &seen);
        EXPECT_EQ(data[0], p->getGrpParamID());
        seen.push_back(len);
        return p->getGrpParamID() == 2 ? 5 : 0;
    }, &seen);
    EXPECT_EQ(result, 5);
    EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2}));
}

TEST(Acp2MessageTest, WhatCannotBeEncodedHasNoLength) {
    platform::log::MemorySink sink;
    auto big = Acp2Message::createMsgWithID(1);
    // The message header adds 6 to the parameter's 0xFFFA and makes 0x10000, one more than the
    // 16-bit length field can hold.
    big->createParamWithIDAndQFData(1, Bytes(0xFFF6, 0));  // 0xFFFA with its header
    EXPECT_EQ(big->getRawMsgLength(), 0u);
    // Eight bytes suffice because nothing may be written; the generator has to notice the
    // impossible length before it touches the buffer.
    uint8_t canary[8] = {};
    EXPECT_EQ(big->generateRawMsgBuffer(canary), 0u);

    // A single parameter too long for its length field is never written.
    auto huge = Acp2Param::createParamWithIDAndQFData(1, Bytes(70000, 0));
    // The length is held at 0xFFFF. Cut to 16 bits, 70004 would turn into the believable 4468.
    EXPECT_EQ(huge->getRawParamLength(), 0xFFFF);
    EXPECT_EQ(huge->generateRawParamBuffer(canary), 0u);

    // The largest message that fits.
    auto fits = Acp2Message::createMsgWithID(1);
    // 0xFFF1 data bytes, 4 of parameter header and 6 of message header add up to 0xFFFB.
    fits->createParamWithIDAndQFData(1, Bytes(0xFFF5 - 4, 0));
    EXPECT_EQ(fits->getRawMsgLength(), 0xFFFB);

    // Many children cannot wrap the length around.
    auto wide = Acp2Message::createMsgWithID(1);
    // Each of these takes 12 bytes, 240006 with the header. Summed in 16 bits that would wrap to
    // 43398, a length that looks valid but is far too small for the data.
    for (int i = 0; i < 20000; ++i) wide->createParamWithIDAndDataU64(1, 0);
    EXPECT_EQ(wide->getRawMsgLength(), 0u);
}

// Length 0 is a valid group without children, while 3 cannot hold even one parameter header and is
// reported; the group then stays empty.
TEST(Acp2MessageTest, GroupsMadeFromAKnownHeader) {
    platform::log::MemorySink sink;
    auto empty = Acp2GroupParam::createWithGroupIDLen(1, 0);
    uint16_t used = 0;
    EXPECT_EQ(empty->getParamArray().size(), 0u);
    auto bad = Acp2GroupParam::createWithGroupIDLen(1, 3);
    EXPECT_TRUE(sink.contains("Invalid group length:0003 !"));
    EXPECT_EQ(bad->getParamArray().size(), 0u);

    // A child that claims more than the group holds is refused even when the
    // caller offers more bytes.
    const uint8_t overlong[] = {0x00, 0x08, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
    auto g = Acp2GroupParam::createWithGroupIDLen(2, 6);
    // Both sizes passed say 8, but the group was created with 6, and its own length is the limit
    // that counts.
    EXPECT_EQ(g->parseGroupParams(overlong, sizeof overlong, sizeof overlong, &used), kAcp2EMSGSIZE);
    EXPECT_LE(used, 6u);

    // A group read from a buffer that starts with its own header.
    Acp2GroupParam fromHeader;
    const uint8_t framed[] = {0x00, 0x08, 0x00, 0x09, 0x00, 0x04, 0x00, 0x01, 0xEE};
    // A group created without ID and length takes them from the first four bytes: length 8, ID 9.
    // The child 00 04 00 01 fills the remaining 4 bytes, so parsing stops at 8 and leaves the EE
    // unread.
    EXPECT_EQ(fromHeader.parseGroupParams(framed, sizeof framed, sizeof framed, &used), kAcp2Success);
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(fromHeader.getGroupID(), 9u);
    ASSERT_EQ(fromHeader.getParamArray().size(), 1u);
}

}  // namespace
}  // namespace accessory
