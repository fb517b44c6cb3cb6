// The wire messages: the codec of both messages and the conversions between
// a batch and call-history transactions.

#include <gtest/gtest.h>

#include <limits>

#include "platform/protobuf/writer.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/tests/calllog_test_support.h"

namespace {

namespace ch = platform::callhistory;
using namespace calllog_testing;
using telephony::CHRecentCallPb;
using telephony::TransactionsPb;

// Sends one call the whole way: transaction, message, wire bytes, message, transaction, call.
// Returns null when the bytes do not decode or do not give exactly one transaction, and kindBack
// is then left as it was.
std::shared_ptr<ch::CHRecentCall> roundTrip(const ch::CHRecentCall &c, uint32_t kind, uint32_t *kindBack = nullptr) {
    auto message = telephony::CHMessageFromTransactions({tx(kind, c)});
    auto decoded = platform::protobuf::Message::createWithData<TransactionsPb>(message->data());
    if (!decoded) return nullptr;
    auto back = telephony::CHTransactionsFromMessage(*decoded);
    if (back.size() != 1) return nullptr;
    if (kindBack) *kindBack = back[0]->transactionType();
    return ch::unarchiveCall(back[0]->record());
}

TEST(WireMessages, AnEmptyBatchIsNoBytesAndNoCallsKey) {
    TransactionsPb empty;
    EXPECT_TRUE(empty.data().empty());
    // No bytes at all is a valid message, not an error, so an empty batch can be sent and read
    // back.
    auto back = platform::protobuf::Message::createWithData<TransactionsPb>(platform::Bytes{});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->callsCount(), 0u);
    EXPECT_FALSE(back->dictionaryRepresentation().contains("calls"));
}

TEST(WireMessages, ConversionsCarryTheMappedFields) {
    auto c = call("A", "someone@example.com", 1234.5, ch::kCHCallStatusMissed);
    c.setDuration(61);
    // The fraction is cut off, not rounded: 1234.9 arrives as 1234.
    c.setBytesOfDataUsed(1234.9);
    c.setTimeToEstablish(2.5);
    c.setIsoCountryCode(std::string("us"));
    c.setCallerIdLocation(std::string("Springfield"));
    c.setDevicePhoneId(std::string("phone-1"));
    c.setCallerIdAvailability(ch::kCHCallerIdBlocked);
    c.setRead(true);
    c.setUnreadCount(4);
    // Starts with a value that is not the expected kind, so a conversion that never set it would
    // be noticed.
    uint32_t kind = 99;
    auto back = roundTrip(c, ch::kTransactionTypeUpdate, &kind);
    ASSERT_TRUE(back);
    EXPECT_EQ(kind, ch::kTransactionTypeUpdate);
    EXPECT_EQ(back->uniqueId(), "A");
    EXPECT_EQ(back->callerId(), "someone@example.com");
    EXPECT_EQ(back->date(), 1234.5);
    EXPECT_EQ(back->duration(), 61);
    EXPECT_EQ(back->callStatus(), ch::kCHCallStatusMissed);
    EXPECT_EQ(back->bytesOfDataUsed(), 1234.0);  // whole bytes only
    EXPECT_EQ(back->timeToEstablish(), 2.5);
    EXPECT_EQ(back->isoCountryCode(), "us");
    EXPECT_EQ(back->callerIdLocation(), "Springfield");
    EXPECT_EQ(back->devicePhoneId(), "phone-1");
    EXPECT_EQ(back->serviceProvider(), ch::kCHServiceProviderTelephony);
    // Availability, read and unread count do not travel.
    EXPECT_EQ(back->callerIdAvailability(), 0u);
    EXPECT_FALSE(back->read());
    EXPECT_EQ(back->unreadCount(), 0u);
}

TEST(WireMessages, ReceivedHandleTypesAndTimesToEstablish) {
    struct Case {
        const char *what;
        bool hasHandleType;
        double timeToEstablish;
        uint32_t handleType;
        bool hasTime;
    } cases[] = {
        {"a handle type sent", true, 0, ch::kCHHandleTypeGeneric, false},
        {"no handle type: from the caller id", false, 3, ch::kCHHandleTypePhoneNumber, true},
    };
    // In the first case the sent type, generic, wins although the caller id looks like a phone
    // number, and a time of 0 arrives as no time at all. In the second no type is sent, so it is
    // worked out from the caller id, and the time of 3 is kept.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TransactionsPb batch;
        auto m = std::make_shared<CHRecentCallPb>();
        m->setUniqueId("A");
        m->setCallerId("+15551234");
        m->setTransaction("Insert");
        if (c.hasHandleType) m->setHandleType(ch::kCHHandleTypeGeneric);
        m->setTimeToEstablish(c.timeToEstablish);
        batch.addCalls(m);
        auto back = telephony::CHTransactionsFromMessage(batch);
        ASSERT_EQ(back.size(), 1u);
        auto record = ch::unarchiveCall(back[0]->record());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->handleType(), c.handleType);
        EXPECT_EQ(record->timeToEstablish().has_value(), c.hasTime);
    }
}

TEST(WireMessages, FieldsOutsideTheConversionsSurviveTheCodecOnly) {
    CHRecentCallPb m;
    m.setUniqueId("A");
    m.setCallerIdAvailability(2);
    m.setRead(true);
    m.setUnreadCount(3);
    m.setMobileCountryCode(310);
    m.setMobileNetworkCode(26);
    m.setTransaction("Insert");
    TransactionsPb batch;
    // The batch holds a copy, so m stays separate and can serve as the expected message below.
    batch.addCalls(m.copy());
    // A future field 21 is skipped.
    platform::protobuf::Writer extra;
    extra.writeUInt32(21, 7);
    // The encoding without the extra field, kept to compare with what the decoded batch writes.
    platform::Bytes bytes = batch.data();
    platform::Bytes call = m.data();
    call.insert(call.end(), extra.data().begin(), extra.data().end());
    // The batch is put together by hand: field 1 holds one call's bytes, here with field 21 added
    // at their end. The call's length thus covers the unknown field, and the decoder has to step
    // over it inside the nested message.
    platform::protobuf::Writer outer;
    outer.writeData(1, call);

    auto decoded = platform::protobuf::Message::createWithData<TransactionsPb>(outer.data());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->callsCount(), 1u);
    // Dropping the unknown field leaves a message that equals the first one and has the same hash.
    EXPECT_TRUE(decoded->callsAtIndex(0)->isEqual(m));
    EXPECT_EQ(decoded->callsAtIndex(0)->hash(), m.hash());
    EXPECT_EQ(decoded->data(), bytes);  // the same bytes every time, field 21 gone
    auto dictionary = decoded->callsAtIndex(0)->dictionaryRepresentation();
    EXPECT_EQ(dictionary.get("mobileCountryCode")->uintValue(), 310u);
    EXPECT_TRUE(dictionary.get("read")->boolValue());

    // On the way through call-history transactions the five fields are lost, and they come back as
    // not set, not as set to zero.
    auto converted = telephony::CHMessageFromTransactions(telephony::CHTransactionsFromMessage(*decoded));
    ASSERT_EQ(converted->callsCount(), 1u);
    auto again = converted->callsAtIndex(0);
    EXPECT_FALSE(again->hasRead() || again->hasUnreadCount() || again->hasCallerIdAvailability() ||
                 again->hasMobileCountryCode() || again->hasMobileNetworkCode());
}

TEST(WireMessages, RealsThatAreNoFiniteNumberHashAsNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double real : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        platform::protobuf::Writer wire;
        // Field 3 is the date. Field 10 is written as a float and the others as doubles, so both
        // widths are covered.
        wire.writeDouble(3, real);
        wire.writeDouble(9, real);
        wire.writeFloat(10, static_cast<float>(real));
        wire.writeDouble(20, real);
        auto decoded = platform::protobuf::Message::createWithData<CHRecentCallPb>(wire.data());
        ASSERT_TRUE(decoded);
        // The field still counts as present; only its share of the hash is nothing, which makes
        // the hash that of an empty message.
        EXPECT_TRUE(decoded->hasDate());
        EXPECT_EQ(decoded->hash(), CHRecentCallPb().hash()) << real;
    }
    CHRecentCallPb finite;
    // 1e300 is finite but far beyond any 64-bit integer, and the duration is negative with a
    // fraction. Both must hash the same in a copy.
    finite.setDate(1e300);
    finite.setDuration(-2.5);
    EXPECT_EQ(finite.hash(), finite.copy()->hash());
}

TEST(WireMessages, AMalformedBatchAnswersNoAndKeepsWhatCameBefore) {
    TransactionsPb good;
    auto m = std::make_shared<CHRecentCallPb>();
    m->setUniqueId("A");
    good.addCalls(m);
    platform::Bytes bytes = good.data();
    bytes.push_back(0x0a);  // field 1, length-delimited
    bytes.push_back(0x05);  // five bytes that are not there
    TransactionsPb broken;
    // The first call is complete and the second announces five bytes past the end. The reader
    // reports the failure, but does not take back the call it has already added.
    EXPECT_FALSE(broken.readFromData(bytes));
    // At least one, because the test leaves open whether the broken second call is added as well.
    EXPECT_GE(broken.callsCount(), 1u);
    EXPECT_EQ(broken.callsAtIndex(0)->uniqueId(), "A");
}

TEST(WireMessages, UnknownKindsAndUndecodableRecords) {
    // A name the transaction class does not know gives no kind of the three.
    TransactionsPb batch;
    auto m = std::make_shared<CHRecentCallPb>();
    m->setUniqueId("A");
    m->setTransaction("Upsert");
    batch.addCalls(m);
    // A call with no fields at all, so it has no transaction name either.
    batch.addCalls(std::make_shared<CHRecentCallPb>());
    auto back = telephony::CHTransactionsFromMessage(batch);
    // Neither call is dropped: an unknown name and a missing one both give a transaction of
    // unknown kind.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->transactionType(), ch::kTransactionTypeUnknown);
    EXPECT_EQ(back[1]->transactionType(), ch::kTransactionTypeUnknown);

    // A record that does not decode is sent with its kind only.
    auto sent = telephony::CHMessageFromTransactions(
        {std::make_shared<ch::Transaction>(ch::kTransactionTypeDelete, platform::Bytes{1, 2, 3})});
    ASSERT_EQ(sent->callsCount(), 1u);
    EXPECT_EQ(sent->callsAtIndex(0)->transaction(), "Delete");
    // The three bytes are no archive, so there is no call to take an id from. The message still
    // goes out, with the field not set.
    EXPECT_FALSE(sent->callsAtIndex(0)->hasUniqueId());
}

TEST(WireMessages, StatusNames) {
    EXPECT_STREQ(telephony::CHRlyStatusName(0), "kCHRlyStatusUnavailable");
    EXPECT_STREQ(telephony::CHRlyStatusName(2), "kCHRlyStatusAvailable");
    // A value outside the named ones gives a fixed text, so the result can be printed without a
    // check.
    EXPECT_STREQ(telephony::CHRlyStatusName(3), "(unknown)");
}

}  // namespace
