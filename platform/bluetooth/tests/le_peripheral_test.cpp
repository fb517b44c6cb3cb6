// The LE peripheral role against the stack core in process: the central
// the control plays pairs by passkey and opens a pipe whose stream the
// peripheral writes on the main run loop.

#include "platform/bluetooth/le_peripheral.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace platform::bluetooth {
namespace {

using namespace std::chrono_literals;

constexpr const char *kService = "8A1F2B3C-0D4E-4F50-8162-738495A6B7C8";

using corvel::testing::selfPath;

// Runs the main loop (where the managers' events land) until the condition holds.
bool pump(const std::function<bool()> &condition, std::chrono::seconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        dispatch::RunLoop::main().runFor(5ms);
    }
    return true;
}

// Hears everything, on the main thread.
struct Recorder : PeripheralManagerDelegate, PairingAgentDelegate, PipeManagerDelegate, StreamDelegate {
    void peripheralManagerDidUpdateState(PeripheralManager &m) override { add("peripheral state " + std::to_string(m.state())); }
    void peripheralManagerDidAddService(PeripheralManager &, const std::string &uuid, const Error *e) override {
        add("service " + uuid + (e ? " failed" : ""));
    }
    void peripheralManagerDidStartAdvertising(PeripheralManager &, const Error *e) override {
        add(std::string("advertising") + (e ? " failed" : ""));
    }
    void pairingAgentPeerDidRequestPairing(PairingAgent &, const std::string &p, int64_t type, uint32_t key) override {
        peer = p;
        passkey = key;
        add("request " + std::to_string(type));
    }
    void pairingAgentPeerDidCompletePairing(PairingAgent &, const std::string &p) override { add("completed " + p); }
    void pairingAgentPeerDidFailToCompletePairing(PairingAgent &, const std::string &, const Error &e) override {
        add("failed " + std::to_string(e.code()));
    }
    void pairingAgentPeerDidUnpair(PairingAgent &, const std::string &p) override { add("unpaired " + p); }
    void pipeManagerDidUpdateState(PipeManager &m) override { add("pipes state " + std::to_string(m.state())); }
    void pipeManagerDidRegisterEndpoint(PipeManager &, const std::string &n, const Error *e) override {
        add("endpoint " + n + (e ? " failed" : ""));
    }
    void pipeManagerDidUnregisterEndpoint(PipeManager &, const std::string &n) override { add("unregistered " + n); }
    void pipeManagerDidConnectPipe(PipeManager &, const std::shared_ptr<Pipe> &p) override {
        pipes.push_back(p);
        add("pipe " + p->name());
    }
    void pipeManagerDidDisconnectPipe(PipeManager &, const std::shared_ptr<Pipe> &, const Error *) override {
        add("pipe gone");
    }
    void streamHandleEvent(OutputStream &, StreamEvent e) override {
        add("stream " + std::to_string(e));
        if (onStream) onStream(e);
    }

    void add(std::string e) { events.push_back(std::move(e)); }
    size_t count(const std::string &e) const { return size_t(std::count(events.begin(), events.end(), e)); }
    bool heard(const std::string &e, size_t times = 1) {
        return pump([&] { return count(e) >= times; });
    }

    std::vector<std::string> events;
    std::string peer;
    uint32_t passkey = 0;
    std::vector<std::shared_ptr<Pipe>> pipes;
    std::function<void(StreamEvent)> onStream;
};

class LEPeripheralTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), {{kSessionEntitlement, true}, {kControlEntitlement, true}}}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.bt"));
        ASSERT_TRUE(listener);
        server_ = BluetoothServer::createWithListener(listener);
        recorder_ = std::make_shared<Recorder>();
    }
    void TearDown() override {
        peripheral_.reset();
        pipes_.reset();
        if (server_) server_->cancel();
        // Events already queued for the main loop find nothing alive.
        dispatch::RunLoop::main().runFor(1ms);
    }
    // A peripheral advertising the service under the name, with the endpoint.
    void advertise(const std::string &name) {
        peripheral_ = PeripheralManager::create(recorder_, nullptr);
        ASSERT_TRUE(recorder_->heard("peripheral state 5"));
        peripheral_->sharedPairingAgent()->setDelegate(recorder_);
        peripheral_->addService(kService);
        ASSERT_TRUE(recorder_->heard(std::string("service ") + kService));
        peripheral_->startAdvertising(Value(Value::Dictionary{
            {"serviceUUIDs", Value(Value::Array{Value(kService)})}, {"localName", Value(name)}}));
        ASSERT_TRUE(recorder_->heard("advertising"));
        pipes_ = PipeManager::create(recorder_, nullptr);
        ASSERT_TRUE(recorder_->heard("pipes state 5"));
        pipes_->registerEndpoint("endpoint", 0, 2);
        ASSERT_TRUE(recorder_->heard("endpoint endpoint"));
    }
    // The central asks; the peripheral accepts with the passkey it heard.
    std::string requestAndAccept(const std::string &name) {
        const size_t before = recorder_->count("request 3");
        auto peer = leRequestPairing(name);
        EXPECT_TRUE(peer);
        EXPECT_TRUE(recorder_->heard("request 3", before + 1));
        EXPECT_EQ(recorder_->peer, peer.value_or(""));
        peripheral_->sharedPairingAgent()->respondToPairingRequest(
            recorder_->peer, kPairingTypePasskeyEntry, true,
            Value(Value::Dictionary{{kPairingAgentPasskeyKey, Value(int64_t(recorder_->passkey))}}));
        return peer.value_or("");
    }
    // A control call that blocks for the stack while the main loop serves the events.
    template <typename F>
    auto whilePumping(F f) {
        std::optional<decltype(f())> result;
        // The result is read only once the flag says it is written.
        std::atomic<bool> done{false};
        std::thread t([&] {
            result = f();
            done = true;
        });
        pump([&] { return done.load(); }, 30s);
        t.join();
        return *result;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<BluetoothServer> server_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<PeripheralManager> peripheral_;
    std::shared_ptr<PipeManager> pipes_;
};

TEST_F(LEPeripheralTest, TheCentralSeesTheAdvertisementAndPairsWithTheShownPasskey) {
    advertise("04271");
    auto ads = leAdvertisers();
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(ads[0].localName, "04271");
    EXPECT_EQ(ads[0].serviceUUIDs, std::vector<std::string>{kService});
    EXPECT_FALSE(leRequestPairing("99999"));

    // A wrong passkey fails the attempt (code 0); the right one completes it.
    std::string peer = requestAndAccept("04271");
    const uint32_t wrong = (recorder_->passkey + 1) % 1000000;
    EXPECT_FALSE(whilePumping([&] { return leConfirmPairing(peer, wrong); }));
    EXPECT_TRUE(recorder_->heard("failed 0"));
    peer = requestAndAccept("04271");
    EXPECT_TRUE(whilePumping([&] { return leConfirmPairing(peer, recorder_->passkey); }));
    EXPECT_TRUE(recorder_->heard("completed " + peer));

    // The central's own failures and unpairing reach the agent.
    EXPECT_TRUE(leFailPairing(peer, kPairingErrorConnectionTimeout));
    EXPECT_TRUE(recorder_->heard("failed 6"));
    EXPECT_TRUE(leDisconnect(peer));
    EXPECT_TRUE(recorder_->heard("unpaired " + peer));

    // Stopped, it is no longer found.
    peripheral_->stopAdvertising();
    EXPECT_FALSE(peripheral_->isAdvertising());
    ASSERT_TRUE(pump([] { return leAdvertisers().empty(); }));
}

TEST_F(LEPeripheralTest, ARefusedRequestFailsTheCentralsConfirmation) {
    advertise("11111");
    auto peer = leRequestPairing("11111");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(recorder_->heard("request 3"));
    peripheral_->sharedPairingAgent()->respondToPairingRequest(*peer, kPairingTypePasskeyEntry, false, Value());
    EXPECT_FALSE(whilePumping([&] { return leConfirmPairing(*peer, recorder_->passkey); }));
    auto states = leCentralStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].refused);
    EXPECT_FALSE(states[0].paired);
    // Unpairing from the peripheral's side is what the stack records.
    peripheral_->sharedPairingAgent()->unpairPeer(*peer);
    EXPECT_TRUE(pump([&] { auto s = leCentralStates(); return !s.empty() && s[0].unpairedByPeripheral; }));
}

TEST_F(LEPeripheralTest, APairedCentralOpensThePipeAndReadsWhatTheStreamWrites) {
    advertise("22222");
    std::string pipeName;
    const std::string peer = requestAndAccept("22222");
    EXPECT_FALSE(leOpenPipe(peer, "endpoint", &pipeName).valid());  // not paired yet
    ASSERT_TRUE(whilePumping([&] { return leConfirmPairing(peer, recorder_->passkey); }));
    EXPECT_FALSE(leOpenPipe(peer, "other", &pipeName).valid());
    FileDescriptor central = leOpenPipe(peer, "endpoint", &pipeName);
    ASSERT_TRUE(central.valid());
    ASSERT_TRUE(recorder_->heard("pipe endpoint"));
    auto stream = recorder_->pipes.at(0)->output();

    // Space is told once per write: 300 KiB go out in 1 KiB writes, then
    // nothing more is said while nothing is written.
    std::string sent;
    for (int i = 0; i < 300 * 1024; ++i) sent.push_back(char('a' + i % 26));
    size_t at = 0;
    recorder_->onStream = [&](StreamEvent e) {
        if (e != kStreamEventHasSpaceAvailable || at >= sent.size()) return;
        const ssize_t n = stream->write(reinterpret_cast<const uint8_t *>(sent.data()) + at, std::min<size_t>(1024, sent.size() - at));
        ASSERT_GE(n, 0);
        at += size_t(n);
    };
    stream->setDelegate(recorder_);
    stream->scheduleInRunLoop(dispatch::RunLoop::main());
    stream->open();
    std::string received;
    ASSERT_TRUE(pump([&] {
        char buffer[65536];
        for (ssize_t n; (n = recv(central.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) received.append(buffer, size_t(n));
        return received.size() == sent.size();
    }));
    EXPECT_EQ(received, sent);
    EXPECT_EQ(recorder_->count("stream 1"), 1u);
    const size_t spaces = recorder_->count("stream 4");
    dispatch::RunLoop::main().runFor(50ms);
    EXPECT_EQ(recorder_->count("stream 4"), spaces);

    // The central goes: the next write fails and the stream is in error.
    central.reset();
    EXPECT_EQ(stream->write(reinterpret_cast<const uint8_t *>("x"), 1), -1);
    EXPECT_EQ(stream->streamStatus(), kStreamStatusError);
    EXPECT_TRUE(recorder_->heard("stream 8"));
    EXPECT_TRUE(leClosePipe(pipeName));
    EXPECT_TRUE(recorder_->heard("pipe gone"));
    stream->close();
    stream->removeFromRunLoop(dispatch::RunLoop::main());
}

// A confirmation typed before the peripheral answered, whose asker then went
// (a control tool that gave up), no longer stands in the way: the central
// confirms again and hears the peripheral's answer.
TEST_F(LEPeripheralTest, AConfirmationWhoseAskerWentIsWithdrawn) {
    advertise("33333");
    auto peer = leRequestPairing("33333");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(recorder_->heard("request 3"));
    const Value confirm(Value::Dictionary{{"requestType", Value("lePairConfirm")},
                                          {"peer", Value(*peer)},
                                          {"passkey", Value(int64_t(recorder_->passkey))}});
    const Value probe(Value::Dictionary{{"requestType", Value("leCentralStates")}});
    auto queue = dispatch::Queue::createSerial("test.confirm");
    // Sends the confirmation on a connection of its own and returns once
    // the stack has taken it (a later request on that connection is answered).
    auto confirmTaken = [&](std::shared_ptr<std::atomic<int64_t>> result) {
        auto c = ipc::Connection::createForService(kServiceName, queue);
        EXPECT_TRUE(c);
        if (!c) return c;
        c->setEventHandler([](const Value &) {});
        c->activate();
        c->sendWithReply(confirm, queue, [result](const Value &reply) {
            const Value *r = reply.isDictionary() ? reply.get("result") : nullptr;
            *result = r ? r->intValue(-1) : -1;
        });
        EXPECT_TRUE(c->sendWithReplySync(probe, 10s).isDictionary());
        return c;
    };
    auto first = std::make_shared<std::atomic<int64_t>>(-2);
    auto gone = confirmTaken(first);
    ASSERT_TRUE(gone);
    EXPECT_EQ(first->load(), -2);  // waiting for the peripheral
    gone->cancel();
    // Once the stack saw it go, a new confirmation waits instead of being refused.
    std::shared_ptr<ipc::Connection> again;
    auto second = std::make_shared<std::atomic<int64_t>>(-2);
    ASSERT_TRUE(pump([&] {
        if (again) again->cancel();
        second = std::make_shared<std::atomic<int64_t>>(-2);
        again = confirmTaken(second);
        queue->sync([] {});
        return again && second->load() == -2;
    }));
    peripheral_->sharedPairingAgent()->respondToPairingRequest(
        *peer, kPairingTypePasskeyEntry, true,
        Value(Value::Dictionary{{kPairingAgentPasskeyKey, Value(int64_t(recorder_->passkey))}}));
    ASSERT_TRUE(pump([&] { return second->load() != -2; }));
    EXPECT_EQ(second->load(), int64_t{kResultSuccess});
    EXPECT_TRUE(recorder_->heard("completed " + *peer));
    again->cancel();
}

// The peripheral ends with the manager its app let go, even while the app
// still holds the manager's pairing agent: it is no longer advertised, and
// the agent reaches nothing.
TEST_F(LEPeripheralTest, APeripheralEndsWithItsManagerWhileItsAgentIsKept) {
    advertise("66666");
    auto agent = peripheral_->sharedPairingAgent();
    ASSERT_EQ(leAdvertisers().size(), 1u);
    peripheral_.reset();
    EXPECT_TRUE(pump([] { return leAdvertisers().empty(); }));
    agent->unpairPeer("gone");
    agent->respondToPairingRequest("gone", kPairingTypePasskeyEntry, false, Value());
}

// corvel-btd's verb types the passkey as the screen shows it, six digits
// with leading zeros: decimal, never an octal or hexadecimal number.
TEST_F(LEPeripheralTest, TheControlToolTypesThePasskeyAsShownInDecimal) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{kSessionEntitlement, true}, {kControlEntitlement, true}}},
                {CORVEL_BTD_PATH, {{kControlEntitlement, true}}}}));
    advertise("55555");
    struct Case {
        const char *format;  // of the passkey
        bool pairs;
    } cases[] = {
        {"%06u", true},   // as shown
        {"0%06u", true},  // a leading zero more: still decimal
        {"%#x", false},   // not digits
        {"-%u", false},
        {"1%06u", false},  // past six digits
    };
    for (const Case &c : cases) {
        const std::string peer = requestAndAccept("55555");
        char typed[16];
        std::snprintf(typed, sizeof typed, c.format, recorder_->passkey);
        SCOPED_TRACE(typed);
        auto verb = corvel::testing::ChildProcess::start(CORVEL_BTD_PATH, {"le-confirm", peer, typed});
        std::optional<int> status;
        ASSERT_TRUE(pump([&] { return (status = verb.wait(10ms)).has_value(); }));
        EXPECT_EQ(*status == 0, c.pairs);
        if (c.pairs) {
            EXPECT_TRUE(recorder_->heard("completed " + peer));
        }
    }
}

// corvel-btd's receiving verb: what the file cannot take fails the verb,
// never a short file reported as received.
TEST_F(LEPeripheralTest, TheControlToolsReceivingFailsWhenTheFileCannotTakeIt) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{kSessionEntitlement, true}, {kControlEntitlement, true}}},
                {CORVEL_BTD_PATH, {{kControlEntitlement, true}}}}));
    advertise("66666");
    const std::string peer = requestAndAccept("66666");
    ASSERT_TRUE(whilePumping([&] { return leConfirmPairing(peer, recorder_->passkey); }));
    auto verb = corvel::testing::ChildProcess::start(CORVEL_BTD_PATH, {"le-receive", peer, "endpoint", "/dev/full"});
    ASSERT_TRUE(recorder_->heard("pipe endpoint"));
    auto stream = recorder_->pipes.at(0)->output();
    bool wrote = false;
    recorder_->onStream = [&](StreamEvent e) {
        if (e != kStreamEventHasSpaceAvailable || wrote) return;
        wrote = stream->write(reinterpret_cast<const uint8_t *>("received bytes"), 14) == 14;
    };
    stream->setDelegate(recorder_);
    stream->scheduleInRunLoop(dispatch::RunLoop::main());
    stream->open();
    std::optional<int> status;
    ASSERT_TRUE(pump([&] { return (status = verb.wait(10ms)).has_value(); }));
    EXPECT_TRUE(wrote);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    stream->close();
    stream->removeFromRunLoop(dispatch::RunLoop::main());
}

TEST_F(LEPeripheralTest, EndpointsAreOnePerNameAndUnregisterAllNamesThem) {
    advertise("33333");
    auto other = PipeManager::create(recorder_, nullptr);
    ASSERT_TRUE(recorder_->heard("pipes state 5", 2));
    other->registerEndpoint("endpoint", 0, 2);
    EXPECT_TRUE(recorder_->heard("endpoint endpoint failed"));
    pipes_->unregisterAllEndpoints();
    EXPECT_TRUE(recorder_->heard("unregistered endpoint"));
    other->registerEndpoint("endpoint", 0, 2);
    EXPECT_TRUE(recorder_->heard("endpoint endpoint", 2));
}

TEST_F(LEPeripheralTest, ModulePowerOffTurnsBothManagersOffAndAdvertisingEnds) {
    advertise("44444");
    ASSERT_TRUE(setModulePower(false));
    EXPECT_TRUE(recorder_->heard("peripheral state 4"));
    EXPECT_TRUE(recorder_->heard("pipes state 4"));
    EXPECT_FALSE(peripheral_->isAdvertising());
    EXPECT_TRUE(leAdvertisers().empty());
    ASSERT_TRUE(setModulePower(true));
    EXPECT_TRUE(recorder_->heard("peripheral state 5", 2));
}

// A stop asked while the start's answer is on its way has the last word:
// the manager does not say it advertises once the answer comes.
TEST_F(LEPeripheralTest, AStopAskedBeforeTheStartsAnswerCameLeavesItNotAdvertising) {
    peripheral_ = PeripheralManager::create(recorder_, nullptr);
    ASSERT_TRUE(recorder_->heard("peripheral state 5"));
    peripheral_->addService(kService);
    ASSERT_TRUE(recorder_->heard(std::string("service ") + kService));
    const Value advertisement(Value::Dictionary{{"serviceUUIDs", Value(Value::Array{Value(kService)})},
                                                {"localName", Value("77777")}});
    peripheral_->startAdvertising(advertisement);
    peripheral_->stopAdvertising();
    ASSERT_TRUE(recorder_->heard("advertising"));
    EXPECT_FALSE(peripheral_->isAdvertising());
    EXPECT_TRUE(pump([] { return leAdvertisers().empty(); }));
    // Started again, and answered, it advertises.
    peripheral_->startAdvertising(advertisement);
    ASSERT_TRUE(recorder_->heard("advertising", 2));
    EXPECT_TRUE(peripheral_->isAdvertising());
}

TEST(LEEventTest, MalformedEventsDecodeToNothing) {
    auto fd = std::make_shared<FileDescriptor>(dup(0));
    struct Case {
        Value::Dictionary event;
        LEEvent::Kind kind;
    };
    const std::vector<Case> cases = {
        {{{"event", Value("lePairingRequested")}, {"peer", Value("P")}, {"type", Value(3)}, {"passkey", Value(42)}}, LEEvent::kPairingRequested},
        {{{"event", Value("lePairingRequested")}, {"peer", Value("P")}, {"type", Value(3)}, {"passkey", Value(1000000)}}, LEEvent::kNone},
        {{{"event", Value("lePairingRequested")}, {"peer", Value("P")}, {"type", Value(3)}, {"passkey", Value(-1)}}, LEEvent::kNone},
        {{{"event", Value("lePairingRequested")}, {"peer", Value("")}, {"type", Value(3)}, {"passkey", Value(1)}}, LEEvent::kNone},
        {{{"event", Value("lePairingFailed")}, {"peer", Value("P")}, {"code", Value(6)}}, LEEvent::kPairingFailed},
        {{{"event", Value("lePairingFailed")}, {"peer", Value("P")}, {"code", Value("6")}}, LEEvent::kNone},
        {{{"event", Value("lePeerUnpaired")}, {"peer", Value("P")}}, LEEvent::kPeerUnpaired},
        {{{"event", Value("lePipeConnected")}, {"pipe", Value("X")}, {"endpoint", Value("e")}, {"fd", Value(fd)}}, LEEvent::kPipeConnected},
        {{{"event", Value("lePipeConnected")}, {"pipe", Value("X")}, {"endpoint", Value("e")}}, LEEvent::kNone},
        {{{"event", Value("lePipeDisconnected")}, {"pipe", Value("X")}}, LEEvent::kPipeDisconnected},
        {{{"event", Value("leState")}, {"state", Value("on")}}, LEEvent::kNone},
        {{{"event", Value("somethingElse")}, {"peer", Value("P")}}, LEEvent::kNone},
    };
    for (const auto &c : cases) EXPECT_EQ(decodeLEEvent(Value(c.event)).kind, c.kind) << Value(c.event).description();
    EXPECT_EQ(decodeLEEvent(Value(42)).kind, LEEvent::kNone);
    EXPECT_EQ(decodeLEEvent(Value(Value::Dictionary{{"event", Value("lePairingRequested")}, {"peer", Value("P")},
                                                    {"type", Value(3)}, {"passkey", Value(42)}})).passkey, 42u);
}

}  // namespace
}  // namespace platform::bluetooth
