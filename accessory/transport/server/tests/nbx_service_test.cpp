// The service "com.ovrin.accycarrierd.nbx" over real IPC, with this test
// program as accylinkd (it listens on "com.ovrin.accylinkd.nbx") and as a
// client-port app; the policy grants it both entitlements.

#include <gtest/gtest.h>

#include <mutex>

#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/usb_host_port.h"
#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace {

using namespace accessory;
using namespace accessory::test;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kGeneralErrorSigned = -536870212;  // 0xE00002BC as a signed 32-bit number
constexpr uint64_t kGeneralErrorUnsigned = 0xFFFFFFFFE00002BCull;

Bytes synPacket() {
    Bytes p = {0xFF, 0x5A, 0x00, 0x0E, 0x80, 0x2B, 0x00, 0x00};
    uint8_t sum = 0;
    for (uint8_t b : p) sum += b;
    p.push_back(static_cast<uint8_t>(-sum));
    const Bytes payload = {0x01, 0x08, 0x01, 0x00};
    p.insert(p.end(), payload.begin(), payload.end());
    sum = 0;
    for (uint8_t b : payload) sum += b;
    p.push_back(static_cast<uint8_t>(-sum));
    return p;
}

Value request(const char *type, Value::Dictionary entries = {}) {
    Value m(std::move(entries));
    m.set("requestType", type);
    return m;
}

// Records every message that reaches it, in order.
class Inbox {
  public:
    void add(const Value &m) {
        std::lock_guard lock(mutex_);
        messages_.push_back(m);
    }
    std::vector<Value> of(const std::string &type) {
        std::lock_guard lock(mutex_);
        std::vector<Value> out;
        for (const auto &m : messages_) {
            if (m.get("requestType") && m.get("requestType")->stringValue() == type) out.push_back(m);
        }
        return out;
    }
    bool waitFor(const std::string &type, size_t n = 1) {
        return pumpUntil([&] { return of(type).size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::vector<Value> messages_;
};

class NBXServiceTest : public ServerTest {
  protected:
    void SetUp() override {
        sharedRoot();
        ASSERT_TRUE(writeTestPolicy());
        accylinkd_ = ipc::Listener::create(kAccylinkdServiceName, accylinkdQueue_);
        ASSERT_NE(accylinkd_, nullptr);
        accylinkd_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([this](const Value &m) {
                if (!ipc::isErrorEvent(m)) fromCarrier_.add(m);
            });
            e.peer->activate();
            std::lock_guard lock(peersMutex_);
            accylinkdPeers_.push_back(e.peer);
        });
        accylinkd_->activate();
        ASSERT_EQ(platform::notify::registerCheck(kAccylinkdAvailabilityNotification, &availability_), 0u);
        availabilityRegistered_ = true;
        ASSERT_EQ(platform::notify::setState(availability_, 1), 0u);

        ServerTest::SetUp();
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->startListener());
        client_ = connectApp(toApp_);
    }
    // Copes with a set-up that stopped half-way: only what exists is undone.
    void TearDown() override {
        for (auto &c : {client_, other_})
            if (c) c->cancel();
        if (server_) {
            {
                std::lock_guard lock(AcpPortListLock());
                for (AcpPortID id : ListedPortIDs()) server_->detachClientPort(FindPortByIDLocked(id));
            }
            pumpUntil([] { return ClientPortWorkerCount() == 0; }, 5s);
        }
        ServerTest::TearDown();
        if (accylinkd_) accylinkd_->cancel();
        {
            std::lock_guard lock(peersMutex_);
            for (auto &p : accylinkdPeers_) p->cancel();
        }
        accylinkdQueue_->sync([] {});  // a delivery under way ends before the fixture does
        for (auto &c : {client_, other_})
            if (c) c->queue()->sync([] {});
        if (availabilityRegistered_) {
            platform::notify::setState(availability_, 0);
            platform::notify::cancel(availability_);
        }
    }

    // A client-port app's connection to the service; what it is sent goes to the inbox.
    std::shared_ptr<ipc::Connection> connectApp(Inbox &inbox) {
        auto c = ipc::Connection::createForService(kACPTransportServiceName, nullptr);
        c->setEventHandler([&inbox](const Value &m) {
            if (!ipc::isErrorEvent(m)) inbox.add(m);
        });
        c->activate();
        return c;
    }

    Value ask(Value message) { return client_->sendWithReplySync(message, 5s); }
    void tell(Value message) { ASSERT_TRUE(client_->send(message)); }
    // Waits until the service has handled everything sent before.
    void settle() { ask(request("deviceUUID")); }

    std::shared_ptr<Queue> accylinkdQueue_ = Queue::createSerial("com.ovrin.test.accylinkd");
    std::shared_ptr<ipc::Listener> accylinkd_;
    std::mutex peersMutex_;
    std::vector<std::shared_ptr<ipc::Connection>> accylinkdPeers_;
    int availability_ = 0;
    bool availabilityRegistered_ = false;
    std::shared_ptr<ipc::Connection> client_, other_;
    Inbox fromCarrier_, toApp_, toOther_;
};

TEST_F(NBXServiceTest, AClientPortCarriesBytesBothWaysAndLeaves) {
    tell(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "U-1"}}));
    tell(request("dataArrived", {{"ACPClientPortUUIDStr", "U-1"}, {"data", Value(synPacket())}}));
    ASSERT_TRUE(fromCarrier_.waitFor("dataArrived"));
    Value arrived = fromCarrier_.of("dataArrived")[0];
    EXPECT_EQ(*arrived.get("data")->asData(), synPacket());
    EXPECT_EQ(arrived.get("portType")->uintValue(), 10u);
    const uint64_t portID = arrived.get("portID")->uintValue();
    EXPECT_NE(portID, 0u);

    const Bytes synAck = {0xFF, 0x5A, 0x00, 0x09, 0xC0, 0x01, 0x2B, 0x00, 0x00};
    Value reply = ask(request("transmitData", {{"portID", portID}, {"data", Value(synAck)}, {"waitSendDone", true}}));
    EXPECT_EQ(reply.get("result")->intValue(99), 0);
    ASSERT_TRUE(toApp_.waitFor("transmitData"));
    EXPECT_EQ(toApp_.of("transmitData")[0].get("ACPClientPortUUIDStr")->stringValue(), "U-1");
    EXPECT_EQ(*toApp_.of("transmitData")[0].get("data")->asData(), synAck);

    tell(request("ACPClientPortUnregisterStr", {{"ACPClientPortUUIDStr", "U-1"}}));
    ASSERT_TRUE(fromCarrier_.waitFor("transportLeft"));
    EXPECT_EQ(fromCarrier_.of("transportLeft")[0].get("portID")->uintValue(), portID);
    EXPECT_TRUE(pumpUntil([] { return ListedPortIDs().empty(); }));

    // The ID is not reused, and names nothing now.
    reply = ask(request("transmitData", {{"portID", portID}, {"data", Value(synAck)}}));
    EXPECT_EQ(reply.get("result")->intValue(), kGeneralErrorSigned);
}

TEST_F(NBXServiceTest, RegisteringAUUIDAgainLeavesOnePort) {
    for (int i = 0; i < 3; ++i) tell(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "SAME"}}));
    settle();
    EXPECT_TRUE(pumpUntil([] { return ListedPortIDs().size() == 1 && ClientPortWorkerCount() == 1; }));
    pumpFor(50ms);
    EXPECT_EQ(ListedPortIDs().size(), 1u);
    // A client that goes away takes its ports with it.
    client_->cancel();
    EXPECT_TRUE(pumpUntil([] { return ListedPortIDs().empty() && ClientPortWorkerCount() == 0; }));
}

// Another entitled app names the same UUID: it can neither feed the port,
// take it over, nor unregister it; the app that registered it still can.
TEST_F(NBXServiceTest, OnlyTheClientThatRegisteredAPortFeedsOrUnregistersIt) {
    tell(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "MINE"}}));
    settle();
    ASSERT_TRUE(pumpUntil([] { return ListedPortIDs().size() == 1; }));
    const AcpPortID mine = ListedPortIDs()[0];

    platform::log::MemorySink sink;
    other_ = connectApp(toOther_);
    auto otherTells = [&](Value m) {
        ASSERT_TRUE(other_->send(m));
        other_->sendWithReplySync(request("deviceUUID"), 5s);  // handled by now
    };
    otherTells(request("dataArrived", {{"ACPClientPortUUIDStr", "MINE"}, {"data", Value(synPacket())}}));
    otherTells(request("ACPClientPortUnregisterStr", {{"ACPClientPortUUIDStr", "MINE"}}));
    otherTells(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "MINE"}}));
    pumpFor(50ms);
    EXPECT_EQ(ListedPortIDs(), std::vector<AcpPortID>{mine});
    EXPECT_TRUE(fromCarrier_.of("dataArrived").empty());
    EXPECT_TRUE(fromCarrier_.of("transportLeft").empty());
    EXPECT_EQ(sink.count("another client registered it"), 3u);

    // The owner's bytes and unregistering still work.
    tell(request("dataArrived", {{"ACPClientPortUUIDStr", "MINE"}, {"data", Value(synPacket())}}));
    ASSERT_TRUE(fromCarrier_.waitFor("dataArrived"));
    EXPECT_EQ(fromCarrier_.of("dataArrived")[0].get("portID")->uintValue(), mine);
    tell(request("ACPClientPortUnregisterStr", {{"ACPClientPortUUIDStr", "MINE"}}));
    ASSERT_TRUE(fromCarrier_.waitFor("transportLeft"));
    EXPECT_TRUE(pumpUntil([] { return ListedPortIDs().empty(); }));

    // With the owner's port gone, the UUID is free for anyone.
    otherTells(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "MINE"}}));
    EXPECT_TRUE(pumpUntil([] { return ListedPortIDs().size() == 1; }));
}

// A port that was unregistered stays listed until the main queue detaches
// it: bytes for its UUID go to the port registered after it, whoever's.
TEST_F(NBXServiceTest, BytesForAUUIDGoToItsNewPortWhileTheOldOneLeaves) {
    other_ = connectApp(toOther_);
    struct Case {
        const char *what;
        std::shared_ptr<ipc::Connection> next;
    };
    const Case cases[] = {{"the same client", client_}, {"another client", other_}};
    for (const Case &c : cases) {
        tell(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "R-1"}}));
        settle();
        ASSERT_TRUE(pumpUntil([] { return ListedPortIDs().size() == 1; })) << c.what;
        const AcpPortID old = ListedPortIDs()[0];
        const size_t before = fromCarrier_.of("dataArrived").size();

        // Nothing pumps the main queue from here until the bytes are handed on.
        tell(request("ACPClientPortUnregisterStr", {{"ACPClientPortUUIDStr", "R-1"}}));
        settle();
        ASSERT_TRUE(c.next->send(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "R-1"}})));
        ASSERT_TRUE(c.next->send(
            request("dataArrived", {{"ACPClientPortUUIDStr", "R-1"}, {"data", Value(synPacket())}})));
        c.next->sendWithReplySync(request("deviceUUID"), 5s);  // handled by now

        ASSERT_TRUE(fromCarrier_.waitFor("dataArrived", before + 1)) << c.what;
        const AcpPortID arrivedAt = fromCarrier_.of("dataArrived")[before].get("portID")->uintValue();
        EXPECT_NE(arrivedAt, old) << c.what;
        EXPECT_TRUE(pumpUntil([&] { return ListedPortIDs() == std::vector<AcpPortID>{arrivedAt}; })) << c.what;

        ASSERT_TRUE(c.next->send(request("ACPClientPortUnregisterStr", {{"ACPClientPortUUIDStr", "R-1"}})));
        c.next->sendWithReplySync(request("deviceUUID"), 5s);
        ASSERT_TRUE(pumpUntil([] { return ListedPortIDs().empty() && ClientPortWorkerCount() == 0; })) << c.what;
    }
}

TEST_F(NBXServiceTest, RequestsForUnknownPortsAndEmptyDataAreRefused) {
    // Its bytes go nowhere.
    auto port = std::make_unique<CAcpPortClientPort>(
        "local", ipc::Connection::createForService("com.ovrin.test.nowhere", nullptr));
    AddPortToList(port.get());
    struct Case {
        const char *name;
        Value request;
        int64_t result;
    } cases[] = {
        {"empty data", request("transmitData", {{"portID", port->portID()}, {"data", Value(Bytes{})}}),
         kGeneralErrorSigned},
        {"no data", request("transmitData", {{"portID", port->portID()}}), kGeneralErrorSigned},
        {"unknown port", request("transmitData", {{"portID", port->portID() + 1}, {"data", Value(Bytes{1})}}),
         kGeneralErrorSigned},
        {"port 0", request("transmitData", {{"portID", uint64_t(0)}, {"data", Value(Bytes{1})}}), kGeneralErrorSigned},
        {"listed port", request("transmitData", {{"portID", port->portID()}, {"data", Value(Bytes{1})}}), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Value reply = ask(c.request);
        ASSERT_TRUE(reply.get("result"));
        EXPECT_EQ(reply.get("result")->intValue(), c.result);
    }
    port->m_bPacketParsingEnabled = false;
    EXPECT_EQ(
        ask(request("transmitData", {{"portID", port->portID()}, {"data", Value(Bytes{1})}})).get("result")->intValue(),
        kGeneralErrorSigned);

    Value lockout = ask(request("getPortLockout", {{"portID", port->portID() + 1}}));
    EXPECT_EQ(lockout.get("result")->uintValue(), kGeneralErrorUnsigned);
    EXPECT_EQ(lockout.get("bAuthLockout")->boolValue(true), false);
    tell(request("setPortLockout", {{"portID", port->portID()}}));
    lockout = ask(request("getPortLockout", {{"portID", port->portID()}}));
    EXPECT_EQ(lockout.get("result")->uintValue(), 0u);
    EXPECT_TRUE(lockout.get("bAuthLockout")->boolValue());

    Value adapter = ask(request("getHasQ31To30PinAdapter"));
    EXPECT_EQ(adapter.get("result")->uintValue(), kGeneralErrorUnsigned);

    // A request that needs a reply and carries no reply context is not served.
    platform::log::MemorySink sink;
    tell(request("transmitData", {{"portID", port->portID()}, {"data", Value(Bytes{1})}}));
    settle();
    EXPECT_TRUE(sink.contains("ERROR: Client sent kNBXTransmitDataStr nbx message without a reply context"));
    RemovePortFromList(port.get());
}

TEST_F(NBXServiceTest, ListStatesGiveTheDeviceUUID) {
    Value reply = ask(request("deviceUUID"));
    EXPECT_FALSE(reply.get("isValid")->boolValue(true));
    EXPECT_FALSE(reply.contains("uuid"));
    tell(request("accylinkdTransportListStates", {{"transportListContainsItems", true}}));
    reply = ask(request("deviceUUID"));
    EXPECT_TRUE(reply.get("isValid")->boolValue());
    EXPECT_TRUE(Value::Uuid::fromString(reply.get("uuid")->stringValue()));
}

TEST_F(NBXServiceTest, PowerTogglesOnlyForTheSerialPortType) {
    // The switch-on delay passes on the test clock, moved by the test alone.
    auto clock = platform::dispatch::TestClock::install();
    auto manager = publishManager({.primaryPort = 9});
    server_->updatePortManagers();
    // A serial port of manager 9.
    struct Wired : AcpTransport {
        Wired() : AcpTransport(4, 9) {}
        ~Wired() override { leavePortList(); }
        int32_t PortTransmitData(const uint8_t *, size_t, bool, const Value &) override { return 0; }
        bool IsTransientPort() const override { return false; }
        int GetPortType() const override { return kAcpPortTypeSerial; }
    } wired;
    AddPortToList(&wired);
    tell(request("accessoryPowerToggle", {{"portID", wired.portID()}, {"portType", uint64_t(1)}}));
    tell(request("accessoryPowerDisable", {{"portID", wired.portID()}, {"portType", uint64_t(0)}}));
    settle();
    EXPECT_EQ(countPower(manager, kACPAccPowerOff), 0u);
    tell(request("accessoryPowerToggle", {{"portID", wired.portID()}, {"portType", uint64_t(0)}}));
    settle();
    EXPECT_EQ(manager->powerMode(), kACPAccPowerOff);
    clock->advance(std::chrono::milliseconds(kACPAccPowerRestoreDelayMs));
    EXPECT_TRUE(pumpUntilAtThisTime([&] { return manager->powerMode() == kACPAccPowerOn; }, 5s));
    RemovePortFromList(&wired);
}

// accylinkd switching a USB accessory's power off ends the USB host port;
// the request for another port type leaves it be.
TEST_F(NBXServiceTest, PowerDisableEndsTheUSBHostPort) {
    namespace dr = platform::devreg;
    dr::SimulatedUSBDevice::Interface interface;
    interface.alternates = {{{0x82, dr::kUSBBulk, 64, 0}, {0x03, dr::kUSBBulk, 64, 0}}};
    interface.properties = {{kAcpUSBSupportsACPKey, Value(true)}};
    auto device = dr::SimulatedUSBDevice::publish({.interfaces = {interface}});
    ASSERT_TRUE(device);
    ASSERT_TRUE(pumpUntil([&] { return server_->usbHostPort() != nullptr; }));
    const AcpPortID id = server_->usbHostPort()->portID();
    EXPECT_TRUE(device->isOpen(0));

    tell(request("accessoryPowerDisable", {{"portID", id}, {"portType", uint64_t(0)}}));
    settle();
    pumpFor(50ms);
    EXPECT_NE(server_->usbHostPort(), nullptr);
    EXPECT_TRUE(device->isOpen(0));

    tell(request("accessoryPowerDisable", {{"portID", id}, {"portType", uint64_t(1)}}));
    settle();
    EXPECT_EQ(server_->usbHostPort(), nullptr);
    EXPECT_TRUE(pumpUntil([&] { return USBHostPortCount() == 0 && !device->isOpen(0); }));
    EXPECT_TRUE(ListedPortIDs().empty());
}

TEST_F(NBXServiceTest, LosingAccylinkdDropsItsClientPortsAndCallsAgainLater) {
    // The restore delay passes on the test clock, moved by the test alone.
    auto clock = platform::dispatch::TestClock::install();
    tell(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "L-1"}}));
    tell(request("dataArrived", {{"ACPClientPortUUIDStr", "L-1"}, {"data", Value(synPacket())}}));
    ASSERT_TRUE(fromCarrier_.waitFor("dataArrived"));
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);
    {
        std::lock_guard lock(peersMutex_);
        for (auto &p : accylinkdPeers_) p->cancel();
    }
    // The link-protocol port is gone, power is off, and 1.25 s later power
    // is back and a new connection is made.
    EXPECT_TRUE(pumpUntilAtThisTime([] { return ListedPortIDs().empty(); }));
    EXPECT_TRUE(pumpUntilAtThisTime([&] { return countPower(primary_, kACPAccPowerOff) >= 1; }));
    // The loss is handled on the shutdown queue, the restore timer armed last.
    ASSERT_TRUE(pumpUntilAtThisTime([&] { return server_->accylinkdConnection() == nullptr; }));
    ASSERT_TRUE(pumpPast(server_->shutdownQueue()));
    clock->advance(std::chrono::milliseconds(kACPAccPowerRestoreDelayMs));
    EXPECT_TRUE(pumpUntilAtThisTime([&] { return primary_->powerMode() == kACPAccPowerOn; }, 5s));
    EXPECT_TRUE(pumpUntilAtThisTime([&] { return server_->accylinkdConnection() != nullptr; }));
}

class NoInCarCapabilityTest : public NBXServiceTest {
  protected:
    Value::Dictionary deviceFacts() override { return {{kACPPlenarCapabilityFact, false}}; }
};

TEST_F(NoInCarCapabilityTest, ClientPortRequestsChangeNothingAndSayWhyOnce) {
    platform::log::MemorySink sink;
    tell(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "N-1"}}));
    tell(request("dataArrived", {{"ACPClientPortUUIDStr", "N-1"}, {"data", Value(synPacket())}}));
    settle();
    pumpFor(50ms);
    EXPECT_TRUE(ListedPortIDs().empty());
    EXPECT_TRUE(fromCarrier_.of("dataArrived").empty());
    EXPECT_EQ(sink.count("this device has no client ports (device fact \"PlenarCapability\" is not true)"), 1u);
}

}  // namespace
