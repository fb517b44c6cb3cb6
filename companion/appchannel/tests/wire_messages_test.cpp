// The wire messages as the phone's daemon reads and writes them.

#include <gtest/gtest.h>

#include "companion/appchannel/acd_payload.h"
#include "companion/appchannel/acd_proto_messages.h"
#include "platform/protobuf/writer.h"

using namespace companion;
using platform::Bytes;

namespace {

// Writes the fields by hand, so expected bytes do not depend on the message classes under test.
Bytes encoded(const std::function<void(platform::protobuf::Writer &)> &write) {
    platform::protobuf::Writer w;
    write(w);
    return w.data();
}

}  // namespace

TEST(WireMessagesTest, DecodingEdgeCases) {
    struct Case {
        const char *what;
        Bytes bytes;
        bool decodes;
        // Null in the rows that must fail to decode, since there is nothing to look at then.
        std::function<void(const ACDProtoMessageRequest &, const ACDProtoMessageResponse &)> check;
    };
    // Every input is read as a request and as a response, and the same number can mean different
    // fields: 3 is expectsResponse in the one and errorCode in the other. The oversized number is
    // 2^32 + 7, of which the low 32 bits leave 7.
    const std::vector<Case> cases{
        {"empty input: nothing present, in use reads as absent", {}, true,
         [](auto &rq, auto &rs) {
             // Presence is asked for separately from the value, so an absent field can be told
             // from one that was sent as zero.
             EXPECT_FALSE(rq.hasVersion());
             EXPECT_FALSE(rq.hasClientData());
             EXPECT_FALSE(rq.hasIsInUse());
             EXPECT_FALSE(rs.hasErrorCode());
         }},
        {"errorCode 0 with its flag is a reply without error",
         encoded([](auto &w) { w.writeUInt32(3, 0); }), true,
         [](auto &, auto &rs) {
             // The zero was on the wire, so the field is present; a test of the value alone would
             // miss this reply.
             EXPECT_TRUE(rs.hasErrorCode());
             EXPECT_EQ(rs.errorCode(), 0u);
         }},
        {"a bool encoded as 2 reads as YES", encoded([](auto &w) { w.writeUInt64(3, 2); }), true,
         [](auto &rq, auto &) {
             EXPECT_TRUE(rq.hasExpectsResponse());
             EXPECT_TRUE(rq.expectsResponse());
         }},
        {"a uint32 above 2^32-1 keeps its low bits", encoded([](auto &w) { w.writeUInt64(1, (1ull << 32) + 7); }), true,
         [](auto &rq, auto &) { EXPECT_EQ(rq.version(), 7u); }},
        {"a present but empty clientData", encoded([](auto &w) { w.writeData(2, Bytes{}); }), true,
         [](auto &rq, auto &) {
             ASSERT_TRUE(rq.hasClientData());
             EXPECT_TRUE(rq.clientData()->empty());
         }},
        {"a field of a newer peer is skipped", encoded([](auto &w) {
             // The unknown field comes first, so reading must step over its contents correctly to
             // reach the version behind it.
             w.writeString(99, "new");
             w.writeUInt32(1, 1);
         }),
         true, [](auto &rq, auto &) { EXPECT_EQ(rq.version(), 1u); }},
        {"the last of a repeated field wins", encoded([](auto &w) {
             w.writeUInt32(1, 1);
             w.writeUInt32(1, 5);
         }),
         true, [](auto &rq, auto &) { EXPECT_EQ(rq.version(), 5u); }},
        {"a length past the end fails", Bytes{0x12, 0x05, 'a'}, false, nullptr},
        {"a broken varint fails", Bytes{0x08, 0xff}, false, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ACDProtoMessageRequest rq;
        ACDProtoMessageResponse rs;
        // Both classes must agree on what is malformed. The bytes 0x12 0x05 'a' announce five
        // bytes for field 2 and bring one; 0x08 0xff opens a number for field 1 whose continuation
        // bit promises a further byte.
        EXPECT_EQ(rq.readFromData(c.bytes), c.decodes);
        EXPECT_EQ(rs.readFromData(c.bytes), c.decodes);
        if (c.check) c.check(rq, rs);
    }
}

TEST(WireMessagesTest, EncodingWritesPresentFieldsInOrderAndDropsUnknownOnes) {
    ACDProtoMessageRequest m;
    // The fields arrive as 5, 42, 1, so the order of the output cannot simply be that of the
    // input.
    ASSERT_TRUE(m.readFromData(encoded([](auto &w) {
        w.writeBool(5, false);
        w.writeString(42, "from a newer peer");
        w.writeUInt32(1, 1);
    })));
    m.setClientData(Bytes{});
    // Fields come out by ascending number and 42 is gone. The empty data and the false are written
    // all the same, because presence decides and not the value.
    EXPECT_EQ(m.data(), encoded([](auto &w) {
                  w.writeUInt32(1, 1);
                  w.writeData(2, Bytes{});
                  w.writeBool(5, false);
              }));
    // Clearing a flag drops the field.
    m.setHasIsInUse(false);
    m.setHasVersion(false);
    // Version was field 1 and the in-use flag field 5, so only the empty client data remains.
    EXPECT_EQ(m.data(), encoded([](auto &w) { w.writeData(2, Bytes{}); }));
}

TEST(WireMessagesTest, RoundTripsEveryClassAndComparesByClass) {
    ACDProtoFirstUnlockState state;
    state.setVersion(1);
    state.setFirstUnlocked(true);
    ACDProtoFirstUnlockAck ack;
    ack.setVersion(1);
    ack.setAcknowledgedState(true);
    // The same fields, numbers and values: still two messages.
    EXPECT_EQ(state.data(), ack.data());
    // Equal bytes are not enough, as equality also asks for the same class.
    EXPECT_FALSE(state.isEqual(ack));

    ACDProtoFirstUnlockState again;
    ASSERT_TRUE(again.readFromData(state.data()));
    EXPECT_TRUE(again.isEqual(state));
    // Messages that compare equal must have equal hashes, or hashed lookups would miss them.
    EXPECT_EQ(again.hash(), state.hash());

    ACDProtoComplicationPing ping;
    ping.setVersion(1);
    ping.setCommunicationID(std::string("com.example.companion"));
    ACDProtoComplicationPing ping2;
    ASSERT_TRUE(ping2.readFromData(ping.data()));
    EXPECT_EQ(ping2.communicationID(), "com.example.companion");
    EXPECT_EQ(ping2.dictionaryRepresentation().get("communicationID")->stringValue(), "com.example.companion");

    // Merge copies present fields only.
    ACDProtoMessageResponse a, b;
    a.setVersion(1);
    a.setClientData(Bytes{1, 2});
    b.setErrorCode(7007);
    // Only the error code is set in b, so the version and client data of a must survive and not be
    // overwritten by empty values.
    a.mergeFrom(b);
    EXPECT_EQ(a.version(), 1u);
    EXPECT_EQ(a.errorCode(), 7007u);
    EXPECT_EQ(a.clientData(), (Bytes{1, 2}));
}

TEST(WireMessagesTest, PayloadTypeNames) {
    // The named numbers have gaps: 6, 8 and 13 lie between or beside them and must give UNKNOWN,
    // as must 0 and the numbers above 16.
    const std::vector<std::pair<uint32_t, const char *>> names{
        {0, "UNKNOWN"},  {1, "Request"}, {2, "Response"}, {5, "DaemonsClientsInformation"}, {6, "UNKNOWN"},
        {8, "UNKNOWN"},  {9, "UserInfoComplication"},     {12, "FirstUnlockAck"},           {13, "UNKNOWN"},
        {16, "PairedSyncComplicationsStartedAck"},         {17, "UNKNOWN"},                  {65535, "UNKNOWN"}};
    for (auto &[type, name] : names) EXPECT_STREQ(descriptionFromPayloadSendType(type), name) << type;
}
