// relaykeyholder's code in one process with the relay's server and a
// simulated phone that the test plays: local requests carried to the phone
// (queued while the relay has no account), the replies by the response
// table, the phone's own requests answered from fake ID services, and what
// is refused: unsolicited device info, messages from another device,
// unknown commands, unentitled clients.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "messaging/credentials/credentials_agent.h"
#include "platform/archive/value_objects.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/remote_credentials.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_support.h"

using namespace messaging;
using namespace std::chrono_literals;
namespace relay = platform::relay;
namespace ids = platform::idservices;
using platform::Bytes;
using platform::Value;
using platform::phonesim::SimulatedPhone;

namespace {

// The password the fake hands out and the simulated phone sends back. Tests look for it in the
// replies and, through a MemorySink, check that the log does not contain it.
constexpr const char *kSecret = "hunter2-secret";

using corvel::testing::runMainUntil;

// A message without a command reads as 0, the same as one that carries 0. Callers compare with a
// non-zero command, so a missing key shows as a plain mismatch instead of a null dereference.
uint64_t commandOf(const Value &m) {
    const Value *c = m.get(relay::RLYRemoteCredentialKeyCommand);
    return c ? c->uintValue() : 0;
}
// Both an absent key and a value that is not a string come back as an empty string, so a test that
// must tell absent from empty has to look at get() itself.
std::string textOf(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// The ID services as the tests set them.
class FakePasswords : public ids::IDSPasswordManager {
  public:
    // The base class gets the main queue, so tests wait for its answers with runMainUntil, which
    // keeps the main loop turning, rather than expecting them on return.
    FakePasswords() : IDSPasswordManager(platform::dispatch::Queue::main()) {}
    void fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::string &,
                                                                            const std::string &username,
                                                                            const std::string &service, std::string *id,
                                                                            Completion completion) override {
        *id = "request-1";
        // Username and service are echoed from the arguments, so an answer that reaches the phone
        // also shows that the request's own fields got this far. The request identifier goes out
        // twice, through the out parameter and in the answer.
        ids::IDSPasswordAnswer answer;
        answer.requestID = *id;
        answer.username = username;
        answer.service = service;
        answer.outServiceID = service;
        answer.outSelfID = username;
        answer.passwordOrToken = kSecret;
        finish(completion, answer);
    }
    // Never calls its completion, so a token request driven through this fake would get no answer
    // from it. The same holds for requestAuthToken below.
    void fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(const std::string &, const std::string &,
                                                                             const std::string &, std::string *,
                                                                             Completion) override {}
    void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
        const std::string &username, const std::string &service, bool badPassword, bool, bool, std::string *,
        Completion completion) override {
        // Unlike the fetch above, this leaves the out parameter unwritten and the answer's
        // requestID at its default, so tests of this path must not expect a request identifier
        // from it.
        ids::IDSPasswordAnswer answer;
        answer.username = username;
        answer.service = service;
        answer.wasCancelled = badPassword;  // the test's way to see the flag arrive
        finish(completion, answer);
    }
    void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
        const std::string &, const std::string &, const std::string &, bool, bool, std::string *, Completion) override {}
};

// Plays both sides of the device-info exchange: local is what this device can offer, unset until a
// test fills it, and pairedInfos records every write in order, so its size shows whether an answer
// from the phone was accepted.
class FakeDevices : public ids::IDSPairedDeviceManager {
  public:
    std::optional<Value> local;
    std::vector<Value> pairedInfos;
    void localDeviceInfoOnQueue(std::shared_ptr<platform::dispatch::Queue> queue,
                                std::function<void(const std::optional<Value> &)> answer) override {
        // Copied when the question is asked, so a test that changes local afterwards does not
        // alter an answer already queued. The answer runs on the caller's queue, not inside this
        // call, and an unset local is passed on as nullopt.
        auto info = local;
        queue->async([answer, info] { answer(info); });
    }
    bool setPairedDeviceInfo(const Value &info, platform::Error *) override {
        pairedInfos.push_back(info);
        return true;
    }
    std::optional<Value> pairedDeviceInfo() override {
        // The last write wins. Before the first write there is nothing to return, and calling
        // back() on an empty vector would be undefined behaviour, hence the check.
        return pairedInfos.empty() ? std::nullopt : std::optional<Value>(pairedInfos.back());
    }
};

class FakeStatuses : public ids::IDSIDQueryController {
  public:
    // Every destination asked about comes back valid, keyed by its own address, so a test can find
    // the status under the identifier it sent.
    Value refreshIDStatusForDestinationsServiceListenerID(const std::vector<std::string> &destinations,
                                                          const std::string &, const std::string &) override {
        Value result = Value::dictionary();
        for (const auto &d : destinations) result.set(d, Value(int64_t{ids::kIDSIDStatusValid}));
        return result;
    }
};

// Keeps each payload as received so a test can compare it with what the phone sent. Returning true
// stands for a successful intake, which the phone then sees as its success flag.
class FakeIntake : public ids::IDSAccountSyncIntake {
  public:
    std::vector<Value> payloads;
    bool receiveSyncPayload(const Value &payload, platform::Error *) override {
        payloads.push_back(payload);
        return true;
    }
    std::vector<Value> receivedPayloads() const override { return payloads; }
};

// Builds an account description that differs only in its uniqueID, so account lists can be
// compared by value; the service "svc" gives "svc/type0", for example.
Value accountInfo(const std::string &id) { return Value::Dictionary{{"uniqueID", Value(id)}}; }

// Each test gets its own relay server, pairing registry, phone and daemon. The fakes are shared
// pointers held by both the fixture and the daemon, so a test can change what they answer, or read
// what they recorded, while the daemon runs.
class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The final 0 tells setenv not to overwrite, so a value already in the environment wins
        // over the ones set here.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        grant(true);
        platform::Error error;
        server_ = relay::server::RelayServer::create({}, &error);
        ASSERT_TRUE(server_) << error.description();
        registry_ = platform::pairing::TRPairedDeviceRegistry::create();
        SimulatedPhone::Options phoneOptions;
        phoneOptions.storeFolder = root_.path() + "/phone";
        phoneOptions.reconnectDelay = 20ms;
        phone_ = SimulatedPhone::create(phoneOptions, &error);
        ASSERT_TRUE(phone_) << error.description();
        if (pairAtStart_) {
            pair();
            // A failed ASSERT inside pair() returns only from pair(), so SetUp has to check for it
            // and stop. Otherwise it would go on to start a daemon with no paired phone and fail
            // later, further from the cause.
            if (HasFatalFailure()) return;
        }

        RLYCredentialsAgentSettings settings;
        // An hour is far longer than a test should take, so the idle exit stays out of the way.
        // exitProcess records the status instead of ending the process, which here is the test
        // runner itself.
        settings.idleExitDelay = 1h;
        settings.exitProcess = [this](int status) { exits_.push_back(status); };
        settings.services.passwordManager = passwords_;
        settings.services.pairedDeviceManager = devices_;
        settings.services.queryController = std::make_shared<FakeStatuses>();
        settings.services.syncIntake = intake_;
        // Every service has the same three accounts: type 0 enabled, type 1 enabled, type 0
        // disabled. That is enough to tell the filters apart: a rule for enabled accounts keeps
        // two of them, and a rule for enabled type 0 keeps one.
        settings.services.accountsForService = [](const std::string &service) {
            std::vector<ids::IDSAccount> accounts;
            accounts.emplace_back(accountInfo(service + "/type0"), true, 0);
            accounts.emplace_back(accountInfo(service + "/type1"), true, 1);
            accounts.emplace_back(accountInfo(service + "/disabled"), false, 0);
            return accounts;
        };
        daemon_ = RLYCredentialsDaemon::create(settings);
        daemon_->start();
        ASSERT_TRUE(daemon_->rlyInterface()->hasRelayService());
        if (pairAtStart_) {
            // Waiting here lets paired tests assume their requests go straight to the phone;
            // before the relay has an account they are queued. The unpaired fixture skips the wait
            // because the condition could not come true yet.
            ASSERT_TRUE(runMainUntil([&] { return daemon_->rlyInterface()->relayHasAccounts(); }));
        }
    }
    // Runs even when SetUp failed part way, so server_ may still be null. The clients go first and
    // the server last, so the daemon, phone and registry are let go while the server they talk to
    // is still running.
    void TearDown() override {
        for (auto &c : clients_) c->cancel();
        daemon_.reset();
        phone_.reset();
        registry_.reset();
        if (server_) server_->cancel();
    }
    // The client, the daemon and the pairing code all run in this one executable, so a single
    // policy entry covers them. Passing false leaves out only the credentials client entitlement
    // and keeps the relay and pairing ones, so that the client's request is the one thing refused.
    void grant(bool client) {
        Value::Dictionary mine{
            {relay::kRLYClientEntitlement, Value(true)},
            {relay::kRLYServicesEntitlement, Value(Value::Array{Value(relay::kRLYRemoteCredentialsRelayService)})},
            {relay::kTRPairingEntitlement, Value(true)},
            {relay::kRLYPhoneLinkEntitlement, Value(true)}};
        if (client) mine[relay::kRLYRemoteCredentialsClientEntitlement] = Value(true);
        // canonical() resolves the /proc/self/exe link to the real path of the test binary, which
        // is the key of the policy entry.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::canonical("/proc/self/exe").string(), mine}}));
    }
    // Runs the whole pairing: the registry begins it, publishes an out-of-band key, and the phone
    // pairs with that key within ten seconds. The key is read only after the completion has
    // reported no error.
    void pair() {
        std::promise<std::optional<platform::Error>> begun;
        registry_->beginOutOfBandPairingWithNameCompletion("12345XYZ",
                                                           [&](const std::optional<platform::Error> &e) { begun.set_value(e); });
        // get() blocks this thread without turning the main loop, so the completion has to arrive
        // without the main queue's help. Waiting here also keeps the promise, which the callback
        // captures by reference, alive until it has been set.
        ASSERT_FALSE(begun.get_future().get());
        auto key = registry_->outOfBandKey();
        ASSERT_TRUE(key);
        platform::Error error;
        ASSERT_TRUE(phone_->pairWithOutOfBandKey(*key, 10s, &error)) << error.description();
    }
    // A local client's request; the holder fills with the reply (or an error event).
    std::shared_ptr<std::optional<Value>> ask(const Value &request) {
        // Every request opens a connection of its own, so a client that is cut off in one step
        // does not affect a later one.
        auto connection = platform::ipc::Connection::createForService(relay::kRLYRemoteCredentialsGrantPortName,
                                                                      platform::dispatch::Queue::main());
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        // The reply callback shares ownership of the holder, so a reply that comes after the test
        // has let go of its pointer still writes to live memory. An empty optional means no reply
        // yet, which is different from a reply that is an empty dictionary.
        auto reply = std::make_shared<std::optional<Value>>();
        connection->sendWithReply(request, platform::dispatch::Queue::main(), [reply](const Value &r) { *reply = r; });
        // Kept until TearDown cancels it; the local pointer alone would let go of the connection
        // on return, with the reply still outstanding.
        clients_.push_back(connection);
        return reply;
    }
    // The next credential message the phone got, decoded, with how it came.
    std::optional<Value> phoneReceives(platform::phonesim::PhoneMessage *raw = nullptr) {
        // Takes the first message after lastSeq_ that belongs to the credentials service and steps
        // over traffic of other services. The result is empty both when nothing arrives in time
        // and when the body does not decode; raw is filled in the second case but not in the
        // first.
        std::optional<platform::phonesim::PhoneMessage> got;
        runMainUntil([&] {
            for (const auto &m : phone_->received(lastSeq_))
                if (m.message.service == relay::kRLYRemoteCredentialsRelayService) {
                    got = m;
                    return true;
                }
            return false;
        });
        if (!got) return std::nullopt;
        // Moving the mark makes each message count once. A test therefore has to call
        // phoneReceives in the order it expects messages, and an unexpected one is returned in
        // place of the expected one.
        lastSeq_ = got->seq;
        if (raw) *raw = *got;
        return relay::RLYRemoteCredentialDecodeMessage(got->message.body);
    }
    // Whether no credential message reaches the phone before the answer to
    // an ID-status request the phone sends now: the daemon takes the phone's
    // messages after what came before them and sends in order, so anything
    // it was going to send would come first.
    bool phoneGetsNothing() {
        // The number makes each probe's identifier unique within a test ("probe-1", "probe-2"), so
        // the answer to an earlier probe cannot pass for the answer to this one.
        const std::string probe = "probe-" + std::to_string(++probes_);
        phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{13})},
                                     {relay::RLYRemoteCredentialKeyUniqueID, Value(probe)},
                                     {relay::RLYRemoteCredentialKeyIDs, Value(Value::Array{Value("mailto:p@example.test")})},
                                     {relay::RLYRemoteCredentialKeyService, Value("svc")}});
        auto next = phoneReceives();
        // True only if the very next message is the status answer, command 14, with this probe's
        // identifier. Anything sent earlier is picked up instead and gives false, and so does a
        // probe that gets no answer. The message read is used up either way.
        return next && commandOf(*next) == 14u && textOf(*next, relay::RLYRemoteCredentialKeyUniqueID) == probe;
    }
    // Sends as the paired phone would, through the simulated relay, so the daemon handles it some
    // time later. Tests wait for an effect, such as a log line or a reply, before checking the
    // outcome. An ASSERT failing here is recorded but does not stop the calling test.
    void phoneSends(const Value &message) {
        std::string id;
        platform::Error error;
        ASSERT_TRUE(phone_->send(relay::kRLYRemoteCredentialsRelayService, relay::link::PayloadKind::Data, 0, false,
                                 *relay::RLYRemoteCredentialEncodeMessage(message), Value(), Value(), {}, &id, &error))
            << error.description();
    }
    // Command and identifier are written last, so they replace entries of the same name in fields.
    // The identifier must be the one from the request, since that is how the daemon finds the
    // waiting client.
    static Value response(uint64_t command, const std::string &uniqueID, Value::Dictionary fields = {}) {
        fields[relay::RLYRemoteCredentialKeyCommand] = Value(command);
        fields[relay::RLYRemoteCredentialKeyUniqueID] = Value(uniqueID);
        return Value(std::move(fields));
    }

    // Read by SetUp, so a derived fixture has to change it in its constructor; in a test body it
    // would be too late.
    bool pairAtStart_ = true;
    // Members are destroyed in reverse order, so this folder outlives the phone, whose store lies
    // in it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<relay::server::RelayServer> server_;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry_;
    std::shared_ptr<SimulatedPhone> phone_;
    std::shared_ptr<FakePasswords> passwords_ = std::make_shared<FakePasswords>();
    std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
    std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
    std::shared_ptr<RLYCredentialsDaemon> daemon_;
    std::vector<std::shared_ptr<platform::ipc::Connection>> clients_;
    std::vector<int> exits_;
    int64_t lastSeq_ = 0;
    int probes_ = 0;
};

class CredentialsUnpairedTest : public CredentialsTest {
  protected:
    // GoogleTest constructs the fixture before it calls SetUp, and the base class default is set
    // before this body runs, so the assignment takes effect in time.
    CredentialsUnpairedTest() { pairAtStart_ = false; }
};

TEST_F(CredentialsUnpairedTest, FetchPasswordWaitsForAnAccountThenRepliesWithThePassword) {
    // Created before the request so that the check at the end covers the whole path: the request,
    // its time in the queue, and the reply that carries the password.
    platform::log::MemorySink sink;
    auto reply = ask(Value::Dictionary{{"command", Value(int64_t{1})},
                                       {"profileID", Value("P:1")},
                                       {"username", Value("ana@example.test")},
                                       {"service", Value("com.ovrin.test.service")}});
    // A queue of one shows that the request has reached the daemon. Only then does the empty
    // holder below mean that the request is waiting, rather than that it has not arrived.
    ASSERT_TRUE(runMainUntil([&] { return daemon_->rlyInterface()->queuedMessages().size() == 1; }));
    EXPECT_FALSE(*reply);
    pair();
    platform::phonesim::PhoneMessage raw;
    auto request = phoneReceives(&raw);
    ASSERT_TRUE(request);
    EXPECT_EQ(commandOf(*request), 1u);
    EXPECT_EQ(textOf(*request, relay::RLYRemoteCredentialKeyProfileID), "P:1");
    EXPECT_EQ(textOf(*request, relay::RLYRemoteCredentialKeyUserName), "ana@example.test");
    EXPECT_EQ(textOf(*request, relay::RLYRemoteCredentialKeyService), "com.ovrin.test.service");
    // The daemon makes this identifier; the client's request had none. The phone's answer has to
    // repeat it to reach the right client.
    const std::string uniqueID = textOf(*request, relay::RLYRemoteCredentialKeyUniqueID);
    EXPECT_FALSE(uniqueID.empty());
    EXPECT_TRUE(daemon_->rlyInterface()->queuedMessages().empty());

    phoneSends(response(2, uniqueID,
                        {{relay::RLYRemoteCredentialKeyProfileID, Value("P:1")},
                         {relay::RLYRemoteCredentialKeyUserName, Value("ana@example.test")},
                         {relay::RLYRemoteCredentialKeyService, Value("com.ovrin.test.service")},
                         {relay::RLYRemoteCredentialKeyOutServiceID, Value("svc")},
                         {relay::RLYRemoteCredentialKeyOutSelfID, Value("self")},
                         {relay::RLYRemoteCredentialKeyPasswordOrToken, Value(kSecret)}}));
    ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
    EXPECT_EQ(textOf(**reply, "passwordOrToken"), kSecret);
    EXPECT_EQ(textOf(**reply, "username"), "ana@example.test");
    // The client asks with the key "service" but is answered under "serviceIdentifier", so the
    // names in the reply are not simply those of the request.
    EXPECT_EQ(textOf(**reply, "serviceIdentifier"), "com.ovrin.test.service");
    EXPECT_EQ(textOf(**reply, "outSelfID"), "self");
    EXPECT_EQ(daemon_->rlyInterface()->pendingRequestCount(), 0u);
    // Waited for rather than checked at once, because the client can hold its reply before the
    // daemon has finished letting go of the request.
    ASSERT_TRUE(runMainUntil([&] { return daemon_->inFlightCount() == 0; }));
    EXPECT_FALSE(sink.contains(kSecret));
}

TEST_F(CredentialsUnpairedTest, AQueueDroppedBySwitchingDevicesIsAnsweredEmptyAtOnce) {
    auto reply = ask(Value::Dictionary{{"command", Value(int64_t{9})}});
    ASSERT_TRUE(runMainUntil([&] { return daemon_->rlyInterface()->queuedMessages().size() == 1; }));
    bool acknowledged = false;
    // Called directly, with no device to switch to. The two checks that follow run without turning
    // the main loop, so the acknowledgement and the clearing of the queue must both happen before
    // this call returns. The client's reply crosses a connection and is waited for.
    daemon_->rlyInterface()->serviceDidSwitchActivePairedDeviceAcknowledgementBlock(nullptr, nullptr,
                                                                                    [&] { acknowledged = true; });
    EXPECT_TRUE(acknowledged);
    EXPECT_TRUE(daemon_->rlyInterface()->queuedMessages().empty());
    ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
    ASSERT_TRUE((*reply)->isDictionary());
    EXPECT_FALSE((*reply)->get("chatrel-account-info"));
    // Nothing is sent once the phone pairs.
    pair();
    // Gaining an account is what releases queued messages, so the check for silence means
    // something only after this point.
    ASSERT_TRUE(runMainUntil([&] { return daemon_->rlyInterface()->relayHasAccounts(); }));
    EXPECT_TRUE(phoneGetsNothing());
}

TEST_F(CredentialsTest, LocalRequestsCarryTheirKeysAndRepliesFollowTheTable) {
    // (local request, expected command, checks of the message, response fields, checks of the reply)
    struct Case {
        // Each case is one full round trip. The message function checks what the phone received,
        // and the reply function checks what the client got once the phone answered with
        // responseFields.
        Value::Dictionary request;
        uint64_t command;
        std::function<void(const Value &)> message;
        Value::Dictionary responseFields;
        std::function<void(const Value &)> reply;
    };
    // The client passes this as archived bytes under "message", and the phone is expected to
    // receive the dictionary itself, so the daemon has to unpack the archive on the way.
    const Value sync = Value::Dictionary{{"accounts", Value(Value::Array{Value("a")})}};
    const Case cases[] = {
        {{{"command", Value(int64_t{5})},
          {"username", Value("u")},
          {"service", Value("s")},
          {"badPassword", Value(true)},
          {"shouldRememberPassword", Value(true)}},
         5,
         [](const Value &m) {
             // The client's booleans travel as integers: badPassword true becomes 1, and
             // showForgotPassword, which the request leaves out, is sent as 0. A missing profileID
             // is treated differently and gets no key at all.
             EXPECT_EQ(m.get(relay::RLYRemoteCredentialKeyBadPassword)->intValue(), 1);
             EXPECT_EQ(m.get(relay::RLYRemoteCredentialKeyShowForgotPassword)->intValue(), 0);
             EXPECT_EQ(m.get(relay::RLYRemoteCredentialKeyShouldRememberPassword)->intValue(), 1);
             EXPECT_FALSE(m.get(relay::RLYRemoteCredentialKeyProfileID));
         },
         {{relay::RLYRemoteCredentialKeyRequestID, Value("r")},
          {relay::RLYRemoteCredentialKeyPasswordOrToken, Value("typed")},
          {relay::RLYRemoteCredentialKeyWasSavedInKeychain, Value(int64_t{1})}},
         [](const Value &r) {
             // On the way back the integers become booleans, so a saved flag of 1 reads as true.
             // The phone sent no cancelled flag, yet the client still gets wasCancelled, as false.
             // profileID is absent because the reply to this command has no such key.
             EXPECT_EQ(textOf(r, "requestID"), "r");
             EXPECT_EQ(textOf(r, "passwordOrToken"), "typed");
             EXPECT_TRUE(r.get("wasSavedInKeychain")->boolValue());
             EXPECT_FALSE(r.get("wasCancelled")->boolValue());
             EXPECT_FALSE(r.get("profileID"));
         }},
        {{{"command", Value(int64_t{17})},
          {"serviceTypes", Value(Value::Array{Value(relay::kRLYVoltpadServiceName)})}},
         17,
         [](const Value &m) {
             EXPECT_EQ(*m.get(relay::RLYRemoteCredentialKeyServiceTypes),
                       Value(Value::Array{Value(relay::kRLYVoltpadServiceName)}));
         },
         {{relay::RLYRemoteCredentialKeyAccountMap, Value(Value::Dictionary{{"x", Value(Value::Array{})}})}},
         [](const Value &r) { EXPECT_TRUE(r.get("accountMap")->get("x")); }},
        {{{"command", Value(int64_t{15})}, {"message", Value(*platform::archive::archiveValue(sync))}},
         15,
         [sync](const Value &m) { EXPECT_EQ(*m.get(relay::RLYRemoteCredentialKeySyncPayload), sync); },
         {{relay::RLYRemoteCredentialKeySuccess, Value(true)}},
         [](const Value &r) { EXPECT_TRUE(r.get("success")->boolValue()); }},
    };
    for (const auto &c : cases) {
        // The cases share the assertions below, so a failure needs the command number to show
        // which case it came from.
        SCOPED_TRACE(c.command);
        auto reply = ask(Value(c.request));
        auto message = phoneReceives();
        ASSERT_TRUE(message);
        EXPECT_EQ(commandOf(*message), c.command);
        c.message(*message);
        // A response has the number after its request: 5 is answered by 6, 17 by 18 and 15 by 16.
        // The identifier comes from the message just received, since the daemon makes a new one
        // for each request.
        phoneSends(response(c.command + 1, textOf(*message, relay::RLYRemoteCredentialKeyUniqueID), c.responseFields));
        ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
        c.reply(**reply);
    }
}

TEST_F(CredentialsTest, IDStatusGoesWithFifteenSecondsAndItsOwnIdentifierSoARelayFailureEmptiesTheReply) {
    auto reply = ask(Value::Dictionary{{"command", Value(int64_t{13})},
                                       {"IDs", Value(Value::Array{Value("tel:+15550100"), Value(int64_t{7})})},
                                       {"service", Value("com.ovrin.test.service")},
                                       {"allowQuery", Value(true)}});
    platform::phonesim::PhoneMessage raw;
    auto message = phoneReceives(&raw);
    ASSERT_TRUE(message);
    EXPECT_EQ(commandOf(*message), 13u);
    // The request listed a string and the integer 7. Only the string is passed on, so an entry of
    // the wrong type is dropped without failing the whole request.
    EXPECT_EQ(*message->get(relay::RLYRemoteCredentialKeyIDs), Value(Value::Array{Value("tel:+15550100")}));
    EXPECT_EQ(message->get(relay::RLYRemoteCredentialKeyAllowQuery)->intValue(), 1);
    ASSERT_TRUE(raw.message.timeout);
    EXPECT_DOUBLE_EQ(*raw.message.timeout, 15.0);
    const std::string uniqueID = textOf(*message, relay::RLYRemoteCredentialKeyUniqueID);
    // The relay message carries the same identifier as the request inside it, which lets the
    // failure report below name the request directly. Both are parsed before comparing, so a
    // difference in letter case alone does not matter.
    EXPECT_EQ(platform::Value::Uuid::fromString(raw.message.id), platform::Value::Uuid::fromString(uniqueID));
    // The relay's report of a failed send names the request's identifier.
    daemon_->rlyInterface()->serviceAccountIdentifierDidSendWithSuccessError(nullptr, nullptr, uniqueID, false,
                                                                             std::nullopt);
    ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
    ASSERT_TRUE((*reply)->isDictionary());
    // The reply has no success key at all, not one set to false, so a client has to treat an
    // absent key as failure.
    EXPECT_FALSE((*reply)->get("success"));
    // A late answer finds no one waiting.
    phoneSends(response(14, uniqueID, {{relay::RLYRemoteCredentialKeySuccess, Value(true)}}));
    EXPECT_EQ(daemon_->rlyInterface()->pendingRequestCount(), 0u);
}

TEST_F(CredentialsTest, APhoneRefusingARequestGivesItsClientAnEmptyReply) {
    // The relay reports the failure under its own message identifier.
    phone_->setFailCode(3, relay::kRLYRemoteCredentialsRelayService);
    auto reply = ask(Value::Dictionary{{"command", Value(int64_t{9})}});
    ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
    ASSERT_TRUE((*reply)->isDictionary());
    // The client gets an ordinary reply with nothing in it. An error event would mean that its
    // connection had failed, which is what a client without the entitlement sees.
    EXPECT_FALSE(platform::ipc::isErrorEvent(**reply));
    EXPECT_FALSE((*reply)->get("chatrel-account-info"));
    EXPECT_EQ(daemon_->rlyInterface()->pendingRequestCount(), 0u);
}

TEST_F(CredentialsTest, UnknownOrUnreadableLocalRequestsAreAnsweredEmptyAtOnce) {
    // Four ways to be unanswerable: 2 is the number of a response, 19 lies past the known
    // commands, the third has no command at all, and the last is a valid command whose archive
    // bytes do not decode.
    for (const Value &request : {Value(Value::Dictionary{{"command", Value(int64_t{2})}}),
                                 Value(Value::Dictionary{{"command", Value(int64_t{19})}}),
                                 Value(Value::Dictionary{{"nothing", Value(true)}}),
                                 Value(Value::Dictionary{{"command", Value(int64_t{15})}, {"message", Value(Bytes{1, 2, 3})}})}) {
        auto reply = ask(request);
        ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
        ASSERT_TRUE((*reply)->isDictionary());
        EXPECT_FALSE(platform::ipc::isErrorEvent(**reply));
    }
    // One probe after the loop covers all four requests, since anything sent for any of them would
    // reach the phone ahead of the probe's answer.
    EXPECT_TRUE(phoneGetsNothing());
    EXPECT_EQ(daemon_->rlyInterface()->pendingRequestCount(), 0u);
}

TEST_F(CredentialsTest, AClientWithoutTheEntitlementIsCutOffWithoutAReply) {
    // The policy is rewritten while the daemon is already running, so the test relies on
    // entitlements being looked up for the new client and not remembered from startup.
    grant(false);
    auto reply = ask(Value::Dictionary{{"command", Value(int64_t{9})}});
    ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
    EXPECT_TRUE(platform::ipc::isErrorEvent(**reply));
    EXPECT_TRUE(phoneGetsNothing());
}

TEST_F(CredentialsTest, ThePhonesRequestsAreAnsweredFromTheIDServices) {
    platform::log::MemorySink sink;
    // The phone uses the same command numbers and keys as a request going the other way. The
    // answer has the next number and repeats the phone's own identifier, "phone-1" here. No
    // profile identifier is sent, and the request is still answered.
    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{1})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-1")},
                                 {relay::RLYRemoteCredentialKeyUserName, Value("ana")},
                                 {relay::RLYRemoteCredentialKeyService, Value("svc")}});
    auto password = phoneReceives();
    ASSERT_TRUE(password);
    EXPECT_EQ(commandOf(*password), 2u);
    EXPECT_EQ(textOf(*password, relay::RLYRemoteCredentialKeyUniqueID), "phone-1");
    EXPECT_EQ(textOf(*password, relay::RLYRemoteCredentialKeyPasswordOrToken), kSecret);
    EXPECT_EQ(textOf(*password, relay::RLYRemoteCredentialKeyRequestID), "request-1");

    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{5})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-5")},
                                 {relay::RLYRemoteCredentialKeyBadPassword, Value(int64_t{1})}});
    auto requested = phoneReceives();
    ASSERT_TRUE(requested);
    EXPECT_EQ(commandOf(*requested), 6u);
    // The fake copies the bad-password flag into wasCancelled, so 1 here shows that the flag went
    // from the phone's message to the password manager and that the answer came back as an
    // integer.
    EXPECT_EQ(requested->get(relay::RLYRemoteCredentialKeyWasCancelled)->intValue(), 1);

    // FetchRA: type 0 only for the drawing-message service, every enabled
    // account for another.
    phoneSends(Value::Dictionary{
        {relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{17})},
        {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-17")},
        {relay::RLYRemoteCredentialKeyServiceTypes,
         Value(Value::Array{Value(relay::kRLYVoltpadServiceName), Value("com.ovrin.test.other")})}});
    auto accounts = phoneReceives();
    ASSERT_TRUE(accounts);
    EXPECT_EQ(commandOf(*accounts), 18u);
    const Value *map = accounts->get(relay::RLYRemoteCredentialKeyAccountMap);
    ASSERT_TRUE(map);
    EXPECT_EQ(*map->get(relay::kRLYVoltpadServiceName),
              Value(Value::Array{accountInfo(std::string(relay::kRLYVoltpadServiceName) + "/type0")}));
    EXPECT_EQ(*map->get("com.ovrin.test.other"),
              Value(Value::Array{accountInfo("com.ovrin.test.other/type0"), accountInfo("com.ovrin.test.other/type1")}));

    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{13})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-13")},
                                 {relay::RLYRemoteCredentialKeyIDs, Value(Value::Array{Value("mailto:b@example.test")})},
                                 {relay::RLYRemoteCredentialKeyService, Value("svc")}});
    auto statuses = phoneReceives();
    ASSERT_TRUE(statuses);
    EXPECT_EQ(commandOf(*statuses), 14u);
    EXPECT_EQ(statuses->get(relay::RLYRemoteCredentialKeyIdStatusUpdates)->get("mailto:b@example.test")->intValue(),
              ids::kIDSIDStatusValid);

    const Value payload = Value::Dictionary{{"k", Value("v")}};
    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{15})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-15")},
                                 {relay::RLYRemoteCredentialKeySyncPayload, payload}});
    auto synced = phoneReceives();
    ASSERT_TRUE(synced);
    EXPECT_EQ(commandOf(*synced), 16u);
    EXPECT_TRUE(synced->get(relay::RLYRemoteCredentialKeySuccess)->boolValue());
    // Compares the whole list, so the payload must have been handed over unchanged and exactly
    // once.
    EXPECT_EQ(intake_->payloads, std::vector<Value>{payload});

    // Command 19 is no command: dropped, unanswered.
    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{19})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-19")}});
    // Waiting for the log line first shows that the command was handled and dropped; the probe
    // then shows that no answer to it was sent.
    ASSERT_TRUE(runMainUntil([&] { return sink.contains("Unknown incoming RLY message with command 19, ignoring..."); }));
    EXPECT_TRUE(phoneGetsNothing());
    EXPECT_FALSE(sink.contains(kSecret));
}

TEST_F(CredentialsTest, DeviceInfoIsGivenOnlyWhenPresentAndTakenOnlyAsTheAnswerToOurOwnAsk) {
    platform::log::MemorySink sink;
    const Bytes key(32, 0x5a);
    // None yet: nothing is replied.
    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{11})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-11a")}});
    // The log line is the only sign that the daemon has finished with the request, because no
    // reply follows. local must stay unset until then, or the request could be answered from the
    // value set below.
    ASSERT_TRUE(runMainUntil([&] { return sink.contains("No local device info, not answering"); }));
    EXPECT_TRUE(phoneGetsNothing());
    devices_->local = Value::Dictionary{{ids::kIDSDevicePropertyIdentifier, Value("wrist-id")},
                                        {ids::kIDSDevicePropertyEncryptionKey, Value(key)},
                                        {ids::kIDSDevicePropertyEncryptionClassAKey, Value(key)},
                                        {ids::kIDSDevicePropertyEncryptionClassCKey, Value(key)},
                                        {ids::kIDSDevicePropertyName, Value("Wrist")}};
    phoneSends(Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{11})},
                                 {relay::RLYRemoteCredentialKeyUniqueID, Value("phone-11b")}});
    auto mine = phoneReceives();
    ASSERT_TRUE(mine);
    EXPECT_EQ(commandOf(*mine), 12u);
    EXPECT_EQ(textOf(*mine, relay::RLYRemoteCredentialKeyIdentifier), "wrist-id");
    EXPECT_EQ(*mine->get(relay::RLYRemoteCredentialKeyEncryptionKey), Value(key));
    // The local information holds no success key; the daemon adds it to the answer.
    EXPECT_TRUE(mine->get(relay::RLYRemoteCredentialKeySuccess)->boolValue());

    // An answer nobody asked for rewrites nothing.
    const Value::Dictionary phoneInfo{{relay::RLYRemoteCredentialKeyIdentifier, Value("phone-id")},
                                      {relay::RLYRemoteCredentialKeyEncryptionKey, Value(key)},
                                      {relay::RLYRemoteCredentialKeyEncryptionClassAKey, Value(key)},
                                      {relay::RLYRemoteCredentialKeyEncryptionClassCKey, Value(key)},
                                      {relay::RLYRemoteCredentialKeySuccess, Value(true)}};
    // The message is complete and marked successful, so the identifier, which matches no request,
    // is the only reason to refuse it.
    phoneSends(response(12, "unsolicited", phoneInfo));
    ASSERT_TRUE(runMainUntil([&] { return sink.contains("answers no device-info request"); }));
    // Nor does an answer to a request of another kind.
    auto other = ask(Value::Dictionary{{"command", Value(int64_t{9})}});
    auto fetch = phoneReceives();
    ASSERT_TRUE(fetch);
    phoneSends(response(12, textOf(*fetch, relay::RLYRemoteCredentialKeyUniqueID), phoneInfo));
    // The sink still holds the line from the first refusal, so contains() would be true at once.
    // Counting to two waits for this refusal in particular.
    ASSERT_TRUE(runMainUntil([&] { return sink.count("answers no device-info request") == 2; }));
    EXPECT_TRUE(devices_->pairedInfos.empty());
    // The refused answer named this request's identifier but must not complete it, so the account
    // fetch is still waiting.
    EXPECT_FALSE(*other);

    // Now both conditions hold: the identifier belongs to a waiting request, and that request
    // asked for device info. The same phoneInfo that was refused twice is accepted and stored
    // once.
    auto reply = ask(Value::Dictionary{{"command", Value(int64_t{11})}});
    auto ours = phoneReceives();
    ASSERT_TRUE(ours);
    EXPECT_EQ(commandOf(*ours), 11u);
    phoneSends(response(12, textOf(*ours, relay::RLYRemoteCredentialKeyUniqueID), phoneInfo));
    ASSERT_TRUE(runMainUntil([&] { return reply->has_value(); }));
    EXPECT_TRUE((*reply)->get("success")->boolValue());
    ASSERT_EQ(devices_->pairedInfos.size(), 1u);
    // The information is stored under the ID services' property names, not the names used in the
    // relay message, so the daemon translates each key before handing it over.
    EXPECT_EQ(textOf(devices_->pairedInfos[0], ids::kIDSDevicePropertyIdentifier), "phone-id");
    EXPECT_EQ(*devices_->pairedInfos[0].get(ids::kIDSDevicePropertyEncryptionClassCKey), Value(key));
}

TEST_F(CredentialsTest, MessagesFromAnotherDeviceAreDropped) {
    platform::log::MemorySink sink;
    // Goes in directly because the simulated phone can only send as itself. From the paired phone
    // this command would be answered with a password, so the sender is what decides. The log check
    // follows without waiting, so the refusal has to happen within the call.
    daemon_->rlyInterface()->handleIncomingMessage(
        Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{1})},
                          {relay::RLYRemoteCredentialKeyUniqueID, Value("x")}},
        "rly-device:00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(sink.contains("not the active paired device"));
    EXPECT_TRUE(phoneGetsNothing());
}

TEST(CredentialsReplyTable, ResponsesBecomeTheClientsKeysAndFailuresAreEmpty) {
    const Value updates = Value::Dictionary{{"tel:1", Value(int64_t{1})}};
    const Value response = Value::Dictionary{
        {relay::RLYRemoteCredentialKeyProfileID, Value("p")},      {relay::RLYRemoteCredentialKeyRequestID, Value("r")},
        {relay::RLYRemoteCredentialKeyPasswordOrToken, Value("t")}, {relay::RLYRemoteCredentialKeySuccess, Value(true)},
        {relay::RLYRemoteCredentialKeyIdStatusUpdates, updates},    {relay::RLYRemoteCredentialKeyFromURI, Value("tel:2")},
        {relay::RLYRemoteCredentialKeyWasCancelled, Value(int64_t{1})}};
    // The keys depend on the command, not on what the response holds. The response above has no
    // user name, yet the reply to command 2 must still have "username". Command 12 gives the
    // client only success, so device keys stay out of the reply. 20 and 1 are not responses and
    // give no keys.
    const std::pair<uint64_t, std::vector<std::string>> cases[] = {
        {2, {"profileID", "username", "serviceIdentifier", "outServiceID", "outSelfID", "passwordOrToken"}},
        {4, {"profileID", "username", "serviceIdentifier", "outServiceID", "outSelfID", "passwordOrToken"}},
        {6, {"requestID", "username", "serviceIdentifier", "outServiceID", "outSelfID", "passwordOrToken", "wasCancelled",
             "wasSavedInKeychain", "forgotPasswordClicked"}},
        {8, {"profileID", "requestID", "username", "serviceIdentifier", "outServiceID", "outSelfID", "passwordOrToken",
             "wasCancelled", "wasSavedInKeychain", "forgotPasswordClicked"}},
        {10, {"chatrel-account-info"}},
        {12, {"success"}},
        {14, {"success", "idStatusUpdates", "fromURI"}},
        {16, {"success"}},
        {18, {"accountMap"}},
        {20, {}},
        {1, {}},
    };
    for (const auto &[command, keys] : cases) {
        const Value reply = RLYCredentialsReplyForResponse(command, response, true);
        std::vector<std::string> got;
        for (const auto &[key, value] : *reply.asDictionary()) got.push_back(key);
        std::vector<std::string> want = keys;
        // The dictionary is compared in its iteration order, which is by key, while the lists
        // above are written in a readable order. Sorting makes the two comparable.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << command;
        // The same full response with the final argument false must give an empty dictionary for
        // every command, so no part of a failed exchange reaches the client.
        EXPECT_TRUE(RLYCredentialsReplyForResponse(command, response, false).asDictionary()->empty()) << command;
    }
    const Value fourteen = RLYCredentialsReplyForResponse(14, response, true);
    EXPECT_EQ(*fourteen.get("idStatusUpdates"), updates);
    EXPECT_EQ(textOf(fourteen, "fromURI"), "tel:2");
    EXPECT_TRUE(RLYCredentialsReplyForResponse(6, response, true).get("wasCancelled")->boolValue());
}

TEST(CredentialMessages, RoundTripAndBounds) {
    const Value message = Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(uint64_t{2})},
                                            {relay::RLYRemoteCredentialKeyPasswordOrToken, Value("x")}};
    auto data = relay::RLYRemoteCredentialEncodeMessage(message);
    ASSERT_TRUE(data);
    EXPECT_EQ(relay::RLYRemoteCredentialDecodeMessage(*data), message);
    // Refused inputs: data that begins like gzip but is not a whole stream, a properly encoded
    // message whose top level is an array instead of a dictionary, and a body one byte over the
    // size limit.
    EXPECT_FALSE(relay::RLYRemoteCredentialDecodeMessage(Bytes{0x1f, 0x8b, 8, 0, 1, 2}));
    EXPECT_FALSE(relay::RLYRemoteCredentialDecodeMessage(*relay::RLYRemoteCredentialEncodeMessage(Value::Array{})));
    EXPECT_FALSE(relay::RLYRemoteCredentialDecodeMessage(Bytes(relay::kRLYRemoteCredentialMaxMessageSize + 1, 0)));
}

}  // namespace

namespace {

// Timeline: the first loader leaves at 0 s, which would mean an exit at 30 s. The second arrives
// at 10 s, so 35 s passes without one. It leaves at 35 s, which moves the exit to 65 s: nothing at
// 64 s, and one exit with status 0 by 66 s.
TEST(CredentialsDaemonIdle, ExitsThirtySecondsAfterTheLastLoaderLeavesUnlessAnotherCame) {
    // Installed before the daemon exists so that its idle timer runs on this clock. The delay is
    // not set in the settings, so the thirty seconds tested here are the default.
    auto clock = platform::dispatch::TestClock::install();
    std::vector<int> exits;
    RLYCredentialsAgentSettings settings;
    settings.exitProcess = [&](int status) { exits.push_back(status); };
    auto daemon = RLYCredentialsDaemon::create(settings);
    auto first = std::make_shared<RLYCredentialLoader>(Value::dictionary(), nullptr);
    auto second = std::make_shared<RLYCredentialLoader>(Value::dictionary(), nullptr);
    // Adding the same loader twice counts once and adding null counts for nothing. The single
    // removal below must be enough to start the idle delay, and a leftover entry would prevent the
    // exit expected at the end.
    daemon->addCredentialLoader(first);
    daemon->addCredentialLoader(first);
    daemon->addCredentialLoader(nullptr);
    EXPECT_EQ(daemon->credentialLoaderForUniqueID(first->uniqueID()), first);
    EXPECT_FALSE(daemon->credentialLoaderForUniqueID(""));
    daemon->removeCredentialLoaderForUniqueID(first->uniqueID());
    clock->advance(10s);
    // A loader that comes within the delay keeps the process.
    daemon->addCredentialLoader(second);
    clock->advance(25s);
    EXPECT_TRUE(exits.empty());
    daemon->removeCredentialLoaderForUniqueID(second->uniqueID());
    clock->advance(29s);
    EXPECT_TRUE(exits.empty());
    clock->advance(2s);
    // Exactly one entry: the delay started when the first loader left must not cause an exit of
    // its own later on.
    EXPECT_EQ(exits, std::vector<int>{0});
    // Dropped while the test clock and exits are still alive, since the exit callback holds a
    // reference to exits.
    daemon.reset();
}

}  // namespace
