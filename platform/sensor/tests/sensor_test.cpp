// The sensor's device objects against the simulated older sensor, over the
// device registry (in this process) and its HID devices.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/devreg/server/daemon.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_nacrel_sensor.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::sensor;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

// Callbacks come on the run loop's or the queue's thread while the test thread reads, so the
// vectors are guarded by the mutex. The header count is atomic because it is raised without the
// lock.
class Recorder : public AENacrelFerroxDeviceDelegate {
  public:
    void ovrinElementsFerroxRawPacketWithLength(const uint8_t *packet, uint16_t length) override {
        std::lock_guard lock(mutex);
        // Copies the bytes, so the record does not depend on the packet pointer after the callback
        // returns.
        raw.emplace_back(packet, packet + length);
    }
    void ovrinElementsFerroxInputDevice(const OvrinElementsFerroxInputSummary *summary, AENacrelFerroxDevice *) override {
        std::lock_guard lock(mutex);
        summaries.push_back(*summary);
        // onLoop latches: one summary off the loop leaves it false for good, and with no loop set
        // it stays true. onQueue tells only about the latest summary, and is false while no queue
        // is set.
        onLoop = onLoop && (!loop || loop->isCurrent());
        onQueue = queue && queue->isCurrent();
    }
    void ovrinElementsFerroxResetPacket(const OvrinElementsFerroxResetPacket *packet) override {
        std::lock_guard lock(mutex);
        resets.push_back(*packet);
    }
    void ovrinElementsFerroxInputHeader(const uint8_t *) override { ++headers; }

    size_t summaryCount() {
        std::lock_guard lock(mutex);
        return summaries.size();
    }

    std::mutex mutex;
    std::vector<Bytes> raw;
    std::vector<OvrinElementsFerroxInputSummary> summaries;
    std::vector<OvrinElementsFerroxResetPacket> resets;
    std::atomic<int> headers{0};
    dispatch::RunLoop *loop = nullptr;
    std::shared_ptr<dispatch::Queue> queue;
    bool onLoop = true;
    bool onQueue = false;
};

// A thread with a run loop, as a plug-in host keeps for its devices.
class LoopThread {
  public:
    // RunLoop::current() has to be called on the new thread to get that thread's loop. The
    // constructor blocks on the future until the pointer is handed over, so loop is set once
    // construction ends.
    LoopThread() {
        std::promise<dispatch::RunLoop *> p;
        auto f = p.get_future();
        thread_ = std::thread([&p] {
            dispatch::RunLoop &l = dispatch::RunLoop::current();
            p.set_value(&l);
            l.run();
        });
        loop = f.get();
    }
    ~LoopThread() {
        // run() has to return before the thread can end, so the loop is stopped before the join.
        loop->stop();
        thread_.join();
    }
    dispatch::RunLoop *loop;

  private:
    std::thread thread_;
};

// The fixture runs the registry daemon, the simulated sensor and the device object in one process.
// loop is declared before sensor and device, so it is destroyed after them and the pointer the
// device was given stays valid for the device's life.
class SensorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all{{devreg::kPublishEntitlement, Value(true)}, {devreg::kModifyEntitlement, Value(true)}};
        // The daemon and its clients share this process, so the policy grants both entitlements to
        // the test's own executable, found through /proc/self/exe. It is written before the daemon
        // is created.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{fs::read_symlink("/proc/self/exe").string(), all}}));
        Error error;
        daemon = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
    }
    void TearDown() override {
        // Users go before what they use: the device object first, then the sensor that published
        // the HID device, then the daemon that both are registered with.
        device.reset();
        sensor.reset();
        daemon->cancel();
    }
    // Looks the service up by its registry entry ID, so devices published by the same test cannot
    // be mixed up. The service handle is released here once the HIDDevice has been made from it.
    std::shared_ptr<hid::HIDDevice> hidDevice(uint64_t entryID) {
        devreg::io_service_t s =
            devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IORegistryEntryIDMatching(entryID));
        EXPECT_NE(s, 0u);
        auto d = hid::HIDDevice::create(s);
        devreg::IOObjectRelease(s);
        return d;
    }
    void startSensor(SimulatedNacrelSensor::Options options = {}) {
        devreg::IOReturn status = devreg::kIOReturnError;
        sensor = SimulatedNacrelSensor::create(options, &status);
        ASSERT_TRUE(sensor) << devreg::ioReturnName(status);
        device = AENacrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(hidDevice(sensor->entryID()), loop.loop,
                                                                              {"common"});
        ASSERT_TRUE(device);
        // Set before the delegate is installed, so the first summary already has a loop to be
        // compared with.
        recorder->loop = loop.loop;
        device->setInputDelegate(recorder);
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<devreg::server::Daemon> daemon;
    LoopThread loop;
    std::unique_ptr<SimulatedNacrelSensor> sensor;
    std::shared_ptr<AENacrelFerroxDevice> device;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(SensorTest, TheConfigurationIDTellsTheGenerationAndAnythingElseIsUnreadable) {
    struct Case {
        const char *what;
        Value value;
        std::optional<uint32_t> id;
    };
    // Signed and unsigned integers are both taken if they fit in 32 bits: 0xFFFFFFFF is the last
    // value accepted and 0x100000000 the first refused. Strings and reals are refused even when
    // they spell a small whole number.
    const Case cases[] = {
        {"0", Value(uint64_t{0}), 0u},
        {"1", Value(int64_t{1}), 1u},
        {"2", Value(uint64_t{2}), 2u},
        {"all ones", Value(uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu},
        {"beyond 32 bits", Value(uint64_t{0x100000000}), std::nullopt},
        {"negative", Value(int64_t{-1}), std::nullopt},
        {"a string", Value("1"), std::nullopt},
        {"a real", Value(1.0), std::nullopt},
        {"absent", Value(), std::nullopt},
    };
    for (const Case &c : cases) {
        Value::Dictionary props{{hid::kIOHIDProductKey, Value("probe")}};
        // The null case stands for a device without the property, so the key is left out.
        if (!c.value.isNull()) props[kConfigIDKey] = c.value;
        auto published = hid::VirtualHIDDevice::create(props, nullptr);
        ASSERT_TRUE(published) << c.what;
        // 77 occurs in none of the cases. Finding it again after a failed read shows that the
        // output was left untouched.
        uint32_t id = 77;
        const bool read = OvrinElementsDevice::getDeviceConfigIdWithHIDDevice(&id, hidDevice(published->entryID()));
        EXPECT_EQ(read, c.id.has_value()) << c.what;
        EXPECT_EQ(id, c.id.value_or(77)) << c.what;
    }
}

TEST_F(SensorTest, CommandsReachTheSensorAndFramesComeBackOnTheRunLoop) {
    startSensor({.product = "ferrox", .speed = 8});
    EXPECT_FALSE(device->isVirtual());
    EXPECT_EQ(device->deviceName(), "ferrox");
    AENacrelDigipotBounds bounds;
    ASSERT_TRUE(device->getDigipotBounds(&bounds));
    EXPECT_EQ(bounds.left_grn_max, 0xC0);
    EXPECT_EQ(bounds.left_ir_min, 8);

    EXPECT_TRUE(device->setSamplingRate(64));
    // Tried after 64 was accepted, so the rate of 64 in the status below also shows that a refused
    // rate changes nothing.
    EXPECT_FALSE(device->setSamplingRate(128));
    EXPECT_FALSE(device->setScheduleIndex(5));
    EXPECT_TRUE(device->setScheduleIndex(4));
    EXPECT_TRUE(device->setDigipotSource(1));
    EXPECT_TRUE(device->setDigipotFixedConfiguration({0, 0, 0, 0xC0, 0xC0, 0}));
    auto st = sensor->status();
    EXPECT_EQ(st.rate, 64u);
    EXPECT_EQ(st.schedule, 4);
    EXPECT_EQ(st.digipotSource, 1);
    EXPECT_EQ(st.fixedConfiguration[3], 0xC0);
    EXPECT_FALSE(st.streaming);

    // The word keeps the sensor at 64 Hz.
    ASSERT_TRUE(device->startInputDataStreamWithDeviceConfig((uint64_t{2} << 32) | 0x2000000 | 0x100 | (3 << 16) | 1));
    st = sensor->status();
    EXPECT_TRUE(st.streaming);
    // The configuration word carries the schedule from bit 16 up: 3 << 16 replaces the schedule 4
    // set by the earlier command.
    EXPECT_EQ(st.schedule, 3);
    // The mask drops the 2 held in the upper 32 bits. What is left is 0x2000000 + 0x30000 + 0x100
    // + 1 = 0x2030101.
    EXPECT_EQ(st.configuration & 0xFFFFFFFF, 0x2030101u);
    // Forty frames at 64 Hz span about 0.6 s of sensor time, enough to pass the quarter second
    // after which the last summary is expected to have converged.
    ASSERT_TRUE(waitUntil([&] { return recorder->summaryCount() >= 40; }));
    ASSERT_TRUE(device->stopInputDataStream());
    EXPECT_FALSE(sensor->status().streaming);
    // Each frame's header comes with its raw packet; one being handed over on
    // the loop as the stream stopped may be half told for a moment.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(recorder->mutex);
        return recorder->headers == int(recorder->raw.size());
    })) << recorder->headers << " headers";
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->onLoop);
    const auto &s = recorder->summaries;
    for (size_t i = 1; i < s.size(); ++i) {
        // Compared as 16-bit values, so a step from 65535 to 0 still counts as the next frame.
        EXPECT_EQ(uint16_t(s[i].frameNumber), uint16_t(s[i - 1].frameNumber + 1));
        EXPECT_EQ(s[i].timestamp - s[i - 1].timestamp, kSensorTicksPerSecond / 64);
    }
    EXPECT_EQ(s.back().sampleRate, 64);
    EXPECT_EQ(s.back().scheduleId, 3);
    EXPECT_TRUE(s.back().emitterActive[3]);
    EXPECT_FALSE(s.back().emitterActive[0]);
    EXPECT_TRUE(s.back().signalConverged);  // settled a quarter of a second in
    EXPECT_FALSE(s.front().signalConverged);
    EXPECT_EQ(s.back().digipotValues[4], 0xC0);  // the fixed configuration's
    EXPECT_FALSE(recorder->raw.empty());
    EXPECT_EQ(recorder->raw.front().size(), kDranholtPacketSize);
}

// A start with a configuration word sets the rate from the word's 64 Hz bit:
// a start without it after a switch to 64 Hz samples at 256 Hz again, as the
// plug-in, which clears its own 64 Hz flag at such a start, counts on.
TEST_F(SensorTest, AStartWithAConfigurationSamplesAtTheRateItsWordNames) {
    startSensor({.speed = 8});
    const uint64_t word = (uint64_t{2} << 32) | 0x100 | (3 << 16) | 1;
    // Each word is tried from both rates, so a start that merely kept the earlier rate would fail
    // the first and third cases.
    const struct {
        const char *what;
        uint32_t before;
        uint64_t word;
        uint32_t rate;
    } cases[] = {
        {"no bit after 64 Hz", 64, word, 256},
        {"no bit at 256 Hz", 256, word, 256},
        {"the bit at 256 Hz", 256, word | 0x2000000, 64},
        {"the bit after 64 Hz", 64, word | 0x2000000, 64},
    };
    for (const auto &c : cases) {
        // In the first round nothing is streaming yet, so this also expects a stop without a
        // stream to succeed. Later rounds stop the stream the previous case started.
        ASSERT_TRUE(device->stopInputDataStream()) << c.what;
        ASSERT_TRUE(device->setSamplingRate(c.before)) << c.what;
        ASSERT_TRUE(device->startInputDataStreamWithDeviceConfig(c.word)) << c.what;
        EXPECT_EQ(sensor->status().rate, c.rate) << c.what;
    }
    // Frames carry the rate of the last start.
    ASSERT_TRUE(device->stopInputDataStream());
    ASSERT_TRUE(device->setSamplingRate(64));
    // Summaries of the earlier streams stay in the recorder. Waiting for 20 beyond this count
    // ensures that the last one, checked below, belongs to the new start.
    const size_t before = recorder->summaryCount();
    ASSERT_TRUE(device->startInputDataStreamWithDeviceConfig(word));
    ASSERT_TRUE(waitUntil([&] { return recorder->summaryCount() >= before + 20; }));
    ASSERT_TRUE(device->stopInputDataStream());
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->summaries.back().sampleRate, 256);
}

TEST_F(SensorTest, WithAnAsyncQueueRecordsArriveThereAsCopies) {
    startSensor({.speed = 8});
    // The recorder gets the queue before the device does, so it can recognise the queue from the
    // first delivery on.
    recorder->queue = dispatch::Queue::createSerial("test.sensor.async");
    device->setAsyncQueue(recorder->queue);
    // Sent before the stream starts. The check below does not wait for the notice separately; it
    // counts on its arrival ahead of the four summaries.
    sensor->sendReset(6);
    ASSERT_TRUE(device->startInputDataStream());
    EXPECT_EQ(sensor->status().streamOp, kStreamStart);
    ASSERT_TRUE(waitUntil([&] { return recorder->summaryCount() >= 4; }));
    device->stopInputDataStream();
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->onQueue);
    ASSERT_EQ(recorder->resets.size(), 1u);
    EXPECT_EQ(recorder->resets[0].resetReason, 6);
}

TEST_F(SensorTest, OnlyRecordsOfTheirExactSizeAreHandedOnAndFlagsAreZeroOrOne) {
    // This object has no HID device behind it. Reports are fed to it by hand on the test thread,
    // which makes the outcome of each one checkable as soon as the call returns.
    auto object = std::make_shared<AENacrelFerroxDevice>();
    object->setInputDelegate(recorder);
    OvrinElementsFerroxInputSummary s;
    // 513 is 0x0201, two different bytes, so a record read one byte off or in the wrong byte order
    // would not give 513.
    s.frameNumber = 513;
    // A report is one ID byte followed by the record, hence the 1 added to the size and to each
    // offset below.
    Bytes summary(1 + sizeof s);
    summary[0] = kReportInputSummary;
    std::memcpy(summary.data() + 1, &s, sizeof s);
    // Written as a byte because a bool cannot be made to hold 0x7F. Both odd flags must come out
    // as exactly 1.
    summary[1 + offsetof(OvrinElementsFerroxInputSummary, emitterActive) + 2] = 0x7F;  // not a bool's byte
    summary[1 + offsetof(OvrinElementsFerroxInputSummary, signalConverged)] = 2;
    Bytes reset(1 + sizeof(OvrinElementsFerroxResetPacket), 0);
    reset[0] = kReportReset;
    // Byte 8 of the report is byte 7 of the record, after the ID; it is read back below as
    // resetReason.
    reset[8] = 3;

    struct Case {
        const char *what;
        Bytes report;
        size_t summaries, resets;
    };
    // Takes the report by value, so the well-formed original stays as it is for the other cases.
    // Growing it appends a zero byte.
    auto resized = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    const Case cases[] = {
        {"a summary", summary, 1, 0},
        {"a summary a byte short", resized(summary, summary.size() - 1), 0, 0},
        {"a summary a byte long", resized(summary, summary.size() + 1), 0, 0},
        {"a reset notice", reset, 0, 1},
        {"a reset notice a byte short", resized(reset, reset.size() - 1), 0, 0},
        {"a reset notice a byte long", resized(reset, reset.size() + 1), 0, 0},
        {"a report of no kind", Bytes{0x55, 1, 2}, 0, 0},
        {"only the report ID", Bytes{kReportInputSummary}, 0, 0},
    };
    // The device's counter runs on through all the cases, so the expected total does too: six of
    // the eight reports are refused, and it ends at 6.
    uint64_t dropped = 0;
    for (const Case &c : cases) {
        {
            // The lock is given up before the report is handled, because the delegate's callback
            // takes the same mutex on this thread, and locking a std::mutex twice from one thread
            // would deadlock.
            std::lock_guard lock(recorder->mutex);
            recorder->summaries.clear();
            recorder->resets.clear();
        }
        object->handleInputReport(c.report.data(), c.report.size());
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->summaries.size(), c.summaries) << c.what;
        EXPECT_EQ(recorder->resets.size(), c.resets) << c.what;
        if (c.summaries + c.resets == 0) ++dropped;
        EXPECT_EQ(object->droppedReports(), dropped) << c.what;
        if (c.summaries) {
            const auto &got = recorder->summaries[0];
            EXPECT_EQ(got.frameNumber, 513);
            uint8_t flag, converged;
            // The flags are compared as raw bytes. Reading them as bool could hide, or be
            // undefined for, a byte other than 0 or 1.
            std::memcpy(&flag, &got.emitterActive[2], 1);
            std::memcpy(&converged, &got.signalConverged, 1);
            EXPECT_EQ(flag, 1);
            EXPECT_EQ(converged, 1);
        }
        if (c.resets) {
            EXPECT_EQ(recorder->resets[0].resetReason, 3) << c.what;
        }
    }
    // Raw packets go on with their length, whatever it is, for the plug-in to judge.
    Bytes raw(100, 0);
    raw[0] = kReportRawPacket;
    object->handleInputReport(raw.data(), raw.size());
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->raw.size(), 1u);
    // All 100 bytes arrive, the report ID included, whereas summaries and reset notices are handed
    // on as records without it.
    EXPECT_EQ(recorder->raw[0].size(), 100u);
}

TEST_F(SensorTest, AVirtualDeviceSaysSo) {
    startSensor({.product = "playback", .isVirtual = true});
    EXPECT_TRUE(device->isVirtual());
    EXPECT_EQ(device->deviceName(), "playback");
}

}  // namespace
