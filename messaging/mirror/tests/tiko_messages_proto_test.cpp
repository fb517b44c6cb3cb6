/*
 * Checks the wire format and value behaviour of the mirror messages: reading, writing, equality,
 * hashing, copying and merging. Input is mostly built by hand with the protobuf writer, so that
 * odd tags, unknown fields and cut-off data can reach the readers. The recurring rule is presence:
 * a field that was not set is not written, not listed in the dictionary, and makes a message
 * differ from one that has it.
 */
#include <gtest/gtest.h>

#include "messaging/mirror/tiko_messages_proto.h"
#include "platform/protobuf/writer.h"

namespace messaging {
namespace {

namespace pb = platform::protobuf;
using platform::Bytes;
using platform::Value;

TEST(TikoMessagesProto, DeviceSaltRoundTripsAndIsAbsentWithoutFieldOne) {
    TikoMessagesProtoSyncDeviceSalt salt;
    salt.setDeviceSalt({1, 2, 3});
    auto read = pb::Message::createWithData<TikoMessagesProtoSyncDeviceSalt>(salt.data());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->isEqual(salt));
    EXPECT_EQ(read->hash(), salt.hash());
    EXPECT_EQ(read->dictionaryRepresentation(), Value(Value::Dictionary{{"deviceSalt", Bytes{1, 2, 3}}}));

    // Only field 2: decodes, with no salt.
    pb::Writer other;
    // Field 2 is unknown to this message, so it is skipped without failing the read. The result is
    // a valid message whose salt is absent, which is why callers need hasDeviceSalt() as well as a
    // successful decode.
    other.writeData(2, Bytes{9, 9});
    auto none = pb::Message::createWithData<TikoMessagesProtoSyncDeviceSalt>(other.data());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->hasDeviceSalt());
    EXPECT_FALSE(none->isEqual(salt));
    EXPECT_TRUE(TikoMessagesProtoSyncDeviceSalt().data().empty());
}

TEST(TikoMessagesProto, KnownFieldsAreReadAsTheirDeclaredType) {
    // unmuteTime (a double) arriving with a varint tag is still read as 8 bytes.
    pb::Writer w;
    w.writeString(1, "chat-1");
    // The declared type decides how many bytes are taken, not the tag. A reader that trusted the
    // varint tag would take the first zero byte as the whole value and then try to read the other
    // seven as further fields.
    w.writeTag(2, pb::WireType::Varint);
    w.writeRawBytes(Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f});  // 1.0 as little-endian bits
    auto mute = pb::Message::createWithData<TikoMessagesProtoChatMuteDidChange>(w.data());
    ASSERT_TRUE(mute);
    EXPECT_EQ(mute->chatGUID(), "chat-1");
    ASSERT_TRUE(mute->hasUnmuteTime());
    EXPECT_EQ(mute->unmuteTime(), 1.0);

    TikoMessagesProtoChatMuteDidChange copy;
    mute->copyTo(copy);
    EXPECT_TRUE(copy.isEqual(*mute));
    // Clearing the flag alone is enough to drop the field from equality and from the dictionary.
    copy.setHasUnmuteTime(false);
    EXPECT_FALSE(copy.isEqual(*mute));
    EXPECT_FALSE(copy.dictionaryRepresentation().contains("unmuteTime"));
}

TEST(TikoMessagesProto, UnknownFieldsAreSkippedAndEndGroupEndsTheRead) {
    pb::Writer w;
    // Field 15 is the last number whose tag fits in one byte and 16 the first that needs two, so
    // both tag lengths are skipped here.
    w.writeUInt64(15, 7);           // unknown
    w.writeString(16, "ignored");   // unknown
    w.writeString(1, "before");
    // No group was opened, yet the read ends here and succeeds. Had it gone on, the second string
    // for field 1 would have replaced "before".
    w.writeTag(3, pb::WireType::EndGroup);
    w.writeString(1, "after");      // never read
    auto mute = pb::Message::createWithData<TikoMessagesProtoChatMuteDidChange>(w.data());
    ASSERT_TRUE(mute);
    EXPECT_EQ(mute->chatGUID(), "before");

    // The field-less messages skip everything, and a broken skip fails.
    EXPECT_TRUE(pb::Message::createWithData<TikoMessagesProtoRemoveDynamicDictionaries>(w.data()));
    EXPECT_TRUE(pb::Message::createWithData<TikoMessagesProtoFetchCurrentLocation>(w.data()));
    // 0x0a is field 1, length-delimited (1 * 8 + 2), and 0x05 promises five bytes where only one
    // follows. Even a message without fields has to walk over the value, so the read fails.
    const Bytes truncated{0x0a, 0x05, 'a'};
    EXPECT_FALSE(pb::Message::createWithData<TikoMessagesProtoRemoveDynamicDictionaries>(truncated));
    EXPECT_TRUE(TikoMessagesProtoRemoveDynamicDictionaries().isEqual(TikoMessagesProtoRemoveDynamicDictionaries()));
    // Both messages are empty, so only their type tells them apart.
    EXPECT_FALSE(TikoMessagesProtoRemoveDynamicDictionaries().isEqual(TikoMessagesProtoFetchCurrentLocation()));
}

TEST(TikoMessagesProto, ErrorOnlyLocationAnswerHasNoLocationFlags) {
    pb::Writer w;
    w.writeInt32(9, -3);
    w.writeString(10, "kCLErrorDomain");
    auto answer = pb::Message::createWithData<TikoMessagesProtoDidFetchCurrentLocation>(w.data());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->hasLocationLatitude() || answer->hasLocationLongitude() || answer->hasLocationAltitude() ||
                 answer->hasLocationHorizontalAccuracy() || answer->hasLocationVerticalAccuracy() ||
                 answer->hasLocationCourse() || answer->hasLocationSpeed() || answer->hasLocationTimestamp());
    EXPECT_EQ(answer->errorCode(), -3);
    EXPECT_EQ(answer->errorDomain(), "kCLErrorDomain");
    // The dictionary holds just the two fields that arrived, with no zero entries for the missing
    // location.
    EXPECT_EQ(answer->dictionaryRepresentation(),
              Value(Value::Dictionary{{"errorCode", -3}, {"errorDomain", "kCLErrorDomain"}}));
}

TEST(TikoMessagesProto, LocationAnswerWritesInFieldOrderAndMerges) {
    TikoMessagesProtoDidFetchCurrentLocation a;
    // Set in the order 8, 1, 9 but expected as 1, 8, 9: the bytes follow field numbers, not the
    // order of the setter calls.
    a.setLocationTimestamp(5);
    a.setLocationLatitude(47.5);
    a.setErrorCode(2);
    pb::Writer expected;
    expected.writeDouble(1, 47.5);
    expected.writeDouble(8, 5);
    expected.writeInt32(9, 2);
    EXPECT_EQ(a.data(), expected.data());

    auto read = pb::Message::createWithData<TikoMessagesProtoDidFetchCurrentLocation>(a.data());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->isEqual(a));
    EXPECT_EQ(read->hash(), a.hash());

    TikoMessagesProtoDidFetchCurrentLocation b;
    b.setLocationSpeed(3);
    // Merging copies the fields a has and leaves b's speed, which a lacks. b therefore holds one
    // field more than a, and the two become equal only once that field's flag is cleared.
    b.mergeFrom(a);
    EXPECT_TRUE(b.hasLocationSpeed());
    EXPECT_EQ(b.locationLatitude(), 47.5);
    EXPECT_FALSE(b.isEqual(a));
    b.setHasLocationSpeed(false);
    EXPECT_TRUE(b.isEqual(a));
    EXPECT_NE(a.description().find("locationLatitude"), std::string::npos);
}

}  // namespace
}  // namespace messaging
