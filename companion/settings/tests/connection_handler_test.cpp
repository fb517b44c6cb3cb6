// The IPC service: a real client of "com.ovrin.tikosystemsettings" per
// entitlement case, each in a root whose policy gives this process that
// value.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "companion/settings/tss_server.h"
#include "platform/archive/error_object.h"
#include "platform/proxy/connection.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

namespace {

// Checks the entitlement gate from the client's side of a real connection and on the handler
// itself. The fixture writes a policy for this very process, starts a server that counts the calls
// reaching it, connects and turns the reply into an Outcome. A granted call goes from proxy to
// handler to the recording server; a refused one ends in the handler with an error, so the call
// count tells the two apart. The relay is a stub that sends nothing and knows no devices.
class NoRelay : public TSSRelayPort {
  public:
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const relay::RLYProtobuf &,
                                                                  const std::set<std::string> &, int64_t,
                                                                  const Value::Dictionary &, std::string *,
                                                                  Error *) override {
        return false;
    }
    void setProtobufActionForIncomingRequestsOfType(relay::RLYService::ProtobufAction, uint16_t) override {}
    void addDelegateQueue(const std::shared_ptr<relay::RLYServiceDelegate> &,
                          std::shared_ptr<dispatch::Queue>) override {}
    std::vector<std::shared_ptr<relay::RLYDevice>> devices() const override { return {}; }
};

// Records what the gate let through.
class RecordingServer : public TSSQuibServer {
  public:
    // Takes the place of the real switch, so a granted call touches neither radios nor relay.
    // Completing without an error is what the client sees as success; the completion may be null.
    void enableAirplaneModeCompletionHandler(bool enable, TSSCompletionHandler completion) override {
        ++calls;
        lastEnable = enable;
        if (completion) completion(std::nullopt);
    }
    // Lets the base class do the accepting and only keeps a reference for the test. That reference
    // does not count in connectionHandlerCount, which still falls to 0 while it is held. The mutex
    // is there because connections need not be accepted on the test thread.
    std::shared_ptr<TSSConnectionHandler> acceptConnection(const std::shared_ptr<proxy::Connection> &c) override {
        auto handler = TSSQuibServer::acceptConnection(c);
        std::lock_guard<std::mutex> lock(mutex);
        lastHandler = handler;
        return handler;
    }
    std::shared_ptr<TSSConnectionHandler> handler() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastHandler;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> lastEnable{false};
    std::mutex mutex;
    std::shared_ptr<TSSConnectionHandler> lastHandler;
};

// A refusal by the service is still a reply: replied is true and error is set. With replied false
// the call itself failed, or timed out and left error empty.
struct Outcome {
    bool replied = false;
    std::optional<Error> error;
};

class ConnectionHandlerTest : public ::testing::Test {
  protected:
    void start(std::optional<Value> entitlement) { start(root, std::move(entitlement)); }
    // No value leaves the key out of the policy altogether, which differs from a value of false
    // stored under it. The policy is written before the server starts, so it is there for the
    // first client.
    void start(const corvel::testing::TempRoot &in, std::optional<Value> entitlement) {
        Value::Dictionary self;
        if (entitlement) self[kTSSRadioPreferencesEntitlement] = *entitlement;
        // Client and service are the same process, so one entry is enough. It is keyed by the
        // executable's real path, which canonical gets by following the link in /proc.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            in, {{std::filesystem::canonical("/proc/self/exe").string(), self}}));
        server = TSSQuibServer::createServer<RecordingServer>({std::make_shared<NoRelay>(), true, false, nullptr});
        ASSERT_TRUE(server);
    }
    // The interface is set before resume, so the proxy knows the selector and its reply block by
    // the first call.
    std::shared_ptr<proxy::Connection> connect() {
        auto c = proxy::Connection::createWithServiceName(kTSSServiceName);
        c->setRemoteObjectInterface(TSSQuibServerInterface());
        c->resume();
        return c;
    }
    // Turns the asynchronous reply into a return value. The promise is shared with the reply
    // block, so a reply that comes after the 20 seconds still finds it alive.
    Outcome call(const std::shared_ptr<proxy::Connection> &c, bool enable) {
        auto done = std::make_shared<std::promise<Outcome>>();
        c->remoteObjectProxy()->sendWithReply(
            runtime::selector("enableAirplaneMode:completionHandler:"),
            [done](const std::vector<runtime::Id> &results, const std::optional<Error> &error) {
                Outcome o;
                o.replied = !error;
                // Two kinds of error end up in one field: the connection's own, and the one the
                // service passed as the first result. On success that result is null, the cast
                // gives null and the field stays empty.
                if (error) o.error = error;
                else if (!results.empty())
                    if (auto e = std::dynamic_pointer_cast<archive::QFError>(results[0])) o.error = e->error();
                done->set_value(o);
            },
            enable);
        auto f = done->get_future();
        if (f.wait_for(20s) != std::future_status::ready) return {};
        return f.get();
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingServer> server;
};

TEST(TSSEntitlementGate, RadioPreferencesValues) {
    struct Case {
        Value entitlement;
        bool granted;
    };
    // An array grants if one element names the preferences file, whatever else it holds; a string
    // must be that name itself. False and a null value are refused like a foreign name.
    const Case cases[] = {
        {Value(true), true},
        {Value(kTSSRadioPreferencesFile), true},
        {Value(Value::Array{Value("com.ovrin.other.plist"), Value(kTSSRadioPreferencesFile)}), true},
        {Value(Value::Array{Value("com.ovrin.other.plist")}), false},
        {Value("com.ovrin.other.plist"), false},
        {Value(false), false},
        {Value(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TSSConnectionHandler::grantsRadioPreferencesWrite(c.entitlement), c.granted)
            << c.entitlement.description();
}

TEST_F(ConnectionHandlerTest, WithoutTheEntitlementTheClientGetsCodeOne) {
    struct Case {
        std::optional<Value> entitlement;
        bool granted;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {Value(true), true},
        {Value(Value::Array{Value(kTSSRadioPreferencesFile)}), true},
        {Value(Value::Array{Value("com.ovrin.other.plist")}), false},
        {Value("com.ovrin.other.plist"), false},
    };
    // Each case has its own root and server, so the call count starts at 0 and one case's policy
    // can't reach the next.
    for (const auto &c : cases) {
        corvel::testing::TempRoot caseRoot;
        start(caseRoot, c.entitlement);
        auto client = connect();
        Outcome outcome = call(client, true);
        ASSERT_TRUE(outcome.replied);
        if (c.granted) {
            EXPECT_FALSE(outcome.error);
            EXPECT_EQ(server->calls.load(), 1);
            EXPECT_TRUE(server->lastEnable.load());
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->domain(), "TSSErrorDomain");
            EXPECT_EQ(outcome.error->code(), 1);
            EXPECT_EQ(server->calls.load(), 0);
        }
        client->invalidate();
        // Waits until the server has noticed the lost connection, then lets it go before the next
        // case starts one under the same service name.
        EXPECT_TRUE(waitUntil([&] { return server->connectionHandlerCount() == 0; }));
        server.reset();
    }
}

// A count of 1 after the second call means the new handler replaced the old one instead of joining
// it. The two recorded calls show that both handlers lead to the same server.
TEST_F(ConnectionHandlerTest, LostConnectionIsDroppedAndTheNextClientGetsAFreshHandler) {
    start(Value(true));
    auto first = connect();
    ASSERT_TRUE(call(first, false).replied);
    EXPECT_EQ(server->connectionHandlerCount(), 1u);
    first->invalidate();
    ASSERT_TRUE(waitUntil([&] { return server->connectionHandlerCount() == 0; }));
    auto second = connect();
    ASSERT_TRUE(call(second, true).replied);
    EXPECT_EQ(server->connectionHandlerCount(), 1u);
    EXPECT_EQ(server->calls.load(), 2);
    second->invalidate();
}

TEST_F(ConnectionHandlerTest, RefusedCallWithoutCompletionDoesNothing) {
    // A handler with neither connection nor server refuses; a null completion is safe.
    auto bare = std::make_shared<TSSQuibConnectionHandler>();
    std::optional<Error> bareError;
    // The completion runs before the call returns, so capturing a local by reference works and no
    // wait is needed.
    bare->enableAirplaneModeCompletionHandler(true, [&](const std::optional<Error> &e) { bareError = e; });
    ASSERT_TRUE(bareError);
    EXPECT_EQ(bareError->code(), kTSSErrorNotEntitled);
    bare->enableAirplaneModeCompletionHandler(true, nullptr);

    // The live handler of a client without the entitlement.
    start(Value(false));
    auto client = connect();
    // The finished round trip also guarantees that acceptConnection has run, so there is a handler
    // to fetch below.
    ASSERT_TRUE(call(client, true).error);
    auto handler = server->handler();
    ASSERT_TRUE(handler);
    std::optional<Error> error;
    handler->enableAirplaneModeCompletionHandler(true, [&](const std::optional<Error> &e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TSSErrorDomain");
    EXPECT_EQ(error->code(), kTSSErrorNotEntitled);
    handler->enableAirplaneModeCompletionHandler(true, nullptr);
    // Neither the client's call nor the two direct ones got past the handler, including the one
    // with nobody to tell.
    EXPECT_EQ(server->calls.load(), 0);
    client->invalidate();
}

}  // namespace
