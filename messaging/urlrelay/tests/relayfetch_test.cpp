// relayfetchagent's code in one process with the relay's server and a
// simulated phone that the test plays: loads through the nearby phone with
// the server bag's values, time-outs, direct loads through chatfetchagent's
// code, the phone's own load requests and what is refused of them.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <future>

#include "messaging/chatfetch/chat_fetch_agent.h"
#include "messaging/urlrelay/relay_url_agent.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/paths/paths.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/server/relay_server.h"
#include "platform/relay/server_bag.h"
#include "platform/remoteurl/relay_url_messages.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/errors.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_support.h"

using namespace messaging;
using namespace std::chrono_literals;
namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;
namespace relay = platform::relay;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using platform::Bytes;
using platform::Value;
using platform::phonesim::SimulatedPhone;

namespace {

constexpr const char *kDirectService = "com.ovrin.test.relayfetch.direct";
// Takes requests and never answers them.
constexpr const char *kSilentService = "com.ovrin.test.relayfetch.silent";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
urlload::URL urlOf(std::string_view text) { return urlload::URL::fromString(text).value_or(urlload::URL()); }

using corvel::testing::runMainUntil;

TEST(RelayURLMessages, RoundTripAndBounds) {
    const Value message = Value::Dictionary{{remoteurl::RLYRemoteURLConnectionKeyCommand, Value(uint64_t{2})},
                                            {remoteurl::RLYRemoteURLConnectionKeyResultData, Value(Bytes(1000, 7))}};
    auto data = remoteurl::RLYRemoteURLEncodeMessage(message);
    ASSERT_TRUE(data);
    EXPECT_EQ(remoteurl::RLYRemoteURLDecodeMessage(*data), message);
    // Plain (uncompressed) data decodes too.
    EXPECT_EQ(remoteurl::RLYRemoteURLDecodeMessage(*platform::plist::serialize(message, platform::plist::Format::Binary)),
              message);
    EXPECT_FALSE(remoteurl::RLYRemoteURLDecodeMessage(Bytes{0x1f, 0x8b, 1, 2, 3}));
    EXPECT_FALSE(remoteurl::RLYRemoteURLDecodeMessage(*remoteurl::RLYRemoteURLEncodeMessage(Value::Array{Value(1)})));

    // What unpacks beyond the bound is refused, not unpacked whole.
    Bytes zeros(remoteurl::kRLYRemoteURLMaxMessageSize + 1, 0);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes bomb(deflateBound(&z, static_cast<uLong>(zeros.size())));
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = bomb.data();
    z.avail_out = static_cast<uInt>(bomb.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    bomb.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_FALSE(remoteurl::RLYRemoteURLDecodeMessage(bomb));
}

TEST(RelayURLServing, OnlyPublicHTTPURLs) {
    const std::pair<const char *, bool> cases[] = {
        {"https://93.184.216.34/x", true},   {"http://8.8.8.8/", true},
        {"http://127.0.0.1:80/", false},     {"http://localhost/", false},
        {"http://10.1.2.3/", false},         {"http://172.20.0.1/", false},
        {"http://192.168.1.1/", false},      {"http://169.254.169.254/latest", false},
        {"http://[::1]/", false},            {"http://[fe80::1]/", false},
        {"http://[::ffff:127.0.0.1]/", false}, {"ftp://93.184.216.34/", false},
        {"file:///etc/passwd", false},       {"http://0.0.0.0/", false},
    };
    for (const auto &[url, allowed] : cases)
        EXPECT_EQ(RLYRemoteURLConnectionDaemonRLYInterface::mayServeURL(urlOf(url)), allowed) << url;
}

class RelayFetchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        grant(true);
        relay::server::RelayServerOptions options;
        platform::Error error;
        server_ = relay::server::RelayServer::create(options, &error);
        ASSERT_TRUE(server_) << error.description();
        registry_ = platform::pairing::TRPairedDeviceRegistry::create();
        SimulatedPhone::Options phoneOptions;
        phoneOptions.storeFolder = root_.path() + "/phone";
        phoneOptions.reconnectDelay = 20ms;
        phone_ = SimulatedPhone::create(phoneOptions, &error);
        ASSERT_TRUE(phone_) << error.description();
        std::promise<std::optional<platform::Error>> begun;
        registry_->beginOutOfBandPairingWithNameCompletion("12345XYZ",
                                                           [&](const std::optional<platform::Error> &e) { begun.set_value(e); });
        ASSERT_FALSE(begun.get_future().get());
        auto key = registry_->outOfBandKey();
        ASSERT_TRUE(key);
        ASSERT_TRUE(phone_->pairWithOutOfBandKey(*key, 10s, &error)) << error.description();

        http_.route("/body", HttpAnswer::text(200, "direct body"));
        chatfetch_ = IMChatFetchAgent::create(platform::dispatch::Queue::createSerial("test.chatfetch.agent"));
        directListener_ = platform::ipc::Listener::create(kDirectService, platform::dispatch::Queue::main());
        ASSERT_TRUE(directListener_);
        std::weak_ptr<IMChatFetchAgent> weak = chatfetch_;
        directListener_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
            if (auto agent = weak.lock(); agent && event.peer) agent->acceptConnection(event.peer);
        });
        directListener_->activate();
        silentListener_ = platform::ipc::Listener::create(kSilentService, platform::dispatch::Queue::main());
        ASSERT_TRUE(silentListener_);
        silentListener_->setEventHandler([heard = silentHeard_](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            event.peer->setEventHandler([heard](const Value &message) {
                if (message.isDictionary()) heard->push_back(message);
            });
            event.peer->activate();
        });
        silentListener_->activate();

        RLYRemoteURLAgentSettings settings;
        settings.answerTimeout = answerTimeout_;
        settings.idleExitDelay = 1h;
        settings.directLoadService = directService_;
        settings.exitProcess = [this](int status) { exits_.push_back(status); };
        daemon_ = RLYRemoteURLConnectionDaemon::create(settings);
        daemon_->start();
        ASSERT_TRUE(runMainUntil([&] { return daemon_->rlyInterface()->isNearby(); }));
    }
    void TearDown() override {
        directListener_->cancel();
        silentListener_->cancel();
        chatfetch_->invalidate();
        daemon_.reset();
        phone_.reset();
        registry_.reset();
        if (server_) server_->cancel();
    }
    void grant(bool client) {
        Value::Dictionary mine{
            {relay::kRLYClientEntitlement, Value(true)},
            {relay::kRLYServicesEntitlement, Value(Value::Array{Value(remoteurl::kRLYRemoteURLConnectionRelayService)})},
            {relay::kTRPairingEntitlement, Value(true)},
            {relay::kRLYPhoneLinkEntitlement, Value(true)},
            {remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}};
        if (client) mine[remoteurl::kRLYRemoteURLConnectionEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::canonical("/proc/self/exe").string(), mine}}));
    }
    std::shared_ptr<remoteurl::IMRemoteURLConnection> start(const std::string &url,
                                                            std::shared_ptr<std::optional<remoteurl::IMRemoteURLResult>> done,
                                                            remoteurl::IMRemoteURLOptions options = {}) {
        auto connection = remoteurl::IMRemoteURLConnection::create(
            urlload::URLRequest(urlOf(url)), [done](const remoteurl::IMRemoteURLResult &r) { *done = r; },
            platform::dispatch::Queue::main(), remoteurl::kRLYRemoteURLConnectionDaemonAuthGrantPortName);
        connection->options() = options;
        connection->load();
        return connection;
    }
    // The next data message the phone got on the service, decoded.
    std::optional<Value> phoneReceives(int64_t after) {
        // The main run loop runs meanwhile: the agent works on the main queue.
        std::optional<platform::phonesim::PhoneMessage> got;
        runMainUntil([&] {
            for (const auto &m : phone_->received(after))
                if (m.message.service == remoteurl::kRLYRemoteURLConnectionRelayService) {
                    got = m;
                    return true;
                }
            return false;
        });
        if (!got) return std::nullopt;
        lastSeq_ = got->seq;
        return remoteurl::RLYRemoteURLDecodeMessage(got->message.body);
    }
    void phoneSends(const Value &message) {
        std::string id;
        platform::Error error;
        ASSERT_TRUE(phone_->send(remoteurl::kRLYRemoteURLConnectionRelayService, relay::link::PayloadKind::Data, 0,
                                 false, *remoteurl::RLYRemoteURLEncodeMessage(message), Value(), Value(), {}, &id,
                                 &error))
            << error.description();
    }
    static Value loadResponse(const std::string &uniqueID, const std::string &body) {
        return Value::Dictionary{
            {remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandLoadResponse)},
            {remoteurl::RLYRemoteURLConnectionKeyUniqueID, Value(uniqueID)},
            {remoteurl::RLYRemoteURLConnectionKeyHeaders,
             Value(*urlload::archiveURLResponse(urlload::URLResponse(urlOf("https://example.test/"), 200, "HTTP/1.1", {})))},
            {remoteurl::RLYRemoteURLConnectionKeyURL, Value(Bytes{})},
            {remoteurl::RLYRemoteURLConnectionKeyResponseStatusCode, Value(200)},
            {remoteurl::RLYRemoteURLConnectionKeyResultData, Value(bytes(body))},
            {remoteurl::RLYRemoteURLConnectionKeyResponseError, Value(Bytes{})}};
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<relay::server::RelayServer> server_;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry_;
    std::shared_ptr<SimulatedPhone> phone_;
    HttpTestServer http_;
    std::shared_ptr<IMChatFetchAgent> chatfetch_;
    std::shared_ptr<platform::ipc::Listener> directListener_, silentListener_;
    // The requests the silent service took (on the main queue).
    std::shared_ptr<std::vector<Value>> silentHeard_ = std::make_shared<std::vector<Value>>();
    std::string directService_ = kDirectService;
    std::shared_ptr<RLYRemoteURLConnectionDaemon> daemon_;
    std::vector<int> exits_;
    int64_t lastSeq_ = 0;
    // The phone's answers may take long under load; only the case that waits
    // for none shortens it.
    std::chrono::milliseconds answerTimeout_ = 20s;
};

class RelayFetchTimeoutTest : public RelayFetchTest {
  protected:
    RelayFetchTimeoutTest() { answerTimeout_ = 300ms; }
};

// Direct loads are taken and never answered, so a served load stays pending.
class RelayFetchServeTest : public RelayFetchTest {
  protected:
    RelayFetchServeTest() { directService_ = kSilentService; }
};

TEST_F(RelayFetchTest, NearbyPhoneLoadsWithTheBagsConnectionValues) {
    const std::string path = relay::RLYServerBag::pathForBagType(0);
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        path,
        Value::Dictionary{{"do-http-pipelining", Value(true)},
                          {"max-concurrent-connections", Value(4)},
                          {"do-http-keep-alive", Value(true)},
                          {"http-keep-alive-idle-timeout-wifi-millis", Value(1000)},
                          {"http-keep-alive-idle-timeout-cell-millis", Value(2000)}},
        platform::plist::Format::Xml));
    remoteurl::IMRemoteURLOptions options;
    options.forceCellularIfPossible = true;
    options.requireRLYHost = true;
    options.bundleIdentifierForDataUsage = "com.ovrin.test.app";
    options.concurrentConnections = 9;
    options.disableKeepAlive = true;
    auto done = std::make_shared<std::optional<remoteurl::IMRemoteURLResult>>();
    auto connection = start("https://example.test/x", done, options);
    auto request = phoneReceives(0);
    ASSERT_TRUE(request);
    auto get = [&](const char *key) { return request->get(key) ? *request->get(key) : Value(); };
    EXPECT_EQ(get(remoteurl::RLYRemoteURLConnectionKeyCommand).uintValue(), 1u);
    EXPECT_TRUE(get(remoteurl::RLYRemoteURLConnectionShouldUsePipelining).boolValue());
    EXPECT_EQ(get(remoteurl::RLYRemoteURLConnectionConcurrentConnections).intValue(), 4);
    EXPECT_FALSE(get(remoteurl::RLYRemoteURLConnectionDisableKeepAlive).boolValue());
    EXPECT_EQ(get(remoteurl::RLYRemoteURLConnectionKeepAliveWifi).intValue(), 1000);
    EXPECT_EQ(get(remoteurl::RLYRemoteURLConnectionKeepAliveCell).intValue(), 2000);
    EXPECT_TRUE(get(remoteurl::RLYRemoteURLConnectionKeyTryForceCellular).boolValue());
    EXPECT_TRUE(get(remoteurl::RLYRemoteURLConnectionKeyRequireRLYHost).boolValue());
    EXPECT_EQ(get(remoteurl::RLYRemoteURLConnectionKeyDataUsageBundleIdentifier).stringValue(), "com.ovrin.test.app");
    EXPECT_EQ(get(remoteurl::RLYRemoteURLConnectionKeyVersion).intValue(), 1);
    auto archived = get(remoteurl::RLYRemoteURLConnectionKeyRequest);
    ASSERT_TRUE(archived.isData());
    EXPECT_EQ(urlload::unarchiveURLRequest(*archived.asData())->url().absoluteString(), "https://example.test/x");

    phoneSends(loadResponse(get(remoteurl::RLYRemoteURLConnectionKeyUniqueID).stringValue(), "phone body"));
    ASSERT_TRUE(runMainUntil([&] { return done->has_value(); }));
    EXPECT_EQ((*done)->statusCode, 200);
    EXPECT_EQ((*done)->data, bytes("phone body"));
    EXPECT_FALSE((*done)->error);
    EXPECT_TRUE(runMainUntil([&] { return daemon_->loaderCount() == 0 && daemon_->inFlightCount() == 0; }));
    EXPECT_EQ(http_.requestCount("/body"), 0u);
}

TEST_F(RelayFetchTimeoutTest, NoAnswerFromThePhoneIsCode2AndALateAnswerIsDropped) {
    platform::log::MemorySink sink;
    auto done = std::make_shared<std::optional<remoteurl::IMRemoteURLResult>>();
    auto connection = start("https://example.test/slow", done);
    auto request = phoneReceives(0);
    ASSERT_TRUE(request);
    ASSERT_TRUE(runMainUntil([&] { return done->has_value(); }));
    ASSERT_TRUE((*done)->error);
    EXPECT_EQ((*done)->error->domain(), remoteurl::RLYRemoteURLConnectionErrorDomain);
    EXPECT_EQ((*done)->error->code(), 2);
    EXPECT_EQ((*done)->statusCode, 0);
    EXPECT_FALSE((*done)->data);

    phoneSends(loadResponse(request->get(remoteurl::RLYRemoteURLConnectionKeyUniqueID)->stringValue(), "late"));
    EXPECT_TRUE(runMainUntil([&] { return sink.contains("No URLLoader for uniqueID"); }));
}

TEST_F(RelayFetchTest, OutOfRangeLoadsDirectly) {
    phone_->setInRange(false);
    ASSERT_TRUE(runMainUntil([&] { return !daemon_->rlyInterface()->isNearby(); }));
    auto done = std::make_shared<std::optional<remoteurl::IMRemoteURLResult>>();
    auto connection = start(http_.url("/body"), done);
    ASSERT_TRUE(runMainUntil([&] { return done->has_value(); }));
    EXPECT_EQ((*done)->statusCode, 200);
    EXPECT_EQ((*done)->data, bytes("direct body"));
    EXPECT_EQ(http_.requestCount("/body"), 1u);
}

TEST_F(RelayFetchServeTest, PhonesLoadRequestsAreServedOnlyWhereSafe) {
    platform::log::MemorySink sink;
    auto requestFor = [](const std::string &url, const std::string &id, bool versioned) {
        Value m = Value::Dictionary{
            {remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandLoadRequest)},
            {remoteurl::RLYRemoteURLConnectionKeyUniqueID, Value(id)},
            {remoteurl::RLYRemoteURLConnectionKeyRequest,
             Value(*urlload::archiveURLRequest(urlload::URLRequest(urlOf(url))))},
            {remoteurl::RLYRemoteURLConnectionKeyRequireRLYHost, Value(true)}};
        if (versioned) m.set(remoteurl::RLYRemoteURLConnectionKeyVersion, Value(1));
        return m;
    };
    // A loopback URL: answered with an error, never fetched.
    phoneSends(requestFor(http_.url("/body"), "served-1", true));
    auto answer = phoneReceives(0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get(remoteurl::RLYRemoteURLConnectionKeyCommand)->uintValue(), 2u);
    EXPECT_EQ(answer->get(remoteurl::RLYRemoteURLConnectionKeyUniqueID)->stringValue(), "served-1");
    auto error = urlload::unarchiveError(*answer->get(remoteurl::RLYRemoteURLConnectionKeyResponseError)->asData());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), urlload::kURLErrorUnsupportedURL);
    EXPECT_EQ(http_.requestCount("/body"), 0u);

    // Without a version: served with the relay-host check off; then cancelled: nothing is sent.
    phoneSends(requestFor("http://203.0.113.9:9/never", "served-2", false));
    ASSERT_TRUE(runMainUntil([&] {
        return sink.contains("did not have a request version specified") && daemon_->rlyInterface()->pendingResponses().count("served-2");
    }));
    // Its load connects to public addresses only, after every redirect and lookup.
    ASSERT_TRUE(runMainUntil([&] { return !silentHeard_->empty(); }));
    const Value *restricted = silentHeard_->back().get(remoteurl::kIMRemoteURLPublicAddressesOnlyKey);
    ASSERT_TRUE(restricted);
    EXPECT_TRUE(restricted->boolValue());
    phoneSends(Value::Dictionary{{remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandCancel)},
                                 {remoteurl::RLYRemoteURLConnectionKeyUniqueID, Value("served-2")}});
    ASSERT_TRUE(runMainUntil([&] { return daemon_->rlyInterface()->pendingResponses().empty(); }));
    EXPECT_TRUE(runMainUntil([&] { return daemon_->loaderCount() == 0; }));

    // A device that is not the active paired one is not heard.
    daemon_->rlyInterface()->handleIncomingMessage(requestFor("https://93.184.216.34/", "stranger", true),
                                                   "rly-device:00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(sink.contains("not the active paired device"));
    EXPECT_FALSE(daemon_->rlyInterface()->pendingResponses().count("stranger"));
}

// (A client without either entitlement is cut by the shared handling;
// in this one process the agent's own entitlements are the client's.)
TEST_F(RelayFetchTest, MessageWithoutRequestIsAnsweredAtOnce) {
    auto client = platform::ipc::Connection::createForService(remoteurl::kRLYRemoteURLConnectionDaemonAuthGrantPortName, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    std::promise<Value> replied;
    client->sendWithReply(Value::Dictionary{{"tryForceCellular", Value(true)}}, nullptr,
                          [&](const Value &reply) { replied.set_value(reply); });
    auto future = replied.get_future();
    ASSERT_TRUE(runMainUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    auto result = remoteurl::IMRemoteURLResult::fromReply(future.get());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), urlload::kURLErrorBadURL);
    client->cancel();
}

}  // namespace
