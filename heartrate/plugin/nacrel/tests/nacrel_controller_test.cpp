// The older sensor's controller against the simulated sensor (its commands
// land there), a monitor that stands in for the spectral one (so each
// block's status and result can be chosen), and a health-daemon peer in
// this process for its reports.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"
#include "heartrate/plugin/testing/plugin_fixture.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/proxy/connection.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"
#include "tests/support/dranholt_random_walk.h"
#include "tests/support/packet_log_decoder.h"

namespace heartrate {
namespace {

using namespace std::chrono_literals;
using platform::sensor::OvrinElementsFerroxInputSummary;
using testing::scalar;
using testing::distribution;

// Leads every statistics key these tests look up, so the "DroppedFramesCount" scalar is read under
// "com.ovrin.PulseSensorPlugin.DroppedFramesCount".
constexpr const char *kPrefix = "com.ovrin.PulseSensorPlugin.";

// Records every call the controller makes that a test checks, and answers with what the test has
// set beforehand. The controller calls it on the primary queue and nothing here is locked, so a
// test reads or changes these fields only from its own thread after run() or queue->sync has
// returned.
class FakeMonitor : public FerroxHRM {
  public:
    // Holds values copied out of one processInput call rather than pointers into the input, so a
    // test can still look at a block after the controller has gone on to refill its sample table.
    struct Block {
        uint32_t count;
        int32_t schedID;
        uint32_t channelsPresent;  // bit per channel buffer
        // The first sample of the buffer for emitter 3, second slot, first detector, or -1 when
        // the block carries no such buffer. Samples made by frame() are positive, so -1 cannot be
        // mistaken for one.
        float firstGreen;
    };

    FakeMonitor() : FerroxHRM(nullptr) {}
    const char *getVersion() override { return "fake"; }
    // Counts the starts of the algorithm. Tests compare this count to tell a real restart of heart
    // rate, as after waking or a sensor reset, from a request that changed nothing.
    uint32_t init(FerroxSchedule_t, float rate, unsigned) override {
        ++inits;
        initRate = rate;
        return 0;
    }
    uint32_t processInput(const FerroxInput_t &in, const AccelInput_t &accel) override {
        Block b{in.count, in.schedID, 0, in.channels[FerroxInput_t::bufferIndex(3, 1, 0)]
                                             ? in.channels[FerroxInput_t::bufferIndex(3, 1, 0)][0]
                                             : -1.0f};
        // Bit i is set when buffer i has a pointer, so a test can ask about one buffer by shifting
        // 1 by its bufferIndex. The mask is 32 bits wide, which bounds the number of buffers it
        // can describe.
        for (int i = 0; i < FerroxInput_t::kNumChannelBuffers; ++i)
            if (in.channels[i]) b.channelsPresent |= 1u << i;
        // Checked on every block of every test that reaches the monitor: the accelerometer samples
        // must cover the same second as the optical ones, sample for sample.
        EXPECT_EQ(accel.count, in.count);
        blocks.push_back(b);
        // Each queued status answers one block, and an empty queue answers 0, meaning no request.
        // With statuses = {0x30} the first block asks for a gain restart and a new rate, and the
        // second block asks for nothing.
        if (statuses.empty()) return 0;
        uint32_t s = statuses.front();
        statuses.pop_front();
        return s;
    }
    FerroxHeartRate_t getHeartRate_StreamingMode() override {
        FerroxHeartRate_t r;
        r.heartRate = 72;
        r.confidence = 0.8f;
        // The time is the number of blocks seen, so successive results differ although the rate
        // stays at 72.
        r.time = float(blocks.size());
        // With confidentFrom = 4, blocks 1 to 3 give an invalid result and block 4 and later ones
        // a valid one. The count includes the current block because processInput appends it before
        // the result is fetched. Zero has to be tested apart, since any size is >= 0.
        r.valid = confidentFrom > 0 && blocks.size() >= confidentFrom;
        r.status = resultStatus;
        return r;
    }
    FerroxHeartRate_t getHeartRate_PeriodicMode() override { return {}; }
    FerroxHeartRate_t getHeartRate_SpotCheckMode() override { return {}; }
    // Keeps only the first detector's profile; the second is ignored. The number of entries tells
    // how often the controller handed gains over, which it does when the signal converges.
    uint32_t setGainParams(ADCProfile pd0, ADCProfile) override {
        gains.push_back(pd0);
        return 0;
    }
    // Gives 2 as the receive path for a gain restart. The restart tests find it again as the
    // lowest byte of the configuration word, 0x30102, where an ordinary start has 0x30101.
    int32_t getAGCResetParams() override {
        ++agcQueries;
        return 2;
    }
    // The count matters as much as the answer: under manual configuration the controller still
    // asks for a rate but must not act on it, and only rateQueries shows that it asked.
    uint16_t getSampleRateRequested() override {
        ++rateQueries;
        return requestedRate;
    }
    uint32_t setFsNomFrx(float rate) override {
        nominalRates.push_back(rate);
        return 0;
    }
    uint32_t setActivityParams(Activity activity, bool inSession, bool indoor) override {
        activities.push_back({activity, inSession, indoor});
        return 0;
    }
    uint32_t setMinHR(int bpm) override {
        minHRs.push_back(bpm);
        return 0;
    }
    struct ActivityCall {
        Activity activity;
        bool inSession, indoor;
    };
    std::vector<ActivityCall> activities;
    std::vector<int> minHRs;

    std::vector<Block> blocks;
    std::deque<uint32_t> statuses;
    size_t confidentFrom = 0;  // 0: never
    uint32_t resultStatus = 0;
    uint16_t requestedRate = 64;
    int inits = 0, agcQueries = 0, rateQueries = 0;
    float initRate = 0;
    std::vector<ADCProfile> gains;
    std::vector<float> nominalRates;
};

// Builds a complete, converged frame that the controller accepts as it stands, so a test changes
// only the field it is about. The defaults match a fresh start: 256 Hz and schedule 3. Emitters 0
// and 5 are left at the struct's defaults and so never carry a sample.
OvrinElementsFerroxInputSummary frame(uint16_t number, uint16_t rate = 256, uint8_t schedule = 3) {
    OvrinElementsFerroxInputSummary s;
    s.frameNumber = number;
    s.sampleRate = rate;
    s.scheduleId = schedule;
    s.timestamp = number * 128ull;
    for (int e = 1; e <= 4; ++e) {
        // Schedule 3 lights emitters 1 to 4, while any other schedule lights only 1 and 2. That
        // mirrors the controller's choice of 4 when green is not allowed.
        s.emitterActive[e] = e <= 2 || schedule == 3;
        for (int k = 0; k < 2; ++k) {
            s.slotUpdated[e][k] = true;
            // Every sample value names its own origin: emitter 3, slot 1, detector 0 gives 800000
            // + 3000 + 10 + 0 = 803010. A sample that landed in the wrong buffer would therefore
            // show up as a different number.
            for (int d = 0; d < 2; ++d) s.samples[e][k][d] = 800000 + e * 1000 + k * 10 + d;
        }
    }
    s.accelValid = true;
    s.accel[2] = 1;
    s.signalConverged = true;
    return s;
}

class NacrelControllerTest : public testing::PlugInFixture {
  protected:
    // Starts the sensor but not the controller. Tests call makeController themselves, because some
    // must first write preferences or device facts that the controller takes up as it is built.
    void SetUp() override {
        PlugInFixture::SetUp();
        startSensor();
    }
    // The order counts: the link and the peer go first so that no new report or command arrives,
    // then the queue is drained of work already waiting, and only then is the controller released,
    // before the base fixture takes down what it set up. The link, the peer and the controller may
    // each be null if the test did not make them.
    void TearDown() override {
        if (connection) connection->invalidate();
        if (peer) peer->cancel();
        if (controller) queue->sync([] {});
        controller.reset();
        PlugInFixture::TearDown();
    }
    void makeController() {
        auto m = std::make_unique<FakeMonitor>();
        // The raw pointer is taken before the move because the controller owns the monitor
        // afterwards. It stays valid until TearDown resets the controller.
        monitor = m.get();
        controller = NacrelFerroxController::initWithFerroxOnPrimaryQueue(deviceObject(), queue, std::move(m));
        ASSERT_TRUE(controller);
    }
    // On the primary queue, where the controller lives.
    void run(const std::function<void(NacrelFerroxController &)> &work) {
        // Blocks until the work has finished, which is why callers can capture locals by reference
        // and read the results on the next line.
        queue->sync([&] { work(*controller); });
    }
    void feed(const OvrinElementsFerroxInputSummary &s) {
        run([&](NacrelFerroxController &c) { c.processFerroxInputSummary(&s); });
    }
    // Frames first, first + 1, … (n of them).
    uint16_t feedFrames(uint16_t first, int n, uint16_t rate = 256, uint8_t schedule = 3) {
        // The cast makes the numbers wrap from 65535 to 0 as the sensor's do. Passing the returned
        // number to the next call keeps the sequence unbroken, so no gap adds to the dropped-frame
        // count by accident.
        for (int i = 0; i < n; ++i) feed(frame(static_cast<uint16_t>(first + i), rate, schedule));
        return static_cast<uint16_t>(first + n);
    }
    // A health daemon in this process that takes the controller's reports.
    void linkToPeer() {
        VigorlitePeer::Options options;
        // Otherwise the peer would ask for streaming by itself once registered, and the test could
        // no longer decide the operating mode.
        options.enableStreamingOnRegistration = false;
        peer = startPeer(options);
        connection = platform::proxy::Connection::createWithServiceName(kVigorliteServiceName);
        connection->setRemoteObjectInterface(makeAEHLVigorliteInterface());
        connection->resume();
        connection->remoteObjectProxy()->call(platform::runtime::selector("registerPhysicalEndpoint:"), {nullptr});
        // Registration crosses the connection asynchronously. Waiting for it makes sure the peer
        // is answering before the controller is given the link and begins to report on it.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return peer->registrations().size() == 1; }));
        // The controller keeps only a weak reference, so the fixture's connection member is what
        // holds the link open during the test.
        run([&](NacrelFerroxController &c) { c.setHlConnection(connection); });
    }

    // One serial queue stands for the plug-in's primary queue. Since it runs work in order, an
    // empty sync after a daemon command returns only when that command has been carried out; the
    // tests rely on this throughout.
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("test.nacrel.primary");
    std::shared_ptr<NacrelFerroxController> controller;
    FakeMonitor *monitor = nullptr;
    std::shared_ptr<VigorlitePeer> peer;
    std::shared_ptr<platform::proxy::Connection> connection;
};

TEST_F(NacrelControllerTest, ConstructionLeavesTheSensorStoppedWithItsRateScheduleAndFlashConfiguration) {
    makeController();
    auto st = sensor->status();
    EXPECT_FALSE(st.streaming);
    EXPECT_EQ(st.rate, 256u);
    EXPECT_EQ(st.schedule, 3);
    EXPECT_EQ(st.digipotSource, 0);
    // The fixed LED configuration for flashes: the green maxima.
    EXPECT_EQ(st.fixedConfiguration, (std::array<uint8_t, 6>{0, 0, 0, 0xC0, 0xC0, 0}));
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    EXPECT_NE(controller->osStateHandle(), 0u);
    EXPECT_EQ(controller->digipotBounds().left_ir_min, 8);
}

TEST_F(NacrelControllerTest, StreamingRequestsChooseTheModeAndStartTheSensor) {
    makeController();
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    EXPECT_EQ(monitor->inits, 1);
    EXPECT_EQ(monitor->initRate, 256.0f);
    auto st = sensor->status();
    EXPECT_TRUE(st.streaming);
    EXPECT_EQ(st.streamOp, platform::sensor::kStreamStartWithConfig);
    // The low part reads 03 01 01. The 03 is the scan schedule and becomes 04 when green is not
    // allowed, the middle 01 is 00 for the flashlight, and the last 01 turns to 02 on a gain
    // restart.
    EXPECT_EQ(st.configuration, (uint64_t{2} << 32) | 0x30101);

    // An unchanged request does not restart the sensor.
    const uint32_t starts = st.starts;
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    EXPECT_EQ(sensor->status().starts, starts);

    // Sleep stops it and keeps the request; waking restores the mode anew.
    run([](NacrelFerroxController &c) { c.systemWillSleep(); });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    EXPECT_FALSE(sensor->status().streaming);
    // The mode is off but the request survives, and that is what lets systemHasPoweredOn choose
    // heart rate again without a new command.
    EXPECT_TRUE(controller->samplingForStreamingHeartRate());
    run([](NacrelFerroxController &c) { c.systemHasPoweredOn(); });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    EXPECT_EQ(monitor->inits, 2);
    EXPECT_TRUE(sensor->status().streaming);

    // The daemon's death forgets every request.
    run([](NacrelFerroxController &c) { c.handleVigorliteDeath(); });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    EXPECT_FALSE(controller->samplingForStreamingHeartRate());
    EXPECT_FALSE(sensor->status().streaming);

    // The daemon's command hops to the primary queue.
    controller->enableStreamingHeartRate();
    queue->sync([] {});
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    controller->disableStreamingHeartRate();
    queue->sync([] {});
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
}

TEST_F(NacrelControllerTest, FramesWrapAndDropsAreCountedOnlyAgainstAFrameSeen) {
    makeController();
    const std::string key = std::string(kPrefix) + "DroppedFramesCount";
    // Counters are compared as differences from this reading, so counts already present when the
    // test begins do not matter.
    const int64_t before = scalar(key);
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    feed(frame(65534));  // the first after a start counts nothing
    feed(frame(65535));
    feed(frame(0));      // 65535 then 0 are consecutive
    EXPECT_EQ(scalar(key) - before, 0);
    feed(frame(3));      // 1 and 2 were lost
    EXPECT_EQ(scalar(key) - before, 2);
    // Stopping forgets the last frame: the first after the next start counts nothing.
    auto restart = [&] {
        run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(false); });
        // The last frame number is held in a signed 32-bit field, so -1 differs from every 16-bit
        // frame number and can mean that none has been seen.
        EXPECT_EQ(controller->prevFrame(), -1);
        run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    };
    restart();
    feed(frame(65535));
    // The gap is taken modulo 65536: 2 - 65535 gives 3, less one for the frame that did arrive
    // makes 2, and the total goes from 2 to 4.
    feed(frame(2));      // 0 and 1 lost across the wrap
    EXPECT_EQ(scalar(key) - before, 4);
    restart();
    // Against the earlier frame 2 this would have counted 897 lost frames. It counts none because
    // the stop cleared the last number.
    feed(frame(900));
    EXPECT_EQ(scalar(key) - before, 4);
    EXPECT_EQ(controller->prevFrame(), 900);
}

TEST_F(NacrelControllerTest, ASecondOfFramesIsOneBlockAndARateOrScheduleChangeStartsANewOne) {
    makeController();
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    uint16_t n = feedFrames(0, 256);
    ASSERT_EQ(monitor->blocks.size(), 1u);
    EXPECT_EQ(monitor->blocks[0].count, 256u);
    EXPECT_EQ(monitor->blocks[0].schedID, 3);
    EXPECT_EQ(monitor->blocks[0].firstGreen, 803010.0f);  // the integer sample, as a float
    // Emitters 0 and 5 never lit: their second photodiode has no buffer.
    const uint32_t present = monitor->blocks[0].channelsPresent;
    // The first slot and detector has a buffer for all six emitters, lit or not, while the second
    // exists only for emitters 1 to 4, which carried samples. The monitor must thus be ready for
    // null channels.
    for (int e = 0; e < 6; ++e) {
        EXPECT_TRUE(present & (1u << FerroxInput_t::bufferIndex(e, 0, 0))) << e;
        EXPECT_EQ(bool(present & (1u << FerroxInput_t::bufferIndex(e, 1, 1))), e >= 1 && e <= 4) << e;
    }
    // Six emitters with two slots and two detectors each make 24 buffers, bits 0 to 23, so nothing
    // may be set above them.
    EXPECT_EQ(present >> 24, 0u);

    // Mid-second, the rate changes: the partial block goes, a block is 64 samples now.
    n = feedFrames(n, 100);
    // If the 100 samples taken at 256 Hz had been kept, the table would already hold more than a
    // 64 Hz second. That 63 new frames give no block, and the 64th does, shows that they were
    // thrown away.
    n = feedFrames(n, 63, 64);
    EXPECT_EQ(monitor->blocks.size(), 1u);
    // Only the change is told this way; the 256 Hz at the start reached the monitor through init.
    // It is told once, not once per frame.
    EXPECT_EQ(monitor->nominalRates, std::vector<float>{64.0f});
    n = feedFrames(n, 1, 64);
    ASSERT_EQ(monitor->blocks.size(), 2u);
    EXPECT_EQ(monitor->blocks[1].count, 64u);

    // Mid-second, the schedule changes: the partial block goes too.
    n = feedFrames(n, 30, 64, 3);
    // The 30 frames of schedule 3 are cleared, so the 64 frames of schedule 4 fill a block of
    // their own. A block carries a single schedule number and so cannot mix the two.
    n = feedFrames(n, 64, 64, 4);
    ASSERT_EQ(monitor->blocks.size(), 3u);
    EXPECT_EQ(monitor->blocks[2].schedID, 4);
    EXPECT_EQ(monitor->blocks[2].count, 64u);
}

TEST_F(NacrelControllerTest, FramesAtNoUsableRateAreDroppedAndCounted) {
    makeController();
    const std::string key = std::string(kPrefix) + "DroppedFramesCount";
    const int64_t before = scalar(key);
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    uint16_t n = 0;
    // None of these is 256 or 64. The list includes 0, the neighbour 257, multiples of the valid
    // rates and the largest 16-bit value. Frame numbers run on without a gap, so each dropped
    // frame counts exactly once and the total is 6 * 300 = 1800.
    for (uint16_t rate : {0, 1, 128, 257, 512, 65535}) n = feedFrames(n, 300, rate);
    EXPECT_TRUE(monitor->blocks.empty());
    EXPECT_EQ(scalar(key) - before, 6 * 300);
    // The table was left alone: a good second still makes one block.
    feedFrames(n, 256);
    ASSERT_EQ(monitor->blocks.size(), 1u);
    EXPECT_EQ(monitor->blocks[0].count, 256u);
}

TEST_F(NacrelControllerTest, ConvergencePushesTheNonZeroDigipotValuesUnderTheirKeys) {
    makeController();
    const std::vector<std::string> keys{"DigipotVal.LeftIR", "DigipotVal.RightIR", "DigipotVal.LeftGreen",
                                        "DigipotVal,RightGreen"};
    std::vector<size_t> before;
    for (const auto &k : keys) before.push_back(distribution(kPrefix + k).size());
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    auto s = frame(0);
    s.signalConverged = false;
    // An unconverged frame comes first so that the next one is a change to converged. The pushes
    // hang on that change, not on the state itself.
    feed(s);
    // Converged with every value 0: nothing pushed.
    s = frame(1);
    feed(s);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(distribution(kPrefix + keys[i]).size(), before[i]) << keys[i];
    // The gains go to the monitor at convergence even though all digipot values were zero; only
    // the statistics skip zeros.
    EXPECT_EQ(monitor->gains.size(), 1u);
    s = frame(2);
    s.signalConverged = false;
    feed(s);
    s = frame(3);
    // Entries 1 to 4 are the ones with a key, in the order left IR, right IR, left green, right
    // green. The 9s at both ends have none, so they would expose an index that is off by one.
    const uint16_t values[6] = {9, 11, 12, 0, 14, 9};
    std::copy(values, values + 6, s.digipotValues);
    s.adcProfile[0].pgaGain = 2;
    feed(s);
    ASSERT_EQ(monitor->gains.size(), 2u);
    EXPECT_EQ(monitor->gains[1].pgaGain, 2);
    // Here -1 marks a key that must get no new entry: left green was 0, and a zero value is not
    // recorded.
    const double expected[4] = {11, 12, -1, 14};
    for (size_t i = 0; i < keys.size(); ++i) {
        auto d = distribution(kPrefix + keys[i]);
        if (expected[i] < 0) {
            EXPECT_EQ(d.size(), before[i]) << keys[i];
            continue;
        }
        ASSERT_EQ(d.size(), before[i] + 1) << keys[i];
        EXPECT_EQ(d.back(), expected[i]) << keys[i];
    }
    // Still converged: no second push.
    feed(frame(4));
    EXPECT_EQ(distribution(kPrefix + keys[3]).size(), before[3] + 1);
}

TEST_F(NacrelControllerTest, GainRestartAndRateRequestsFromTheMonitor) {
    makeController();
    const std::string key = std::string(kPrefix) + "AGCOPCRerunCount";
    const int64_t before = scalar(key);
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    // Bit 0x10 asks for a gain restart and 0x20 for another sampling rate; 0x30 asks for both with
    // a single block.
    monitor->statuses = {0x30};
    const uint32_t starts = sensor->status().starts;
    feedFrames(0, 256);
    auto st = sensor->status();
    // Both in one call, the gain restart first.
    EXPECT_EQ(st.starts, starts + 1);
    // The word still lacks the 64 Hz bit, which shows the order: the restart was sent while the
    // sensor ran at 256 Hz, and the rate changed after it. The start count rose by only one, so
    // the rate change itself does not restart the sensor.
    EXPECT_EQ(st.configuration, (uint64_t{2} << 32) | 0x30102);
    EXPECT_EQ(st.rate, 64u);
    EXPECT_TRUE(controller->sampleAt64Hz());
    EXPECT_EQ(scalar(key) - before, 1);
    // A later restart at 64 Hz keeps the 64 Hz bit.
    monitor->statuses = {0x10};
    // At 64 Hz a block is 64 frames, so this is just enough to consume the queued status. The new
    // word is 0x2030102, the former 0x30102 with bit 0x2000000 added for the rate.
    feedFrames(256, 64, 64);
    EXPECT_EQ(sensor->status().configuration, (uint64_t{2} << 32) | 0x2030102);
}

TEST_F(NacrelControllerTest, WithManualConfigurationOnlyTheRateDecisionIsTakenAndItChangesNothing) {
    // Written before makeController, since the flags checked right after construction must already
    // reflect it.
    ASSERT_TRUE(platform::prefs::setValue(kOvrinElementsDomain, "NacrelFerroxManualConfiguration", platform::Value(true)));
    makeController();
    EXPECT_TRUE(controller->manualConfig());
    EXPECT_TRUE(controller->sampleRateSwitchingDisabled());
    const std::string key = std::string(kPrefix) + "AGCOPCRerunCount";
    const int64_t before = scalar(key);
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    // The sensor keeps its own settings: a plain start.
    EXPECT_EQ(sensor->status().streamOp, platform::sensor::kStreamStart);
    monitor->statuses = {0x30};
    const uint32_t starts = sensor->status().starts;
    feedFrames(0, 256);
    // The gain request is not even looked into, whereas the rate is asked for once and then left
    // unused because rate switching is disabled.
    EXPECT_EQ(monitor->agcQueries, 0);
    EXPECT_EQ(monitor->rateQueries, 1);
    EXPECT_EQ(sensor->status().starts, starts);
    EXPECT_EQ(sensor->status().rate, 256u);
    EXPECT_EQ(scalar(key) - before, 0);
}

TEST_F(NacrelControllerTest, ReportsComeEverySecondUntilTheFirstConfidentOneThenEveryFifth) {
    makeController();
    linkToPeer();
    monitor->confidentFrom = 4;
    monitor->resultStatus = 0x40;
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    uint16_t n = 0;
    // Fourteen blocks give four reports up to the first confident result, then one after each
    // further five: 4 + 5 = 9 and 9 + 5 = 14. That makes six in all.
    for (int second = 1; second <= 14; ++second) n = feedFrames(n, 256);
    // Blocks 1 to 4, then 9 and 14.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return peer->heartRates().size() == 6; }));
    auto rates = peer->heartRates();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rates[i].kind, kAEHLHeartRateKindStreaming);
        EXPECT_EQ(rates[i].heartRate, 72.0);
        EXPECT_EQ(rates[i].rtpTimestamp, 0u);
        EXPECT_FLOAT_EQ(rates[i].confidence, 0.8f);
        // The fourth report, index 3, is the first confident one because confidentFrom is 4.
        EXPECT_EQ(rates[i].confidenceFlag, i >= 3) << i;
        EXPECT_EQ(rates[i].ppcState, kAEHLPpcStateOff);
        EXPECT_GT(rates[i].wallclock, 7e8);  // seconds since 2001
    }
    // Presence undecided reads as unknown.
    monitor->resultStatus = 0xC0;
    // Blocks 15 to 19. The throttle still counts from block 14, so exactly one more report falls
    // due, at block 19.
    feedFrames(n, 5 * 256);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return peer->heartRates().size() == 7; }));
    EXPECT_EQ(peer->heartRates().back().ppcState, kAEHLPpcStateUnknown);
}

TEST_F(NacrelControllerTest, AResetCountsItsReasonAndRestartsTheRequestedMode) {
    makeController();
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    const uint32_t starts = sensor->status().starts;
    const int inits = monitor->inits;
    struct Case {
        uint8_t reason;
        const char *name;
    };
    // Reasons 200 and 8 share one key, so the counter is read afresh inside the loop for each
    // case. An out-of-range reason is still counted, under a name of its own.
    for (const Case &c : {Case{200, "UnrecognizedReason"}, Case{3, "IndependentWatchdog"}, Case{8, "UnrecognizedReason"}}) {
        const std::string key = std::string(kPrefix) + "FerroxResetCount." + c.name;
        const int64_t before = scalar(key);
        platform::sensor::OvrinElementsFerroxResetPacket packet;
        packet.resetReason = c.reason;
        run([&](NacrelFerroxController &ctl) { ctl.handleFerroxReset(&packet); });
        EXPECT_EQ(scalar(key) - before, 1) << c.name;
    }
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    // A reset restarts the sensor although the mode is the same before and after, unlike a
    // repeated request, which is ignored. The sensor has lost its settings and the monitor its
    // continuity, so both begin again.
    EXPECT_EQ(sensor->status().starts, starts + 3);
    EXPECT_EQ(monitor->inits, inits + 3);
}

TEST_F(NacrelControllerTest, TheStateDumpNamesTheModeAndTheWorkoutSession) {
    makeController();
    // Takes the record on the primary queue, checks its title and kind, and returns the parsed
    // property list so that each caller can look at single entries.
    auto stateOf = [&] {
        std::optional<platform::Bytes> record;
        run([&](NacrelFerroxController &c) { record = c.createOsStateData(); });
        EXPECT_TRUE(record);
        auto parsed = platform::statedump::parseRecord(record->data(), record->size());
        EXPECT_TRUE(parsed);
        EXPECT_EQ(parsed->title, "nacrel ferrox plugin state");
        EXPECT_EQ(parsed->kind, 1u);
        return *platform::plist::parse(parsed->data);
    };
    platform::Value off = stateOf();
    EXPECT_EQ(off.get("operating mode")->stringValue(), "off");
    EXPECT_FALSE(off.get("in workout session"));
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    platform::Value on = stateOf();
    EXPECT_EQ(on.get("operating mode")->stringValue(), "heart-rate");
    // The session entry appears once a mode is running, even when it is false; the activity entry
    // is left out as long as there is no session.
    EXPECT_EQ(on.get("in workout session")->asBool(), std::optional<bool>(false));
    EXPECT_FALSE(on.get("workout activity"));
    // The platform's dump gathers it too.
    bool found = false;
    for (const auto &r : platform::statedump::collect())
        found = found || r.title == "nacrel ferrox plugin state";
    EXPECT_TRUE(found);
    // A number beyond the four modes still gets a printable name, so logs and dumps need no check
    // of their own.
    EXPECT_STREQ(nacrelOperatingModeName(7), "invalid");
}

TEST_F(NacrelControllerTest, ASummaryIsAskedForOnceAndAnsweredOnceWithoutASession) {
    makeController();
    std::atomic<int> replies{0};
    AEHLDeepBreathingSummary got;
    // A kind the controller would not send. Finding 0 afterwards proves that the reply replaced
    // the struct with an empty summary, rather than leaving it untouched.
    got.heartRate.kind = 9;
    controller->disableLarkspinAndReceiveSummary([&](AEHLDeepBreathingSummary s) {
        got = s;
        ++replies;
    });
    queue->sync([] {});
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(got.heartRate.kind, 0);
    EXPECT_EQ(got.heartRate.heartRate, 0.0);
}

TEST_F(NacrelControllerTest, RawPacketsLandInThePacketLogWhileLoggingIsOn) {
    ASSERT_TRUE(platform::prefs::setValue(kOvrinElementsDomain, "VessikLogging", platform::Value(1)));
    makeController();
    // The logger takes up the preference some time after construction. Packets sent earlier would
    // be missing from the file, so the test first waits until the value has arrived.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        uint32_t bits = 0;
        run([&](NacrelFerroxController &c) { bits = c.dranholtLogger()->vessikLogging(); });
        return bits == 1;
    }));
    corvel::testing::DranholtRandomWalk walk(3);
    std::vector<std::vector<uint8_t>> sent;
    run([&](NacrelFerroxController &c) {
        for (int i = 0; i < 300; ++i) {
            auto p = walk.next();
            sent.emplace_back(p.begin(), p.end());
            c.processFerroxInputReport(p.data());
        }
        c.dranholtLogger()->flush();
    });
    // The flush only hands the buffered packets over; the file is written on the logger's own
    // queue. That queue must be drained before the folder is listed.
    controller->dranholtLogger()->writeQueue()->sync([] {});
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(root.resolve(kPacketLogFolder))) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".anht");
    std::ifstream in(files[0], std::ios::binary);
    corvel::testing::PacketLogDecoder d(corvel::testing::PacketLogDecoder::Kind::Dranholt);
    d.feed(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_FALSE(d.failed()) << d.failure();
    EXPECT_TRUE(d.packets() == sent);
}

}  // namespace
}  // namespace heartrate

namespace heartrate {
namespace {

// Writes the device facts the platform will read, creating the folder first. It must run before
// makeController when a test depends on a capability.
void writeFacts(const platform::Value::Dictionary &facts) {
    const std::string path = platform::devicefacts::factsFilePath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, platform::Value(facts), platform::plist::Format::Xml));
}

TEST_F(NacrelControllerTest, TheRequestsPriorityChoosesTheModeAndItsConfigurationWord) {
    makeController();
    constexpr uint64_t kHigh = uint64_t{2} << 32;
    struct Case {
        bool larkspin, streaming, flash;
        uint32_t mode;
        uint64_t word;  // 0: stopped
    };
    // Guided breathing comes before heart rate, and heart rate before the flashlight. The rows run
    // one after another on the same controller, so each also tests the change from the row before
    // it; only the mode after all three setters is checked.
    const Case cases[] = {
        {false, false, false, kNacrelModeOff, 0},
        {false, false, true, kNacrelModeFlashlight, kHigh | 0x30001},
        {false, true, true, kNacrelModeHeartRate, kHigh | 0x30101},
        {true, true, true, kNacrelModeLarkspin, kHigh | 0x30101},
        {true, false, false, kNacrelModeLarkspin, kHigh | 0x30101},
        {false, true, false, kNacrelModeHeartRate, kHigh | 0x30101},
    };
    for (const Case &c : cases) {
        run([&](NacrelFerroxController &ctl) {
            ctl.setSamplingForLarkspin(c.larkspin);
            ctl.setSamplingForStreamingHeartRate(c.streaming);
            ctl.setFlashIsEnabled(c.flash);
        });
        EXPECT_EQ(controller->operatingMode(), c.mode) << c.larkspin << c.streaming << c.flash;
        auto st = sensor->status();
        EXPECT_EQ(st.streaming, c.word != 0);
        if (c.word) {
            EXPECT_EQ(st.configuration, c.word);
        }
        // Flashes take the fixed LED configuration; the rest the sensor's own.
        EXPECT_EQ(st.digipotSource, c.mode == kNacrelModeFlashlight ? 1 : 0);
    }
    // Streaming asked during a session: when the session ends, heart rate
    // follows without a command.
    run([](NacrelFerroxController &c) {
        c.setSamplingForLarkspin(true);
        c.setSamplingForStreamingHeartRate(true);
    });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeLarkspin);
    run([](NacrelFerroxController &c) { c.setSamplingForLarkspin(false); });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    // Through the daemon's commands: flash, then streaming off leaves the flash.
    controller->enableFlash();
    // Heart rate is still requested when the flash is enabled, so the flash has to wait. Dropping
    // the streaming request then brings it forward without another command.
    controller->disableStreamingHeartRate();
    queue->sync([] {});
    EXPECT_EQ(controller->operatingMode(), kNacrelModeFlashlight);
    EXPECT_EQ(sensor->status().configuration, kHigh | 0x30001);
    controller->disableFlash();
    queue->sync([] {});
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
}

TEST_F(NacrelControllerTest, WorkoutActivitiesMapToTheAlgorithmsCodes) {
    makeController();
    struct Case {
        uint8_t code;
        int activity;
        bool inSession;
    };
    // Code 0 alone means no session. The codes shift down by one up to 3, which gives 2, stay the
    // same from 4 to 10, and 11 becomes 12. Unknown codes such as 12 and 255 give activity 0 but
    // still count as a session.
    const Case cases[] = {{0, 0, false}, {1, 0, true},  {2, 1, true},   {3, 2, true},  {4, 4, true},
                          {5, 5, true},  {6, 6, true},  {7, 7, true},   {8, 8, true},  {9, 9, true},
                          {10, 10, true}, {11, 12, true}, {12, 0, true}, {255, 0, true}};
    for (const Case &c : cases) {
        // Cleared for each case so that a size of 1 proves the command reached the monitor exactly
        // once.
        monitor->activities.clear();
        controller->setWorkoutActivityIsIndoor(c.code, c.code % 2 == 1);
        queue->sync([] {});
        ASSERT_EQ(monitor->activities.size(), 1u) << int{c.code};
        EXPECT_EQ(monitor->activities[0].activity, c.activity) << int{c.code};
        EXPECT_EQ(monitor->activities[0].inSession, c.inSession) << int{c.code};
        EXPECT_EQ(monitor->activities[0].indoor, c.code % 2 == 1);
        EXPECT_EQ(controller->inSessionActivity(), c.activity);
    }
    // Heart rate's start hands the session to the monitor again.
    monitor->activities.clear();
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    ASSERT_EQ(monitor->activities.size(), 1u);
    // The last case, code 255, left a session open, and the start of heart rate passes it on
    // without a new command.
    EXPECT_TRUE(monitor->activities[0].inSession);
}

TEST_F(NacrelControllerTest, GreenIsAllowedSwitchesTheScheduleAtOnceOnlyWhenItChanges) {
    makeController();
    run([](NacrelFerroxController &c) { c.setSamplingForStreamingHeartRate(true); });
    controller->setGreenIsAllowed(true);
    queue->sync([] {});
    EXPECT_EQ(sensor->status().schedule, 3);
    controller->setGreenIsAllowed(false);
    queue->sync([] {});
    EXPECT_EQ(sensor->status().schedule, 4);
    EXPECT_EQ(controller->scanSchedule(), 4);
    // The next start carries the new schedule; the daemon's death allows green again
    // without telling the sensor.
    run([](NacrelFerroxController &c) {
        c.systemWillSleep();
        c.systemHasPoweredOn();
    });
    // The schedule byte is now 04, taken from greenIsAllowed when the start is put together.
    EXPECT_EQ(sensor->status().configuration, (uint64_t{2} << 32) | 0x40101);
    run([](NacrelFerroxController &c) { c.handleVigorliteDeath(); });
    EXPECT_TRUE(controller->greenIsAllowed());
    EXPECT_EQ(sensor->status().schedule, 4);
}

TEST_F(NacrelControllerTest, MinimumHeartRatesOutsideAByteAreRefused) {
    makeController();
    platform::log::MemorySink sink;
    struct Case {
        float bpm;
        int sent;  // -1: refused
    };
    // The fraction is cut off, so 60.9 becomes 60, but the range is judged before that: 255.5 is
    // refused although it would have been cut to 255. NaN fails every ordered comparison, and
    // converting a float that does not fit an integer is undefined, so both must be stopped before
    // the conversion.
    const Case cases[] = {{60.9f, 60}, {0, 0}, {255, 255}, {255.5f, -1}, {-1, -1}, {NAN, -1}, {INFINITY, -1},
                          {-INFINITY, -1}, {1e30f, -1}};
    for (const Case &c : cases) {
        monitor->minHRs.clear();
        controller->setMinimumHeartRate(c.bpm);
        queue->sync([] {});
        if (c.sent < 0) {
            EXPECT_TRUE(monitor->minHRs.empty()) << c.bpm;
        } else {
            EXPECT_EQ(monitor->minHRs, std::vector<int>{c.sent}) << c.bpm;
        }
    }
    EXPECT_EQ(sink.count("minimum HR is out of range"), 6u);
}

TEST_F(NacrelControllerTest, SanitizerBoundsFollowThePreferencesAsFloatValues) {
    // The sanitizer is expected only with this capability, so the fact has to be in place before
    // the controller is built.
    writeFacts({{"BeatToBeatCapability", platform::Value(true)}});
    makeController();
    ASSERT_TRUE(controller->tachogramSanitizer());
    struct Case {
        platform::Value value;
        float stored;
    };
    // Numbers of either type and numeric strings are taken as floats; text without a number and
    // values of another type give 0.
    const Case cases[] = {{platform::Value(0.5), 0.5f},
                          {platform::Value("0.75"), 0.75f},
                          {platform::Value("not a number"), 0.0f},
                          {platform::Value(platform::Value::Date{1000}), 0.0f},
                          {platform::Value(2), 2.0f}};
    for (const Case &c : cases) {
        ASSERT_TRUE(platform::prefs::setValue(kOvrinElementsDomain, "tachogramSanitizerLowerBound", c.value));
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            // Starts at -1, which no case expects, so the wait can end only on a value read from
            // the controller.
            float lower = -1;
            run([&](NacrelFerroxController &n) { lower = n.tachogramSanitizerLowerBound(); });
            return lower == c.stored;
        })) << c.value.description();
    }
    ASSERT_TRUE(platform::prefs::setValue(kOvrinElementsDomain, "tachogramSanitizerUpperBound", platform::Value(6.5)));
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        float upper = -1;
        run([&](NacrelFerroxController &n) { upper = n.tachogramSanitizerUpperBound(); });
        return upper == 6.5f;
    }));
}

TEST_F(NacrelControllerTest, GuidedBreathingRatesStopTenSecondsBeforeTheEnd) {
    makeController();
    linkToPeer();
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 7, 60);
    queue->sync([] {});
    ASSERT_EQ(controller->operatingMode(), kNacrelModeLarkspin);
    ASSERT_TRUE(controller->larkspin());
    ASSERT_TRUE(controller->tachogramProducer());
    const double start = controller->startOfLarkspinSession();
    // The session lasts 60 seconds, so the limit is 60 - 10 = 50. A window ending at 49.9 is still
    // reported, while 50.0 itself and 55 are not.
    for (float t : {1.0f, 30.0f, 49.9f, 50.0f, 55.0f}) {
        Larkspin::HeartRate hr;
        hr.heartRate = 61;
        hr.confidence = 0.9f;
        hr.valid = 1;
        hr.windowEndTime = t;
        run([&](NacrelFerroxController &c) { c.reportLarkspinHeartRate(hr); });
    }
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return peer->heartRates().size() == 3; }));
    // The wait ends as soon as three reports are there. The count is then taken again after the
    // queue is drained, to see whether a later one slipped through.
    queue->sync([] {});
    auto rates = peer->heartRates();
    ASSERT_EQ(rates.size(), 3u);
    EXPECT_EQ(rates[2].kind, kAEHLHeartRateKindGuidedBreathing);
    // The engine's times count from the start of the session, so the controller adds that start.
    // The literal is a float because windowEndTime is one, and 49.9 as a double would differ
    // slightly.
    EXPECT_DOUBLE_EQ(rates[2].wallclock, start + 49.9f);
    EXPECT_EQ(rates[2].ppcState, 0);
    EXPECT_EQ(rates[2].rtpTimestamp, 0u);

    // A second enable is refused and the session is kept.
    platform::log::MemorySink sink;
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 9, 120);
    queue->sync([] {});
    EXPECT_EQ(sink.count("We're already in larkspin mode!"), 1u);
    EXPECT_EQ(controller->startOfLarkspinSession(), start);

    // Guidance, then sleep and wake: the session is set up again and guidance
    // restarts at once.
    controller->guidedBreathingHasStarted();
    queue->sync([] {});
    EXPECT_TRUE(controller->guidanceStarted());
    // Sleep and wake run as one piece of work, so nothing else queued can come between them. Sleep
    // ends the engine but keeps the request, the parameters and the fact that guidance had begun.
    run([](NacrelFerroxController &c) {
        c.systemWillSleep();
        c.systemHasPoweredOn();
    });
    EXPECT_EQ(sink.count("starting guidance (again)"), 1u);
    EXPECT_GE(controller->startOfLarkspinSession(), start);
    ASSERT_TRUE(controller->larkspin());

    // The summary comes once, of kind 5, and the session ends.
    std::atomic<int> replies{0};
    AEHLDeepBreathingSummary got;
    controller->disableLarkspinAndReceiveSummary([&](AEHLDeepBreathingSummary s) {
        got = s;
        ++replies;
    });
    queue->sync([] {});
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(got.heartRate.kind, kAEHLHeartRateKindGuidedBreathing);
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    // The engine lives only as long as its session, so larkspin() must be checked for null once
    // the mode has left guided breathing.
    EXPECT_FALSE(controller->larkspin());
    EXPECT_FALSE(controller->guidanceStarted());
}

TEST_F(NacrelControllerTest, GuidedBreathingWithoutASessionOnDisableDropsItsBeats) {
    makeController();
    platform::log::MemorySink sink;
    controller->guidedBreathingHasStarted();
    queue->sync([] {});
    EXPECT_EQ(sink.count("attempt to begin guided breathing when larkspin is not yet instantiated"), 1u);
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 7, 60);
    // Sent straight after the enable without waiting in between. The queue keeps their order, so
    // the session is set up and then taken down, never the reverse.
    controller->disableLarkspin();
    queue->sync([] {});
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    EXPECT_FALSE(controller->samplingForLarkspin());
}

class NacrelPlaybackTest : public NacrelControllerTest {
  protected:
    void SetUp() override {
        // Calls the base fixture directly and skips NacrelControllerTest::SetUp, which would start
        // a sensor that is not virtual. TearDown is inherited unchanged.
        testing::PlugInFixture::SetUp();
        platform::sensor::SimulatedNacrelSensor::Options o;
        o.isVirtual = true;
        startSensor(o);
    }
};

TEST_F(NacrelPlaybackTest, AReplaysRawPacketsStayOutOfThePacketLog) {
    ASSERT_TRUE(platform::prefs::setValue(kOvrinElementsDomain, "VessikLogging", platform::Value(1)));
    makeController();
    // No packet log for a virtual sensor: what it sends is a replay.
    EXPECT_FALSE(controller->dranholtLogger());
    corvel::testing::DranholtRandomWalk walk(3);
    run([&](NacrelFerroxController &c) {
        for (int i = 0; i < 300; ++i) c.processFerroxInputReport(walk.next().data());
    });
    const std::string folder = root.resolve(kPacketLogFolder);
    EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
}

TEST_F(NacrelPlaybackTest, EachReplayCountsFromNothingAndCompletesOnce) {
    makeController();
    platform::log::MemorySink sink;
    run([](NacrelFerroxController &c) {
        // Replay takes the same path as the daemon's commands: workout code 3 becomes activity 2,
        // and the minimum of 50.5 is cut to 50.
        c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(3, true, 50.5f);
    });
    queue->sync([] {});
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    EXPECT_EQ(monitor->minHRs, std::vector<int>{50});
    EXPECT_EQ(controller->inSessionActivity(), 2);
    uint16_t n = feedFrames(0, 100);
    // Only 100 frames have arrived, so the number is stored and the replay completes later, on the
    // frame that makes it 150.
    run([](NacrelFerroxController &c) { c.finishPlaybackOnSampleCount(150); });
    EXPECT_EQ(sink.count("finishing playback"), 0u);
    n = feedFrames(n, 50);
    EXPECT_EQ(sink.count("received 150 samples: finishing playback"), 1u);
    // Streaming goes on: no second completion.
    n = feedFrames(n, 50);
    EXPECT_EQ(sink.count("finishing playback"), 1u);

    // A second replay starts from nothing: it does not complete at once.
    run([](NacrelFerroxController &c) {
        c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(0, false, 40);
    });
    // Without this reset the 200 frames of the first replay would already exceed the 20 expected
    // below, and the second would finish before it had begun.
    EXPECT_EQ(controller->numSamplesReceivedForPlayback(), 0u);
    run([](NacrelFerroxController &c) { c.finishPlaybackOnSampleCount(20); });
    EXPECT_EQ(sink.count("finishing playback"), 1u);
    n = feedFrames(n, 20);
    EXPECT_EQ(sink.count("received 20 samples: finishing playback"), 1u);
    // A number already reached completes at once.
    run([](NacrelFerroxController &c) { c.finishPlaybackOnSampleCount(5); });
    // The log count runs over the whole test: one for the first replay, one for the second at 20
    // samples, and one now because 20 received is already past 5.
    EXPECT_EQ(sink.count("finishing playback"), 3u);

    // Guided-breathing replay: the session and guidance start together, the
    // completion ends it.
    run([](NacrelFerroxController &c) {
        // The streaming request is withdrawn first. Left on, it would bring heart rate back when
        // the session ends, and the mode checked at the end would not be off.
        c.setSamplingForStreamingHeartRate(false);
        c.commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(0.5f, 6, 60);
    });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeLarkspin);
    EXPECT_TRUE(controller->guidanceStarted());
    n = feedFrames(n, 10);
    run([](NacrelFerroxController &c) { c.finishPlaybackOnSampleCount(10); });
    EXPECT_EQ(sink.count("compute larkspin summary for playback"), 1u);
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);

    // Background replays do not run on this sensor: finishing says so.
    run([](NacrelFerroxController &c) {
        c.commenceBackgroundHeartRatePlayback();
        // An expected count of 0 is met at once, so the finish is tried immediately, with no mode
        // running that could be completed.
        c.finishPlaybackOnSampleCount(0);
    });
    EXPECT_EQ(sink.count("unable to finish playback"), 1u);
}

TEST_F(NacrelControllerTest, PlaybackOnAPhysicalSensorChangesNothing) {
    makeController();
    platform::log::MemorySink sink;
    run([](NacrelFerroxController &c) {
        c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(3, true, 50);
        c.commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(0.5f, 6, 60);
        c.finishPlaybackOnSampleCount(0);
    });
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    // Each of the three calls complains once and does nothing more, so replay requests cannot
    // disturb a sensor that is really measuring.
    EXPECT_EQ(sink.count("playback on a physical nacrel ferrox plugin??? something isn't right!"), 3u);
}

}  // namespace
}  // namespace heartrate
