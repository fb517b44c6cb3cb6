/*
 * Drives a host session and a device session in one process and checks what each reports. Every
 * session callback becomes an Event queued in its Side, and a test takes these off with next() and
 * carries each message to the other side by hand, so it decides when a step happens. PIN exchanges
 * run on the fixture's two sessions, while verify() builds a fresh pair that relies on the peer
 * record an earlier exchange saved. The PIN throttle and the PIN display belong to the process, so
 * the fixture resets both around each test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/crypto/random.h"
#include "platform/dispatch/clock.h"
#include "platform/srppairing/pairing_peers.h"
#include "platform/srppairing/pairing_session.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::srppairing;
using namespace std::chrono_literals;

namespace {

// What one side's callbacks reported, in order.
struct Event {
    // Says which of the fields below carry meaning: error for a completion, flags and seconds for
    // a prompt, data for a message. The others stay zero or empty.
    enum Kind { kCompletion, kPrompt, kData } kind;
    int64_t error = 0;
    uint32_t flags = 0;
    int seconds = 0;
    Bytes data;
};

// One session with a recorder for its callbacks. The handlers keep a plain pointer to the Side, so
// it must stay in place while its session can still report. Handlers, type, flags and queue are
// set here because they must precede activate(), which is left to the caller so that it can add
// keys, info or an access list first.
class Side {
  public:
    explicit Side(int type, uint32_t flags = kSessionFlagKeepSessionKey) {
        session = PairingSession::create();
        session->setSessionType(type);
        session->setFlags(flags);
        session->setDispatchQueue(dispatch::Queue::createSerial("test.srp"));
        session->setCompletionHandler([this](int64_t e) { push({Event::kCompletion, e, 0, 0, {}}); });
        session->setPromptForPINHandler([this](uint32_t f, int s) { push({Event::kPrompt, 0, f, s, {}}); });
        session->setSendDataHandler([this](const Bytes &d) { push({Event::kData, 0, 0, 0, d}); });
    }
    // Takes the oldest event, waiting up to 10 seconds for one. On a timeout the test is marked
    // failed and a completion with error 1 comes back; no session code has that value, so a check
    // of the error fails too instead of the test hanging.
    Event next() {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return !events.empty(); }));
        if (events.empty()) return {Event::kCompletion, 1, 0, 0, {}};
        Event e = events.front();
        events.pop_front();
        return e;
    }
    // True if nothing is queued and nothing arrives within 50 ms. An event that does arrive stays
    // queued for next().
    bool quiet() {
        std::unique_lock lock(m);
        return !cv.wait_for(lock, 50ms, [&] { return !events.empty(); });
    }
    std::shared_ptr<PairingSession> session;

  private:
    // Runs on the session's queue while the test waits on its own thread, hence the lock.
    void push(Event e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<Event> events;
};

// A device session that shows a PIN and a host session with a known signing key, both activated
// and ready for the first message.
class PairingSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Wrong PINs are counted across the process, so those of an earlier test would otherwise
        // add waits to this one.
        resetPINThrottle();
        setPINPresenter([this](const std::string &p, bool shown) {
            std::lock_guard lock(m);
            // Hiding leaves the PIN text in place, so shownPIN() still returns the last one shown;
            // only showing tells whether it is up now.
            if (shown) pin = p;
            showing = shown;
        });
        server.session->setAccessList({{"com.ovrin.developer", Value(true)}});
        server.session->setSelfInfo({{"udid", Value("device-udid")}});
        client.session->setSigningKey(hostKey);
        client.session->setIdentifier("host-peer-1");
        client.session->setSelfInfo({{"name", Value("the host")}});
        server.session->activate();
        client.session->activate();
    }
    void TearDown() override {
        // The display handler points at this fixture and would outlive it if left installed.
        setPINPresenter(nullptr);
        resetPINThrottle();
    }

    // Relays the host's first message; the server answers with its salt.
    void start() {
        // Activation alone makes the client speak, so its message is waited for with nothing sent
        // to it before. On return the client has prompted and tryPIN() may follow.
        Event m1 = client.next();
        ASSERT_EQ(m1.kind, Event::kData);
        server.session->receivedData(m1.data);
        Event m2 = server.next();
        ASSERT_EQ(m2.kind, Event::kData);
        client.session->receivedData(m2.data);
        ASSERT_EQ(client.next().kind, Event::kPrompt);
    }
    // The host tries a PIN; what the server then reports.
    Event attempt(const std::string &p) {
        // The server's answer goes to the caller and not to the client. After a wrong PIN the
        // client can therefore try again at once, with no new message from the server. The kind is
        // checked with EXPECT because a fatal assertion needs a function returning void.
        client.session->tryPIN(p);
        Event m3 = client.next();
        EXPECT_EQ(m3.kind, Event::kData);
        server.session->receivedData(m3.data);
        return server.next();
    }
    std::string shownPIN() {
        std::lock_guard lock(m);
        return pin;
    }
    // Differs from the shown PIN whatever was drawn: normally 000000, but 000001 when 000000 is
    // the one shown.
    std::string wrongPIN() { return shownPIN() == "000000" ? "000001" : "000000"; }
    // The whole PIN exchange, both sides done well.
    void pair() {
        start();
        Event m4 = attempt(shownPIN());
        ASSERT_EQ(m4.kind, Event::kData);
        client.session->receivedData(m4.data);
        // One message gives the client two events, its last data and then its completion. They
        // must be read in that order, and the client is done before the server has seen that data.
        Event m5 = client.next();
        ASSERT_EQ(m5.kind, Event::kData);
        ASSERT_EQ(client.next().error, kErrorNone);
        server.session->receivedData(m5.data);
        ASSERT_EQ(server.next().error, kErrorNone);
    }

    // Declared first, so it is set up before the sessions below and outlives them.
    corvel::testing::TempRoot root;
    crypto::SecretBytes hostKey{crypto::randomBytes(32)};
    Side server{kSessionTypeSetupServer, kSessionFlagKeepSessionKey | kSessionFlagShowPIN};
    Side client{kSessionTypeSetupClient};
    std::mutex m;
    std::string pin;
    bool showing = false;
};

// Follows one exchange to its end and then looks at all it leaves behind: the key, what each side
// learnt of the other, the saved record and the answers to later calls.
TEST_F(PairingSessionTest, TheRightPINPairsBothSidesWithOneKeyAndSavesThePeer) {
    start();
    ASSERT_EQ(shownPIN().size(), 6u);
    Event m4 = attempt(shownPIN());
    ASSERT_EQ(m4.kind, Event::kData);
    client.session->receivedData(m4.data);
    Event m5 = client.next();
    ASSERT_EQ(m5.kind, Event::kData);
    EXPECT_EQ(client.next().error, kErrorNone);
    server.session->receivedData(m5.data);
    Event done = server.next();
    ASSERT_EQ(done.kind, Event::kCompletion);
    EXPECT_EQ(done.error, kErrorNone);
    EXPECT_FALSE(showing);

    // Both sides must pass the same salt, info and length, as each of them shapes the derived key.
    const Bytes salt = {'s'}, info = {'i'};
    auto a = server.session->deriveKey(salt, info, 32);
    auto b = client.session->deriveKey(salt, info, 32);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(client.session->peerInfo()->at("udid"), Value("device-udid"));
    EXPECT_EQ(server.session->peerIdentifier(), "host-peer-1");

    auto peers = copyPeers();
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ(peers->at(0).info.at("name"), Value("the host"));
    EXPECT_EQ(peers->at(0).accessList.at("com.ovrin.developer"), Value(true));
    // A null value removes an entry.
    ASSERT_TRUE(savePeer({"host-peer-1", {{"name", Value()}, {"HostID", Value("H")}}, {}, {}}));
    // Saving under a known identifier merges into the info: {name: the host} with {name: null,
    // HostID: H} leaves {HostID: H}.
    peers = copyPeers();
    EXPECT_EQ(peers->at(0).info, (Value::Dictionary{{"HostID", Value("H")}}));

    // Data after the end is out of place; invalidating ends with a cancel.
    server.session->receivedData(m5.data);
    EXPECT_EQ(server.next().error, kErrorState);
    server.session->invalidate();
    EXPECT_EQ(server.next().error, kErrorCancelled);
    EXPECT_TRUE(server.quiet());
}

// Wrong tries one to four report waits of 0, 1, 2 and 4 seconds, and the fifth ends the exchange.
TEST_F(PairingSessionTest, WrongPINsAreThrottledWithDoublingWaitsAndBounded) {
    // Time moves only through advance(), so the reported waits are exact and the test doesn't
    // sleep.
    auto clock = dispatch::TestClock::install();
    start();
    Event e = attempt(wrongPIN());
    ASSERT_EQ(e.kind, Event::kPrompt);
    EXPECT_EQ(e.flags, kPromptFlagBadPIN);
    EXPECT_EQ(e.seconds, 0);
    e = attempt(wrongPIN());
    EXPECT_EQ(e.flags, kPromptFlagBadPIN);
    EXPECT_EQ(e.seconds, 1);
    // Too soon: refused untried, with the wait left.
    e = attempt(shownPIN());
    // Even the right PIN is turned away during the wait. The zero flags set this apart from a
    // wrong PIN, and the refusal is not counted: the next wrong PIN is the third and gives 2
    // seconds.
    ASSERT_EQ(e.kind, Event::kPrompt);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.seconds, 1);
    clock->advance(1s);
    e = attempt(wrongPIN());
    EXPECT_EQ(e.seconds, 2);
    clock->advance(2s);
    e = attempt(wrongPIN());
    EXPECT_EQ(e.seconds, 4);
    clock->advance(4s);
    // The fifth wrong PIN ends the exchange.
    e = attempt(wrongPIN());
    // This is the sixth call to attempt() but the fifth PIN judged wrong, which reaches
    // kMaxPINAttempts.
    ASSERT_EQ(e.kind, Event::kCompletion);
    EXPECT_EQ(e.error, kErrorAuthentication);
}

// A verify exchange of a host with its long-term key, the device's key it
// trusts and the access the device asks for; both sides' last events.
struct VerifyRun {
    // When a run stops early, the side not reached keeps an empty event, which reads as a
    // completion with error 0, just like success. Check the side that is expected to refuse.
    Event host, device;
    std::shared_ptr<Side> hostSide, deviceSide;  // their callbacks report to them
    // Plain pointers into the two sides above, valid only while the run or a copy of it keeps
    // those alive.
    PairingSession *hostSession, *deviceSession;
};
// Relays up to three messages and stops at the first side that answers with something other than
// data, recording that event. The device gets no signing key here and so signs with its own, the
// one a host learns by pairing.
VerifyRun verify(const std::string &identifier, const crypto::SecretBytes &hostKey, const Bytes &devicePublicKey,
                 Value::Dictionary access = {{"com.ovrin.developer", Value(true)}}) {
    auto host = std::make_shared<Side>(kSessionTypeVerifyClient);
    auto device = std::make_shared<Side>(kSessionTypeVerifyServer);
    host->session->setIdentifier(identifier);
    host->session->setSigningKey(hostKey);
    host->session->setPeerPublicKey(devicePublicKey);
    device->session->setAccessList(std::move(access));
    host->session->activate();
    device->session->activate();
    VerifyRun run{{}, {}, host, device, host->session.get(), device->session.get()};
    Event m1 = host->next();
    EXPECT_EQ(m1.kind, Event::kData);
    device->session->receivedData(m1.data);
    Event m2 = device->next();
    if (m2.kind != Event::kData) {
        run.device = m2;
        return run;
    }
    host->session->receivedData(m2.data);
    Event m3 = host->next();
    if (m3.kind != Event::kData) {
        run.host = m3;
        return run;
    }
    // The host completes right after producing its last message, before the device has judged it;
    // a host success alone doesn't mean it was admitted.
    run.host = host->next();
    device->session->receivedData(m3.data);
    run.device = device->next();
    return run;
}

// Pairs once and then verifies twice, with the keys learnt in pairing as the only link between the
// exchanges.
TEST_F(PairingSessionTest, APairedHostComesBackThroughAVerifyWithOneKey) {
    pair();
    auto deviceKey = client.session->peerPublicKey();
    ASSERT_TRUE(deviceKey);
    ASSERT_EQ(deviceKey->size(), 32u);
    // Each side learnt the other's long-term key; the device saved the host's.
    EXPECT_EQ(server.session->peerPublicKey(), signingPublicKey(hostKey));
    EXPECT_EQ(copyPeers()->at(0).publicKey, *signingPublicKey(hostKey));

    VerifyRun run = verify("host-peer-1", hostKey, *deviceKey);
    ASSERT_EQ(run.host.kind, Event::kCompletion);
    EXPECT_EQ(run.host.error, kErrorNone);
    ASSERT_EQ(run.device.kind, Event::kCompletion);
    EXPECT_EQ(run.device.error, kErrorNone);
    EXPECT_EQ(run.deviceSession->peerIdentifier(), "host-peer-1");
    // verify() gives the host no info, so this name comes from the record saved at pairing.
    EXPECT_EQ(run.deviceSession->peerInfo()->at("name"), Value("the host"));
    const Bytes salt = {'s'}, info = {'i'};
    auto a = run.deviceSession->deriveKey(salt, info, 32);
    auto b = run.hostSession->deriveKey(salt, info, 32);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    // A fresh exchange, a fresh key.
    EXPECT_FALSE(*a == *server.session->deriveKey(salt, info, 32));
    VerifyRun again = verify("host-peer-1", hostKey, *deviceKey);
    EXPECT_FALSE(*a == *again.deviceSession->deriveKey(salt, info, 32));
}

// Changes one condition at a time and expects the side that notices it to fail without the device
// yielding a key.
TEST_F(PairingSessionTest, AVerifyOfAnUnknownOrWrongKeyFails) {
    pair();
    const Bytes deviceKey = *client.session->peerPublicKey();
    const crypto::SecretBytes otherKey(crypto::randomBytes(32));
    // The record's key matches the one this host signs with, so only the access entry set to false
    // can cause the refusal.
    ASSERT_TRUE(savePeer({"stripped-host", {}, {{"com.ovrin.developer", Value(false)}}, *signingPublicKey(otherKey)}));
    struct Case {
        const char *name;
        std::string identifier;
        const crypto::SecretBytes *key;
        Bytes trusted;
        bool hostFails;  // the host refuses the device; else the device refuses the host
    } cases[] = {
        {"an identifier never paired", "host-peer-2", &hostKey, deviceKey, false},
        {"a paired identifier with another key", "host-peer-1", &otherKey, deviceKey, false},
        {"a peer without the access asked for", "stripped-host", &otherKey, deviceKey, false},
        {"a device with another key than the one paired", "host-peer-1", &hostKey,
         *signingPublicKey(otherKey), true},
    };
    for (const Case &c : cases) {
        VerifyRun run = verify(c.identifier, *c.key, c.trusted);
        const Event &failed = c.hostFails ? run.host : run.device;
        EXPECT_EQ(failed.kind, Event::kCompletion) << c.name;
        EXPECT_EQ(failed.error, kErrorAuthentication) << c.name;
        EXPECT_FALSE(run.deviceSession->deriveKey(Bytes{'s'}, Bytes{'i'}, 32)) << c.name;
    }
    // A device that asks for no access admits the stripped peer.
    EXPECT_EQ(verify("stripped-host", otherKey, deviceKey, {}).device.error, kErrorNone);

    // Out of step or malformed: a restart or a refusal, never a key.
    Side device(kSessionTypeVerifyServer);
    device.session->activate();
    device.session->receivedData(*plist::serialize(Value(Value::Dictionary{{"st", Value(int64_t{3})}}),
                                                   plist::Format::Binary));
    EXPECT_EQ(device.next().error, kErrorReset);
    Side short_(kSessionTypeVerifyServer);
    short_.session->activate();
    short_.session->receivedData(*plist::serialize(
        Value(Value::Dictionary{{"st", Value(int64_t{1})}, {"pk", Value(Bytes(31, 9))}}), plist::Format::Binary));
    // The step is right but the value is 31 bytes long, so this counts as malformed data and not
    // as a message out of step.
    EXPECT_EQ(short_.next().error, kErrorBadMessage);
    Side zero(kSessionTypeVerifyServer);
    zero.session->activate();
    zero.session->receivedData(*plist::serialize(
        Value(Value::Dictionary{{"st", Value(int64_t{1})}, {"pk", Value(Bytes(32, 0))}}), plist::Format::Binary));
    EXPECT_EQ(zero.next().error, kErrorBadMessage);
}

TEST_F(PairingSessionTest, AWrongThenRightPINPairs) {
    start();
    // The first wrong PIN brings a wait of 0 seconds, so the right one can follow at once without
    // a test clock.
    EXPECT_EQ(attempt(wrongPIN()).flags, kPromptFlagBadPIN);
    EXPECT_EQ(attempt(shownPIN()).kind, Event::kData);
}

// A server let go while its PIN is shown, without being invalidated, takes
// the PIN off the display.
TEST_F(PairingSessionTest, ASessionLetGoWhileItsPINShowsTakesItAway) {
    // The fixture's client only supplies a valid first message here; the server that gets it is
    // the separate one below.
    Event m1 = client.next();
    ASSERT_EQ(m1.kind, Event::kData);
    std::weak_ptr<PairingSession> weak;
    {
        Side s(kSessionTypeSetupServer, kSessionFlagShowPIN);
        weak = s.session;
        s.session->activate();
        s.session->receivedData(m1.data);
        ASSERT_EQ(s.next().kind, Event::kData);
        // The PIN must be seen on display before the side goes, or the later check for its removal
        // could pass without it ever having shown.
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(m);
            return showing;
        }));
    }
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return weak.expired(); }));
    // Taken off on the display's own queue, which may run after the last reference goes.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(m);
        return !showing;
    }));
}

TEST_F(PairingSessionTest, MessagesOutOfStepAskForARestart) {
    struct Case {
        const char *name;
        Value message;
    } cases[] = {
        {"the host's proof first", Value(Value::Dictionary{{"st", Value(int64_t{3})}})},
        {"no state", Value(Value::Dictionary{{"A", Value(Bytes{1})}})},
        {"not a dictionary", Value(Value::Array{})},
    };
    for (const Case &c : cases) {
        // Each case needs a new session, since one that has finished answers further data with
        // kErrorState.
        Side s(kSessionTypeSetupServer, kSessionFlagShowPIN);
        s.session->activate();
        s.session->receivedData(*plist::serialize(c.message, plist::Format::Binary));
        Event e = s.next();
        EXPECT_EQ(e.kind, Event::kCompletion) << c.name;
        EXPECT_EQ(e.error, kErrorReset) << c.name;
    }
    Side s(kSessionTypeSetupServer, kSessionFlagShowPIN);
    s.session->activate();
    s.session->receivedData(Bytes{'x', 'y'});
    EXPECT_EQ(s.next().error, kErrorReset);
    // A session never activated says nothing when invalidated.
    Side idle(kSessionTypeSetupServer);
    idle.session->invalidate();
    EXPECT_TRUE(idle.quiet());
}

}  // namespace
