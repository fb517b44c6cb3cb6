// accylinkd as a real process. This test program plays accycarrierd: it
// serves "com.ovrin.accycarrierd.nbx", relays an accessory's bytes to
// accylinkd as "dataArrived" and hands the device's "transmitData" back to
// the accessory, which is the link library's own accessory-side peer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "accessory/link/link.h"
#include "accessory/link/tests/link_peer.h"
#include "accessory/link/tests/queued_link_peer.h"
#include "accessory/session/message.h"
#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "tests/support/test_support.h"

namespace {

namespace devreg = platform::devreg;

using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using accessory::test::QueuedLinkPeer;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

constexpr const char *kTransportClient = "com.ovrin.accycarrierd.transport-client";
constexpr const char *kAccylinkdTransport = "com.ovrin.accylinkd.transport";
constexpr const char *kAccylinkdClient = "com.ovrin.accylinkd.client";
constexpr uint64_t kPortID = 0x77;

Value request(const char *type, Value::Dictionary entries = {}) {
    Value m(std::move(entries));
    m.set("requestType", type);
    return m;
}

Bytes controlMessage(uint16_t msgID) {
    accessory::Acp2Message message(msgID);
    Bytes bytes(message.getRawMsgLength());
    message.generateRawMsgBuffer(bytes.data());
    return bytes;
}

uint64_t availabilityState() {
    int token = -1;
    uint64_t state = 99;
    platform::notify::registerCheck("com.ovrin.accylinkd.notify.availability", &token);
    platform::notify::getState(token, &state);
    platform::notify::cancel(token);
    return state;
}

// A connection refused before the service is up stays refused: try anew.
std::shared_ptr<ipc::Connection> connectTo(const char *service) {
    std::shared_ptr<ipc::Connection> connection;
    waitUntil([&] {
        if (connection) connection->cancel();
        connection = ipc::Connection::createForService(service, nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        return connection->sendWithReplySync(request("ACPCheckIn"), 1s).contains("result");
    });
    return connection;
}

class AccylinkdEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, {{kAccylinkdTransport, true}, {kAccylinkdClient, true}, {devreg::kControlEntitlement, true}}},
                    {ACCYLINKD_PATH, {{kTransportClient, true}}}}));
        // The device registry, whose sleep and wake reach accylinkd.
        platform::Error error;
        registry_ = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();

        carrier_ = ipc::Listener::create("com.ovrin.accycarrierd.nbx", queue_);
        ASSERT_NE(carrier_, nullptr);
        carrier_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                if (auto peer = weak.lock(); peer && !ipc::isErrorEvent(m)) fromAccylinkd(peer, m);
            });
            e.peer->activate();
            std::lock_guard lock(mutex_);
            peers_.push_back(e.peer);
        });
        carrier_->activate();

        log_ = root_.path() + "/accylinkd.log";
        daemon_ = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", ACCYLINKD_PATH, log_});
    }

    void TearDown() override {
        if (HasFailure()) {
            std::ifstream f(log_);
            std::cerr << "--- accylinkd's log ---\n" << f.rdbuf() << "\n";
        }
        if (accylinkd_) accylinkd_->cancel();
        carrier_->cancel();
        {
            std::lock_guard lock(mutex_);
            for (auto &p : peers_) p->cancel();
        }
        queue_->sync([] {});
        accessory_.reset();
        if (registry_) registry_->cancel();
    }

    // accycarrierd's side of the requests accylinkd sends.
    void fromAccylinkd(const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
        const std::string type = m.get("requestType") ? m.get("requestType")->stringValue() : "";
        {
            std::lock_guard lock(mutex_);
            received_.push_back(m);
            if (type == "transmitData" || type == "getPortOvrinIDAuthState")
                entitledSender_ = entitledSender_.value_or(true) && peer->hasEntitlement(kTransportClient);
        }
        if (type == "transmitData") {
            const Value *data = m.get("data");
            if (data && data->asData()) {
                accessory_.receiveLater(*data->asData());
            }
            Value reply = ipc::createReply(m);
            reply.set("result", int64_t{0});
            peer->send(reply);
        } else if (type == "getPortOvrinIDAuthState") {
            Value reply = ipc::createReply(m);
            reply.set("portID", kPortID);
            reply.set("portOvrinIDAuthState", uint64_t{0});
            peer->send(reply);
        }
    }

    size_t count(const std::string &type, const std::function<bool(const Value &)> &pred = nullptr) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto &m : received_)
            if (m.get("requestType")->stringValue() == type && (!pred || pred(m))) ++n;
        return n;
    }

    bool logged(const std::string &text) const {
        std::ifstream f(log_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str().find(text) != std::string::npos;
    }

    void connectToAccylinkd() { accylinkd_ = connectTo("com.ovrin.accylinkd.nbx"); }
    Value ask(const Value &m) { return accylinkd_->sendWithReplySync(m, 10s); }

    // The accessory behind port kPortID (USB, device role); its bytes reach
    // accylinkd as "dataArrived".
    void plugAccessory() {
        PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
        accessory_.start(config, [this](const Bytes &bytes) {
            accylinkd_->send(request("dataArrived", {{"portID", kPortID},
                                                     {"data", bytes},
                                                     {"portNumber", uint64_t{1}},
                                                     {"portManagerNumber", uint64_t{1}},
                                                     {"portType", uint64_t{1}},
                                                     {"usbDevID", uint64_t{0}}}));
        });
    }

    template <class F>
    auto onAccessory(F f) {
        return accessory_.with(std::move(f));
    }

    void expectCleanStopOnSigterm() {
        daemon_.signal(SIGTERM);
        auto status = daemon_.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        EXPECT_EQ(availabilityState(), 0u);
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("com.ovrin.test.accycarrierd");
    std::shared_ptr<ipc::Listener> carrier_;
    std::shared_ptr<ipc::Connection> accylinkd_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::vector<Value> received_;
    std::optional<bool> entitledSender_;
    QueuedLinkPeer accessory_;
    std::string log_;
    ChildProcess daemon_;
    std::shared_ptr<devreg::server::Daemon> registry_;
};

TEST_F(AccylinkdEndToEndTest, CarriesALinkFromTransportToConnectionAndBack) {
    // Start-up: availability published, accycarrierd pinged, the service up.
    ASSERT_TRUE(waitUntil([&] { return count("ping") == 1; }));
    EXPECT_EQ(availabilityState(), 1u);
    connectToAccylinkd();
    ASSERT_TRUE(ask(request("ACPCheckIn")).get("result")->boolValue());
    EXPECT_FALSE(ask(request("OwnsPhysicalConnector")).get("result")->boolValue());

    // SYN → SYN-ACK (as "transmitData") → ACK: the link comes up and the
    // connection with its control session is made.
    plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return onAccessory([](LinkPeer &a) { return a.connected(); }); }));
    EXPECT_GE(onAccessory([](LinkPeer &a) { return a.synAcks; }), 1);
    EXPECT_TRUE(ask(request("OwnsPhysicalConnector")).get("result")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return logged("i=0 id=1 type=0 ver=1"); }));
    ASSERT_TRUE(waitUntil([&] { return count("getPortOvrinIDAuthState") == 1; }));
    ASSERT_TRUE(waitUntil([&] {
        return count("accylinkdTransportListStates",
                     [](const Value &m) { return m.get("transportListContainsItems")->boolValue(); }) >= 1;
    }));

    // Control-session messages are parsed and gated: ping passes the gate
    // (and is answered); a telephony message is refused before
    // identification.
    Bytes both = controlMessage(0x4154);
    Bytes ping = controlMessage(0x0000);
    both.insert(both.end(), ping.begin(), ping.end());
    accessory_.send(1, both);
    EXPECT_TRUE(waitUntil([&] { return logged("msgID:4154, NOT IDENTIFIED FOR !"); }));
    EXPECT_TRUE(waitUntil([&] { return logged("Test Ping Message, pMsg:"); }));
    EXPECT_TRUE(waitUntil([&] { return onAccessory([](LinkPeer &a) { return !a.received[1].empty(); }); }));

    // System sleep suspends the wired link; wake resumes it.
    Value slept = devreg::control::requestSleep(false, 20.0);
    EXPECT_EQ(slept.get("status")->intValue(-1), devreg::kIOReturnSuccess) << slept.description();
    EXPECT_TRUE(waitUntil([&] { return logged("Acp2LinkHandleSuspend:"); }));
    devreg::control::requestWake();
    EXPECT_TRUE(waitUntil([&] { return logged("Acp2LinkHandleResume:"); }));

    // The transport leaves: connection down, failure reported, port gone.
    accylinkd_->send(request("transportLeft", {{"portID", kPortID}}));
    EXPECT_TRUE(waitUntil([&] { return logged("connectionDown:") && logged("_connectionShutdown:"); }));
    EXPECT_TRUE(waitUntil([&] { return count("handleAuthenticationFailed") >= 1; }));
    EXPECT_TRUE(waitUntil([&] { return !ask(request("OwnsPhysicalConnector")).get("result")->boolValue(); }));
    EXPECT_TRUE(waitUntil([&] {
        return count("accylinkdTransportListStates",
                     [](const Value &m) { return !m.get("transportListContainsItems")->boolValue(); }) >= 1;
    }));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(entitledSender_, std::optional<bool>(true));
    }

    expectCleanStopOnSigterm();
}

TEST_F(AccylinkdEndToEndTest, TransportEventsNeedTheTransportEntitlement) {
    ASSERT_TRUE(waitUntil([&] { return count("ping") == 1; }));
    // The same program without the transport entitlement.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{self, {{kAccylinkdClient, true}}}, {ACCYLINKD_PATH, {{kTransportClient, true}}}}));
    connectToAccylinkd();
    plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return logged("Refusing \"dataArrived\""); }));
    EXPECT_FALSE(ask(request("OwnsPhysicalConnector")).get("result")->boolValue());
    EXPECT_EQ(count("transmitData"), 0u);

    expectCleanStopOnSigterm();
}

// Without the transport daemon no port can appear: accylinkd ends, and the
// service launcher starts it again at the next request.
TEST_F(AccylinkdEndToEndTest, LosingTheTransportDaemonEndsTheServer) {
    ASSERT_TRUE(waitUntil([&] { return count("ping") == 1; }));
    carrier_->cancel();
    {
        std::lock_guard lock(mutex_);
        for (auto &p : peers_) p->cancel();
    }
    auto status = daemon_.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(availabilityState(), 0u);
}

TEST(AccylinkdAlone, EndsWhenTheTransportDaemonCannotBeReached) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{ACCYLINKD_PATH, {{kTransportClient, true}}}}));
    ChildProcess daemon = ChildProcess::start(ACCYLINKD_PATH);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(availabilityState(), 0u);
}

}  // namespace
