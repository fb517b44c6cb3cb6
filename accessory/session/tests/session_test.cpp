#include "accessory/session/session.h"

#include <gtest/gtest.h>

#include <array>

#include "accessory/session/result_codes.h"
#include "accessory/session/tests/test_support.h"
#include "platform/log/log.h"

namespace accessory {
namespace {

using testing::TestConnection;
using Bytes = std::vector<uint8_t>;

// What the test handlers saw, in order.
struct Call {
    int handler;
    uint16_t msgID;
    uint16_t paramCount;
    Acp2Session *session;
};
std::vector<Call> gCalls;

template <int N, int Result = 0>
int handler(Acp2Message *m, Acp2Session *s) {
    gCalls.push_back({N, m->getMsgID(), m->getParamCount(), s});
    return Result;
}

constexpr auto kTable = std::to_array<msgHandlerEntry_>({
    {0x0000, handler<1>},
    {0x1D01, handler<2>},
    {0x4C00, handler<3>},
    {0x4C02, handler<4, 7>},
    {0x5400, handler<5>},
    {0x5401, handler<5>},
    {0xAA01, handler<6>},
    {0xFFFB, handler<7>},
});
static_assert(Acp2MsgHandlerTableIsSorted(kTable));

Bytes wire(uint16_t id, const Bytes &params = {}) {
    Bytes b(6 + params.size());
    b[0] = b[1] = 0x40;
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[4] = static_cast<uint8_t>(id >> 8);
    b[5] = static_cast<uint8_t>(id);
    std::copy(params.begin(), params.end(), b.begin() + 6);
    return b;
}

class Acp2SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gCalls.clear();
        platform::log::setStderrEnabled(false);
        connection = std::make_shared<TestConnection>();
        session = Acp2Session::createWithConnectionSessionHandlerTable(connection, 1, kTable);
        ASSERT_NE(session, nullptr);
        connection->control = session;
    }
    void TearDown() override {
        session->shuttingDown();
        connection->control = nullptr;
        platform::log::setStderrEnabled(true);
    }
    // Feeds the bytes as the connection does: again and again until used up.
    std::vector<int> deliver(const Bytes &bytes) {
        std::vector<int> results;
        size_t at = 0;
        while (at < bytes.size()) {
            uint16_t used = 0;
            results.push_back(session->parseAcp2MsgData(bytes.data() + at, static_cast<uint16_t>(bytes.size() - at),
                                                        &used));
            if (used == 0) break;
            at += used;
        }
        return results;
    }
    void identify(std::initializer_list<uint16_t> sent, std::initializer_list<uint16_t> rcvd = {}) {
        connection->authState = 4;
        connection->identState = 5;
        connection->sentByAccessory = sent;
        connection->rcvdByAccessory = rcvd;
    }

    platform::log::MemorySink sink;
    std::shared_ptr<TestConnection> connection;
    std::shared_ptr<Acp2Session> session;
};

TEST_F(Acp2SessionTest, EveryRowIsFoundByBinarySearch) {
    for (const msgHandlerEntry_ &row : kTable) EXPECT_EQ(session->getMsgHandlerForID(row.msgID), row.handler);
    for (uint16_t id : {0x0001, 0x1D00, 0x4C01, 0x5402, 0xAA00, 0xFFFA, 0xFFFC, 0xFFFF})
        EXPECT_EQ(session->getMsgHandlerForID(id), nullptr) << std::hex << id;

    const msgHandlerEntry_ unsorted[] = {{2, handler<1>}, {1, handler<1>}};
    const msgHandlerEntry_ twice[] = {{1, handler<1>}, {1, handler<2>}};
    EXPECT_FALSE(Acp2MsgHandlerTableIsSorted(unsorted));
    EXPECT_FALSE(Acp2MsgHandlerTableIsSorted(twice));
}

struct GateCase {
    const char *name;
    uint16_t msgID;
    int32_t authState, identState;
    bool declared;
    bool dispatched;
};

TEST_F(Acp2SessionTest, TheReceiveGateLetsThroughOnlyWhatTheAccessoryMaySend) {
    const GateCase cases[] = {
        {"ping before authentication", 0x0000, 0, 6, false, true},
        {"identification before authentication", 0x1D01, 0, 6, false, true},
        {"authentication before identification", 0xAA01, 2, 6, false, true},
        {"feature before authentication", 0x4C00, 0, 6, true, false},
        {"feature, authenticated, not identified", 0x4C00, 4, 3, true, false},
        {"feature, identified, not authenticated", 0x4C00, 3, 5, true, false},
        {"feature, not declared", 0x4C00, 4, 5, false, false},
        {"feature, declared", 0x4C00, 4, 5, true, true},
        {"top of the table", 0xFFFB, 4, 5, true, true},
    };
    for (const GateCase &c : cases) {
        gCalls.clear();
        sink.clear();
        connection->authState = c.authState;
        connection->identState = c.identState;
        connection->sentByAccessory = c.declared ? std::set<uint16_t>{c.msgID} : std::set<uint16_t>{};
        EXPECT_EQ(deliver(wire(c.msgID)), (std::vector<int>{kAcp2Success})) << c.name;
        EXPECT_EQ(gCalls.size(), c.dispatched ? 1u : 0u) << c.name;
        EXPECT_EQ(sink.contains(platform::format("msgID:%04X, NOT IDENTIFIED FOR !", c.msgID)), !c.dispatched)
            << c.name;
    }
}

TEST_F(Acp2SessionTest, HandlersGetTheCompleteMessageAndTheirStatusIsOnlyLogged) {
    identify({0x4C00, 0x4C02});
    Bytes stream = wire(0x4C02, {0x00, 0x05, 0x00, 0x01, 0x09});
    Bytes second = wire(0x4C00, {0x00, 0x04, 0x00, 0x07, 0x00, 0x04, 0x00, 0x08});
    stream.insert(stream.end(), second.begin(), second.end());
    EXPECT_EQ(deliver(stream), (std::vector<int>{0, 0}));
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].handler, 4);
    EXPECT_EQ(gCalls[0].paramCount, 1u);
    EXPECT_EQ(gCalls[0].session, session.get());
    EXPECT_EQ(gCalls[1].handler, 3);
    EXPECT_EQ(gCalls[1].paramCount, 2u);
    EXPECT_TRUE(sink.contains("[Acp2Session parseAcp2MsgData] msgID:4C02 message handler status:07"));
    EXPECT_EQ(session->getMsgObject()->getParamCount(), 0u);  // ready for the next one
}

TEST_F(Acp2SessionTest, AMessageMayArriveInAnyNumberOfPieces) {
    identify({0x4C00});
    Bytes m = wire(0x4C00, {0x00, 0x08, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF});
    for (size_t i = 0; i + 1 < m.size(); ++i) {
        uint16_t used = 0;
        EXPECT_EQ(session->parseAcp2MsgData(&m[i], 1, &used), kAcp2EINPROGRESS);
        EXPECT_EQ(used, 1u);
    }
    EXPECT_TRUE(gCalls.empty());
    uint16_t used = 0;
    EXPECT_EQ(session->parseAcp2MsgData(&m.back(), 1, &used), kAcp2Success);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].paramCount, 1u);
}

TEST_F(Acp2SessionTest, FreeIDsWithoutARowAndBadBytesAreDropped) {
    EXPECT_EQ(deliver(wire(0x1D03)), (std::vector<int>{kAcp2Success}));
    EXPECT_TRUE(sink.contains("[Acp2Session parseAcp2MsgData] msgID:1D03, NO MSG HANDLER !"));

    // Garbage before a message: one byte per call is refused, then the message passes.
    Bytes stream = {0x00, 0x17, 0x40, 0x41};
    Bytes ping = wire(0x0000);
    stream.insert(stream.end(), ping.begin(), ping.end());
    std::vector<int> results = deliver(stream);
    EXPECT_EQ(results, (std::vector<int>{kAcp2ENOMSG, kAcp2ENOMSG, kAcp2ENOMSG, kAcp2Success}));
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].handler, 1);

    // A length fault drops the message and the next one still gets through.
    Bytes faulty = {0x40, 0x40, 0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(deliver(faulty), (std::vector<int>{kAcp2EMSGSIZE}));
    EXPECT_EQ(deliver(ping), (std::vector<int>{kAcp2Success}));
    EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(Acp2SessionTest, OnlyTheControlSessionDispatches) {
    auto ea = Acp2Session::createWithConnectionSessionHandlerTable(connection, 2, kTable);
    ASSERT_NE(ea, nullptr);
    EXPECT_TRUE(sink.contains("[Acp2Session initWithConnection] Unknown serviceType:02"));
    Bytes ping = wire(0);
    uint16_t used = 0;
    EXPECT_EQ(ea->parseAcp2MsgData(ping.data(), static_cast<uint16_t>(ping.size()), &used), kAcp2ENOMEM);
    EXPECT_TRUE(sink.contains("ERROR NO pHandlerList"));
    EXPECT_EQ(ea->getMsgHandlerForID(0), nullptr);
    ea->shuttingDown();

    // The table goes to a control session.
    auto control = Acp2Session::createWithConnectionSessionHandlerTable(connection, 1, kTable);
    EXPECT_EQ(control->parseAcp2MsgData(ping.data(), static_cast<uint16_t>(ping.size()), &used), kAcp2Success);
    control->shuttingDown();
}

TEST_F(Acp2SessionTest, TransmitEncodesAndSendsFromTheMainQueue) {
    auto m = Acp2Message::createMsgWithID(0xAA02);
    m->createParamWithIDAndQFData(0, {1, 2, 3, 4});
    // Authentication messages go out before identification.
    ASSERT_EQ(session->transmitAcp2Msg(m.get()), kAcp2Success);
    std::vector<testing::SentData> sent = connection->sentSoFar();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sessionID, 1u);
    EXPECT_TRUE(sent[0].onMainQueue);
    EXPECT_FALSE(sent[0].notifying);
    EXPECT_EQ(sent[0].bytes, wire(0xAA02, {0x00, 0x08, 0x00, 0x00, 1, 2, 3, 4}));

    // The notifying variant hands the completion, context and queue on.
    int context = 0;
    auto queue = platform::dispatch::Queue::createSerial("test.notify");
    ASSERT_EQ(session->transmitAcp2MsgAndNotifyWithContextOnQueue(
                  m.get(), [](const std::shared_ptr<Acp2Connection> &, void *) {}, &context, queue),
              kAcp2Success);
    sent = connection->sentSoFar();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].notifying);
    EXPECT_EQ(connection->lastContext, &context);
    EXPECT_EQ(connection->lastQueue, queue);
    EXPECT_TRUE(static_cast<bool>(connection->lastNotify));

    // A send the link refuses is logged with the message.
    connection->sendSucceeds = false;
    ASSERT_EQ(session->transmitAcp2Msg(m.get()), kAcp2Success);
    connection->sentSoFar();
    EXPECT_TRUE(sink.contains("ERROR: SendDataForSession:... failed! msg=<Acp2Message"));
}

TEST_F(Acp2SessionTest, TransmitRefusesWhatTheAccessoryDidNotDeclare) {
    auto feature = Acp2Message::createMsgWithID(0x4C01);
    EXPECT_EQ(session->transmitAcp2Msg(feature.get()), kAcp2ENOMSG);
    EXPECT_EQ(session->transmitAcp2Msg(nullptr), kAcp2ENOMSG);

    // Declared as received by the accessory: the plain transmit goes, the
    // notifying one waits for identification.
    connection->rcvdByAccessory = {0x4C01};
    EXPECT_EQ(session->transmitAcp2MsgAndNotifyWithContextOnQueue(feature.get(), nullptr, nullptr, nullptr),
              kAcp2ENOMSG);
    EXPECT_EQ(session->transmitAcp2Msg(feature.get()), kAcp2Success);
    connection->identState = 5;
    EXPECT_EQ(session->transmitAcp2MsgAndNotifyWithContextOnQueue(feature.get(), nullptr, nullptr, nullptr),
              kAcp2Success);
    EXPECT_EQ(connection->sentSoFar().size(), 2u);

    // Sessions other than the control session are not gated.
    auto test = Acp2Session::createWithConnectionSessionHandlerTable(connection, 3, kTable);
    auto undeclared = Acp2Message::createMsgWithID(0x7777);
    EXPECT_EQ(test->transmitAcp2Msg(undeclared.get()), kAcp2Success);
    test->shuttingDown();

    // A message that cannot be encoded.
    auto big = Acp2Message::createMsgWithID(0xAA02);
    big->createParamWithIDAndQFData(0, Bytes(0xFFF8, 0));
    EXPECT_EQ(session->transmitAcp2Msg(big.get()), kAcp2EMSGSIZE);
    EXPECT_TRUE(sink.contains("[Acp2Session transmitAcp2Msg] ERROR: Msg size invalid !"));

    // After shutdown the session has no connection to send on.
    session->shuttingDown();
    EXPECT_EQ(session->getAcp2Connection(), nullptr);
    EXPECT_EQ(session->transmitAcp2Msg(Acp2Message::createMsgWithID(0).get()), kAcp2ENOMSG);
    EXPECT_EQ(connection->sentSoFar().size(), 3u);
}

TEST_F(Acp2SessionTest, MessagesSendThemselvesOnTheControlSession) {
    auto m = Acp2Message::createMsgWithID(0x1D02);
    m->createParamWithIDAndDataU8(1, 1);
    EXPECT_EQ(m->sendMessageOnConnection(nullptr), -1);
    EXPECT_TRUE(sink.contains("no connection"));

    EXPECT_EQ(m->sendAndClearMessageOnConnectionWithMessageID(connection, 0x4C01), kAcp2ENOMSG);
    EXPECT_EQ(m->getParamCount(), 1u);  // kept after a failure
    EXPECT_EQ(m->sendAndClearMessageOnConnectionWithMessageID(connection, 0x1D02), kAcp2Success);
    EXPECT_EQ(m->getParamCount(), 0u);
    EXPECT_EQ(connection->sentSoFar().size(), 1u);

    // A connection without a control session does not pretend to have sent.
    connection->control = nullptr;
    EXPECT_EQ(m->sendMessageOnConnection(connection), -1);
}

}  // namespace
}  // namespace accessory
