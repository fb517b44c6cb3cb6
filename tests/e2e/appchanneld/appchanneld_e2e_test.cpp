// appchanneld between a wrist app (this test) and the simulated phone:
// corvel-appregistryd, corvel-relayd and corvel-phone-sim as processes,
// appchanneld started by corvel-launchd at the app's first connection.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "companion/appchannel/acd_proto_messages.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/appconnect/ac_session.h"
#include "platform/appconnect/ac_values.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/proxy/connection.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace ac = platform::appconnect;
namespace fs = std::filesystem;

namespace {

constexpr const char *kService = "com.ovrin.private.fusel.appchannel";
constexpr const char *kCompanion = "com.example.companion";

// Gives the real path of a program, with links resolved, so that policy keys and the registry's
// executable agree. Throws if the path does not exist.
std::string canonical(const char *path) { return fs::canonical(path).string(); }

using corvel::testing::socketAccepting;

// What the app hears from the daemon.
struct AppInbox {
    // Guards all four vectors. The callbacks fill them through add(), and a test that reads them
    // outside wait() takes this lock itself.
    std::mutex m;
    std::condition_variable cv;
    std::vector<ac::ACSessionState> states;
    std::vector<std::shared_ptr<ac::ACMessageResponse>> responses;
    std::vector<std::shared_ptr<ac::ACMessageRequest>> requests;
    // One entry per report on a sent message: its identifier and the error, which is empty when
    // the send succeeded. sentError() searches this list.
    std::vector<std::pair<std::string, std::optional<Error>>> sent;

    ac::ACAppSession::Handlers handlers() {
        ac::ACAppSession::Handlers h;
        h.sessionState = [this](const ac::ACSessionState &s) { add([&] { states.push_back(s); }); };
        h.response = [this](const std::shared_ptr<ac::ACMessageResponse> &r) { add([&] { responses.push_back(r); }); };
        h.request = [this](const std::shared_ptr<ac::ACMessageRequest> &r) { add([&] { requests.push_back(r); }); };
        h.sent = [this](const std::string &id, const std::optional<Error> &e) { add([&] { sent.emplace_back(id, e); }); };
        return h;
    }
    // Changing and notifying under the lock means that a waiter either sees the new entry in its
    // check or is woken for it.
    void add(const std::function<void()> &f) {
        std::lock_guard lock(m);
        f();
        cv.notify_all();
    }
    // Evaluates the condition with m held, so it may read the vectors but must not lock m again.
    // False means the condition was still unmet when the time ran out.
    bool wait(const std::function<bool()> &condition, std::chrono::milliseconds t = 20s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, t, condition);
    }
};

// Starts a fresh root, registry, phone and launcher for each test. Tests send through send() and
// learn the final fate of a message from sentError(), because the direct answer and the later
// report are separate callbacks.
class AppchanneldE2ETest : public ::testing::Test {
  protected:
    // Files that the processes read are written first, then the services start in the order in
    // which later steps need them. A failed assertion skips the test body, yet TearDown still
    // runs.
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        // Adds to this program's own entry in the policy. No entitlement for the private service
        // is added, and the refusal test further down depends on that.
        auto &self = policy[canonical("/proc/self/exe")];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        // To queue messages of other priorities beside the daemon's.
        self[relay::kRLYClientEntitlement] = Value(true);
        self[relay::kRLYServicesEntitlement] = Value(Value::Array{Value(kService)});
        self[appregistry::kInstallEntitlement] = Value(true);
        auto daemon = plist::readFile(APPCHANNELD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        // The daemon runs with the entitlements of its own file, entered under the resolved path
        // of its program.
        policy[canonical(APPCHANNELD_PATH)] = *daemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        // Short waits of the daemon's own: the privilege answer nobody gives.
        const std::string settings = root.resolve("/var/db/appchanneld/settings.plist");
        fs::create_directories(fs::path(settings).parent_path());
        // Written before the launcher starts, so the daemon finds the 20 ms wait from its first
        // launch on.
        ASSERT_TRUE(plist::writeFileAtomically(
            settings, Value(Value::Dictionary{{"PrivilegeWaitMilliseconds", Value(int64_t{20})}}),
            plist::Format::Binary));

        appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));
        // This test is the wrist app: an extension of the companion's wrist app.
        appregistry::ApplicationRecord app;
        app.bundleID = "com.example.watch";
        app.companionAppIdentifier = kCompanion;
        app.wristKitVersion = 2;
        ASSERT_TRUE(appregistry::installApplication(app));
        // This record ties the connecting process to an app, since its executable is this test
        // program. One test removes it again to see the connection refused.
        appregistry::ApplicationRecord extension;
        extension.bundleID = "com.example.watch.extension";
        extension.kind = appregistry::kKindExtension;
        extension.companionAppIdentifier = kCompanion;
        extension.containingAppIdentifier = "com.example.watch";
        extension.wristKitVersion = 2;
        extension.executable = canonical("/proc/self/exe");
        ASSERT_TRUE(appregistry::installApplication(extension));

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));

        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "appchanneld", APPCHANNELD_LAUNCH_PLIST,
                                                              APPCHANNELD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        // connect() needs the service name to be reachable, so SetUp ends only when its socket
        // accepts. The launcher's log is printed if it does not.
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(ac::kACServiceName)); }))
            << readFile(launcherLog);
    }

    // The session is dropped before the launcher stops its daemon. The registry is checked first
    // because SetUp may have failed before starting it.
    void TearDown() override {
        session.reset();
        corvel::testing::stopLauncher(launcher);
        paired.stop();
        if (appregistryd.running()) {
            appregistryd.signal(SIGTERM);
            appregistryd.wait(10s);
        }
    }

    // A call on a connection to the service fails unanswered (the refused
    // connection never answers any), and the daemon logs the reason.
    void expectRefused(const char *service, const std::string &reason) {
        // These locals are shared with the reply block, which stores the failure under the lock
        // and wakes the wait below.
        std::mutex m;
        std::condition_variable cv;
        std::optional<Error> failure;
        auto c = proxy::Connection::createWithServiceName(service);
        ASSERT_TRUE(c);
        c->setRemoteObjectInterface(ac::ACDaemonInterface());
        c->resume();
        // Any call would do, as a refused connection answers none; this one needs only an empty
        // pairing identifier and a flag.
        c->remoteObjectProxy()->callWithReply(
            runtime::selector("sessionReadyForInitialStateForClientPairingID:supportsActiveDeviceSwitch:withErrorHandler:"),
            {nullptr, proxy::box(true)}, [&](const std::vector<runtime::Id> &, const std::optional<Error> &error) {
                std::lock_guard lock(m);
                // A call that is answered after all gets a made-up error whose domain is
                // "answered". The domain check below then fails, so a connection that was let in
                // cannot pass for a refused one.
                failure = error.value_or(Error("answered", 0));
                cv.notify_all();
            });
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return failure.has_value(); }));
        EXPECT_EQ(failure->domain(), proxy::kErrorDomain);
        // Polled, because the failure may reach this process before the daemon's line reaches the
        // log.
        EXPECT_TRUE(waitUntil([&] { return readFile(launcherLog).find(reason) != std::string::npos; }))
            << readFile(launcherLog);
        c->invalidate();
    }

    // Connects as the app and waits for its first session state.
    std::string connect() {
        session = ac::ACAppSession::create(inbox.handlers());
        EXPECT_TRUE(session);
        if (!session) return {};
        session->sessionReady(std::nullopt, true, nullptr);
        // Waits for a state with an active pairing and passes over earlier ones without it. After
        // a timeout the result is an empty string, which callers assert against.
        EXPECT_TRUE(inbox.wait([&] { return !inbox.states.empty() && inbox.states.back().activePairingID(); }))
            << readFile(launcherLog);
        std::lock_guard lock(inbox.m);
        return inbox.states.empty() ? std::string() : inbox.states.back().activePairingID().value_or("");
    }

    // Blocks until the daemon answers the send and returns its two flags. No answer within 20 s
    // gives {false, false}, the same as a real refusal. Tests that expect an error ignore the
    // result and ask sentError() instead.
    std::pair<bool, bool> send(const runtime::Id &message, const std::string &pairingID) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::pair<bool, bool>> answer;
        session->sendMessage(message, pairingID, [&](bool a, bool more) {
            std::lock_guard lock(m);
            answer = {a, more};
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait_for(lock, 20s, [&] { return answer.has_value(); });
        return answer.value_or(std::make_pair(false, false));
    }

    // Waits for the report on one identifier and returns its error. Empty normally means sent
    // without error; if no report comes within 20 s it is empty too, but the expectation inside
    // has then already failed the test.
    std::optional<Error> sentError(const std::string &id) {
        std::optional<Error> e;
        EXPECT_TRUE(inbox.wait([&] {
            for (auto &[sid, err] : inbox.sent)
                if (sid == id) return e = err, true;
            return false;
        })) << id;
        return e;
    }

    // Declared first and so destroyed last, after the processes that work inside it. In the same
    // way the inbox outlives the session that calls into it.
    TempRoot root;
    ChildProcess appregistryd;
    corvel::testing::PairedPhone paired;
    ChildProcess launcher;
    std::string launcherLog;
    AppInbox inbox;
    std::shared_ptr<ac::ACAppSession> session;
};

}  // namespace

// Follows one identifier the whole way: it is the request's own, the phone sees it as the message
// identifier, and the reply names it again, so the app can match the answer to its question.
TEST_F(AppchanneldE2ETest, ARequestReachesThePhoneAppAndItsReplyTheWristApp) {
    const std::string pairingID = connect();
    ASSERT_FALSE(pairingID.empty());
    const std::string id = ac::ACNewIdentifier();
    auto request = std::make_shared<ac::ACMessageRequest>(pairingID, id, Bytes{'h', 'i'}, false, true);
    EXPECT_EQ(send(request, pairingID), std::make_pair(true, true));

    // Matching on the identifier as well as the kind keeps other traffic from being taken for this
    // request.
    auto got = paired.phone->waitForMessage(kService, 1, [&](const auto &m) { return m.id == id; }, 20s);
    ASSERT_TRUE(got) << readFile(launcherLog);
    EXPECT_EQ(got->subService, kCompanion);
    EXPECT_TRUE(got->expectsResponse);
    EXPECT_FALSE(got->isResponse);
    companion::ACDProtoMessageRequest wire;
    ASSERT_TRUE(wire.readFromData(got->body));
    EXPECT_EQ(wire.clientData(), (Bytes{'h', 'i'}));
    EXPECT_TRUE(wire.expectsResponse());
    EXPECT_EQ(wire.version(), 1u);
    // An empty error here means that the daemon reported the request as sent.
    EXPECT_FALSE(sentError(id));

    // The phone app answers.
    companion::ACDProtoMessageResponse reply;
    reply.setVersion(1);
    reply.setClientData(Bytes{'o', 'k'});
    // The peerResponse value is what links the reply to the request; the body itself carries only
    // the version and the data.
    ASSERT_TRUE(paired.phone->send(kService, 0, 2, reply.data(), {{"sub", Value(kCompanion)}, {"peerResponse", Value(id)}}));
    ASSERT_TRUE(inbox.wait([&] { return !inbox.responses.empty(); }));
    std::lock_guard lock(inbox.m);
    EXPECT_EQ(inbox.responses[0]->identifier(), id);
    EXPECT_EQ(inbox.responses[0]->data(), (Bytes{'o', 'k'}));
    EXPECT_FALSE(inbox.responses[0]->error());
}

// Checks that the phone gets an error response instead of silence when no app is connected. The
// response repeats the request's dictionary flag and carries no client data.
TEST_F(AppchanneldE2ETest, APhoneRequestWhileTheAppIsAwayIsAnsweredNotReachable) {
    // Started by a first connection that then goes away.
    const std::string pairingID = connect();
    ASSERT_FALSE(pairingID.empty());
    session->invalidate();
    session.reset();

    companion::ACDProtoMessageRequest request;
    request.setVersion(1);
    request.setClientData(Bytes{1});
    request.setDictionaryMessage(true);
    std::optional<std::string> asked;
    std::optional<corvel::testing::SimMessage> answer;
    // The daemon may still see the old connection for a moment.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each attempt sends a new request and accepts only a response naming that request.
            // One that still went to the old connection gets no such response, so after 3 s the
            // next attempt follows, for up to 30 s.
            asked = paired.phone->send(kService, 0, 1, request.data(), {{"sub", Value(kCompanion)}, {"expectsResponse", Value(true)}});
            if (!asked) return false;
            answer = paired.phone->waitForMessage(kService, 2, [&](const auto &m) { return m.peerResponse == *asked; }, 3s);
            return answer.has_value();
        },
        30s));
    companion::ACDProtoMessageResponse wire;
    ASSERT_TRUE(wire.readFromData(answer->body));
    EXPECT_EQ(wire.errorCode(), 7007u);
    EXPECT_TRUE(wire.dictionaryMessage());
    EXPECT_FALSE(wire.hasClientData());
    EXPECT_EQ(answer->subService, kCompanion);
}

// The two bad sends must fail differently: an unknown pairing gives the delivery error, a
// malformed identifier the generic one. Both arrive as reports on the message, so the identifier
// has to come back unchanged even when it is invalid.
TEST_F(AppchanneldE2ETest, SendsCheckTheirPairingAndIdentifier) {
    const std::string pairingID = connect();
    ASSERT_FALSE(pairingID.empty());
    // A stale pairing identifier, as after a switch.
    const std::string stale = ac::ACNewIdentifier();
    send(std::make_shared<ac::ACMessageRequest>("00000000-0000-4000-8000-000000000000", stale, Bytes{1}, false, false),
         "00000000-0000-4000-8000-000000000000");
    auto e = sentError(stale);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), ac::ACErrorDeliveryFailed);
    // An identifier that is no UUID never reaches the phone.
    send(std::make_shared<ac::ACMessageRequest>(pairingID, "../not-a-uuid", Bytes{1}, false, false), pairingID);
    e = sentError("../not-a-uuid");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), ac::ACErrorGeneric);
    // Looks at everything the phone has received so far, after the error for this identifier has
    // been reported.
    for (auto &m : paired.phone->received())
        EXPECT_NE(m.id, "../not-a-uuid");
}

// Connecting as the app first shows that the same program is accepted on the public service, so
// the refusal concerns the private one alone.
TEST_F(AppchanneldE2ETest, APeerWithoutThePrivateEntitlementIsRefused) {
    ASSERT_FALSE(connect().empty());
    expectRefused(ac::kACPrivateServiceName, "missing the private entitlement");
}

TEST_F(AppchanneldE2ETest, AProgramTheRegistryDoesNotKnowIsRefused) {
    // Only the extension's record goes; the containing app stays installed. This program's
    // executable then belongs to no record.
    ASSERT_TRUE(appregistry::uninstallApplication("com.example.watch.extension"));
    expectRefused(ac::kACServiceName, "could not resolve communication ID");
}

// The bad payload goes first and a good one after it on the same service. The good one arriving
// shows that the daemon still handles messages after the failure.
TEST_F(AppchanneldE2ETest, APayloadThatDoesNotDecodeIsAcknowledgedAndDropped) {
    ASSERT_FALSE(connect().empty());
    // A length that runs past the end of the payload.
    auto bad = paired.phone->send(kService, 0, 1, Bytes{0x12, 0x40, 'x'},
                           {{"sub", Value(kCompanion)}, {"expectsResponse", Value(true)}, {"wantsClientAck", Value(true)}});
    ASSERT_TRUE(bad);
    // Waits for the phone's own record of this message. It must count as delivered although the
    // app never sees it, so acknowledging does not depend on decoding.
    auto outcome = paired.phone->waitForOutcome(*bad, true, 20s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->delivered);

    companion::ACDProtoMessageRequest good;
    good.setVersion(1);
    good.setClientData(Bytes{7});
    auto sent = paired.phone->send(kService, 0, 1, good.data(), {{"sub", Value(kCompanion)}});
    ASSERT_TRUE(sent);
    ASSERT_TRUE(inbox.wait([&] { return !inbox.requests.empty(); }));
    std::lock_guard lock(inbox.m);
    // Exactly one request: the bad one was sent earlier, so if it had been passed on it would be
    // in this list too.
    ASSERT_EQ(inbox.requests.size(), 1u);
    EXPECT_EQ(inbox.requests[0]->identifier(), *sent);
    EXPECT_EQ(inbox.requests[0]->data(), Bytes{7});
}

// The app keeps using the first phone's pairing identifier after another phone has become active,
// and the message must reach neither of them.
TEST_F(AppchanneldE2ETest, ASendAfterThePhoneSwitchedIsRefusedWith7014) {
    const std::string first = connect();
    ASSERT_FALSE(first.empty());
    PhoneSimulator::Options options;
    options.program = PHONE_SIM_PATH;
    options.name = "second";
    auto second = PhoneSimulator::start(root, options);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->pairByAdvertising());
    // The second pairing has to show up in the registry before that phone is activated.
    ASSERT_TRUE(waitUntil([&] { return paired.registry->getPairedDevices().size() == 2; }));
    ASSERT_TRUE(second->activate());
    // The app hears of the new phone once the daemon has set itself up again.
    ASSERT_TRUE(inbox.wait([&] {
        for (auto &s : inbox.states)
            if (s.activePairingID() && *s.activePairingID() != first) return true;
        return false;
    })) << readFile(launcherLog);

    const std::string id = ac::ACNewIdentifier();
    send(std::make_shared<ac::ACMessageRequest>(first, id, Bytes{1}, false, true), first);
    auto e = sentError(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), ac::ACErrorDeliveryFailed);
    // Checks both phones, since a message for the old pairing must not be redirected to the new
    // one either.
    for (auto *p : {paired.phone.get(), second.get()})
        for (auto &m : p->received()) EXPECT_NE(m.id, id);
}

// Three messages are queued while the phone is away, in the order low, request, urgent. Delivery
// in order of queueing would give exactly the reverse of what is expected, so the result can only
// come from the priorities.
TEST_F(AppchanneldE2ETest, ARequestWaitsForThePhoneAtHighPriority) {
    const std::string pairingID = connect();
    ASSERT_FALSE(pairingID.empty());
    // The test opens the daemon's own relay service as a second client, which the two client
    // entitlements in SetUp are for.
    auto service = relay::RLYService::createWithService(kService);
    ASSERT_TRUE(service);
    ASSERT_TRUE(paired.phone->setInRange(false));
    ASSERT_TRUE(paired.phone->waitConnected(false));
    // Queues a small message at the given priority and returns its identifier. Kind 99 is used by
    // no other message in these tests, so the wait below cannot mistake the daemon's traffic for
    // it.
    auto queue = [&](int64_t priority) {
        std::string id;
        Error error;
        EXPECT_TRUE(service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
            relay::RLYProtobuf(Bytes{1}, 99, false), {relay::RLYDefaultPairedDevice}, priority, {}, &id, &error))
            << error.description();
        return id;
    };
    // Queued around the app's request while the phone is away: the phone
    // gets them by priority, so the request's lies between 100 and 300.
    const std::string low = queue(relay::RLYMessagePriorityDefault);
    const std::string id = ac::ACNewIdentifier();
    // Only the first flag is checked; with the phone out of range the daemon must still take the
    // request.
    EXPECT_EQ(send(std::make_shared<ac::ACMessageRequest>(pairingID, id, Bytes{2}, false, true), pairingID).first, true);
    const std::string urgent = queue(relay::RLYMessagePriorityUrgent);
    ASSERT_TRUE(paired.phone->setInRange(true));
    // The low message is expected last, so once it is there the other two should be as well.
    ASSERT_TRUE(paired.phone->waitForMessage(kService, 99, [&](const auto &m) { return m.id == low; }, 20s));
    std::vector<std::string> order;
    // Keeps just the three identifiers, in the order received. A message that overtook or came
    // late changes the list or leaves it short, and the comparison fails either way.
    for (auto &m : paired.phone->received())
        if (m.id == low || m.id == id || m.id == urgent) order.push_back(m.id);
    EXPECT_EQ(order, (std::vector<std::string>{urgent, id, low}));
}
