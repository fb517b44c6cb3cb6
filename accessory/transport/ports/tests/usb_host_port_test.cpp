// The USB host port against a simulated USB device in a registry run in
// process: the pool's shape, the stream of bulk reads into "dataArrived",
// reads paced by the interrupt pipe, writes up to the outstanding limit,
// what the device is told once the accessory passed, and the port's end.

#include "accessory/transport/ports/usb_host_port.h"

#include <gtest/gtest.h>
#include <unistd.h>


#include <filesystem>
#include <thread>

#include "accessory/transport/ports/tests/test_host.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tests/support/thread_starts.h"

namespace accessory {
namespace {

namespace dr = platform::devreg;
using corvel::testing::waitUntil;
using platform::Value;
using test::Bytes;
using test::RecordingHost;
using namespace std::chrono_literals;

constexpr uint8_t kIntr = 0x81, kIn = 0x82, kOut = 0x03;
constexpr uint8_t kInterfaceNumber = 0;

TEST(USBHostPoolLayoutTest, BufferCountsFollowSpeedAndPacketSize) {
    struct Case {
        uint8_t speed;
        uint16_t maxPacket;
        uint32_t cacheLine;
        uint32_t readSize, stride, count;
    } cases[] = {
        {dr::kUSBDeviceSpeedFull, 64, 64, 1024, 1104, 8},    {dr::kUSBDeviceSpeedHigh, 64, 64, 1024, 1104, 60},
        {dr::kUSBDeviceSpeedFull, 8192, 64, 4096, 4176, 2},  {dr::kUSBDeviceSpeedHigh, 512, 64, 1024, 1104, 60},
        {dr::kUSBDeviceSpeedFull, 2048, 128, 2048, 2192, 4}, {dr::kUSBDeviceSpeedLow, 8, 32, 1024, 1072, 8},
    };
    for (const auto &c : cases) {
        const AcpUSBHostPoolLayout l = AcpUSBHostPoolLayoutFor(c.speed, c.maxPacket, c.cacheLine);
        SCOPED_TRACE(testing::Message() << "speed " << int(c.speed) << " packet " << c.maxPacket);
        EXPECT_EQ(l.readSize, c.readSize);
        EXPECT_EQ(l.stride, c.stride);
        EXPECT_EQ(l.count, c.count);
    }
}

class USBHostPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{dr::kModifyEntitlement, Value(true)}, {dr::kPublishEntitlement, Value(true)}}}}));
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set(kAcp2CapabilityFact, true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        platform::Error error;
        registry_ = dr::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
        AcpTransportSetHost(host_);
    }
    void TearDown() override {
        stop();
        device_.reset();
        AcpTransportSetHost(nullptr);
        if (registry_) registry_->cancel();
    }

    void plug(uint8_t speed, bool withInterrupt) {
        dr::SimulatedUSBDevice::Interface i;
        i.number = kInterfaceNumber;
        i.interfaceSubClass = 0xF0;
        i.alternates = {{{kIn, dr::kUSBBulk, 64, 0}, {kOut, dr::kUSBBulk, 64, 0}}};
        if (withInterrupt) i.alternates[0].insert(i.alternates[0].begin(), {kIntr, dr::kUSBInterrupt, 8, 4});
        i.properties = {{kAcpUSBSupportsACPKey, Value(true)}};
        device_ = dr::SimulatedUSBDevice::publish({.speed = speed, .interfaces = {i}});
        ASSERT_TRUE(device_);
        dr::io_service_t service = dr::IOServiceGetMatchingService(
            dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(device_->interfaceEntryID(kInterfaceNumber)));
        auto interface = dr::USBInterface::create(service);
        dr::IOObjectRelease(service);
        ASSERT_TRUE(interface);
        ASSERT_EQ(interface->open(), dr::kIOReturnSuccess);
        AcpUSBHostPipes pipes;
        ASSERT_EQ(AcpUSBHostReadPipes(*interface, &pipes), dr::kIOReturnSuccess);
        ASSERT_TRUE(pipes.usable());
        EXPECT_EQ(pipes.interruptPipe, withInterrupt ? 1 : 0);
        AcpTransport *port =
            StartUSBHostPort(interface, speed, pipes.interruptPipe, pipes.bulkInPipe, pipes.bulkOutPipe,
                             pipes.interruptMaxPacket, pipes.bulkInMaxPacket, pipes.bulkOutMaxPacket);
        ASSERT_TRUE(port);
        port_ = dynamic_cast<CAcpPortUSBHost *>(port);
        ASSERT_TRUE(port_);
        AddPortToList(port_);
    }
    void stop() {
        if (!port_) return;
        NotifyTransportLeft(port_);
        StopUSBHostPort(port_);
        port_ = nullptr;
        EXPECT_TRUE(waitUntil([] { return USBHostPortCount() == 0; }));
    }
    static Value transmit(const Bytes &bytes) {
        Value m = Value::dictionary();
        m.set("requestType", "transmitData");
        m.set("data", Value(bytes));
        return m;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<dr::server::Daemon> registry_;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<dr::SimulatedUSBDevice> device_;
    CAcpPortUSBHost *port_ = nullptr;
};

// Every buffer is out reading; the stream arrives whole, in order, as
// "dataArrived" with the device's registry ID, however it is cut.
TEST_F(USBHostPortTest, ABulkStreamArrivesWholeWithTheDeviceID) {
    plug(dr::kUSBDeviceSpeedFull, false);
    const uint32_t count = port_->layout().count;
    EXPECT_EQ(count, AcpUSBHostPoolLayoutFor(dr::kUSBDeviceSpeedFull, 64, AcpUSBHostCacheLineSize()).count);
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIn, count, 5s));

    Bytes stream = test::synPacket();
    for (size_t i = 0; stream.size() < 40000; ++i) stream.push_back(static_cast<uint8_t>(i * 7));
    // Transfers shorter and longer than a read, more of them than buffers.
    for (size_t off = 0, n = 1; off < stream.size(); off += n, n = n * 3 % 2500 + 1) {
        n = std::min(n, stream.size() - off);
        ASSERT_EQ(device_->feed(kInterfaceNumber, kIn, Bytes(stream.begin() + off, stream.begin() + off + n)),
                  dr::kIOReturnSuccess);
    }
    ASSERT_TRUE(waitUntil([&] { return host_->dataArrived().size() >= stream.size(); }));
    EXPECT_EQ(host_->dataArrived(), stream);
    for (const Value &m : host_->messages()) {
        EXPECT_EQ(m.get("usbDevID")->uintValue(), device_->entryID());
        EXPECT_EQ(m.get("portType")->uintValue(), uint64_t(kAcpPortTypeUSB));
        EXPECT_EQ(m.get("portNumber")->uintValue(), 2u);
        EXPECT_EQ(m.get("portManagerNumber")->uintValue(), 1u);
    }
    // The buffers all came back: reading again, or free. A buffer the
    // receive thread hands back after the last completion and retry stays
    // free until the next completion, so not every one need be out.
    EXPECT_TRUE(waitUntil([&] {
        const size_t out = device_->outstanding(kInterfaceNumber, kIn);
        return out >= 1 && out + port_->freeBuffers() == count;
    })) << device_->outstanding(kInterfaceNumber, kIn) << " reading, " << port_->freeBuffers() << " free";
}

// With an interrupt pipe, a read goes out per announcement, and at once
// again after a read that filled its buffer.
TEST_F(USBHostPortTest, AnInterruptPipePacesTheReads) {
    plug(dr::kUSBDeviceSpeedHigh, true);
    EXPECT_TRUE(port_->interruptDriven());
    EXPECT_EQ(port_->layout().count, 60u);
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIntr, 1, 5s));
    EXPECT_EQ(device_->outstanding(kInterfaceNumber, kIn), 0u);

    ASSERT_EQ(device_->feed(kInterfaceNumber, kIntr, {1}), dr::kIOReturnSuccess);
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIn, 1, 5s));
    // The interrupt read is armed again.
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIntr, 1, 5s));
    EXPECT_EQ(device_->outstanding(kInterfaceNumber, kIn), 1u);

    const uint32_t readSize = port_->layout().readSize;
    Bytes full = test::synPacket();
    full.resize(readSize, 0x11);
    ASSERT_EQ(device_->feed(kInterfaceNumber, kIn, full), dr::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return host_->dataArrived().size() == readSize; }));
    // A full read: the next is out without an announcement.
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIn, 1, 5s));
    ASSERT_EQ(device_->feed(kInterfaceNumber, kIn, {0x22, 0x23}), dr::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return host_->dataArrived().size() == readSize + 2; }));
    // A short one: nothing more until the accessory announces again.
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIntr, 1, 5s));
    EXPECT_EQ(device_->outstanding(kInterfaceNumber, kIn), 0u);
}

// Writes go out asynchronously up to 120 outstanding; the 121st waits for
// the device.
TEST_F(USBHostPortTest, TheWriteBeyondTheOutstandingLimitIsSynchronous) {
    plug(dr::kUSBDeviceSpeedFull, false);
    EXPECT_EQ(port_->PortTransmitData(nullptr, 0, false, Value::dictionary()), 6) << "no data";
    ASSERT_EQ(port_->PortTransmitData(nullptr, 0, false, transmit({1, 2, 3})), 0);
    ASSERT_TRUE(device_->waitForWritten(kInterfaceNumber, kOut, 3, 5s));
    EXPECT_TRUE(waitUntil([&] { return port_->writesOutstanding() == 0; }));
    device_->takeWritten(kInterfaceNumber, kOut);

    // Held past the writes' time-outs, however slowly they are issued.
    device_->setTimeoutsEnabled(false);
    device_->holdOut(kInterfaceNumber, kOut, true);
    for (uint32_t i = 0; i < kAcpUSBHostWritesOutstandingLimit; ++i)
        ASSERT_EQ(port_->PortTransmitData(nullptr, 0, false, transmit({static_cast<uint8_t>(i)})), 0);
    EXPECT_EQ(port_->writesOutstanding(), kAcpUSBHostWritesOutstandingLimit);
    std::atomic<bool> returned{false};
    std::atomic<int32_t> result{-1};
    std::thread writer([&] {
        result = port_->PortTransmitData(nullptr, 0, false, transmit({0xEE}));
        returned = true;
    });
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kOut, kAcpUSBHostWritesOutstandingLimit + 1, 5s));
    EXPECT_FALSE(returned.load()) << "the 121st write returned before the device took it";
    device_->holdOut(kInterfaceNumber, kOut, false);
    writer.join();
    EXPECT_EQ(result.load(), 0);
    const Bytes written = device_->takeWritten(kInterfaceNumber, kOut);
    ASSERT_EQ(written.size(), kAcpUSBHostWritesOutstandingLimit + 1);
    EXPECT_EQ(written.back(), 0xEE);
    EXPECT_TRUE(waitUntil([&] { return port_->writesOutstanding() == 0; }));
}

// A pass gives the device "Authenticated" and the interfaces' properties;
// interface numbers accylinkd sends above a byte, and HID functions above
// 9, are refused.
TEST_F(USBHostPortTest, APassTellsTheDeviceItsInterfaces) {
    plug(dr::kUSBDeviceSpeedFull, false);
    struct Case {
        const char *what;
        std::function<void()> call;
    } refused[] = {
        {"NCM on interface 256", [&] { port_->HandleNCMSupport(true, 256); }},
        {"NCM on a negative interface", [&] { port_->HandleNCMSupport(true, -1); }},
        {"HID on interface 2^32", [&] { port_->AddInterfaceAndHIDFunction(uint64_t{1} << 32, 2); }},
        {"HID on interface 300", [&] { port_->AddInterfaceAndHIDFunction(300, 2); }},
        {"HID function 10", [&] { port_->AddInterfaceAndHIDFunction(1, 10); }},
        {"no NCM", [&] { port_->HandleNCMSupport(false, 3); }},
    };
    for (auto &c : refused) {
        c.call();
        EXPECT_TRUE(port_->interfaceProperties().empty()) << c.what;
    }

    port_->HandleAuthenticationPassed();
    ASSERT_TRUE(device_->waitForProperty(dr::kUSBAuthenticatedKey, 5s));
    EXPECT_EQ(device_->properties().at(dr::kUSBAuthenticatedKey), Value(true));
    EXPECT_EQ(device_->properties().count(dr::kUSBInterfacePropertiesKey), 0u) << "no interfaces yet";

    port_->HandleNCMSupport(true, 3);
    port_->AddInterfaceAndHIDFunction(1, 4);
    port_->AddInterfaceAndHIDFunction(255, 9);
    const Value::Array props = port_->interfaceProperties();
    ASSERT_EQ(props.size(), 256u);
    EXPECT_EQ(props[0], Value(Value::Dictionary{}));
    EXPECT_EQ(props[1], Value(Value::Dictionary{{kAcpUSBHIDAccessoryCategoryKey, Value(4)}}));
    EXPECT_EQ(props[3], Value(Value::Dictionary{{kAcpUSBNetworkInterfaceFlagsKey, Value(0x20000000)}}));
    port_->HandleAuthenticationPassed();
    ASSERT_TRUE(device_->waitForProperty(dr::kUSBInterfacePropertiesKey, 5s));
    EXPECT_EQ(device_->properties().at(dr::kUSBInterfacePropertiesKey), Value(props));

    port_->HandleAuthenticationFailed();
    EXPECT_TRUE(waitUntil([&] { return device_->properties().at(dr::kUSBAuthenticatedKey) == Value(false); }));
    port_->HandleAuthenticationPassed();
    EXPECT_TRUE(waitUntil([&] { return device_->properties().at(dr::kUSBAuthenticatedKey) == Value(true); }));
    // The port's end takes it back and closes the interface.
    stop();
    EXPECT_EQ(device_->properties().at(dr::kUSBAuthenticatedKey), Value(false));
    EXPECT_FALSE(device_->isOpen(kInterfaceNumber));
}

// A device that goes ends every read; the port then stops cleanly, and
// what was queued before still arrives.
TEST_F(USBHostPortTest, ARemovedDeviceEndsTheReadsAndThePortStops) {
    plug(dr::kUSBDeviceSpeedFull, false);
    ASSERT_TRUE(device_->waitForOutstanding(kInterfaceNumber, kIn, port_->layout().count, 5s));
    const Bytes syn = test::synPacket();
    ASSERT_EQ(device_->feed(kInterfaceNumber, kIn, syn), dr::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return host_->dataArrived() == syn; }));
    device_->remove();
    EXPECT_EQ(device_->outstanding(kInterfaceNumber, kIn), 0u);
    EXPECT_EQ(port_->PortTransmitData(nullptr, 0, false, transmit({1})), 5);
    stop();
    EXPECT_EQ(USBHostPortCount(), 0u);
}

// A port whose event thread cannot start stops at once rather than ending
// accycarrierd. Made in a process of its own, in which no thread may start
// once the device is published.
TEST_F(USBHostPortTest, APortWhoseEventThreadCannotStartStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The record of a published device's interface, as the server makes it.
    auto recordOfPublishedDevice = [this](AcpUSBHostCreationRecord *record) {
        dr::SimulatedUSBDevice::Interface i;
        i.number = kInterfaceNumber;
        i.interfaceSubClass = 0xF0;
        i.alternates = {{{kIn, dr::kUSBBulk, 64, 0}, {kOut, dr::kUSBBulk, 64, 0}}};
        i.properties = {{kAcpUSBSupportsACPKey, Value(true)}};
        device_ = dr::SimulatedUSBDevice::publish({.speed = dr::kUSBDeviceSpeedFull, .interfaces = {i}});
        if (!device_) return false;
        dr::io_service_t service = dr::IOServiceGetMatchingService(
            dr::kIOMasterPortDefault, dr::IORegistryEntryIDMatching(device_->interfaceEntryID(kInterfaceNumber)));
        record->interface = dr::USBInterface::create(service);
        dr::IOObjectRelease(service);
        AcpUSBHostPipes pipes;
        if (!record->interface || record->interface->open() != dr::kIOReturnSuccess ||
            AcpUSBHostReadPipes(*record->interface, &pipes) != dr::kIOReturnSuccess)
            return false;
        record->queue = platform::dispatch::Queue::createSerial("test.usbhost.owner");
        record->bulkInPipe = pipes.bulkInPipe;
        record->bulkOutPipe = pipes.bulkOutPipe;
        record->bulkInMaxPacket = pipes.bulkInMaxPacket;
        record->bulkOutMaxPacket = pipes.bulkOutMaxPacket;
        return true;
    };
    EXPECT_EXIT(
        {
            ::alarm(10);
            AcpUSBHostCreationRecord record;
            if (!recordOfPublishedDevice(&record)) std::_Exit(2);
            if (!corvel::testing::refuseThreadStarts()) std::_Exit(2);
            auto *port = new CAcpPortUSBHost(record);
            std::_Exit(port->stopping() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace accessory
