#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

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
    enum Kind { kCompletion, kPrompt, kData } kind;
    int64_t error = 0;
    uint32_t flags = 0;
    int seconds = 0;
    Bytes data;
};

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
    Event next() {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return !events.empty(); }));
        if (events.empty()) return {Event::kCompletion, 1, 0, 0, {}};
        Event e = events.front();
        events.pop_front();
        return e;
    }
    bool quiet() {
        std::unique_lock lock(m);
        return !cv.wait_for(lock, 50ms, [&] { return !events.empty(); });
    }
    std::shared_ptr<PairingSession> session;

  private:
    void push(Event e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<Event> events;
};

class PairingSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetPINThrottle();
        setPINPresenter([this](const std::string &p, bool shown) {
            std::lock_guard lock(m);
            if (shown) pin = p;
            showing = shown;
        });
        server.session->setAccessList({{"com.ovrin.developer", Value(true)}});
        server.session->setSelfInfo({{"udid", Value("device-udid")}});
        client.session->setIdentifier("host-peer-1");
        client.session->setSelfInfo({{"name", Value("the host")}});
        server.session->activate();
        client.session->activate();
    }
    void TearDown() override {
        setPINPresenter(nullptr);
        resetPINThrottle();
    }

    // Relays the host's first message; the server answers with its salt.
    void start() {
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
    std::string wrongPIN() { return shownPIN() == "000000" ? "000001" : "000000"; }

    corvel::testing::TempRoot root;
    Side server{kSessionTypeSetupServer, kSessionFlagKeepSessionKey | kSessionFlagShowPIN};
    Side client{kSessionTypeSetupClient};
    std::mutex m;
    std::string pin;
    bool showing = false;
};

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
    ASSERT_TRUE(savePeer({"host-peer-1", {{"name", Value()}, {"HostID", Value("H")}}, {}}));
    peers = copyPeers();
    EXPECT_EQ(peers->at(0).info, (Value::Dictionary{{"HostID", Value("H")}}));

    // Data after the end is out of place; invalidating ends with a cancel.
    server.session->receivedData(m5.data);
    EXPECT_EQ(server.next().error, kErrorState);
    server.session->invalidate();
    EXPECT_EQ(server.next().error, kErrorCancelled);
    EXPECT_TRUE(server.quiet());
}

TEST_F(PairingSessionTest, WrongPINsAreThrottledWithDoublingWaitsAndBounded) {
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
    ASSERT_EQ(e.kind, Event::kCompletion);
    EXPECT_EQ(e.error, kErrorAuthentication);
}

TEST_F(PairingSessionTest, AWrongThenRightPINPairs) {
    start();
    EXPECT_EQ(attempt(wrongPIN()).flags, kPromptFlagBadPIN);
    EXPECT_EQ(attempt(shownPIN()).kind, Event::kData);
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
