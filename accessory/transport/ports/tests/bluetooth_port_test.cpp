// The Bluetooth ports against the Bluetooth stack's core run in process:
// devices whose accessory-link profile connects get a port on their serial
// node, and lose it when the profile, the radio or the session goes.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "accessory/transport/ports/bluetooth_port.h"
#include "accessory/transport/ports/tests/test_host.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

namespace bt = platform::bluetooth;
using corvel::testing::waitUntil;
using platform::Value;
using test::Bytes;
using test::RecordingHost;

// Lock-outs outlive a case: each case uses devices of its own.
bt::Address device(uint8_t n) { return {0x00, 0x1b, 0xdc, 0x0b, 0x00, n}; }

class BluetoothPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{bt::kSessionEntitlement, true}, {bt::kControlEntitlement, true}}}}));
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set(kAcp2CapabilityFact, true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        auto listener = platform::ipc::Listener::create(bt::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.bt"));
        ASSERT_TRUE(listener);
        stack_ = bt::BluetoothServer::createWithListener(listener);
        AcpTransportSetHost(host_);
        BTPortsConfigure(deletions_, [this] { return shuttingDown_.load(); });
    }
    void TearDown() override {
        shuttingDown_ = true;
        DetachFromBluetoothService();
        EXPECT_EQ(BTPortCount(), 0u);
        if (stack_) stack_->cancel();
        AcpTransportSetHost(nullptr);
        BTPortsConfigure(nullptr, nullptr);
    }

    void addDevice(const bt::Address &a, uint32_t services, bool connected) {
        stack_->addDevice({a, "Car", services, connected});
    }
    void attach() {
        ASSERT_TRUE(AttachToBluetoothService());
    }
    CAcpPortBT *portOf(const bt::Address &a) {
        CAcpPortBT *found = nullptr;
        ForEachListedPort([&](AcpTransport &p) {
            if (auto *b = dynamic_cast<CAcpPortBT *>(&p); b && b->device() == a) found = b;
        });
        return found;
    }
    bool hasPort(const bt::Address &a) {
        std::lock_guard lock(AcpPortListLock());
        return portOf(a) != nullptr;
    }
    // Waits until the deletions queued so far have run.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            bt::deviceStates();  // the stack has sent its events
            deletions_->sync([] {});
        }
    }
    size_t transportLeftCount() {
        size_t n = 0;
        for (auto &m : host_->messages())
            if (m.get("requestType")->stringValue() == "transportLeft") ++n;
        return n;
    }
    // What the device end of the node reads within a while.
    static Bytes readNode(int fd, size_t want) {
        Bytes got;
        uint8_t buf[4096];
        while (got.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<bt::BluetoothServer> stack_;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<platform::dispatch::Queue> deletions_ = platform::dispatch::Queue::createSerial("test.deletions");
    std::atomic<bool> shuttingDown_{false};
};

TEST_F(BluetoothPortTest, AConnectedDeviceCarriesTheLinkBothWaysUntilItsProfileGoes) {
    const auto car = device(1);
    addDevice(car, bt::kServiceAccessoryLink | bt::kServiceHID, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return hasPort(car); }));
    platform::FileDescriptor node = bt::deviceNode(car);
    ASSERT_TRUE(node.valid());

    const Bytes syn = test::synPacket();
    ASSERT_EQ(write(node.get(), syn.data(), syn.size()), static_cast<ssize_t>(syn.size()));
    ASSERT_TRUE(host_->waitMessages(1));
    auto m = host_->messages()[0];
    EXPECT_EQ(m.get("requestType")->stringValue(), "dataArrived");
    EXPECT_EQ(*m.get("data")->asData(), syn);
    EXPECT_EQ(*m.get("macAddr")->asData(), Bytes(car.begin(), car.end()));
    EXPECT_EQ(m.get("portType")->uintValue(), 2u);

    {
        std::lock_guard lock(AcpPortListLock());
        CAcpPortBT *port = portOf(car);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->PortTransmitData(nullptr, 0, false, Value()), 22);
        // More than the node takes at once: the whole of it arrives.
        Bytes big(200000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
        Bytes got;
        std::thread reader([&] { got = readNode(node.get(), big.size()); });
        EXPECT_EQ(port->PortTransmitData(big.data(), big.size(), false, Value()), 0);
        reader.join();
        EXPECT_EQ(got, big);
    }
    EXPECT_EQ(bt::deviceState(car)->tokensOutstanding, 1u);

    // The HID profile going is not the accessory's.
    ASSERT_TRUE(bt::setConnectedServices(car, bt::kServiceAccessoryLink));
    settle();
    EXPECT_TRUE(hasPort(car));
    ASSERT_TRUE(bt::setConnectedServices(car, 0));
    ASSERT_TRUE(waitUntil([&] { return BTPortCount() == 0; }));
    EXPECT_FALSE(hasPort(car));
    EXPECT_EQ(transportLeftCount(), 1u);
    EXPECT_EQ(bt::deviceState(car)->tokensOutstanding, 0u);

    // Its handle has left the known devices: it may connect again.
    ASSERT_TRUE(bt::setConnectedServices(car, bt::kServiceAccessoryLink));
    EXPECT_TRUE(waitUntil([&] { return hasPort(car); }));
}

TEST_F(BluetoothPortTest, OnlyDevicesWithTheAccessoryProfileGetOnePortEach) {
    const auto car = device(2), headset = device(3);
    addDevice(car, bt::kServiceAccessoryLink, true);
    addDevice(headset, bt::kServiceHandsFree | bt::kServiceAudioSink, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return hasPort(car); }));
    // A second connect of the same device finds it known.
    BTServiceCallback(car, bt::kServiceAccessoryLink, bt::kServiceEventClassConnection, bt::kServiceEventConnected, 0);
    BTServiceCallback(headset, bt::kServiceHandsFree, bt::kServiceEventClassConnection, bt::kServiceEventConnected, 0);
    settle();
    EXPECT_EQ(BTPortCount(), 1u);
    EXPECT_FALSE(hasPort(headset));
    // A disconnect of another mask deletes nothing.
    BTServiceCallback(car, bt::kServiceHID, bt::kServiceEventClassDisconnection, bt::kServiceEventDisconnected, 0);
    settle();
    EXPECT_TRUE(hasPort(car));
}

TEST_F(BluetoothPortTest, TheRadioOffAndALostSessionDeleteThePorts) {
    const auto a = device(4), b = device(5);
    addDevice(a, bt::kServiceAccessoryLink, true);
    addDevice(b, bt::kServiceAccessoryLink, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return BTPortCount() == 2; }));
    ASSERT_TRUE(bt::setModulePower(false));
    ASSERT_TRUE(waitUntil([&] { return BTPortCount() == 0; }));
    ASSERT_TRUE(bt::setModulePower(true));
    ASSERT_TRUE(waitUntil([&] { return hasPort(a) && hasPort(b); }));

    // The stack restarting ends the session: the ports go and a new session
    // finds the devices again.
    auto idOf = [&](const bt::Address &d) {
        std::lock_guard lock(AcpPortListLock());
        CAcpPortBT *p = portOf(d);
        return p ? p->portID() : 0;
    };
    const AcpPortID before = idOf(a);
    ASSERT_TRUE(bt::endSessions());
    ASSERT_TRUE(waitUntil([&] { return idOf(a) != 0 && idOf(a) != before && idOf(b) != 0; }));
    EXPECT_EQ(BTPortCount(), 2u);
    EXPECT_EQ(bt::deviceState(a)->tokensOutstanding, 1u);
}

// With no stack to reach, every session ends at once: the tries wait, the
// pause doubling, instead of spinning on the stack's socket.
TEST_F(BluetoothPortTest, WithNoStackTheTriesArePaced) {
    stack_->cancel();
    stack_.reset();
    // The pause passes on the test clock: it moves only from one deadline
    // to the next, and only while no second try has come.
    auto clock = platform::dispatch::TestClock::install();
    platform::log::MemorySink sink;
    auto tries = [&] { return sink.count("corvel-btd"); };
    attach();
    ASSERT_TRUE(waitUntil([&] { return tries() >= 1; }));
    const size_t first = tries();
    const auto firstSeen = clock->now();
    ASSERT_TRUE(waitUntil([&] {
        if (tries() > first) return true;
        if (auto next = clock->nextDeadline(); next && *next > clock->now()) clock->advance(*next - clock->now());
        return tries() > first;
    }));
    // The first pause is half a second; a spin would try again at once.
    EXPECT_GE(clock->now() - firstSeen, std::chrono::milliseconds(450));
}

TEST_F(BluetoothPortTest, APortDeletedAsSoonAsItsThreadStartsStillGoes) {
    // Deletion wakes the receive thread through a descriptor it polls, so a
    // port deleted before its thread first waits is not left hanging.
    const auto flicker = device(10);
    addDevice(flicker, bt::kServiceAccessoryLink, false);
    attach();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(bt::setConnectedServices(flicker, bt::kServiceAccessoryLink));
        ASSERT_TRUE(bt::setConnectedServices(flicker, 0));
    }
    settle();
    EXPECT_TRUE(waitUntil([&] { return BTPortCount() == 0 && bt::deviceState(flicker)->tokensOutstanding == 0; }));
}

TEST_F(BluetoothPortTest, AReconnectWhileTheOldPortIsOnItsWayOutGetsAPort) {
    const auto car = device(11);
    addDevice(car, bt::kServiceAccessoryLink, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return hasPort(car); }));
    platform::log::MemorySink log;
    deletions_->suspend();
    ASSERT_TRUE(bt::setConnectedServices(car, 0));
    ASSERT_TRUE(waitUntil([&] { return !hasPort(car); }));
    ASSERT_TRUE(bt::setConnectedServices(car, bt::kServiceAccessoryLink));
    // The connect found the device still known.
    ASSERT_TRUE(waitUntil([&] { return log.contains("already connected Acp BT device"); }));
    EXPECT_FALSE(hasPort(car));
    deletions_->resume();
    EXPECT_TRUE(waitUntil([&] { return hasPort(car); }));
    EXPECT_EQ(BTPortCount(), 1u);
}

TEST_F(BluetoothPortTest, ALockedOutDeviceIsDisconnectedAndRefusedOnReconnect) {
    const auto car = device(6);
    addDevice(car, bt::kServiceAccessoryLink, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return hasPort(car); }));
    // The lock-out is the process's for its whole time: the case lets it run
    // out on the test clock, so that the device is its own again next time.
    auto clock = platform::dispatch::TestClock::install();
    {
        std::lock_guard lock(AcpPortListLock());
        portOf(car)->LockoutPort();
    }
    EXPECT_TRUE(IsBTAddressLockedOut(car));
    ASSERT_TRUE(waitUntil([&] { return BTPortCount() == 0; }));
    EXPECT_EQ(bt::deviceState(car)->connectedServices, 0u);
    const uint32_t disconnects = bt::deviceState(car)->disconnectRequests;
    ASSERT_TRUE(bt::setConnectedServices(car, bt::kServiceAccessoryLink));
    EXPECT_TRUE(waitUntil([&] { return bt::deviceState(car)->disconnectRequests == disconnects + 1; }));
    settle();
    EXPECT_FALSE(hasPort(car));
    EXPECT_EQ(bt::deviceState(car)->connectedServices, 0u);
    clock->advance(std::chrono::seconds(kAcpLockoutSeconds + 1));
    EXPECT_FALSE(IsBTAddressLockedOut(car));
}

TEST_F(BluetoothPortTest, AuthenticationResultsReachTheHIDDriverOnlyWithAFunction) {
    const auto car = device(7);
    addDevice(car, bt::kServiceAccessoryLink | bt::kServiceHID, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return hasPort(car); }));
    std::lock_guard lock(AcpPortListLock());
    CAcpPortBT *port = portOf(car);
    ASSERT_TRUE(port);
    port->SetHIDFunction(10);
    EXPECT_EQ(port->hidFunction(), kAcpBTNoHIDFunction);
    port->HandleAuthenticationPassed();
    EXPECT_EQ(bt::deviceState(car)->hidType, -1);
    port->SetHIDFunction(3);
    port->SetHIDFunction(12);  // refused: 3 stays
    port->HandleAuthenticationPassed();
    EXPECT_TRUE(bt::deviceState(car)->hidAuthenticated);
    EXPECT_EQ(bt::deviceState(car)->hidType, 3);
    port->HandleAuthenticationFailed();
    EXPECT_FALSE(bt::deviceState(car)->hidAuthenticated);
}

TEST_F(BluetoothPortTest, DisconnectingByReasonTakesAllOrTheLinkSpeakers) {
    const auto speaker = device(8), silent = device(9);
    addDevice(speaker, bt::kServiceAccessoryLink, true);
    addDevice(silent, bt::kServiceAccessoryLink, true);
    attach();
    ASSERT_TRUE(waitUntil([&] { return hasPort(speaker) && hasPort(silent); }));
    platform::FileDescriptor node = bt::deviceNode(speaker);
    const Bytes syn = test::synPacket();
    ASSERT_EQ(write(node.get(), syn.data(), syn.size()), static_cast<ssize_t>(syn.size()));
    ASSERT_TRUE(host_->waitMessages(1));
    DisconnectBTPorts(2);
    ASSERT_TRUE(waitUntil([&] { return !hasPort(speaker) && BTPortCount() == 1; }));
    EXPECT_TRUE(hasPort(silent));
    EXPECT_EQ(transportLeftCount(), 1u);
    DisconnectBTPorts(3);
    EXPECT_TRUE(waitUntil([&] { return BTPortCount() == 0; }));
}

}  // namespace
}  // namespace accessory
