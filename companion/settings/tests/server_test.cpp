// The server's envelope: type numbers, send options, bindings, delivery
// timers, the request entry and memory pressure, over a relay the test
// records.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "companion/settings/tss_server.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/relay/relay_protocol.h"
#include "companion/settings/tests/settings_test_support.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace platform;
using namespace platform::relay;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using settings_testing::incoming;
using settings_testing::RecordingRelay;

namespace {

class CountingServer : public TSSQuibServer {
  public:
    void handleMemoryPressureEvent() override { ++hooks; }
    std::atomic<int> hooks{0};
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = TSSQuibServer::createServer<CountingServer>(testServerOptions(relay, std::nullopt));
        ASSERT_TRUE(server);
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    std::shared_ptr<CountingServer> server;
};

TEST(TSSMessageTypes, EveryClassHasItsNumber) {
    const std::vector<std::pair<std::shared_ptr<protobuf::Message>, uint16_t>> table = {
        {std::make_shared<TSSAirplaneModeMsg>(), 0},         {std::make_shared<TSSUsageReqMsg>(), 1},
        {std::make_shared<TSSUsageRespMsg>(), 2},            {std::make_shared<TSSUsagePurgeBundleReqMsg>(), 3},
        {std::make_shared<TSSUsagePurgeBundleRespMsg>(), 4}, {std::make_shared<TSSAboutInfoReqMsg>(), 5},
        {std::make_shared<TSSAboutInfoRespMsg>(), 6},        {std::make_shared<TSSSetDeviceNameReqMsg>(), 7},
        {std::make_shared<TSSObliterateMsg>(), 8},           {std::make_shared<TSSAccountsInfoReqMsg>(), 9},
        {std::make_shared<TSSAccountsInfoRespMsg>(), 10},    {std::make_shared<TSSProfilesInfoReqMsg>(), 11},
        {std::make_shared<TSSProfilesInfoRespMsg>(), 12},    {std::make_shared<TSSProfileDataReqMsg>(), 13},
        {std::make_shared<TSSProfileDataRespMsg>(), 14},     {std::make_shared<TSSInstallProfileReqMsg>(), 15},
        {std::make_shared<TSSInstallProfileRespMsg>(), 16},  {std::make_shared<TSSRemoveProfileReqMsg>(), 17},
        {std::make_shared<TSSRemoveProfileRespMsg>(), 18},   {std::make_shared<TSSRebootDeviceMsg>(), 19},
        {std::make_shared<TSSLegalDocumentsReqMsg>(), 20},   {std::make_shared<TSSLegalDocumentsRespMsg>(), 21},
        {std::make_shared<TSSLocalesInfoReqMsg>(), 22},      {std::make_shared<TSSLocalesInfoRespMsg>(), 23},
    };
    std::set<uint16_t> seen;
    for (const auto &[message, type] : table) {
        EXPECT_EQ(TSSMessageTypeForMessage(*message), type) << message->className();
        seen.insert(type);
    }
    EXPECT_EQ(seen.size(), 24u);

    class Foreign : public TSSMessage {};
    EXPECT_FALSE(TSSMessageTypeForMessage(Foreign()));
}

TEST_F(ServerTest, SendsGoToThePairedPhoneWithTheClassType) {
    ASSERT_FALSE(server->sendProtobufOptionsIdentifier(TSSUsageRespMsg(), {}, nullptr));
    auto sent = relay->last();
    EXPECT_EQ(sent.type, 2);
    EXPECT_FALSE(sent.isResponse);
    EXPECT_EQ(sent.priority, 300);
    EXPECT_EQ(sent.destinations, std::set<std::string>{RLYDefaultPairedDevice});
}

TEST_F(ServerTest, TimeOutAbsentOrZeroIsTheRelaysLongest) {
    struct Case {
        std::optional<double> given;
        double sent;
    };
    for (const Case &c : {Case{std::nullopt, RLYMaxMessageTimeout}, Case{0, RLYMaxMessageTimeout}, Case{30, 30}}) {
        Value::Dictionary options;
        if (c.given) options[RLYSendMessageOptionTimeoutKey] = Value(*c.given);
        server->sendProtobufOptionsIdentifier(TSSAboutInfoRespMsg(), options, nullptr);
        EXPECT_EQ(relay->last().options.at(RLYSendMessageOptionTimeoutKey).realValue(), c.sent);
    }
}

TEST_F(ServerTest, ResponseCarriesThePeerResponseIdentifierAndMessageDoesNot) {
    std::string identifier = "unset";
    EXPECT_FALSE(server->sendResponseForRequestIdentifierBypassPairen(TSSAboutInfoRespMsg(), "request-7", nullptr, true));
    auto response = relay->last();
    EXPECT_TRUE(response.isResponse);
    EXPECT_EQ(response.type, 6);
    EXPECT_EQ(response.options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString() ? *response.options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString() : "", "request-7");
    EXPECT_TRUE(response.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
    EXPECT_EQ(response.options.size(), 3u);  // with the time-out

    EXPECT_FALSE(server->sendMessageIdentifierSendTimeoutWantsAcknowledgementQueueOneIdentifierOverBluetoothOnly(
        TSSAirplaneModeMsg(), &identifier, 20, true, "airplane", true));
    auto message = relay->last();
    EXPECT_FALSE(message.isResponse);
    EXPECT_EQ(identifier, "msg-2");
    EXPECT_EQ(message.options.size(), 4u);
    EXPECT_EQ(message.options.count(RLYSendMessageOptionPeerResponseIdentifierKey), 0u);
    EXPECT_EQ(*message.options.at(RLYSendMessageOptionQueueOneIdentifierKey).asString(), "airplane");
    EXPECT_TRUE(message.options.at(RLYSendMessageOptionRequireBluetoothKey).boolValue());
    EXPECT_TRUE(message.options.at(RLYSendMessageOptionWantsClientAcknowledgementKey).boolValue());
}

TEST_F(ServerTest, RequestAlwaysExpectsAResponseAndFilesItsReplyBlock) {
    TSSReplyBlocks replies;
    EXPECT_FALSE(server->sendRequestExpectsResponseReplyBlockReplyDictionarySendTimeoutWantsAcknowledgementBypassPairen(
        TSSAirplaneModeMsg(), false, [](const auto &) {}, &replies, 10, false, false));
    EXPECT_TRUE(relay->last().options.at(RLYSendMessageOptionExpectsPeerResponseKey).boolValue());
    EXPECT_EQ(replies.count("msg-1"), 1u);

    relay->fail = true;
    auto error = server->sendRequestExpectsResponseReplyBlockReplyDictionarySendTimeoutWantsAcknowledgementBypassPairen(
        TSSAirplaneModeMsg(), true, [](const auto &) {}, &replies, 10, false, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kRLYErrorNoDevice);
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(ServerTest, WristBindsItsRequestTypesAndNoResponseType) {
    std::set<uint16_t> bound;
    for (const auto &[type, action] : relay->actions) bound.insert(type);
    EXPECT_EQ(bound, (std::set<uint16_t>{0, 1, 3, 5, 7, 8, 9, 11, 13, 15, 17, 19, 20, 22}));
    // Type 6 has no action: the relay hands it to the delegates' unhandled
    // path, which the server leaves alone.
    EXPECT_EQ(relay->actions.count(6), 0u);

    log::MemorySink sink;
    server->rlyQueue()->sync([&] { relay->actions.at(0)(incoming(0, {}, "r")); });
    EXPECT_TRUE(sink.contains("Received Airplane Mode request (0)"));
}

TEST_F(ServerTest, RequestWithoutResponseIdentifierIsDroppedBeforeAnyWork) {
    log::MemorySink sink;
    std::atomic<int> runs{0};
    std::string answered;
    auto work = [&](const std::shared_ptr<TSSUsageReqMsg> &, const std::string &identifier) {
        answered = identifier;
        ++runs;
    };
    const auto before = ipc::openTransactionCount();
    server->receiveRequestOnQueue<TSSUsageReqMsg>(incoming(1, {}, ""), server->usageQueue(), work);
    EXPECT_TRUE(sink.contains("without a response identifier"));
    EXPECT_EQ(ipc::openTransactionCount(), before);

    // A truncated stream: a length-delimited field that runs past the end.
    server->receiveRequestOnQueue<TSSUsageReqMsg>(incoming(1, {0x0a, 0x05, 0x01}, "r-1"), server->usageQueue(), work);
    EXPECT_TRUE(sink.contains("Could not parse incoming protobuf"));

    server->receiveRequestOnQueue<TSSUsageReqMsg>(incoming(1, {0x08, 0x01}, "r-2"), server->usageQueue(), work);
    server->usageQueue()->sync([] {});
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(answered, "r-2");
    EXPECT_EQ(ipc::openTransactionCount(), before);
}

TEST_F(ServerTest, MemoryPressureHookAtMostOncePerTenSeconds) {
    auto clock = dispatch::TestClock::install();
    struct Case {
        std::chrono::seconds apart;
        int hooks;
    };
    for (const Case &c : {Case{5s, 1}, Case{11s, 2}}) {
        auto s = TSSQuibServer::createServer<CountingServer>({relay, false, false, nullptr});
        ASSERT_TRUE(s);
        s->memoryPressureEventReceived();
        clock->advance(c.apart);
        s->memoryPressureEventReceived();
        EXPECT_EQ(s->hooks.load(), c.hooks) << c.apart.count();
    }
}

TEST_F(ServerTest, RaisedMemoryPressureReachesTheHook) {
    dispatch::raiseMemoryPressure(dispatch::kMemoryPressureNormal);
    dispatch::raiseMemoryPressure(dispatch::kMemoryPressureCritical);
    EXPECT_TRUE(waitUntil([&] { return server->hooks.load() == 1; }));
}

class TimerTest : public ServerTest {
  protected:
    std::unique_ptr<dispatch::TestClock> clock = dispatch::TestClock::install();
    TSSTimers timers;
    TSSReplyBlocks replies;
    std::atomic<int> fired{0};
    std::atomic<bool> hadReply{false};

    bool schedule(const std::string &identifier, TSSReplyBlocks *requests) {
        bool armed = false;
        server->rlyQueue()->sync([&] {
            armed = server->scheduleTimerForIdentifierRequestsTimeoutTimeoutHandlerTimersUtilityName(
                identifier, requests, 30, [this](const TSSReplyBlock &reply) {
                    hadReply = static_cast<bool>(reply);
                    ++fired;
                }, &timers, "test");
        });
        return armed;
    }
    size_t timerCount() {
        size_t n = 0;
        server->rlyQueue()->sync([&] { n = timers.size(); });
        return n;
    }
};

TEST_F(TimerTest, ReplyDictionaryWithoutTheIdentifierArmsNothing) {
    const auto before = ipc::openTransactionCount();
    EXPECT_FALSE(schedule("absent", &replies));
    EXPECT_EQ(timerCount(), 0u);
    EXPECT_EQ(ipc::openTransactionCount(), before);
}

TEST_F(TimerTest, FiresOnceWithTheReplyBlockAndClosesItsTransaction) {
    const auto before = ipc::openTransactionCount();
    replies["m"] = [](const auto &) {};
    ASSERT_TRUE(schedule("m", &replies));
    EXPECT_EQ(ipc::openTransactionCount(), before + 1);
    clock->advance(29s);
    server->rlyQueue()->sync([] {});
    EXPECT_EQ(fired.load(), 0);
    clock->advance(2s);
    ASSERT_TRUE(waitUntil([&] { return fired.load() == 1; }));
    EXPECT_TRUE(hadReply.load());
    EXPECT_EQ(timerCount(), 0u);
    server->rlyQueue()->sync([&] { EXPECT_TRUE(replies.empty()); });
    EXPECT_TRUE(waitUntil([&] { return ipc::openTransactionCount() == before; }));
}

TEST_F(TimerTest, WithoutDictionaryAlwaysArmsAndCancelCloses) {
    const auto before = ipc::openTransactionCount();
    ASSERT_TRUE(schedule("n", nullptr));
    server->rlyQueue()->sync([&] { server->cancelTimerForIdentifierTimersUtilityName("n", &timers, "test"); });
    EXPECT_EQ(timerCount(), 0u);
    EXPECT_TRUE(waitUntil([&] { return ipc::openTransactionCount() == before; }));
    clock->advance(60s);
    server->rlyQueue()->sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST_F(ServerTest, LaunchEventsOfEveryShape) {
    log::MemorySink sink;
    server->handleLaunchEvent(Value("not a dictionary"));
    EXPECT_TRUE(sink.contains("Received unexpected non-dictionary type event"));
    server->handleLaunchEvent(Value::dictionary());
    EXPECT_TRUE(sink.contains("Received unexepectedly NULL notification"));
    server->handleLaunchEvent(Value(Value::Dictionary{{"Notification", Value("TikoContinuityChangedNotification")}}));
    EXPECT_TRUE(sink.contains("Received notification: TikoContinuityChangedNotification"));
    EXPECT_TRUE(server->handlePellowNotification("com.ovrin.tikosystemsettings.volumeRestored"));
    EXPECT_FALSE(server->handlePellowNotification("com.example.other"));
}

TEST_F(ServerTest, TheSystemBuildVersionIsReadOnceAndKept) {
    ASSERT_TRUE(settings_testing::writeFacts(root, {{"BuildVersion", Value("7Z123")}}));
    const std::string first = TSSServer::systemBuildVersion();
    // Whichever test asked first, later answers are the same.
    ASSERT_TRUE(settings_testing::writeFacts(root, {{"BuildVersion", Value("8A1")}}));
    EXPECT_EQ(TSSServer::systemBuildVersion(), first);
    EXPECT_FALSE(first.empty());
}

}  // namespace
