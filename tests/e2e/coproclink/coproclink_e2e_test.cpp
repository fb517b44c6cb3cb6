// CoprocLinkLib loaded by this test as the co-processor's HID host loads
// it, against the device registry and the simulated co-processor as real
// processes (corvel-devregd, corvel-sensorsim): the factory and interface
// tables, the device object's settings and queues, and the driver object's
// commands and historical records.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/bundle/plugin_factory.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/hid/hid_event.h"
#include "platform/ipc/service_address.h"
#include "system/services/coproclink/coproc_plugin.h"
#include "tests/support/plugin_factory_host.h"
#include "tests/support/sensor_sim_client.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::SensorSimClient;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;
namespace dr = platform::devreg;
namespace fs = std::filesystem;

// Loads the plug-in bundle into the test process and exercises its device and driver objects
// against a device registry and a simulated co-processor running as separate processes. The
// processes and the bundle are set up once for the suite, and the simulator's co-processor state
// is reset before each test. Tests make objects through the factory host and call them through
// their interface tables, mostly by way of the Device and Driver wrappers, which start them and
// later check the final release. What went out is read back from the simulator's call log with
// calls(). What comes in is injected with request() and arrives through callbacks or event arrays.
constexpr dr::IOReturn kNoInterface = static_cast<int32_t>(0x80000004u);

// The processes, once for the program: the root is the program's.
struct System {
    ChildProcess registry, simulator;
    corvel::testing::PlugInFactoryHost host;
    std::unique_ptr<SensorSimClient> control;
};
// Null until the suite's setup runs and again after its teardown. SetUp checks it together with
// the control client, so a suite whose setup stopped early fails its tests instead of using a null
// pointer.
System *sys_ = nullptr;

class CoprocLinkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto &root = corvel::testing::processTempRoot();
        sys_ = new System;
        // The test needs grants to modify the registry and to control the simulator, and the
        // simulator needs one to publish its services. They are written before either daemon
        // starts.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::read_symlink("/proc/self/exe").string(),
                    {{dr::kModifyEntitlement, Value(true)}, {"com.ovrin.sensorsim.control", Value(true)}}},
                   {fs::canonical(SENSORSIM_PATH).string(), {{dr::kPublishEntitlement, Value(true)}}}}));
        sys_->registry = ChildProcess::start(DEVREGD_PATH);
        // The registry has to answer before the simulator starts, since the simulator publishes
        // its services there.
        ASSERT_TRUE(waitUntil([] {
            dr::mach_port_t master = 0;
            return dr::IOMasterPort(dr::MACH_PORT_NULL, &master) == dr::kIOReturnSuccess;
        }));
        sys_->simulator = ChildProcess::start(SENSORSIM_PATH, {"--config", "2", "--hr-interval", "0"});
        // A connection made before the simulator listens stays broken.
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.sensorsim.control"));
        }, 30s));
        sys_->control = std::make_unique<SensorSimClient>();
        ASSERT_TRUE(waitUntil([] { return sys_->control->ready(); }, 30s));
        // The wrappers look their service up once, without retrying, so the classes must be in the
        // registry before the first test. The handle is released at once, because only whether it
        // was found matters here.
        for (const char *cls : {"OvrinGVUHIDDevice", "OvrinGVUHIDDriver", sys::kOvrinGVUTimesyncClass})
            ASSERT_TRUE(waitUntil([cls] {
                dr::io_service_t s = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(cls));
                dr::IOObjectRelease(s);
                return s != dr::IO_OBJECT_NULL;
            })) << cls;
        std::string why;
        ASSERT_TRUE(sys_->host.load(COPROCLINKLIB_BUNDLE, &why)) << why;
    }
    static void TearDownTestSuite() {
        if (!sys_) return;
        // The control client goes before the simulator it talks to, and the simulator before the
        // registry it has published in.
        sys_->control.reset();
        sys_->simulator.signal(SIGTERM);
        sys_->simulator.wait(10s);
        sys_->registry.signal(SIGTERM);
        sys_->registry.wait(10s);
        // The bundle's code stays loaded in the process; a new host finds it.
        delete sys_;
        sys_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(sys_ && sys_->control);
        // Tests compare the call log with whole lists, so calls and records left by an earlier
        // test must be gone first.
        ASSERT_TRUE(ok(request("coprocReset")));
    }

    static Value request(const std::string &op, Value::Dictionary extra = {}) {
        return sys_->control->request(op, std::move(extra));
    }
    // An answer with no ok entry, or one that is not a boolean, counts as failure.
    static bool ok(const Value &answer) { return answer.get("ok") && answer.get("ok")->asBool().value_or(false); }

    // One method call as the simulator logged it: which object's service it came through, the
    // method's number, its scalar inputs and its structure input. The defaulted comparison lets a
    // test check a whole sequence, order included.
    struct Call {
        std::string entry;
        uint64_t selector;
        std::vector<uint64_t> scalars;
        Bytes structure;
        bool operator==(const Call &) const = default;
    };
    // Reading does not empty the log, so a test can ask again later to show that nothing was
    // added.
    static std::vector<Call> calls() {
        std::vector<Call> out;
        Value answer = request("coprocCalls");
        const Value *list = answer.get("calls");
        if (!list || !list->asArray()) return out;
        for (const auto &c : *list->asArray()) {
            Call call{*c.get("entry")->asString(), c.get("selector")->uintValue(), {}, *c.get("structure")->asData()};
            for (const auto &s : *c.get("scalars")->asArray()) call.scalars.push_back(s.uintValue());
            out.push_back(std::move(call));
        }
        return out;
    }

};

dr::io_service_t service(const char *cls) {
    // The caller owns the returned handle and releases it, which the wrappers do right after
    // Start.
    return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(cls));
}

// A started device object, stopped and released at the end.
struct Device {
    void *self = nullptr;
    const sys::OvrinGVUHIDDeviceInterface *t = nullptr;
    explicit Device(bool start = true) {
        self = sys_->host.create(sys::kOvrinGVUHIDDeviceTypeID);
        if (!self) return;
        // The object pointer leads to a pointer to the function table, so one dereference gives
        // the table. The object itself is then passed as the first argument of each call.
        t = *static_cast<const sys::OvrinGVUHIDDeviceInterface **>(self);
        if (start) {
            dr::io_service_t s = service("OvrinGVUHIDDevice");
            EXPECT_EQ(t->Start(self, nullptr, s), dr::kIOReturnSuccess);
            dr::IOObjectRelease(s);
        }
    }
    // Stop is called even if the object was never started or the test has stopped it already.
    // Release must then return 0, so a reference that a test took and did not give back shows up
    // here.
    ~Device() {
        if (!self) return;
        t->Stop(self);
        EXPECT_EQ(t->Release(self), 0u);
    }
};

struct Driver {
    void *self = nullptr;
    const sys::OvrinGVUHIDDriverInterfaceV1 *v1 = nullptr;
    void *v2self = nullptr;
    const sys::OvrinGVUHIDDriverInterfaceV2 *v2 = nullptr;
    explicit Driver(bool start = true) {
        self = sys_->host.create(sys::kOvrinGVUHIDDriverTypeID);
        if (!self) return;
        v1 = *static_cast<const sys::OvrinGVUHIDDriverInterfaceV1 **>(self);
        // The second interface has its own pointer but belongs to the same object. The reference
        // added by the query is dropped two lines below, and v2self stays usable because self
        // still holds the object.
        EXPECT_EQ(v1->QueryInterface(self, sys::kOvrinGVUHIDDriverInterfaceV2ID, &v2self), 0);
        v2 = *static_cast<const sys::OvrinGVUHIDDriverInterfaceV2 **>(v2self);
        v2->Release(v2self);
        if (start) {
            dr::io_service_t s = service("OvrinGVUHIDDriver");
            EXPECT_EQ(v1->Start(self, nullptr, s), dr::kIOReturnSuccess);
            dr::IOObjectRelease(s);
        }
    }
    ~Driver() {
        if (!self) return;
        v1->Stop(self);
        EXPECT_EQ(v1->Release(self), 0u);
    }
};

TEST_F(CoprocLinkTest, TheFactoryMakesItsTwoTypesFromTheHostsAllocator) {
    // The host and its counters are shared by the suite, so the checks below compare differences
    // and not absolute values.
    const size_t allocated = sys_->host.allocated(), freed = sys_->host.freed();
    const size_t instances = platform::bundle::PlugInInstanceCountForFactory(sys::kCoprocLinkLibFactoryID);
    void *device = sys_->host.create(sys::kOvrinGVUHIDDeviceTypeID);
    void *driver = sys_->host.createWith("CoprocLinkLibFactory", "3bc5cc87-845e-48ab-a9c2-9436001ba68a");
    ASSERT_TRUE(device && driver);
    EXPECT_EQ(sys_->host.allocated(), allocated + 2);
    EXPECT_EQ(platform::bundle::PlugInInstanceCountForFactory(sys::kCoprocLinkLibFactoryID), instances + 2);
    // None of these is a type the factory makes: an interface's identifier, the factory's own, an
    // empty string and a null. Each must give null, and the allocation count afterwards must still
    // be two above the start.
    for (const char *other : {sys::kOvrinGVUHIDDeviceInterfaceID, sys::kCoprocLinkLibFactoryID, "", (const char *)nullptr})
        EXPECT_EQ(sys_->host.createWith("CoprocLinkLibFactory", other), nullptr) << (other ? other : "null");
    EXPECT_EQ(sys_->host.allocated(), allocated + 2);

    for (void *object : {device, driver}) {
        auto *unknown = platform::bundle::plugInUnknownOf(object);
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->reserved, nullptr);
        // Made with one reference: two more, and the third release frees it.
        EXPECT_EQ(unknown->addRef(object), 2u);
        EXPECT_EQ(unknown->addRef(object), 3u);
        EXPECT_EQ(unknown->release(object), 2u);
        EXPECT_EQ(unknown->release(object), 1u);
        // Taken right before the last release, so the rise by one belongs to that call and not to
        // an earlier one.
        const size_t before = sys_->host.freed();
        EXPECT_EQ(unknown->release(object), 0u);
        EXPECT_EQ(sys_->host.freed(), before + 1);
    }
    EXPECT_EQ(sys_->host.freed(), freed + 2);
    EXPECT_EQ(platform::bundle::PlugInInstanceCountForFactory(sys::kCoprocLinkLibFactoryID), instances);
}

TEST_F(CoprocLinkTest, QueryInterfaceAnswersEachInterfaceAndRefusesOthers) {
    Device device(false);
    ASSERT_TRUE(device.self);
    EXPECT_EQ(device.t->version, 1u);
    for (const char *uuid : {sys::kOvrinGVUHIDDeviceInterfaceID, "016469d8-773b-46ac-909e-f90c4a6e7577",
                             platform::bundle::kPlugInInterfaceID, platform::bundle::kPlugInBaseInterfaceID}) {
        void *out = nullptr;
        EXPECT_EQ(device.t->QueryInterface(device.self, uuid, &out), 0) << uuid;
        EXPECT_EQ(out, device.self) << uuid;
        // The object starts with one reference and the query makes it two, so the release returns
        // 1. Without this release the wrapper's final check would not reach 0.
        EXPECT_EQ(device.t->Release(device.self), 1u) << "the query added a reference";
    }
    for (const char *uuid : {sys::kOvrinGVUHIDDriverInterfaceV1ID, "7ACF5332-1A35-4893-87CB-BA64E1887FAE", ""}) {
        // Starts out non-null, so the null found afterwards shows that a refused query clears the
        // output.
        void *out = device.self;
        EXPECT_EQ(device.t->QueryInterface(device.self, uuid, &out), kNoInterface) << uuid;
        EXPECT_EQ(out, nullptr);
    }

    Driver driver(false);
    ASSERT_TRUE(driver.self && driver.v2);
    EXPECT_NE(driver.v2self, driver.self) << "two interfaces, one owner";
    // The general plug-in interfaces lead to the V2 pointer, not to the one the factory returned.
    const struct {
        const char *uuid;
        void *expected;
    } driverCases[] = {{sys::kOvrinGVUHIDDriverInterfaceV1ID, driver.self},
                       {sys::kOvrinGVUHIDDriverInterfaceV2ID, driver.v2self},
                       {platform::bundle::kPlugInInterfaceID, driver.v2self},
                       {platform::bundle::kPlugInBaseInterfaceID, driver.v2self}};
    for (const auto &c : driverCases) {
        // Asked through either interface, the answer is the same.
        for (void *through : {driver.self, driver.v2self}) {
            void *out = nullptr;
            // The V1 table is called with either pointer, and below the V2 table is too: both sets
            // of functions must find the owner from whichever interface they are given. The
            // release returning 1 shows that the two share one count.
            EXPECT_EQ(driver.v1->QueryInterface(through, c.uuid, &out), 0) << c.uuid;
            EXPECT_EQ(out, c.expected) << c.uuid;
            EXPECT_EQ(driver.v2->Release(through), 1u);
        }
    }
    void *out = driver.self;
    EXPECT_EQ(driver.v2->QueryInterface(driver.v2self, sys::kOvrinGVUHIDDeviceInterfaceID, &out), kNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(driver.v2->version, 1u);
}

TEST_F(CoprocLinkTest, DeviceSettingsReachTheCoprocessorAsItsMethods) {
    Device device;
    ASSERT_TRUE(device.self);
    int32_t score = 7;
    EXPECT_EQ(device.t->Probe(device.self, nullptr, 0, &score), 0);
    EXPECT_EQ(score, 7) << "the probe leaves the score alone";
    EXPECT_EQ(device.t->Open(device.self), 0);
    // The mode goes out as a scalar along with a structure of one byte, which is 1 for mode 5 and
    // 0 for mode 0.
    EXPECT_EQ(device.t->SetRawSPIMode(device.self, 5), 0);
    EXPECT_EQ(device.t->SetRawSPIMode(device.self, 0), 0);
    EXPECT_EQ(device.t->SetLVBoost(device.self, 7), 0);
    EXPECT_EQ(device.t->SetVinloCS(device.self, 9), 0);
    EXPECT_EQ(device.t->Reset(device.self), 0);
    EXPECT_EQ(device.t->Close(device.self), 0);
    // The device was never scheduled on a queue; the call still succeeds and leaves no entry in
    // the log.
    EXPECT_EQ(device.t->UnscheduleFromDispatchQueue(device.self, nullptr), 0);
    // In the order of the calls above: open is 4, raw mode 1 twice, boost 2, Vinlo 3, reset 0 and
    // close 5. Start and Probe add no entry, or the lists would differ.
    const std::vector<Call> expected{{"device", 4, {}, {}},  {"device", 1, {5}, {1}}, {"device", 1, {0}, {0}},
                                     {"device", 2, {7}, {}}, {"device", 3, {9}, {}},  {"device", 0, {}, {}},
                                     {"device", 5, {}, {}}};
    EXPECT_EQ(calls(), expected);
    // Stopped, it has no connection: calls fail and reach nothing.
    EXPECT_EQ(device.t->Stop(device.self), 0);
    EXPECT_NE(device.t->Reset(device.self), 0);
    EXPECT_EQ(calls().size(), expected.size());
}

// The raw-SPI callback has no context: what it is given goes here.
struct RawPackets {
    std::mutex mutex;
    std::vector<Bytes> packets;
    static RawPackets &shared() {
        static RawPackets r;
        return r;
    }
    // Runs on the run loop's thread while the test polls from its own, hence the lock. The bytes
    // are copied because the test looks at them after the callback has returned.
    static void callback(void *buffer, uint32_t size) {
        auto &r = shared();
        std::lock_guard lock(r.mutex);
        r.packets.emplace_back(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
    }
    // Hands out a copy, so the caller can compare it without holding the lock.
    std::vector<Bytes> taken() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

// A thread running its run loop until the object goes.
class LoopThread {
  public:
    LoopThread()
        : thread_([this] {
              loop_ = &platform::dispatch::RunLoop::current();
              // Set after loop_ is stored. A reader that sees the flag as true also sees the
              // pointer, which is what loop() and the destructor depend on.
              running_ = true;
              loop_->run();
          }) {
        // The constructor returns once the thread has published its loop. If that takes too long,
        // loop() gives null and the test's assertion catches it.
        waitUntil([this] { return running_.load(); });
    }
    ~LoopThread() {
        if (running_) loop_->stop();
        thread_.join();
    }
    platform::dispatch::RunLoop *loop() const { return running_ ? loop_ : nullptr; }

  private:
    platform::dispatch::RunLoop *loop_ = nullptr;
    std::atomic<bool> running_{false};
    // Members are initialised in the order they are declared, so the thread comes last: its
    // function writes to the two members above.
    std::thread thread_;
};

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // Steps by 7 and wraps at 256, so seed 1 gives 1, 8, 15, 22 and so on. Different seeds make
    // packets and records that can be told apart.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST_F(CoprocLinkTest, RawPacketsReachTheRunLoopAndOneLargerThanTheBufferIsDropped) {
    {
        // The store is one static object and outlives a test, so it is emptied before this one
        // counts packets.
        std::lock_guard lock(RawPackets::shared().mutex);
        RawPackets::shared().packets.clear();
    }
    Device device;
    ASSERT_TRUE(device.self);
    // Declared after the device and so destroyed first: the loop has stopped and its thread has
    // been joined before the device is stopped and released.
    LoopThread thread;
    platform::dispatch::RunLoop *loop = thread.loop();
    ASSERT_TRUE(loop);
    EXPECT_EQ(device.t->ScheduleWithRunLoop(device.self, nullptr, "default"), dr::kIOReturnBadArgument);
    EXPECT_EQ(device.t->ScheduleWithRunLoop(device.self, loop, "default"), 0);
    EXPECT_EQ(device.t->SetRawSPICallback(device.self, RawPackets::callback, nullptr), 0);

    const Bytes next = pattern(100, 3), whole = pattern(4096, 9);
    // 5000 bytes are more than the receiving buffer takes, while the 4096 sent last still fit
    // whole. The simulator reports success for the large packet too, so the drop happens on the
    // receiving side.
    ASSERT_EQ(request("coprocRaw", {{"bytes", Value(pattern(5000, 1))}}).get("status")->intValue(), 0);
    ASSERT_EQ(request("coprocRaw", {{"bytes", Value(next)}}).get("status")->intValue(), 0);
    ASSERT_EQ(request("coprocRaw", {{"bytes", Value(whole)}}).get("status")->intValue(), 0);
    // The large packet was sent first. Once the two later ones are here and the list holds exactly
    // those, in order, it was dropped and not just late.
    ASSERT_TRUE(waitUntil([] { return RawPackets::shared().taken().size() >= 2; }));
    EXPECT_EQ(RawPackets::shared().taken(), (std::vector<Bytes>{next, whole}));

    EXPECT_EQ(device.t->UnscheduleWithRunLoop(device.self, loop, "default"), 0);
}

struct Records {
    std::mutex mutex;
    std::vector<std::pair<Bytes, uint32_t>> seen;
    static void callback(void *context, void *record, uint32_t count) {
        auto *r = static_cast<Records *>(context);
        std::lock_guard lock(r->mutex);
        // Copies seven bytes, the size of the records this test sends. The count is kept beside
        // them to show how many records each call announced.
        r->seen.emplace_back(Bytes(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + 7), count);
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

TEST_F(CoprocLinkTest, AggregateRecordsComeSevenBytesAtATimeOnceScheduledOnAQueue) {
    Records records;  // outlives the device, whose deliveries reach it
    Device device;
    ASSERT_TRUE(device.self);
    // Before a dispatch queue there is nowhere to read them: refused, not fatal.
    EXPECT_EQ(device.t->SetTallystoreCallback(device.self, Records::callback, &records),
              dr::kIOReturnError);
    // Queued while no callback is in place, so it has to wait in the simulator's queue until the
    // device can read it.
    ASSERT_EQ(request("coprocAggregate", {{"bytes", Value(pattern(7, 1))}}).get("status")->intValue(), 0);

    auto queue = platform::dispatch::Queue::createSerial("coproc.test.aggregate");
    EXPECT_EQ(device.t->ScheduleWithDispatchQueue(device.self, queue.get()), 0);
    // The same call that was refused above now succeeds, because the device has a queue to deliver
    // on.
    EXPECT_EQ(device.t->SetTallystoreCallback(device.self, Records::callback, &records), 0);
    ASSERT_EQ(request("coprocAggregate", {{"bytes", Value(pattern(7, 2))}}).get("status")->intValue(), 0);
    ASSERT_TRUE(waitUntil([&] { return records.size() >= 2; }));
    ASSERT_EQ(request("coprocAggregate", {{"bytes", Value(pattern(7, 3))}}).get("status")->intValue(), 0);
    ASSERT_TRUE(waitUntil([&] { return records.size() >= 3; }));
    // The queue is serial, so this empty block runs after deliveries already queued there. An
    // extra one among them would be in the list before it is compared.
    queue->sync([] {});
    std::lock_guard lock(records.mutex);
    // Two records were waiting together, yet each comes in a call of its own with a count of 1,
    // not as one call with a count of 2.
    const std::vector<std::pair<Bytes, uint32_t>> expected{{pattern(7, 1), 1}, {pattern(7, 2), 1}, {pattern(7, 3), 1}};
    EXPECT_EQ(records.seen, expected) << "the record queued before is read with the first one after";
}

template <class T>
void put(Bytes &b, size_t at, T v) {
    // Copied bytewise because the offsets used here are not aligned for their types, such as 8
    // bytes at offset 26. Nothing checks the bounds: the caller must keep the offset plus the
    // value's size within the buffer.
    std::memcpy(b.data() + at, &v, sizeof v);
}

Bytes historical(uint16_t type, uint64_t micros, size_t length = 58) {
    // The filler is not zero, so a field read from the wrong place does not pass for an empty one.
    // The default length of 58 just holds the three 4-byte axes at 46, 50 and 54.
    Bytes r(length, 0xEE);
    put(r, 22, type);
    put(r, 26, micros);
    return r;
}

TEST_F(CoprocLinkTest, HistoricalRecordsBecomeStampedEventsInEitherLayout) {
    Driver driver;
    ASSERT_TRUE(driver.self);
    // The co-processor at 5 s when the host was at 9 s: a record at 6 s is
    // 10 s of host ticks (a tick a nanosecond).
    ASSERT_TRUE(ok(request("coprocTimesync", {{"gvu", Value(uint64_t{5000000000})},
                                             {"ap", Value(uint64_t{9000000000})},
                                             {"calendar", Value(uint64_t{1700000000000000000})}})));
    // The same records must give the same events under both layouts. The reset in each round
    // selects the layout and starts the round with an empty buffer.
    for (uint64_t layout : {0x00070006u, 0x00060006u}) {
        SCOPED_TRACE(layout);
        ASSERT_TRUE(ok(request("coprocResetHistorical", {{"layout", Value(layout)}})));
        Bytes accel = historical(0xC2, 6000000);
        // The axes are fixed-point numbers with 16 fraction bits: 65536 is 1.0, -32768 is -0.5,
        // and 3 shifted left by 16 is 3.0.
        put<int32_t>(accel, 46, 65536);
        put<int32_t>(accel, 50, -32768);
        put<int32_t>(accel, 54, 3 << 16);
        Bytes vendor = historical(0xC4, 6000001, 45);
        // The payload's length is at offset 16 and its bytes start at 40, so five bytes end
        // exactly at the record's length of 45.
        put<uint32_t>(vendor, 16, 5);
        std::memcpy(vendor.data() + 40, "vwxyz", 5);
        for (const Bytes &r : {accel, historical(0x01, 6000002), vendor})
            ASSERT_TRUE(request("coprocHistorical", {{"code", Value(1)}, {"bytes", Value(r)}})
                            .get("written")
                            ->asBool()
                            .value_or(false));
        std::vector<platform::hid::IOHIDEventRef> events;
        ASSERT_EQ(driver.v1->CopyEventMultiple(driver.self, &events), 0);
        ASSERT_EQ(events.size(), 2u) << "a record of another type gives no event";
        EXPECT_EQ(events[0]->type, platform::hid::IOHIDEventType::kIOHIDEventTypeAccelerometer);
        EXPECT_EQ(events[0]->timeStamp, 10000000000ull);
        EXPECT_FLOAT_EQ(events[0]->x, 1.0f);
        EXPECT_FLOAT_EQ(events[0]->y, -0.5f);
        EXPECT_FLOAT_EQ(events[0]->z, 3.0f);
        EXPECT_EQ(events[1]->type, platform::hid::IOHIDEventType::kIOHIDEventTypeVendorDefined);
        // One microsecond after the first record, so 1000 ticks later: 6000001 µs is 1.000001 s
        // past the sync point, and added to the host's 9 s that gives 10000001000.
        EXPECT_EQ(events[1]->timeStamp, 10000001000ull);
        EXPECT_EQ(std::string(events[1]->data.begin(), events[1]->data.end()), "vwxyz");
        // Read once: the head moved past them.
        ASSERT_EQ(driver.v1->CopyEventMultiple(driver.self, &events), 0);
        EXPECT_TRUE(events.empty());
    }
    // Each read is bracketed by the co-processor's start and end.
    std::vector<uint64_t> selectors;
    for (const auto &c : calls()) selectors.push_back(c.selector);
    // Two layouts with two reads each make four pairs; the reads that found nothing are bracketed
    // as well.
    EXPECT_EQ(selectors, (std::vector<uint64_t>{1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST_F(CoprocLinkTest, HistoricalReadsFailCleanlyWithoutSyncPointMappingOrConnection) {
    Driver driver;
    ASSERT_TRUE(driver.self);
    // A record is waiting, so the failure that follows can't be put down to an empty buffer.
    ASSERT_TRUE(request("coprocHistorical", {{"bytes", Value(historical(0xC2, 1))}}).get("written")->asBool().value_or(false));
    ASSERT_TRUE(ok(request("coprocTimesync", {{"remove", Value(true)}})));
    // Put in the array beforehand to tell an untouched output from one that was cleared.
    const platform::hid::IOHIDEventRef marker = platform::hid::IOHIDEventCreateAccelerometerEvent(1, 0, 0, 0, 0);
    std::vector<platform::hid::IOHIDEventRef> events{marker};
    EXPECT_EQ(driver.v1->CopyEventMultiple(driver.self, &events), dr::kIOReturnError);
    EXPECT_EQ(events, std::vector<platform::hid::IOHIDEventRef>{marker}) << "the output untouched";
    // Odd starting values, so that a write to either output on failure would be noticed.
    uint64_t seconds = 11, micros = 12;
    EXPECT_EQ(driver.v1->KopTimeToCalendar(driver.self, 5, &seconds, &micros), dr::kIOReturnError);
    EXPECT_EQ(seconds, 11u);
    EXPECT_EQ(micros, 12u);
    EXPECT_TRUE(calls().empty()) << "no read was started";

    // The buffer cannot be mapped: the read still ends.
    ASSERT_TRUE(ok(request("coprocTimesync", {{"gvu", Value(0)}, {"ap", Value(0)}, {"calendar", Value(0)}})));
    ASSERT_TRUE(ok(request("coprocMappable", {{"mappable", Value(false)}})));
    EXPECT_EQ(driver.v1->CopyEventMultiple(driver.self, &events), dr::kIOReturnNoResources);
    EXPECT_EQ(events.size(), 1u);
    std::vector<uint64_t> selectors;
    for (const auto &c : calls()) selectors.push_back(c.selector);
    // The earlier failure added nothing to the log, so this single pair belongs to the read that
    // could not map the buffer. Its end is sent even though no record was read.
    EXPECT_EQ(selectors, (std::vector<uint64_t>{1, 2}));

    // Mappable again and emptied: an empty array and success.
    ASSERT_TRUE(ok(request("coprocMappable", {{"mappable", Value(true)}})));
    ASSERT_TRUE(ok(request("coprocResetHistorical")));
    EXPECT_EQ(driver.v1->CopyEventMultiple(driver.self, &events), 0);
    // The marker is gone: success with no records empties the array, where both failures left it
    // alone.
    EXPECT_TRUE(events.empty());

    // Not started: no service, no connection.
    Driver idle(false);
    EXPECT_EQ(idle.v1->CopyEventMultiple(idle.self, &events), dr::kIOReturnError);
    // The null arguments play no part, since the missing connection is reported first.
    EXPECT_EQ(idle.v2->ApplyToHistorical(idle.v2self, nullptr, nullptr), dr::kIOReturnError);
}

TEST_F(CoprocLinkTest, CommandsAndCalendarTime) {
    Driver driver;
    ASSERT_TRUE(driver.self);
    EXPECT_EQ(driver.v1->Open(driver.self), 0);
    char output[8] = {};
    size_t outputSize = sizeof output;
    // outputSize goes in as the room available and comes back as the length written, here from 8
    // to 3.
    EXPECT_EQ(driver.v2->command(driver.v2self, 17, "abc", 3, output, &outputSize), 0);
    EXPECT_EQ(std::string(output, outputSize), "abc") << "the simulator answers the input back";
    // Put back to the full size, because the first command left it at 3.
    outputSize = sizeof output;
    // The V1 command takes no number of its own. It is logged with 32, where the V2 call passed on
    // the 17 it was given.
    EXPECT_EQ(driver.v1->command(driver.self, "de", 2, output, &outputSize), 0);
    EXPECT_EQ(driver.v1->Close(driver.self), 0);
    const std::vector<Call> expected{{"driver", 3, {}, {}},
                                     {"driver", 0, {17}, {'a', 'b', 'c'}},
                                     {"driver", 0, {32}, {'d', 'e'}},
                                     {"driver", 4, {}, {}}};
    EXPECT_EQ(calls(), expected);

    // Co-processor 2 s, calendar 1000.5 s: co-processor time 3.25 s is calendar 1001.75 s.
    ASSERT_TRUE(ok(request("coprocTimesync", {{"gvu", Value(uint64_t{2000000000})}, {"ap", Value(0)},
                                             {"calendar", Value(uint64_t{1000500000000})}})));
    uint64_t seconds = 0, micros = 0;
    // 3250000 µs is 1.25 s past the sync point at 2 s, and 1000.5 s plus 1.25 s is 1001.75 s. The
    // result is split into whole seconds and the microseconds left over, 1001 and 750000.
    EXPECT_EQ(driver.v1->KopTimeToCalendar(driver.self, 3250000, &seconds, &micros), 0);
    EXPECT_EQ(seconds, 1001u);
    EXPECT_EQ(micros, 750000u);
}

}  // namespace
