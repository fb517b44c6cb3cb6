// The client library against a daemon running in this process, over the
// real IPC service: the paths a client, an owner and the control tool take.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/devreg/client_core.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/handles.h"
#include "platform/devreg/power.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/server/machine.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/value/plist.h"
#include "platform/notify/distributed.h"
#include "platform/notify/distributed_protocol.h"
#include "tests/support/reused_thread_id.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"

#if CORVEL_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace platform;
using namespace platform::devreg;
using corvel::testing::waitUntil;

// Entitlements are looked up by executable path, and /proc/self/exe gives the real path of the
// running test binary. Client, owner and daemon share this process, so one policy entry under this
// path covers them.
std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs each test against a daemon of its own in a fresh data root. The policy has to be in place
// before the daemon starts, and the daemon is cancelled in TearDown while the root still exists.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all;
        // The tests act as NVRAM writer, entry owner, rebooting client and control tool in turn,
        // so this one executable is granted the entitlement of each role.
        for (const char *e : {kNVRAMWriteEntitlement, kModifyEntitlement, kRebootEntitlement, kPublishEntitlement,
                              kControlEntitlement})
            all[e] = Value(true);
        // A fatal assertion returns from SetUp here, so no daemon is started without its policy
        // and TearDown then finds a null pointer.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{selfExecutable(), all}}));
        startDaemon();
    }
    void TearDown() override {
        if (daemon) daemon->cancel();
    }
    // Kept apart from SetUp so that a restart test can call it again after cancelling and dropping
    // the old daemon. The data root stays the same, so the new daemon finds what the old one
    // stored. A failed assertion ends this function and not its caller.
    void startDaemon() {
        Error error;
        daemon = server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
    }

    // Declared before the daemon, so it is destroyed after it: members go in reverse order, and
    // the daemon's files must outlast the daemon.
    corvel::testing::TempRoot root;
    std::shared_ptr<server::Daemon> daemon;
};

// A published device whose user client echoes and fails on request.
struct EchoDevice {
    std::shared_ptr<PublishedEntry> entry;
    std::mutex mutex;
    // Connection IDs in the order the handlers saw them. The handlers write them under the mutex,
    // so a test takes the same lock to read them.
    std::vector<uint64_t> opened, closed;
    EntryCaller lastCaller;

    // The class name is the same for each instance and the entry name is the caller's. Matching on
    // TestEchoDevice therefore finds the devices together, while matching on a name such as echo0
    // picks out one.
    explicit EchoDevice(const std::string &name = "echo0") {
        PublishSpec spec;
        spec.className = "TestEchoDevice";
        spec.superclasses = {"IOService"};
        spec.name = name;
        spec.properties = {{"Kind", Value("echo")}};
        // Type 0 is the one user client type offered. Opening type 1 is refused as unsupported and
        // does not reach the open handler.
        spec.userClients[0] = {1};
        PublishedEntry::Handlers h;
        // Keeps the connection's ID because the owner needs it to address asynchronous messages to
        // that client, and keeps the caller so that a test can check who the registry says it was.
        h.open = [this](uint64_t connect, uint32_t, const EntryCaller &caller) {
            std::lock_guard lock(mutex);
            opened.push_back(connect);
            lastCaller = caller;
            return kIOReturnSuccess;
        };
        h.close = [this](uint64_t connect) {
            std::lock_guard lock(mutex);
            closed.push_back(connect);
        };
        // Captures nothing and touches no shared state, so it needs no lock. Scalars 1, 2, 3 with
        // room for two come back as 3, 2; bytes 10, 20, 30, 40, 50 with room for four come back as
        // 50, 40, 30, 20.
        h.call = [](const UserClientCall &call, const EntryCaller &) {
            UserClientResult r;
            // Selector 2 is the failing one, answered with a status and no output; other selectors
            // echo.
            if (call.selector == 2) {
                r.status = kIOReturnNotPermitted;
                return r;
            }
            // Scalars back in reverse, the structure back reversed, as much as fits.
            r.scalars.assign(call.scalars.rbegin(), call.scalars.rend());
            // The smaller of the two sizes is taken because resize would otherwise pad with zeros:
            // one scalar sent with room for three must come back as one, not as one and two zeros.
            r.scalars.resize(std::min<size_t>(r.scalars.size(), call.scalarOutputs));
            r.structure.assign(call.structure.rbegin(), call.structure.rend());
            r.structure.resize(std::min<size_t>(r.structure.size(), call.structureOutputSize));
            return r;
        };
        // Starts as an error, so a publication that leaves the status unset fails the check below.
        // A constructor cannot use a fatal assertion, so a failure is recorded and the test goes
        // on.
        IOReturn status = kIOReturnError;
        entry = PublishedEntry::publish(spec, h, nullptr, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
    }
};

// Walks the read side of the interface on the built-in machine: lookup by path and by class,
// conformance, properties in both forms, and the device tree's children, ending with handle
// ownership.
TEST_F(ClientTest, EntriesArePathsClassesAndProperties) {
    mach_port_t master = 0;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), kIOReturnSuccess);
    EXPECT_NE(master, 0u);

    io_registry_entry_t options = IORegistryEntryFromPath(kIOMasterPortDefault, kIODeviceTreeOptionsPath);
    ASSERT_NE(options, IO_OBJECT_NULL);
    io_name_t cls{};
    ASSERT_EQ(IOObjectGetClass(options, cls), kIOReturnSuccess);
    EXPECT_STREQ(cls, kOvrinNVRAMClass);
    EXPECT_TRUE(IOObjectConformsTo(options, "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(options, "IOHIDDevice"));
    io_string_t path{};
    ASSERT_EQ(IORegistryEntryGetPath(options, kIODeviceTreePlane, path), kIOReturnSuccess);
    EXPECT_STREQ(path, "IODeviceTree:/options");

    // NVRAM holds raw bytes: the string "2" is read back as the single byte '2', with no type and
    // no terminator. The buffer form below therefore reports a size of 1.
    ASSERT_EQ(IORegistryEntrySetCFProperty(options, "oblit-inprogress", Value("2")), kIOReturnSuccess);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(options, "oblit-inprogress"), Value(Bytes{'2'}));
    char buffer[256] = {};
    uint32_t size = sizeof(buffer);
    ASSERT_EQ(IORegistryEntryGetProperty(options, "oblit-inprogress", buffer, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], '2');
    // The size is the buffer's capacity on the way in and the value's length on the way out. A
    // capacity of 0 cannot hold the one byte, which gives the no-space status.
    size = 0;
    EXPECT_EQ(IORegistryEntryGetProperty(options, "oblit-inprogress", buffer, &size), kIOReturnNoSpace);
    // Restores the full capacity, so that the missing key is the one reason left for the next call
    // to fail.
    size = sizeof(buffer);
    EXPECT_EQ(IORegistryEntryGetProperty(options, "absent", buffer, &size), kIOReturnNotFound);
    // The form that returns a value has no status to give, so an absent property shows as a null
    // value.
    EXPECT_TRUE(IORegistryEntryCreateCFProperty(options, "absent").isNull());

    // The default machine: its device-tree defaults and every built-in device.
    io_registry_entry_t defaults = IORegistryEntryFromPath(kIOMasterPortDefault, "IODeviceTree:/defaults");
    ASSERT_NE(defaults, IO_OBJECT_NULL);
    EXPECT_FALSE(IORegistryEntryCreateCFProperty(defaults, "content-protect").isNull());
    for (const char *c : {kOvrinEffaceableStorageClass, kIOPMPowerSourceClass, kOvrinPMUClass, kOvrinBacklightClass,
                          kOvrinPowerManagerClass}) {
        io_service_t s = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(c));
        EXPECT_NE(s, IO_OBJECT_NULL) << c;
        IOObjectRelease(s);
    }
    // This handle hides the fixture's data root of the same name for the rest of the test.
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    io_iterator_t children = IO_OBJECT_NULL;
    ASSERT_EQ(IORegistryEntryGetChildIterator(root, kIODeviceTreePlane, &children), kIOReturnSuccess);
    std::vector<std::string> names;
    // The iterator yields a null handle at its end. Each child it yields belongs to the caller, as
    // does the parent fetched for it, so both are released within the loop.
    while (io_object_t child = IOIteratorNext(children)) {
        io_name_t name{};
        IORegistryEntryGetName(child, name);
        names.push_back(name);
        io_registry_entry_t parent = IO_OBJECT_NULL;
        EXPECT_EQ(IORegistryEntryGetParentEntry(child, kIODeviceTreePlane, &parent), kIOReturnSuccess);
        EXPECT_TRUE(IOObjectIsEqualTo(parent, root));
        IOObjectRelease(parent);
        IOObjectRelease(child);
    }
    // Both the set and the order are checked, so adding a top-level node to the default device
    // tree, or listing the nodes in another order, fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"defaults", "options"}));
    for (io_object_t o : {options, defaults, root, children}) EXPECT_EQ(IOObjectRelease(o), kIOReturnSuccess);
    // The loop above dropped the one reference to this handle, so a second release finds no such
    // object and is refused.
    EXPECT_EQ(IOObjectRelease(options), kIOReturnBadArgument);
}

TEST_F(ClientTest, AMatchingClientHearsOfServicesBeforeAndAfterTheyAppearAndWhenTheyGo) {
    auto first = std::make_unique<EchoDevice>("echo0");
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    std::mutex mutex;
    std::vector<std::string> appeared, gone;
    // Used both as the body of the notification handlers and by the test itself. The lock covers
    // the shared vector alone and is not held while the iterator is asked for its next entry.
    auto drain = [&](io_iterator_t it, std::vector<std::string> &into) {
        while (io_object_t e = IOIteratorNext(it)) {
            io_name_t name{};
            IORegistryEntryGetName(e, name);
            std::lock_guard lock(mutex);
            into.push_back(name);
            IOObjectRelease(e);
        }
    };
    io_iterator_t matched = IO_OBJECT_NULL, terminated = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, IOServiceMatching("TestEchoDevice"),
                                               [&](io_iterator_t it) { drain(it, appeared); }, &matched),
              kIOReturnSuccess);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceMatching("TestEchoDevice"),
                                               [&](io_iterator_t it) { drain(it, gone); }, &terminated),
              kIOReturnSuccess);
    // By IOKit's convention a notification is armed by emptying its iterator, so both are drained
    // before anything else is published. The first drain yields echo0; the second has nothing to
    // yield.
    drain(matched, appeared);  // what was there already
    drain(terminated, gone);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(appeared, std::vector<std::string>{"echo0"});
        EXPECT_TRUE(gone.empty());
    }
    auto second = std::make_unique<EchoDevice>("echo1");
    // The handler fills the vector at some later moment, so the test polls, taking the lock at
    // each look.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return appeared.size() == 2;
    }));
    EXPECT_EQ(appeared[1], "echo1");
    first.reset();  // ends its entry
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return gone.size() == 1;
    }));
    EXPECT_EQ(gone[0], "echo0");

    // A released notification is not called again.
    IOObjectRelease(matched);
    // The third device is published before the second one ends. Once that end has been heard, a
    // stray report of the third would have had its chance to arrive, which gives the unchanged
    // count of two its meaning.
    auto third = std::make_unique<EchoDevice>("echo2");
    second.reset();
    // The second end follows echo0's, so the termination watch still works after the matching one
    // was released.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return gone.size() == 2;
    }));
    EXPECT_EQ(appeared.size(), 2u);
    IOObjectRelease(terminated);
    IONotificationPortDestroy(port);
}

// Follows one connection through its life: open, synchronous call, the two kinds of message sent
// by the owner, and close. Client and owner are both this process, but the traffic between them
// goes through the daemon.
TEST_F(ClientTest, UserClientCallsMessagesAndAsyncNotificationsOfAPublishedEntry) {
    EchoDevice device;
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceNameMatching("echo0"));
    ASSERT_NE(service, IO_OBJECT_NULL);
    io_connect_t connect = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceOpen(service, 0, &connect), kIOReturnSuccess);
    io_connect_t unsupported = IO_OBJECT_NULL;
    // A refused open must also leave the output handle null, so that a caller has nothing to
    // close.
    EXPECT_EQ(IOServiceOpen(service, 1, &unsupported), kIOReturnUnsupported);
    EXPECT_EQ(unsupported, IO_OBJECT_NULL);
    {
        std::lock_guard lock(device.mutex);
        // The owner is told the client's process ID by the registry; here it is the test's own,
        // since the same process sits at both ends.
        EXPECT_EQ(device.lastCaller.pid, getpid());
    }

    uint64_t in[3] = {1, 2, 3}, out[4] = {};
    // The count offers two places although the array has four, so the three scalars are cut to the
    // first two of the reversed list, 3 and 2. The structure size of 4 below cuts five bytes in
    // the same way.
    uint32_t outCount = 2;
    uint8_t structIn[5] = {10, 20, 30, 40, 50}, structOut[8] = {};
    size_t structOutSize = 4;
    ASSERT_EQ(IOConnectCallMethod(connect, 1, in, 3, structIn, 5, out, &outCount, structOut, &structOutSize),
              kIOReturnSuccess);
    EXPECT_EQ(outCount, 2u);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(structOutSize, 4u);
    EXPECT_EQ(structOut[0], 50);
    EXPECT_EQ(structOut[3], 20);
    // The owner's own status travels back as the result of the call, here the refusal the echo
    // device gives for selector 2.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 2, nullptr, 0, nullptr, nullptr), kIOReturnNotPermitted);

    // Interest messages and the user client's asynchronous messages.
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    // Written by a notification handler and polled by the test without a lock, hence atomic.
    std::atomic<uint32_t> message{0};
    io_object_t interest = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest,
                                               [&](io_service_t, uint32_t type, intptr_t) { message = type; }, &interest),
              kIOReturnSuccess);
    std::atomic<uint64_t> reference{0};
    Bytes got;
    std::mutex mutex;
    IONotificationPortSetAsyncHandler(port, [&](uint64_t ref, uint32_t, const std::vector<uint64_t> &args, const Bytes &data) {
        std::lock_guard lock(mutex);
        got = data;
        // The first argument is appended to the data so that one comparison covers both: data 1, 2
        // with argument 7 becomes 1, 2, 7.
        if (!args.empty()) got.push_back(static_cast<uint8_t>(args[0]));
        // Stored last, after the data: the test waits for this value and then reads the data,
        // which must be complete by then.
        reference = ref;
    });
    // Binds type 0 of this connection to the port. The 42 is the client's own reference, handed
    // back to the handler with the message so that it can tell whose it is.
    ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, port, 42), kIOReturnSuccess);
    uint64_t connectID;
    {
        std::lock_guard lock(device.mutex);
        ASSERT_EQ(device.opened.size(), 1u);
        // The owner addresses a connection by the ID its open handler was given, which is not the
        // handle the client holds.
        connectID = device.opened[0];
    }
    // An asynchronous message goes to the port of one connection, while sendMessage goes to those
    // who watch the entry. The two arrive by different handlers, so the wait below asks for both
    // and assumes no order.
    ASSERT_EQ(device.entry->sendAsync(connectID, 0, {7}, Bytes{1, 2}), kIOReturnSuccess);
    ASSERT_EQ(device.entry->sendMessage(0xE0001234), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return reference == 42 && message == 0xE0001234; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(got, (Bytes{1, 2, 7}));
    }
    // An async message to a type without a port is refused to the owner.
    EXPECT_EQ(device.entry->sendAsync(connectID, 3, {}, {}), kIOReturnNotReady);

    ASSERT_EQ(IOServiceClose(connect), kIOReturnSuccess);
    // The owner hears of the close on its own time, so its handler is waited for, even though the
    // client's call has returned.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(device.mutex);
        return device.closed.size() == 1;
    }));
    // Selector 1 worked before, so the refusal comes from the handle, which ended with the close.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 1, nullptr, 0, nullptr, nullptr), kIOReturnBadArgument);
    IOObjectRelease(interest);
    IOObjectRelease(service);
    IONotificationPortDestroy(port);
}

TEST_F(ClientTest, PowerMessagesAssertionsAndRebootsThroughTheCalls) {
    std::atomic<int> willSleep{0}, didWake{0};
    auto observer = notify::DistributedCenter::defaultCenter().addObserver(
        "com.ovrin.power.willSleep", nullptr, [&](const notify::Notification &) { ++willSleep; });
    auto wakeObserver = notify::DistributedCenter::defaultCenter().addObserver(
        "com.ovrin.power.didWake", nullptr, [&](const notify::Notification &) { ++didWake; });
    ASSERT_NE(observer, 0u);

    IONotificationPortRef port;
    io_object_t notifier = IO_OBJECT_NULL;
    // The callback answers on the connection that the registration returns, which is known only
    // after that call. It is atomic because the callback may run on another thread than the one
    // that stores it.
    std::atomic<io_connect_t> rootPort{IO_OBJECT_NULL};
    std::mutex mutex;
    std::vector<uint32_t> messages;
    io_connect_t root = IORegisterForSystemPower(
        &port,
        [&](io_service_t, uint32_t type, intptr_t argument) {
            {
                // The lock ends with this block, so it is not held while the answer is sent.
                std::lock_guard lock(mutex);
                messages.push_back(type);
            }
            // The question and the announcement before sleep wait for an answer, and the argument
            // passed back names the change being answered. The two messages on waking need none.
            if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep)
                IOAllowPowerChange(rootPort.load(), argument);
        },
        &notifier);
    ASSERT_NE(root, IO_OBJECT_NULL);
    rootPort = root;
    // Messages are held until the port has its queue, so the queue is set after rootPort is
    // stored. In the other order a message could be answered on a null connection.
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("power-test"));

    Value slept = control::requestSleep(false, 5.0);
    ASSERT_EQ(slept.get("status")->intValue(), kIOReturnSuccess) << slept.description();
    // This process answers two messages but is listed once: the list holds the processes that
    // acknowledged, not their answers.
    EXPECT_EQ(*slept.get("acknowledged"), Value(Value::Array{Value(static_cast<int64_t>(getpid()))}));
    ASSERT_EQ(control::requestWake().get("status")->intValue(), kIOReturnSuccess);
    // Two messages for going to sleep and two for waking. Their order is checked next, which a
    // serial queue preserves.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return messages.size() == 4;
    }));
    EXPECT_EQ(messages, (std::vector<uint32_t>{kIOMessageCanSystemSleep, kIOMessageSystemWillSleep,
                                               kIOMessageSystemWillPowerOn, kIOMessageSystemHasPoweredOn}));
    // The distributed notifications take a path of their own, apart from the registration's
    // messages, so they are waited for separately.
    ASSERT_TRUE(waitUntil([&] { return willSleep == 1 && didWake == 1; }));

    // An assertion holds sleep off until released.
    IOPMAssertionID id = 0;
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn, "mobile_obliterate", &id),
              kIOReturnSuccess);
    Value listed = control::copyAssertions();
    ASSERT_EQ(listed.get("assertions")->size(), 1u);
    EXPECT_EQ(listed.get("assertions")->at(0)->get("AssertName")->stringValue(), "mobile_obliterate");
    // With the assertion held, a request with default arguments is refused and the system stays
    // awake.
    EXPECT_EQ(control::requestSleep().get("status")->intValue(), kIOReturnNotPermitted);
    ASSERT_EQ(IOPMAssertionRelease(id), kIOReturnSuccess);
    // The ID ended with the first release, so a repeated one is reported as not found and does no
    // more.
    EXPECT_EQ(IOPMAssertionRelease(id), kIOReturnNotFound);
    ASSERT_EQ(IODeregisterForSystemPower(&notifier), kIOReturnSuccess);
    // With the sole registration gone there is nobody to ask: the sleep goes ahead and the list of
    // acknowledgements is empty.
    EXPECT_EQ(control::requestSleep(false, 5.0).get("acknowledged")->size(), 0u);
    // Undoes the sleep just made, so that the rest of the test runs with the system awake.
    control::requestWake();

    // The request is recorded by the daemon, with the process that made it, and the test carries
    // on; the record is what is checked.
    EXPECT_EQ(reboot3(kReboot3FullRestart), 0);
    Value reboots = control::copyRebootRequests();
    ASSERT_EQ(reboots.get("requests")->size(), 1u);
    EXPECT_EQ(reboots.get("requests")->at(0)->get("pid")->intValue(), getpid());

    IOServiceClose(root);
    IONotificationPortDestroy(port);
    notify::DistributedCenter::defaultCenter().removeObserver(observer);
    notify::DistributedCenter::defaultCenter().removeObserver(wakeObserver);
}

// Sleep and wake are announced from a queue of their own, and the first
// announcement starts the relay and waits for it. A cancelled daemon leaves
// none of that running: it reads the data root, which a process that made the
// daemon may change once the daemon is gone.
TEST_F(ClientTest, ACancelledDaemonHasPostedTheSleepAndWakeItAnnounced) {
    const std::string relay = ipc::serviceSocketPath(notify::kDistributedNotificationServiceName);
    // The data root is fresh, so no relay has run in it yet. Were the socket already there, the
    // last check would prove nothing.
    ASSERT_FALSE(std::filesystem::exists(relay));
    ASSERT_EQ(control::requestSleep(true, 5.0).get("status")->intValue(), kIOReturnSuccess);
    ASSERT_EQ(control::requestWake().get("status")->intValue(), kIOReturnSuccess);
    daemon->cancel();
    // Checked at once and not polled: when cancel returns, the queued announcements must be done.
    // Waiting here would hide work that finished after it.
    EXPECT_TRUE(std::filesystem::exists(relay));
}

// The wake-aware timers follow the registry's sleep: asleep once the
// system will sleep, and a waking timer due in sleep wakes the system.
// A power registration answers with the handle it returned: messages that
// arrive before its port has a queue wait for it rather than run elsewhere.
TEST(NotificationPortTest, AHoldingPortDeliversOnlyOnceItHasItsQueue) {
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    port->holdUntilTargeted();
    auto queue = dispatch::Queue::createSerial("power-target");
    std::atomic<int> onQueue{0}, elsewhere{0};
    // These three arrive while the port has no queue and must be kept. Each asks at the moment it
    // runs whether it is on the expected queue, and is counted on one side or the other.
    for (int i = 0; i < 3; ++i) port->deliver([&] { ++(queue->isCurrent() ? onQueue : elsewhere); });
    IONotificationPortSetDispatchQueue(port, queue);
    port->deliver([&] { ++(queue->isCurrent() ? onQueue : elsewhere); });
    // The three held deliveries and the one made after the queue was set add up to 4. The other
    // counter must still be 0, or one ran in the wrong place.
    ASSERT_TRUE(waitUntil([&] { return onQueue == 4; }));
    EXPECT_EQ(elsewhere, 0);
    IONotificationPortDestroy(port);
}

TEST_F(ClientTest, AfterTheRegistryRestartsNotificationsAndPublishedEntriesComeBack) {
    EchoDevice device;
    // IDs belong to one registry, so a changed ID is the sign that the owner has published its
    // entry with the new one.
    uint64_t before = device.entry->entryID();
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    std::atomic<int> arrivals{0};
    io_iterator_t matched = IO_OBJECT_NULL;
    // The handler empties the iterator at each call, which also keeps the notification armed. It
    // counts only what it hears itself; the device already present is drained by hand below,
    // uncounted.
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOMatchedNotification, IOServiceMatching("TestEchoDevice"),
                                               [&](io_iterator_t it) {
                                                   while (io_object_t e = IOIteratorNext(it)) {
                                                       ++arrivals;
                                                       IOObjectRelease(e);
                                                   }
                                               },
                                               &matched),
              kIOReturnSuccess);
    while (io_object_t e = IOIteratorNext(matched)) IOObjectRelease(e);
    io_registry_entry_t options = IORegistryEntryFromPath(kIOMasterPortDefault, kIODeviceTreeOptionsPath);
    ASSERT_EQ(IORegistryEntrySetCFProperty(options, "kept-across", Value("yes")), kIOReturnSuccess);
    IOObjectRelease(options);

    // Read before the daemon is cancelled: the wait below looks for a change from this value, and
    // one read afterwards might already be the new one.
    const uint64_t generation = detail::ClientCore::shared().generation();
    // The old daemon is cancelled and dropped before the next starts, so the two do not serve the
    // same data root at once.
    daemon->cancel();
    daemon.reset();
    startDaemon();
    // Published with the registry that answers now, before its owners are
    // told it came back: it is not published a second time. (Once the
    // client has heard the old one go: a request sent before that went to
    // the old one and failed.)
    ASSERT_TRUE(waitUntil([&] { return detail::ClientCore::shared().generation() != generation; }));
    EchoDevice late("echo1");
    const uint64_t lateID = late.entry->entryID();

    // The owner publishes again; the notification hears of it as new.
    ASSERT_TRUE(waitUntil([&] { return device.entry->entryID() != before && arrivals >= 2; }));
    // An unchanged ID shows that the late device was left alone when the owners were told of the
    // registry's return.
    EXPECT_EQ(late.entry->entryID(), lateID);
    io_iterator_t all = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("TestEchoDevice"), &all),
              kIOReturnSuccess);
    int published = 0;
    while (io_object_t e = IOIteratorNext(all)) {
        ++published;
        IOObjectRelease(e);
    }
    IOObjectRelease(all);
    // Just echo0 and echo1: an entry published twice would make this 3.
    EXPECT_EQ(published, 2);
    options = IORegistryEntryFromPath(kIOMasterPortDefault, kIODeviceTreeOptionsPath);
    // The NVRAM value was kept in the data root, so the new daemon has it, in the byte form of the
    // string that was set.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(options, "kept-across"), Value(Bytes{'y', 'e', 's'}));
    IOObjectRelease(options);
    IOObjectRelease(matched);
    IONotificationPortDestroy(port);
}

// An entry watched for its messages belonged to the registry that went
// away: its watcher is told it ended, once, and nothing after.
TEST_F(ClientTest, AnEntryWatchedAcrossARegistryRestartIsToldItEnded) {
    EchoDevice device;
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceNameMatching("echo0"));
    ASSERT_NE(service, IO_OBJECT_NULL);
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("test.interest"));
    std::mutex mutex;
    // Records the handle as well as the message type, so the test can check that the watcher is
    // told of the entry by the handle it registered.
    std::vector<std::pair<io_service_t, uint32_t>> heard;
    io_object_t interest = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddInterestNotification(port, service, kIOGeneralInterest,
                                               [&](io_service_t s, uint32_t type, intptr_t) {
                                                   std::lock_guard lock(mutex);
                                                   heard.emplace_back(s, type);
                                               },
                                               &interest),
              kIOReturnSuccess);

    const uint64_t generation = detail::ClientCore::shared().generation();
    daemon->cancel();
    daemon.reset();
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return detail::ClientCore::shared().generation() != generation; }));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !heard.empty();
    })) << "the watcher never heard its entry end";
    // The entry, published again under a new ID, is another entry.
    ASSERT_TRUE(waitUntil([&] {
        io_service_t again = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceNameMatching("echo0"));
        if (again) IOObjectRelease(again);
        return again != IO_OBJECT_NULL;
    }));
    // Sent by the entry under its new ID. A watch that had silently moved to the new entry would
    // hear this and make the count below 2.
    ASSERT_EQ(device.entry->sendMessage(0xE0001234), kIOReturnSuccess);
    IOObjectRelease(interest);
    IONotificationPortDestroy(port);
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 1u);
    // The client's handle is released only after this comparison, so its number still stands for
    // the entry that ended.
    EXPECT_EQ(heard[0].first, service);
    EXPECT_EQ(heard[0].second, kIOMessageServiceIsTerminated);
    IOObjectRelease(service);
}

// The entries a port heard appear belonged to the registry that went away:
// its watcher of their end hears that each ended, once, before the entries
// published again appear under new IDs.
TEST_F(ClientTest, EntriesSeenBeforeARegistryRestartAreToldEndedToTheirEndsWatcher) {
    EchoDevice device;
    const uint64_t before = device.entry->entryID();
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("test.matching"));
    std::mutex mutex;
    std::vector<std::pair<char, uint64_t>> heard;  // 'a'ppeared or 'e'nded, and the entry's ID
    // Makes a handler that tags what it hears. The tag is captured by copy because it is a
    // parameter of this outer lambda and is gone once the handler is returned; the mutex and the
    // list outlive the handlers and are captured by reference.
    auto record = [&](char what) {
        return [&, what](io_iterator_t it) {
            while (io_object_t e = IOIteratorNext(it)) {
                uint64_t id = 0;
                // Entries are recorded by ID because a republished entry keeps its name and class;
                // the ID alone tells the old one from the new.
                IORegistryEntryGetRegistryEntryID(e, &id);
                std::lock_guard lock(mutex);
                heard.emplace_back(what, id);
                IOObjectRelease(e);
            }
        };
    };
    io_iterator_t appeared = IO_OBJECT_NULL, ended = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceMatching("TestEchoDevice"),
                                               record('e'), &ended),
              kIOReturnSuccess);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, IOServiceMatching("TestEchoDevice"),
                                               record('a'), &appeared),
              kIOReturnSuccess);
    // The drain by hand goes through the same handlers, so the device already there is recorded as
    // appeared, while the list of ended entries starts empty.
    record('e')(ended);
    record('a')(appeared);
    // An entry that ends before the restart is told ended once, then not again.
    auto brief = std::make_unique<EchoDevice>("echo1");
    const uint64_t briefID = brief->entry->entryID();
    // Ended explicitly while the device object still exists; the object itself is dropped once the
    // end has been heard.
    brief->entry->terminate();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return std::find(heard.begin(), heard.end(), std::pair<char, uint64_t>{'e', briefID}) != heard.end();
    }));
    brief.reset();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(heard, (std::vector<std::pair<char, uint64_t>>{{'a', before}, {'a', briefID}, {'e', briefID}}));
        // Emptied so that the final comparison covers the restarts alone, where the brief entry
        // must not turn up again.
        heard.clear();
    }

    const uint64_t generation = detail::ClientCore::shared().generation();
    daemon->cancel();
    daemon.reset();
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return detail::ClientCore::shared().generation() != generation; }));
    // A new generation says that the client noticed the change; the owner publishes again at its
    // own pace, so its new ID is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return device.entry->entryID() != before; }));
    const uint64_t after = device.entry->entryID();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return std::find(heard.begin(), heard.end(), std::pair<char, uint64_t>{'a', after}) != heard.end();
    }));
    // A second restart ends only the entry the second registry had.
    const uint64_t second = detail::ClientCore::shared().generation();
    daemon->cancel();
    daemon.reset();
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return detail::ClientCore::shared().generation() != second; }));
    ASSERT_TRUE(waitUntil([&] { return device.entry->entryID() != after; }));
    const uint64_t third = device.entry->entryID();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return std::find(heard.begin(), heard.end(), std::pair<char, uint64_t>{'a', third}) != heard.end();
    }));
    IOObjectRelease(appeared);
    IOObjectRelease(ended);
    IONotificationPortDestroy(port);
    std::lock_guard lock(mutex);
    // The first restart ends the original entry and brings its successor, the second ends that
    // successor and brings the third. The exact list also shows that each end comes before the
    // next appearance and that the original is not ended twice.
    EXPECT_EQ(heard, (std::vector<std::pair<char, uint64_t>>{{'e', before}, {'a', after}, {'e', after}, {'a', third}}));
}

TEST_F(ClientTest, AnUpdateTheRegistryRefusedIsNotPublishedAgainAfterItRestarts) {
    EchoDevice device;
    const uint64_t before = device.entry->entryID();
    // Past the bound of an entry's properties, and a key no property has.
    EXPECT_EQ(device.entry->updateProperties({{"Huge", Value(Bytes(kMaxPropertiesSize + 1024, 7))}}),
              kIOReturnMessageTooLarge);
    // The empty key spoils the whole update, including the removal of Kind asked for with it. That
    // Kind is still there after the restart shows that no part of it was applied.
    EXPECT_EQ(device.entry->updateProperties({{"", Value(1)}}, {"Kind"}), kIOReturnBadArgument);
    EXPECT_EQ(device.entry->updateProperties({{"State", Value("kept")}}), kIOReturnSuccess);

    daemon->cancel();
    daemon.reset();
    startDaemon();
    // Published again with what the registry took, and only that.
    ASSERT_TRUE(waitUntil([&] { return device.entry->entryID() != before; }));
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("TestEchoDevice"));
    ASSERT_NE(service, IO_OBJECT_NULL);
    Value properties;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(service, &properties, 0), kIOReturnSuccess);
    EXPECT_EQ(*properties.get("Kind"), Value("echo"));
    EXPECT_EQ(*properties.get("State"), Value("kept"));
    // A refused update kept in the owner's copy would come back here, or would make the new
    // publication fail.
    EXPECT_FALSE(properties.get("Huge"));
    EXPECT_FALSE(properties.get(""));
    IOObjectRelease(service);
}

TEST_F(ClientTest, AnEntryPublishedUnderAnotherOfItsProcessComesBackUnderItAfterARestart) {
    EchoDevice device;
    PublishSpec spec;
    spec.className = "TestEchoFunction";
    spec.superclasses = {"IOService"};
    // The parent is named by the ID it has now, which stops being valid when the registry
    // restarts. The client must lead it to the parent's later ID.
    spec.parentID = device.entry->entryID();
    auto child = PublishedEntry::publish(spec, {});
    ASSERT_TRUE(child);
    // Gives the ID of an entry's parent in the service plane, or 0 if the entry or its parent
    // cannot be found, so a failed lookup does not compare equal to a real parent.
    auto parentOf = [](uint64_t id) -> uint64_t {
        io_service_t entry = IOServiceGetMatchingService(kIOMasterPortDefault, IORegistryEntryIDMatching(id));
        io_registry_entry_t parent = IO_OBJECT_NULL;
        uint64_t parentID = 0;
        if (entry && IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent) == kIOReturnSuccess)
            IORegistryEntryGetRegistryEntryID(parent, &parentID);
        IOObjectRelease(parent);
        IOObjectRelease(entry);
        return parentID;
    };
    ASSERT_EQ(parentOf(child->entryID()), device.entry->entryID());

    // Twice: the parent's ID of the first registry leads to the one now.
    for (int restart = 0; restart < 2; ++restart) {
        // Both IDs are taken anew in each round, since the previous restart changed them.
        const uint64_t parentBefore = device.entry->entryID(), childBefore = child->entryID();
        daemon->cancel();
        daemon.reset();
        startDaemon();
        // Both must have changed before the parents are compared; until then one of the two may
        // still carry an ID of the registry that went away.
        ASSERT_TRUE(waitUntil([&] {
            return device.entry->entryID() != parentBefore && child->entryID() != childBefore;
        }));
        EXPECT_EQ(parentOf(child->entryID()), device.entry->entryID()) << "after restart " << restart + 1;
    }
}

TEST_F(ClientTest, AResourceThisProcessPublishedIsThereAgainAfterTheRegistryRestarts) {
    // The test gets no object to hold for a resource, so it is the client library that must
    // remember it and publish it again.
    ASSERT_EQ(publishResource("TestKeptResource"), kIOReturnSuccess);
    // Asks for the resources entry on condition that it has this resource. The handle is compared
    // after its release, which is fine, as it is just a number here.
    auto published = [] {
        io_service_t resources = IOServiceGetMatchingService(
            kIOMasterPortDefault, Value(Value::Dictionary{{kIOProviderClassKey, Value(kIOResourcesClass)},
                                                          {kIOResourceMatchKey, Value("TestKeptResource")}}));
        IOObjectRelease(resources);
        return resources != IO_OBJECT_NULL;
    };
    ASSERT_TRUE(published());
    const uint64_t generation = detail::ClientCore::shared().generation();
    daemon->cancel();
    daemon.reset();
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return detail::ClientCore::shared().generation() != generation; }));
    // Polled, because the client can notice the new registry before the resource has been
    // published with it.
    EXPECT_TRUE(waitUntil(published));
}

// A registry lost under one data root and one restarted under the next,
// before the first root's reconnection came due.
TEST(DataRootTest, ARegistryRestartedUnderANewRootIsHeardWhileTheOldRootsReconnectIsDue) {
    // Publishing is the one entitlement these steps need. It is written for each root, since the
    // policy lives under the root and does not carry over.
    auto entitle = [](const corvel::testing::TempRoot &root) {
        Value::Dictionary all{{kPublishEntitlement, Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{selfExecutable(), all}}));
    };
    // Returns a value, so it cannot use a fatal assertion; callers check the pointer themselves.
    auto start = [] {
        Error error;
        auto daemon = server::Daemon::create({}, &error);
        EXPECT_TRUE(daemon) << error.description();
        return daemon;
    };
    auto &core = detail::ClientCore::shared();
    // Declared outside the block so that it outlives the first root and its daemon, leaving the
    // client with an entry to bring back when the second root is in use.
    std::unique_ptr<EchoDevice> earlier;
    {
        corvel::testing::TempRoot first;
        entitle(first);
        auto daemon = start();
        ASSERT_TRUE(daemon);
        earlier = std::make_unique<EchoDevice>("earlier");
        // The generation counter belongs to the process-wide client core and continues across data
        // roots, so it is compared with its earlier value and not with a fixed number.
        const uint64_t generation = core.generation();
        daemon->cancel();
        // Heard lost: its reconnection is due shortly.
        ASSERT_TRUE(waitUntil([&] { return core.generation() != generation; }, std::chrono::seconds(5)));
    }
    // The first root was removed at the end of the block above, so the client now finds its
    // services under this one.
    corvel::testing::TempRoot second;
    entitle(second);
    auto daemon = start();
    ASSERT_TRUE(daemon);
    {
        EchoDevice device("now");
        const uint64_t before = device.entry->entryID();
        daemon->cancel();
        daemon = start();
        ASSERT_TRUE(daemon);
        // The wait is on the device published under the new root: its new ID shows that the
        // restart was noticed although a reconnection from the first root was still pending.
        EXPECT_TRUE(waitUntil([&] { return device.entry->entryID() != before; }));
    }
    // Dropped while a daemon is still running, before the last cancel.
    earlier.reset();
    daemon->cancel();
}

// Unlike the fixture above, it starts no daemon by itself, because a test must be able to write
// the machine's description first. It writes no entitlement policy, as these tests only read the
// registry.
class MachineDescriptionTest : public ::testing::Test {
  protected:
    void start() {
        Error error;
        daemon = server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
    }
    void TearDown() override {
        if (daemon) daemon->cancel();
    }
    std::string file() const { return root.resolve(server::kMachineDescriptionFile); }

    corvel::testing::TempRoot root;
    std::shared_ptr<server::Daemon> daemon;
};

TEST_F(MachineDescriptionTest, TheTreeIsBuiltFromTheDescriptionUnderTheDataRoot) {
    // Classes maps a class to its superclass, Services and DeviceTree nest through Children, and
    // Devices selects built-in devices, with a dictionary in place of true giving properties of
    // its own.
    Value::Dictionary description{
        {"Classes", Value(Value::Dictionary{{"IOEthernetController", Value("IONetworkController")},
                                            {"IONetworkController", Value("IOService")},
                                            {"IONetworkInterface", Value("IOService")}})},
        {"Services", Value(Value::Array{Value(Value::Dictionary{
                         {"Class", Value("IOEthernetController")},
                         {"Name", Value("ethernet")},
                         {"Properties", Value(Value::Dictionary{{"NetworkInterfaceFlags", Value(1 << 29)}})},
                         {"Children", Value(Value::Array{Value(Value::Dictionary{
                                          {"Class", Value("IONetworkInterface")},
                                          {"Name", Value("en0")},
                                          {"Properties", Value(Value::Dictionary{{"BSD Name", Value("en0")}})}})})}})})},
        {"DeviceTree", Value(Value::Array{Value(Value::Dictionary{
                           {"Name", Value("product")},
                           {"Children", Value(Value::Array{Value(Value::Dictionary{{"Name", Value("camera")}})})}})})},
        {"Devices", Value(Value::Dictionary{{"NVRAM", Value(true)},
                                            {"PowerSource", Value(Value::Dictionary{{"CurrentCapacity", Value(30)}})}})}};
    // The root is fresh, so the description's folder may not exist yet, and the file must be
    // written before the daemon starts and reads it.
    std::filesystem::create_directories(std::filesystem::path(file()).parent_path());
    ASSERT_TRUE(plist::writeFileAtomically(file(), Value(description), plist::Format::Xml));
    start();

    io_service_t interface = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("IONetworkInterface"));
    ASSERT_NE(interface, IO_OBJECT_NULL);
    io_registry_entry_t controller = IO_OBJECT_NULL;
    ASSERT_EQ(IORegistryEntryGetParentEntry(interface, kIOServicePlane, &controller), kIOReturnSuccess);
    // The controller is an IOEthernetController; it conforms to IONetworkController through the
    // description's class map alone.
    EXPECT_TRUE(IOObjectConformsTo(controller, "IONetworkController"));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(controller, "NetworkInterfaceFlags"), Value(1 << 29));
    io_registry_entry_t camera = IORegistryEntryFromPath(kIOMasterPortDefault, "IODeviceTree:/product/camera");
    EXPECT_NE(camera, IO_OBJECT_NULL);
    // Only the devices it names.
    EXPECT_EQ(IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kOvrinBacklightClass)), IO_OBJECT_NULL);
    io_service_t battery = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kIOPMPowerSourceClass));
    // The 30 comes from the description's PowerSource dictionary, so the device's properties can
    // be set from the file.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(battery, "CurrentCapacity"), Value(30));
    for (io_object_t o : {interface, controller, camera, battery}) IOObjectRelease(o);
}

TEST_F(MachineDescriptionTest, TheDefaultIsWrittenWhenAbsentAndUsedWhenTheFileIsBroken) {
    start();
    // The first start found no file, so the one read here was written by the daemon, and it must
    // equal the default in full.
    auto written = plist::readFile(file());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, server::defaultMachineDescription());
    daemon->cancel();
    daemon.reset();

    { std::ofstream(file(), std::ios::trunc) << "<plist><dict><key>"; }
    start();
    // The backlight belongs to the default machine, so finding it shows that the daemon fell back
    // to the default when the file would not parse.
    io_service_t backlight = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kOvrinBacklightClass));
    EXPECT_NE(backlight, IO_OBJECT_NULL);
    IOObjectRelease(backlight);
    // The broken file must be left as it was: the default replaces a missing file, but a damaged
    // one may hold somebody's edits.
    EXPECT_EQ(corvel::testing::readFile(file()), "<plist><dict><key>");
}

// A thread that has sent descriptors (as an owner answering a memory request
// does) may still run at exit; what the IPC layer keeps for its next send
// must be found when the leak check at exit cannot see the thread
// (reused_thread_id.h says when that is).
TEST(SendScratchAtExit, WhatASenderKeepsIsFoundWhenTheLeakCheckCannotSeeIt) {
    CORVEL_RUN_CASE_IN_OWN_PID_NAMESPACE("SendScratchAtExit.*");
    // Nobody serves it: the message is encoded, then not sent.
    auto connection = ipc::Connection::createForService("com.ovrin.test.unserved", nullptr);
    ASSERT_TRUE(connection);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Arranges for the next thread started to take the ID of one that has ended, so no other
    // thread may be started between this call and the sender.
    const pid_t reused = corvel::testing::nextThreadTakesAnEndedThreadsId();
    ASSERT_NE(reused, 0);
    // Two signals in opposite directions: the sender reports its thread ID once it has sent, then
    // waits until the leak check is done.
    std::promise<pid_t> sent;
    std::promise<void> checked;
    std::thread sender([&] {
        {
            // The inner block destroys the message before the sender reports, so what is left for
            // the leak check to find is what the IPC layer kept.
            Value::Dictionary message{{"read", Value(std::make_shared<FileDescriptor>(fds[0]))},
                                      {"write", Value(std::make_shared<FileDescriptor>(fds[1]))}};
            connection->send(Value(std::move(message)));
        }
        sent.set_value(static_cast<pid_t>(::gettid()));
        // Holds the thread alive during the check; if it ended, its thread-local storage would be
        // gone and the case would not be tested.
        checked.get_future().wait();
    });
    const pid_t senderId = sent.get_future().get();
    EXPECT_EQ(senderId, reused);
#if CORVEL_SANITIZED
    // Runs only when the ID was really reused, the situation under test. The recoverable check
    // returns nonzero when it finds a leak and lets the process go on, so the failure is reported
    // as an ordinary one.
    if (senderId == reused) EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    // Has to come before the join, as the sender waits for it and the join would otherwise not
    // return.
    checked.set_value();
    sender.join();
    connection->cancel();
}

}  // namespace
