// USB host access against a simulated device and a daemon in this process:
// finding interfaces, control requests, pipe work with its time-outs,
// stalls and removal, and completions on the caller's run loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/usb.h"
#include "platform/devreg/usb_simulated.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::devreg;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

// Runs the host-side USB classes against a simulated device and checks each transfer from both
// ends. A test describes a device, publishes it and talks to it through a device or interface
// object, while the simulated side feeds, holds, stalls or removes it. Completions arrive on
// another thread, are gathered under a lock, and the test thread waits for their count. Host calls
// name a pipe by its place in the current setting, but the simulated device takes an interface
// number and an endpoint address: on the accessory interface, pipe 2 is kIn and pipe 3 is kOut.
constexpr uint8_t kIn = 0x81, kOut = 0x02, kIntr = 0x83;

// A thread with a run loop, for event sources.
class LoopThread {
  public:
    // RunLoop::current() belongs to the calling thread, so the new thread fetches its own loop and
    // passes the pointer back through the promise. The constructor blocks until then, which means
    // loop() is usable as soon as the object exists.
    LoopThread() {
        std::promise<dispatch::RunLoop *> ready;
        auto f = ready.get_future();
        thread_ = std::thread([&ready, this] {
            // Stored before the promise is fulfilled, so whoever gets past the constructor's wait
            // also sees the id.
            id_ = std::this_thread::get_id();
            ready.set_value(&dispatch::RunLoop::current());
            dispatch::RunLoop::current().run();
        });
        loop_ = f.get();
    }
    ~LoopThread() {
        // The thread ends when run() returns, so the loop is stopped before the join; the other
        // way round the join would wait on a loop nobody ends.
        loop_->stop();
        thread_.join();
    }
    dispatch::RunLoop &loop() { return *loop_; }
    std::thread::id id() const { return id_; }

  private:
    std::thread thread_;
    std::thread::id id_;
    dispatch::RunLoop *loop_ = nullptr;
};

// Completions as they came, and on which thread.
struct Completions {
    struct One {
        IOReturn status;
        uint32_t length;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<One> seen;
    // The callback keeps a bare pointer to this object, which must therefore outlive each transfer
    // it is given to. One object can serve several transfers, and their results are appended in
    // the order they arrive.
    USBCompletion make() {
        return [this](IOReturn status, uint32_t length) {
            std::lock_guard lock(mutex);
            seen.push_back({status, length, std::this_thread::get_id()});
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    // Returns a copy made under the lock. An index past the end throws, so tests first wait for
    // the count they need.
    One at(size_t i) {
        std::lock_guard lock(mutex);
        return seen.at(i);
    }
};

// Class 255, subclass 240 and protocol 1 are what the first test's iterator request asks for. The
// interface starts with no pipes, so a test must select setting 1 before it can transfer.
SimulatedUSBDevice::Interface vendorInterface(uint8_t number, uint8_t stringIndex) {
    SimulatedUSBDevice::Interface i;
    i.number = number;
    i.interfaceClass = 255;
    i.interfaceSubClass = 240;
    i.interfaceProtocol = 1;
    i.stringIndex = stringIndex;
    // Setting 0 has no pipes; setting 1 the bulk pair.
    i.alternates = {{}, {{kIn, kUSBBulk, 512, 0}, {kOut, kUSBBulk, 512, 0}}};
    return i;
}

// Its subclass 0xF0 is the same 240 the vendor interfaces use, so only protocol 0 against 1 keeps
// it out of their match. Its single setting already has pipes, numbered as listed: 1 interrupt, 2
// bulk in, 3 bulk out.
SimulatedUSBDevice::Interface accessoryInterface() {
    SimulatedUSBDevice::Interface i;
    i.number = 1;
    i.interfaceClass = 255;
    i.interfaceSubClass = 0xF0;
    i.interfaceProtocol = 0;
    i.alternates = {{{kIntr, kUSBInterrupt, 8, 4}, {kIn, kUSBBulk, 64, 0}, {kOut, kUSBBulk, 64, 0}}};
    i.properties = {{"SupportsACP", Value(true)}};
    return i;
}

class USBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{kModifyEntitlement, Value(true)}, {kPublishEntitlement, Value(true)}}}}));
        Error error;
        daemon_ = server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
    }
    void TearDown() override {
        // The client side is let go first, then the device, then the daemon, so each goes while
        // what it depends on is still there.
        interface_.reset();
        device_.reset();
        if (daemon_) daemon_->cancel();
    }
    void publish(SimulatedUSBDevice::Description d) {
        // Starts as an error so that a publish that returns nothing without setting a status is
        // not reported as a success.
        IOReturn status = kIOReturnError;
        device_ = SimulatedUSBDevice::publish(std::move(d), &status);
        ASSERT_TRUE(device_) << ioReturnName(status);
    }
    // The interface, opened, its event source on the loop.
    void openInterface(uint8_t number) {
        // Looking up by registry entry ID finds this device's own interface, whatever else matches
        // the class.
        io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault,
                                                           IORegistryEntryIDMatching(device_->interfaceEntryID(number)));
        ASSERT_NE(service, 0u);
        interface_ = USBInterface::create(service);
        IOObjectRelease(service);
        ASSERT_TRUE(interface_);
        ASSERT_EQ(interface_->open(), kIOReturnSuccess);
        // The source is made once the interface is open, and attaching it to the loop is what
        // brings asynchronous completions to the loop's thread.
        source_ = interface_->createAsyncEventSource();
        ASSERT_TRUE(source_);
        source_->attach(loop_.loop());
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<server::Daemon> daemon_;
    std::shared_ptr<SimulatedUSBDevice> device_;
    std::shared_ptr<USBInterface> interface_;
    std::shared_ptr<USBEventSource> source_;
    LoopThread loop_;
};

// Reads one string descriptor with a standard control request and reduces it to plain characters.
// The caller must look at the status, since a failed request and an empty string can both give an
// empty result.
std::string stringDescriptor(USBDevice &device, uint8_t index, IOReturn *status) {
    uint8_t buffer[256] = {};
    USBDeviceRequest r;
    r.requestType = 0x80;
    r.request = kUSBRequestGetDescriptor;
    // The descriptor type goes in the high byte and the index in the low one: type 3 with index 4
    // gives 0x0304.
    r.value = static_cast<uint16_t>((kUSBStringDescriptor << 8) | index);
    r.index = kUSBLanguageEnglishUS;
    r.length = sizeof buffer;
    r.data = buffer;
    *status = device.deviceRequest(r);
    std::string out;
    // The first two bytes are the descriptor's length and type; UTF-16 units follow, low byte
    // first, and only that low byte is kept, which is enough for ASCII names. Fifteen characters
    // make 2 + 30 = 32 bytes, so i runs from 2 to 30. With fewer than four bytes done, nothing is
    // appended.
    for (uint32_t i = 2; i + 1 < r.lengthDone; i += 2) out.push_back(static_cast<char>(buffer[i]));
    return out;
}

// A device with two vendor interfaces of one kind and another: the match
// request finds the two, each named by its string descriptor.
TEST_F(USBTest, InterfacesAreFoundByMatchAndNamedByTheirStrings) {
    SimulatedUSBDevice::Description d;
    d.speed = kUSBDeviceSpeedHigh;
    d.strings = {{4, "com.example.one"}, {5, "com.example.two"}};
    d.interfaces = {accessoryInterface(), vendorInterface(2, 4), vendorInterface(3, 5)};
    publish(d);

    io_service_t service =
        IOServiceGetMatchingService(kIOMasterPortDefault, IORegistryEntryIDMatching(device_->entryID()));
    ASSERT_NE(service, 0u);
    auto device = USBDevice::create(service);
    IOObjectRelease(service);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->registryEntryID(), device_->entryID());
    uint8_t speed = 0;
    EXPECT_EQ(device->getDeviceSpeed(&speed), kIOReturnSuccess);
    EXPECT_EQ(speed, kUSBDeviceSpeedHigh);

    io_iterator_t it = 0;
    ASSERT_EQ(device->createInterfaceIterator({255, 240, 1, 0}, &it), kIOReturnSuccess);
    std::vector<std::string> names;
    while (io_service_t s = IOIteratorNext(it)) {
        auto iface = USBInterface::create(s);
        ASSERT_TRUE(iface);
        uint8_t index = 0;
        ASSERT_EQ(iface->getStringIndex(&index), kIOReturnSuccess);
        IOReturn status = kIOReturnError;
        names.push_back(stringDescriptor(*device, index, &status));
        EXPECT_EQ(status, kIOReturnSuccess);
        IOObjectRelease(s);
    }
    IOObjectRelease(it);
    // The order counts too: interface 2 with string 4 comes before interface 3 with string 5, as
    // they were published.
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.one", "com.example.two"}));

    // Starts as success, the reverse of the loop above, so the stall below has to come from the
    // request itself.
    IOReturn status = kIOReturnSuccess;
    stringDescriptor(*device, 9, &status);
    EXPECT_EQ(status, kUSBPipeStalled) << "no string 9";

    // The interface the host port looks for, by its property.
    Value matching = IOServiceMatching(kUSBInterfaceClass);
    matching.set("SupportsACP", Value(true));
    io_service_t acp = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    ASSERT_NE(acp, 0u);
    auto acpInterface = USBInterface::create(acp);
    IOObjectRelease(acp);
    ASSERT_TRUE(acpInterface);
    io_service_t parent = 0;
    // The parent comes back as a service reference that the caller releases; its registry entry ID
    // is what shows it to be the published device.
    ASSERT_EQ(acpInterface->getDevice(&parent), kIOReturnSuccess);
    uint64_t parentID = 0;
    IORegistryEntryGetRegistryEntryID(parent, &parentID);
    IOObjectRelease(parent);
    EXPECT_EQ(parentID, device_->entryID());
}

// Opening is exclusive; pipes are those of the current alternate setting.
TEST_F(USBTest, PipesFollowTheAlternateSettingOfAnOpenInterface) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {vendorInterface(2, 0)};
    publish(d);
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault,
                                                       IORegistryEntryIDMatching(device_->interfaceEntryID(2)));
    auto first = USBInterface::create(service);
    auto second = USBInterface::create(service);
    IOObjectRelease(service);
    ASSERT_TRUE(first && second);

    // Starts at 9, a count no setting here has, so the 0 read after opening must have been written
    // by the call.
    uint8_t count = 9;
    EXPECT_EQ(first->getNumEndpoints(&count), kIOReturnNotOpen);
    ASSERT_EQ(first->open(), kIOReturnSuccess);
    EXPECT_EQ(second->open(), kIOReturnExclusiveAccess);
    ASSERT_EQ(first->getNumEndpoints(&count), kIOReturnSuccess);
    EXPECT_EQ(count, 0);
    // The interface has settings 0 and 1 only, so 2 is one past the end.
    EXPECT_EQ(first->setAlternateInterface(2), kIOReturnBadArgument);
    ASSERT_EQ(first->setAlternateInterface(1), kIOReturnSuccess);
    EXPECT_EQ(device_->alternateSetting(2), 1);
    ASSERT_EQ(first->getNumEndpoints(&count), kIOReturnSuccess);
    ASSERT_EQ(count, 2);
    USBPipeProperties in, out;
    // Pipes count from 1 in the setting's order. Address 0x81 has the top bit set, so it is IN
    // with number 1; 0x02 is OUT with number 2. Pipe 3 is past the end and refused.
    ASSERT_EQ(first->getPipeProperties(1, &in), kIOReturnSuccess);
    ASSERT_EQ(first->getPipeProperties(2, &out), kIOReturnSuccess);
    EXPECT_EQ(in.direction, kUSBIn);
    EXPECT_EQ(in.transferType, kUSBBulk);
    EXPECT_EQ(in.maxPacketSize, 512);
    EXPECT_EQ(in.number, 1);
    EXPECT_EQ(out.direction, kUSBOut);
    EXPECT_EQ(out.number, 2);
    EXPECT_EQ(first->getPipeProperties(3, &in), kIOReturnBadArgument);

    // Closed, the other client may have it.
    ASSERT_EQ(first->close(), kIOReturnSuccess);
    EXPECT_EQ(second->open(), kIOReturnSuccess);
    // A client that goes lets go of it.
    second.reset();
    // No close() was called here, so the release follows from the client going away, and the
    // device's view of it is polled for.
    EXPECT_TRUE(waitUntil([&] { return !device_->isOpen(2); }));
}

// Reads complete on the event source's loop thread, in the order of the
// stream; a transfer longer than a read continues in the next.
TEST_F(USBTest, BulkReadsCompleteInOrderOnTheLoopThread) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {accessoryInterface()};
    publish(d);
    openInterface(1);

    Completions done;
    // Sized once and not grown afterwards, so the addresses given to the outstanding reads stay
    // valid.
    std::vector<std::array<uint8_t, 64>> buffers(3);
    for (auto &b : buffers)
        ASSERT_EQ(interface_->readPipeAsync(2, b.data(), 64, 0, 0, done.make()), kIOReturnSuccess);
    // The three reads must be waiting on the device before anything is fed, or the way the bytes
    // are split among them would depend on timing.
    ASSERT_TRUE(device_->waitForOutstanding(1, kIn, 3, 5s));
    Bytes transfer(100);
    // Each byte holds its own index, so the split can be read from the buffers: 64 bytes fill the
    // first and the other 36 go to the second, whose last byte is 99. The next feed does not top
    // up that short read but completes the third.
    for (size_t i = 0; i < transfer.size(); ++i) transfer[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(device_->feed(1, kIn, transfer), kIOReturnSuccess);
    ASSERT_EQ(device_->feed(1, kIn, {200, 201}), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 3; }));
    EXPECT_EQ(done.at(0).length, 64u);
    EXPECT_EQ(done.at(1).length, 36u);
    EXPECT_EQ(done.at(2).length, 2u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done.at(i).status, kIOReturnSuccess);
        EXPECT_EQ(done.at(i).thread, loop_.id());
    }
    EXPECT_EQ(buffers[0][63], 63);
    EXPECT_EQ(buffers[1][0], 64);
    EXPECT_EQ(buffers[1][35], 99);
    EXPECT_EQ(buffers[2][1], 201);

    // The synchronous form on the same pipe.
    ASSERT_EQ(device_->feed(1, kIn, {7, 8, 9}), kIOReturnSuccess);
    uint8_t plain[16];
    // Goes in as the room in the buffer, 16, and comes back as the number of bytes read, 3.
    uint32_t size = sizeof plain;
    ASSERT_EQ(interface_->readPipe(2, plain, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(plain[2], 9);
}

// A read on an interface asked for while the device's later interfaces are
// still being published still times out.
TEST_F(USBTest, AReadMadeWhileTheDeviceIsStillPublishingTimesOut) {
    SimulatedUSBDevice::Description d;
    // Forty interfaces keep the publishing going after number 0 has been announced. The helper
    // gives every interface number 1, so each gets its own here.
    for (uint8_t n = 0; n < 40; ++n) {
        SimulatedUSBDevice::Interface i = accessoryInterface();
        i.number = n;
        d.interfaces.push_back(i);
    }
    Completions done;
    // Set on the notification queue's thread and polled from the test's. It begins as an error, so
    // only a read that was really accepted ends the wait.
    std::atomic<IOReturn> started{kIOReturnError};
    std::shared_ptr<USBInterface> early;
    std::shared_ptr<USBEventSource> source;
    auto port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("usb-test.early"));
    Value matching = IOServiceMatching(kUSBInterfaceClass);
    matching.set(kUSBInterfaceNumberKey, Value(0));
    io_iterator_t notification = 0;
    uint8_t buffer[64];
    // Registered before publish(), so the callback hears of interface 0 as it appears and opens it
    // and starts the read from there.
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, matching, [&](io_iterator_t it) {
                  while (io_service_t s = IOIteratorNext(it)) {
                      early = USBInterface::create(s);
                      IOObjectRelease(s);
                      if (!early || early->open() != kIOReturnSuccess) continue;
                      source = early->createAsyncEventSource();
                      source->attach(loop_.loop());
                      // Nothing is ever fed, so the time-out of 50 is what must end this read.
                      started = early->readPipeAsync(2, buffer, sizeof buffer, 50, 0, done.make());
                  }
              }, &notification),
              kIOReturnSuccess);
    publish(d);
    ASSERT_TRUE(waitUntil([&] { return started.load() == kIOReturnSuccess; }));
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.at(0).status, kUSBTransactionTimeout);
    // The callback captures this test's locals by reference, so the notification and its port go
    // before the interface is let go.
    IOObjectRelease(notification);
    IONotificationPortDestroy(port);
    early.reset();
}

// A held OUT endpoint keeps writes outstanding: a synchronous write returns
// only when released, and time-outs end what is not.
TEST_F(USBTest, WritesWaitForTheDeviceAndTimeOut) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {accessoryInterface()};
    publish(d);
    openInterface(1);
    const uint8_t bytes[] = {1, 2, 3, 4};

    Completions done;
    ASSERT_EQ(interface_->writePipeAsync(3, bytes, 4, 0, 0, done.make()), kIOReturnSuccess);
    ASSERT_TRUE(device_->waitForWritten(1, kOut, 4, 5s));
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.at(0).status, kIOReturnSuccess);
    EXPECT_EQ(done.at(0).length, 4u);

    device_->holdOut(1, kOut, true);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        EXPECT_EQ(interface_->writePipe(3, bytes, 2), kIOReturnSuccess);
        returned = true;
    });
    // Once the device holds the write, the false flag below shows a call that is blocked and not
    // merely a thread that has yet to start.
    ASSERT_TRUE(device_->waitForOutstanding(1, kOut, 1, 5s));
    EXPECT_FALSE(returned.load());
    device_->holdOut(1, kOut, false);
    writer.join();
    EXPECT_TRUE(returned.load());
    // Waiting for written bytes did not consume them: the first write's four are still there,
    // followed by the two that were held.
    EXPECT_EQ(device_->takeWritten(1, kOut), (Bytes{1, 2, 3, 4, 1, 2}));

    device_->holdOut(1, kOut, true);
    EXPECT_EQ(interface_->writePipe(3, bytes, 4, 20, 40), kUSBTransactionTimeout);
    uint8_t buffer[8];
    ASSERT_EQ(interface_->readPipeAsync(2, buffer, 8, 30, 0, done.make()), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 2; }));
    EXPECT_EQ(done.at(1).status, kUSBTransactionTimeout);
    // A read that timed out is also withdrawn from the device, so it cannot take data fed later.
    EXPECT_EQ(device_->outstanding(1, kIn), 0u);
}

// A peer's time-out of ages on the interface's wire is no time-out at all,
// never one wrapped into the past: only the short write beside it ends.
TEST_F(USBTest, AWriteTimeOutOfAgesFromAPeerNeverEndsAtOnce) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {accessoryInterface()};
    publish(d);
    // Held from the start, so no write can complete by being taken and only a time-out can end
    // one.
    device_->holdOut(1, kOut, true);
    io_service_t service =
        IOServiceGetMatchingService(kIOMasterPortDefault, IORegistryEntryIDMatching(device_->interfaceEntryID(1)));
    ASSERT_NE(service, 0u);
    io_connect_t connect = 0;
    // Opens the interface's user client directly instead of through USBInterface, so the time-outs
    // below go onto the wire exactly as written.
    ASSERT_EQ(IOServiceOpen(service, usbwire::kUserClientType, &connect), kIOReturnSuccess);
    IOObjectRelease(service);
    std::mutex mutex;
    std::vector<uint64_t> ended;  // tags
    auto port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("usb-test.completions"));
    IONotificationPortSetAsyncHandler(port, [&](uint64_t, uint32_t, const std::vector<uint64_t> &arguments, const Bytes &) {
        std::lock_guard lock(mutex);
        if (!arguments.empty()) ended.push_back(arguments[0]);
    });
    ASSERT_EQ(IOConnectSetNotificationPort(connect, usbwire::kCompletionMessage, port, 0), kIOReturnSuccess);
    ASSERT_EQ(IOConnectCallScalarMethod(connect, usbwire::kOpen, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);

    const uint8_t bytes[] = {1, 2};
    // Values near the limits of 64-bit arithmetic. Scaled by a million, for instance, 2^62 would
    // wrap to exactly 0 and look already expired.
    for (uint64_t ages : {uint64_t{1} << 62, UINT64_MAX / 1000, uint64_t{INT64_MAX}}) {
        // The wire order is the pipe, two time-outs and a tag. The three long writes share tag 7,
        // so if any of them ended, a 7 would appear in the list.
        const uint64_t wire[] = {3, ages, ages, 7};
        ASSERT_EQ(IOConnectCallMethod(connect, usbwire::kWrite, wire, 4, bytes, sizeof bytes, nullptr, nullptr,
                                      nullptr, nullptr),
                  kIOReturnSuccess);
    }
    // Sent last with a first time-out of 20 and tag 8, so by the time it ends the long ones have
    // been waiting longer.
    const uint64_t brief[] = {3, 20, 0, 8};
    ASSERT_EQ(IOConnectCallMethod(connect, usbwire::kWrite, brief, 4, bytes, sizeof bytes, nullptr, nullptr, nullptr,
                                  nullptr),
              kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return std::find(ended.begin(), ended.end(), 8u) != ended.end();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ended, std::vector<uint64_t>{8});
    }
    // The device agrees: the three long writes are still held and only the short one is gone.
    EXPECT_EQ(device_->outstanding(1, kOut), 3u);
    IOServiceClose(connect);
    IONotificationPortDestroy(port);
}

// A stall ends what is outstanding and refuses new transfers until cleared.
TEST_F(USBTest, AStalledPipeWorksAgainOnceCleared) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {accessoryInterface()};
    publish(d);
    openInterface(1);
    Completions done;
    uint8_t buffer[64];
    ASSERT_EQ(interface_->readPipeAsync(2, buffer, 64, 0, 0, done.make()), kIOReturnSuccess);
    ASSERT_TRUE(device_->waitForOutstanding(1, kIn, 1, 5s));
    device_->stall(1, kIn);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(done.at(0).status, kUSBPipeStalled);
    // A stall belongs to one pipe: pipe 2 reports it, while pipe 3 on the same interface still
    // reads as good.
    EXPECT_EQ(interface_->getPipeStatus(2), kUSBPipeStalled);
    // Refused in the call itself, with no completion to follow; that is why the wait after
    // clearing expects a count of 2 and not 3.
    EXPECT_EQ(interface_->readPipeAsync(2, buffer, 64, 0, 0, done.make()), kUSBPipeStalled);
    EXPECT_EQ(interface_->getPipeStatus(3), kIOReturnSuccess);

    ASSERT_EQ(interface_->clearPipeStallBothEnds(2), kIOReturnSuccess);
    EXPECT_EQ(interface_->getPipeStatus(2), kIOReturnSuccess);
    ASSERT_EQ(interface_->readPipeAsync(2, buffer, 64, 0, 0, done.make()), kIOReturnSuccess);
    ASSERT_EQ(device_->feed(1, kIn, {5}), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 2; }));
    EXPECT_EQ(done.at(1).status, kIOReturnSuccess);
}

// Removal ends outstanding reads with no-device; closing ends them with no
// completion at all.
TEST_F(USBTest, RemovalAndClosingEndOutstandingReads) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {accessoryInterface()};
    publish(d);
    openInterface(1);
    Completions done;
    uint8_t buffer[64];
    ASSERT_EQ(interface_->readPipeAsync(2, buffer, 64, 0, 0, done.make()), kIOReturnSuccess);
    ASSERT_TRUE(device_->waitForOutstanding(1, kIn, 1, 5s));
    ASSERT_EQ(interface_->close(), kIOReturnSuccess);
    // Checked without waiting, so the read must be gone from the device by the time close()
    // returns.
    EXPECT_EQ(device_->outstanding(1, kIn), 0u);
    ASSERT_EQ(interface_->open(), kIOReturnSuccess);
    // The event source attached before the close is used again; no new one is made after
    // reopening.
    ASSERT_EQ(interface_->readPipeAsync(2, buffer, 64, 0, 0, done.make()), kIOReturnSuccess);
    ASSERT_TRUE(device_->waitForOutstanding(1, kIn, 1, 5s));

    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("test.terminated"));
    std::atomic<int> terminated{0};
    io_iterator_t note = 0;
    // Counts interfaces that go away. The device has one, so removal must bring the count to
    // exactly 1.
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceMatching(kUSBInterfaceClass),
                                               [&](io_iterator_t it) {
                                                   while (io_object_t o = IOIteratorNext(it)) {
                                                       ++terminated;
                                                       IOObjectRelease(o);
                                                   }
                                               },
                                               &note),
              kIOReturnSuccess);
    device_->remove();
    // Two reads were started, yet exactly one completion is expected. A late one from the closed
    // read would push the count past 1 or put a different status first.
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1 && terminated.load() == 1; }));
    EXPECT_EQ(done.at(0).status, kIOReturnNoDevice);
    EXPECT_EQ(interface_->readPipeAsync(2, buffer, 64, 0, 0, done.make()), kIOReturnNoDevice);
    IONotificationPortDestroy(port);
    IOObjectRelease(note);
}

// What the host sets on the device is what the driver is given; nothing else.
TEST_F(USBTest, TheHostSetsAuthenticationAndInterfaceProperties) {
    SimulatedUSBDevice::Description d;
    d.interfaces = {accessoryInterface()};
    publish(d);
    io_service_t service =
        IOServiceGetMatchingService(kIOMasterPortDefault, IORegistryEntryIDMatching(device_->entryID()));
    auto device = USBDevice::create(service);
    ASSERT_TRUE(device);
    // The first entry is an empty dictionary on purpose: the comparison below needs it to survive,
    // so that the second keeps its place.
    Value::Array interfaces{Value(Value::Dictionary{}), Value(Value::Dictionary{{"NetworkInterfaceFlags", Value(1)}})};
    ASSERT_EQ(device->setProperties({{kUSBAuthenticatedKey, Value(true)}, {kUSBInterfacePropertiesKey, Value(interfaces)}}),
              kIOReturnSuccess);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(service, kUSBAuthenticatedKey), Value(true));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(service, kUSBInterfacePropertiesKey), Value(interfaces));
    // The speed is a property of the device but not one the host may set, whereas the number 1 for
    // the authenticated flag has the right key and the wrong type. The two get different errors.
    EXPECT_EQ(device->setProperties({{kUSBDeviceSpeedKey, Value(2)}}), kIOReturnNotWritable);
    EXPECT_EQ(device->setProperties({{kUSBAuthenticatedKey, Value(1)}}), kIOReturnBadArgument);
    // Read from the simulated device itself, this shows that the accepted value arrived and that
    // the refused set left it alone.
    EXPECT_EQ(device_->properties().at(kUSBAuthenticatedKey), Value(true));
    IOObjectRelease(service);
}

}  // namespace
