// The newer sensor's controller against the simulated newer sensor (its
// settings land there, its clock is the RTP clock) and a health-daemon peer
// in this process for its reports.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/link/tachogram_publication.h"
#include "heartrate/plugin/metrics/owd_messages.h"
#include "heartrate/plugin/testing/plugin_fixture.h"
#include "platform/analytics/telemetry.h"
#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/prefs/prefs.h"
#include "platform/proxy/connection.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_ambrel_sensor.h"
#include "platform/sensor/vessik_random_walk.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"
#include "tests/support/packet_log_decoder.h"

namespace heartrate {
namespace {

using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using platform::Value;
using platform::sensor::SimulatedAmbrelSensor;
using testing::scalar;
namespace fs = std::filesystem;

constexpr const char *kDomain = "com.ovrin.OvrinElements";

// Capabilities and release type are looked up when the controller is built, so tests call this
// before makeController(). A failed assertion leaves only this helper, not the test that called
// it.
void writeFacts(const Value::Dictionary &facts) {
    const std::string path = platform::devicefacts::factsFilePath();
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(facts), platform::plist::Format::Xml));
}

// Runs a real controller on its own serial queue against a simulated sensor, with a daemon peer
// where a test links one. Work on the controller goes through run(), which also keeps track of
// when the sensor's clock was last read.
class AmbrelControllerTest : public testing::PlugInFixture {
  protected:
    // A read of the sensor's clock: between which wallclocks the work that
    // made it ran.
    struct ClockRead {
        double start = 0, end = 0;
    };

    // Only the sensor is made here. The controller is left to each test, so that facts,
    // preferences or another sensor can be put in place first.
    void SetUp() override {
        PlugInFixture::SetUp();
        platform::devreg::IOReturn status = 0;
        sim = SimulatedAmbrelSensor::create({}, &status);
        ASSERT_TRUE(sim) << platform::devreg::ioReturnName(status);
    }
    void TearDown() override {
        if (connection) connection->invalidate();
        if (peer) peer->cancel();
        // The connection and peer are stopped first, then the queue is drained so that work
        // already posted finishes while the controller and sensor still exist. The controller goes
        // before the sensor it writes to.
        if (controller) queue->sync([] {});
        controller.reset();
        sim.reset();
        PlugInFixture::TearDown();
    }
    void makeController() {
        device = platform::sensor::AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
            hidDevice(sim->entryID()), loop.loop, {});
        ASSERT_TRUE(device);
        // Built on the primary queue, like all later work on the controller. The clock read
        // recorded here spans the whole construction, so it bounds a date only loosely; a test
        // wanting a tighter bound reads the clock again.
        queue->sync([&] {
            const double start = platform::clock::absoluteTime();
            controller = AmbrelFerroxController::initWithFerroxOnPrimaryQueue(device, queue);
            if (controller) clockRead = {start, platform::clock::absoluteTime()};
        });
        ASSERT_TRUE(controller);
    }
    // Runs the work on the primary queue and waits for it. A changed wallclockOfLastQuery shows
    // that the work read the sensor's clock, and only then is clockRead replaced; otherwise the
    // earlier read is still the one in force.
    void run(const std::function<void(AmbrelFerroxController &)> &work) {
        queue->sync([&] {
            const double stored = controller->rtpTimebase().wallclockOfLastQuery;
            const double start = platform::clock::absoluteTime();
            work(*controller);
            const double end = platform::clock::absoluteTime();
            if (controller->rtpTimebase().wallclockOfLastQuery != stored) clockRead = {start, end};
        });
    }
    void linkToPeer() {
        VigorlitePeer::Options options;
        // With this option off, the operating mode in a test depends on the test's own calls
        // alone.
        options.enableStreamingOnRegistration = false;
        peer = startPeer(options);
        connection = platform::proxy::Connection::createWithServiceName(kVigorliteServiceName);
        connection->setRemoteObjectInterface(makeAEHLVigorliteInterface());
        connection->resume();
        connection->remoteObjectProxy()->call(platform::runtime::selector("registerPhysicalEndpoint:"), {nullptr});
        // The registration must have reached the peer before the controller gets the connection,
        // or the first reports could find no registered endpoint.
        ASSERT_TRUE(waitUntil([&] { return peer->registrations().size() == 1; }));
        run([&](AmbrelFerroxController &c) { c.setHlConnection(connection); });
    }
    // A heart-rate report handed straight to the controller.
    platform::sensor::AEAmbrelFerroxHRPacket heartRate(uint16_t index, uint8_t type, bool flag, uint32_t error = 0) {
        platform::sensor::AEAmbrelFerroxHRPacket p{};
        p.frame_type = platform::sensor::kReportHeartRate;
        p.index = index;
        const uint64_t ns = platform::clock::machContinuousTime();
        // Whole seconds and the remainder are converted apart. Multiplying all the nanoseconds by
        // 32768 at once would overflow 64 bits after about six and a half days of uptime. For
        // example, 1.5 s gives 32768 + 16384 = 49152 ticks.
        p.rtp_timestamp = ns / 1000000000ull * 32768 + ns % 1000000000ull * 32768 / 1000000000ull;
        p.type = type;
        p.bpm = 70;
        // The two confidences differ so that a test can tell which one was used: 51 / 255 is 0.2
        // and 204 / 255 is 0.8.
        p.streaming_confidence = 51;
        p.raw_confidence = 204;
        p.flags = flag ? 1 : 0;
        p.error = error;
        run([&](AmbrelFerroxController &c) { c.processHeartRatePacket(reinterpret_cast<const uint8_t *>(&p)); });
        return p;
    }
    // A reading's date against the true wallclock of its sensor time, given
    // the clock read in force when the reading came. The controller pairs the
    // sensor's clock with the moment before the round trip that read it, and
    // the sensor read its clock within that trip: the date is never later
    // than the truth (but for the part of a tick the sensor's count had not
    // shown) and earlier by at most the trip, tens of milliseconds on a
    // loaded machine. The trip lies within the work the test timed around the
    // read.
    static void expectAtItsWallclock(const AEHLHeartRate &r, const ClockRead &read) {
        const double trip = read.end - read.start;
        const auto [offset, offsetError] = wallclockLessBootClock();
        // The sensor's ticks divided by its rate give seconds on the boot-time clock; the offset
        // turns them into a wallclock. The measured error of that offset widens both bounds below.
        const double truth = offset + r.rtpTimestamp / 32768.0;
        EXPECT_LE(r.wallclock, truth + 1.0 / 32768 + offsetError) << r.wallclock - truth << " s off";
        EXPECT_GE(r.wallclock, truth - trip - offsetError)
            << r.wallclock - truth << " s off; the clock read took " << trip * 1000 << " ms";
    }
    // The sensor's clock runs on the boot-time clock: the wallclock less that
    // clock, and its error, from the closest together of a few readings of
    // the two (a preemption between them would count in full).
    static std::pair<double, double> wallclockLessBootClock() {
        // Starts with an infinite error, so the first reading is always taken. Each wallclock is
        // bracketed by two boot-clock reads: with 10.000 and 10.002 around 1000.001, the offset is
        // 990.000 and the error 0.001.
        std::pair<double, double> best{0, INFINITY};
        for (int i = 0; i < 5; ++i) {
            const double before = platform::clock::machContinuousTime() / 1e9;
            const double wallclock = platform::clock::absoluteTime();
            const double after = platform::clock::machContinuousTime() / 1e9;
            if ((after - before) / 2 < best.second) best = {wallclock - (before + after) / 2, (after - before) / 2};
        }
        return best;
    }

    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("test.ambrel.primary");
    std::unique_ptr<SimulatedAmbrelSensor> sim;
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> device;
    std::shared_ptr<AmbrelFerroxController> controller;
    std::shared_ptr<VigorlitePeer> peer;
    std::shared_ptr<platform::proxy::Connection> connection;
    ClockRead clockRead;  // the latest
};

Value setting(const SimulatedAmbrelSensor::Status &st, uint8_t id) {
    auto it = st.settings.find(id);
    // A setting never written gives an empty Value, so a comparison fails with a message where
    // settings.at() would throw.
    if (it == st.settings.end()) return Value();
    return Value(it->second);
}

// Building the controller alone must leave the firmware with every output and option in a known
// state, read the sensor's clock once, and register one state-dump record.
TEST_F(AmbrelControllerTest, ConstructionSetsTheFirmwareUpAndReadsTheClock) {
    makeController();
    using namespace platform::sensor;
    auto st = sim->status();
    EXPECT_EQ(setting(st, kAmbrelSettingOperatingMode), Value(platform::Bytes{0}));
    EXPECT_EQ(setting(st, kAmbrelSettingDebugOutput), Value(platform::Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(setting(st, kAmbrelSettingTachogramDebugOutput), Value(platform::Bytes{0, 0}));
    EXPECT_EQ(setting(st, kAmbrelSettingModeSwitchOutput), Value(platform::Bytes{1}));
    // No capability for background tachograms: they stay off.
    EXPECT_EQ(setting(st, kAmbrelSettingBackgroundTachogram), Value(platform::Bytes{0}));
    EXPECT_EQ(setting(st, kAmbrelSettingPeakPowerSharing), Value(platform::Bytes{0}));
    EXPECT_EQ(controller->rtpTimebase().ticksPerSecond, 32768u);
    EXPECT_GT(controller->rtpTimebase().ticksAsOfLastQuery, 0u);
    // Without the background tachogram capability no sanitizer is made, so tests about tachograms
    // write that fact first.
    EXPECT_EQ(controller->tachogramSanitizer(), nullptr);
    EXPECT_NE(controller->osStateHandle(), 0u);

    // The state dump: the modes by name, and what the firmware answered.
    auto records = platform::statedump::collect();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "ambrel ferrox plugin state");
    auto state = platform::plist::parse(records[0].data);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->get("software's operating mode"), Value("off"));
    EXPECT_EQ(*state->get("firmware's operating mode"), Value("off"));
    ASSERT_TRUE(state->get("algs memory stats"));
    EXPECT_EQ(*state->get("algs memory stats")->get("total_mem"), Value(uint64_t{65536}));
    EXPECT_EQ(*state->get("hi-res sampling period"), Value(uint64_t{128}));
    EXPECT_EQ(*state->get("algs escalation state")->get("quorlite_hr_threshold"), Value(120.0));
    // Mode 9 has no name in the dump, which shows the fallback for a mode outside the known ones.
    run([](AmbrelFerroxController &c) { c.setOperatingModeForTesting(9); });
    state = platform::plist::parse(platform::statedump::collect()[0].data);
    EXPECT_EQ(*state->get("software's operating mode"), Value("invalid"));
}

// Sends one reading per case and checks whether it reaches the daemon, as what kind, with which
// confidence and at what date.
TEST_F(AmbrelControllerTest, EveryKindReachesTheDaemonByItsRulesAtItsWallclock) {
    makeController();
    linkToPeer();
    // The clock read once more on its own: the construction's read is timed
    // only together with all else the construction does.
    run([](AmbrelFerroxController &c) { c.updateRtpTimebase(); });
    struct Case {
        uint8_t type;
        bool flag;
        bool reported;
        int kind;
        double confidence;
    };
    // Types 0, 4, 5 and 6 go out only with the flag set and carry the raw confidence, 0.8. Type 2
    // goes out either way with the streaming confidence, 0.2. Types 1 and 7 are not reported even
    // with the flag.
    const Case cases[] = {
        {0, true, true, kAEHLHeartRateKindBackground, 0.8},  {0, false, false, 0, 0},
        {2, true, true, kAEHLHeartRateKindStreaming, 0.2},   {2, false, true, kAEHLHeartRateKindStreaming, 0.2},
        {4, true, true, kAEHLHeartRateKindSedentary, 0.8},   {4, false, false, 0, 0},
        {5, true, true, kAEHLHeartRateKindWalking, 0.8},     {5, false, false, 0, 0},
        {6, true, true, kAEHLHeartRateKindWheeling, 0.8},    {6, false, false, 0, 0},
        {1, true, false, 0, 0},                              {7, true, false, 0, 0},
    };
    uint16_t index = 1;
    for (const Case &c : cases) {
        // Names the case in a failure as type and flag in one number: type 5 with the flag set
        // shows as 51.
        SCOPED_TRACE(int(c.type) * 10 + c.flag);
        const size_t before = peer->heartRates().size();
        auto sent = heartRate(index++, c.type, c.flag, c.type == 6 ? 0x40 : 0);
        // Copied before the marker is sent, since the marker's own processing could read the clock
        // again and replace it.
        const ClockRead read = clockRead;
        // A marker that is always reported, so a reading that is not shows as missing.
        heartRate(index++, 2, false);
        // The flag counts as a number here: two new readings are awaited when the case is
        // reported, one when only the marker is. The exact count is checked next, so an unexpected
        // extra reading fails.
        ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() >= before + 1 + c.reported; }));
        auto rates = peer->heartRates();
        ASSERT_EQ(rates.size(), before + 1 + c.reported);
        if (!c.reported) continue;
        const AEHLHeartRate &r = rates[before];
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.rtpTimestamp, +sent.rtp_timestamp);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-6);
        EXPECT_EQ(r.confidenceFlag, c.flag);
        // Only the type 6 case was sent with error 0x40, and that bit is what turns the reported
        // state to off.
        EXPECT_EQ(r.ppcState, c.type == 6 ? kAEHLPpcStateOff : kAEHLPpcStateOn);
        expectAtItsWallclock(r, read);
    }
    // Both walking readings are counted, including the one without the flag that was not reported.
    EXPECT_EQ(scalar("com.ovrin.PulseSensorPlugin.BGHRw.WalkingHRCount"), 2);
    // Wheeling counts only where wheelchair data may be submitted.
    EXPECT_EQ(scalar("com.ovrin.PulseSensorPlugin.BGHRw.WheelingHRCount"), 0);
    // In background mode streaming readings are not reported.
    run([](AmbrelFerroxController &c) { c.setOperatingModeForTesting(1); });
    const size_t before = peer->heartRates().size();
    // The background reading follows the streaming one as a marker: once it has arrived, a
    // streaming reading wrongly sent would have arrived too.
    heartRate(index++, 2, true);
    heartRate(index++, 0, true);
    ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() > before; }));
    EXPECT_EQ(peer->heartRates().back().kind, kAEHLHeartRateKindBackground);
    EXPECT_EQ(peer->heartRates().size(), before + 1);
}

TEST_F(AmbrelControllerTest, LostPacketsAreCountedModulo65536) {
    makeController();
    platform::log::MemorySink sink;
    const char *key = "com.ovrin.PulseSensorPlugin.DroppedHeartRatePackets";
    // From 6 to 9 the readings 7 and 8 are missing, so the counter rises by 2. Neighbours 5 and 6
    // add nothing.
    for (uint16_t i : {5, 6, 9}) heartRate(i, 0, false);
    EXPECT_EQ(sink.count("the heart rate packet index jumped from 6 to 9, indicating dropped packets"), 1u);
    EXPECT_EQ(scalar(key), 2);
    // No counter in either: no check, and the stored index follows.
    heartRate(0, 0, false);
    heartRate(40, 0, false);
    EXPECT_EQ(controller->lastHrPacketIndex(), 40u);
    EXPECT_EQ(scalar(key), 2);
    // 40 to 65535 is a second jump. The 0 after it is exempt, so the number of log lines stays at
    // two.
    heartRate(65535, 0, false);
    heartRate(0, 0, false);
    EXPECT_EQ(sink.count("indicating dropped packets"), 2u);  // 40 to 65535
    // 65534 then 3 lost 65535, 0, 1 and 2: four, not a negative count.
    heartRate(65534, 0, false);
    const int64_t before = scalar(key);
    heartRate(3, 0, false);
    EXPECT_EQ(scalar(key), before + 4);
    EXPECT_LE(controller->quorliteBuffer().size(), 121u);
}

TEST_F(AmbrelControllerTest, KernelUseIsReportedAtEveryHundredthBackgroundReadingWhileAllowed) {
    makeController();
    platform::sensor::AEAmbrelFerroxFALStats stats{{1, 12, 0, 288}};
    // Analytics are flushed before the messages are read, as a posted message may still be waiting
    // to be written.
    auto messages = [] {
        platform::analytics::flush();
        return platform::analytics::metricMessages(OWDFerroxFALKernelUse::kMetricID);
    };
    sim->setFALStats(stats);
    // An index that is a multiple of 100 makes the controller read the sensor's counters. They are
    // reset even though nothing may be submitted, so use from before permission is not reported
    // later.
    heartRate(200, 0, true);  // not allowed: nothing posted, the counts are taken
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(sim->status().falResets, 1u);
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::kAllowHealthDataSubmission, true));
    sim->setFALStats(stats);
    // 201 is no multiple of 100 and 300 is a streaming reading, so neither reads the counters. 400
    // posts the one message and resets them; 500 finds zeros and neither posts nor resets.
    heartRate(201, 0, true);
    heartRate(300, 2, true);  // not a background reading
    heartRate(400, 4, true);  // sedentary: counts as background
    heartRate(500, 0, true);  // all zero now: nothing to report
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    OWDFerroxFALKernelUse fal;
    ASSERT_TRUE(fal.readFromData(m[0]));
    // The last count, 288, comes out as 1440 minutes, five minutes a count.
    EXPECT_EQ(fal.MinutesInKernel3(), 1440u);
    EXPECT_EQ(sim->status().falResets, 2u);
    // Index 0 is a multiple of a hundred too.
    sim->setFALStats(stats);
    heartRate(0, 0, true);
    EXPECT_EQ(messages().size(), 2u);
    EXPECT_EQ(sim->status().falResets, 3u);
}

TEST_F(AmbrelControllerTest, HalPacketsWithBothSessionFlags) {
    makeController();
    auto packet = [&](uint32_t flags) {
        std::vector<uint8_t> p(378, 0);
        p[0] = 0x40;
        // The flags start at byte 11, which is not aligned for a 32-bit word, so they are copied
        // in.
        std::memcpy(p.data() + 11, &flags, 4);
        run([&](AmbrelFerroxController &c) { c.processHALPacket(p.data()); });
    };
    packet(0x18);
    packet(0x58);
    packet(0x08);
    // Of the three packets just one may count. 0x18 and 0x58 differ only in bit 6, and 0x08 has a
    // single bit set.
    EXPECT_EQ(scalar("com.ovrin.PulseSensorPlugin.HalPacketSimultaneousFirstAndFinalFlags"), 1);
}

TEST_F(AmbrelControllerTest, SanitizerBoundsFollowThePreferences) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    // Only the upper bound is set before construction, so the controller must take one bound from
    // the preferences and the other from its default.
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "tachogramSanitizerUpperBound", Value(6.5)));
    platform::log::MemorySink sink;
    makeController();
    ASSERT_TRUE(controller->tachogramSanitizer());
    EXPECT_EQ(sim->status().settings.at(platform::sensor::kAmbrelSettingBackgroundTachogram), platform::Bytes{1});
    ASSERT_TRUE(waitUntil([&] { return sink.contains("using default tachogram sanitizer lower bound"); }));
    ASSERT_TRUE(waitUntil([&] { return sink.contains("setting tachogram sanitizer upper bound to 6.5"); }));
    // Changed while the controller runs: the new value must be picked up without building it
    // again. It arrives at its own time, hence the wait for the log line.
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "tachogramSanitizerLowerBound", Value(0.5)));
    ASSERT_TRUE(waitUntil([&] { return sink.contains("setting tachogram sanitizer lower bound to 0.5"); }));
    // A value that is no number sets the default and keeps the last number.
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "tachogramSanitizerLowerBound", Value(Value::Date{5})));
    ASSERT_TRUE(waitUntil([&] { return sink.count("using default tachogram sanitizer lower bound") == 2; }));
    float lower = 0;
    run([&](AmbrelFerroxController &c) { lower = c.tachogramSanitizerLowerBound(); });
    EXPECT_EQ(lower, 0.5f);
}

TEST_F(AmbrelControllerTest, OneSleepAssertionAtATimeAndTheDaemonsDeathKeepsTheModeOff) {
    makeController();
    platform::log::MemorySink sink;
    // Asking twice must not create a second assertion, and releasing twice must not release one
    // that is no longer held. Each log line is therefore expected once.
    run([](AmbrelFerroxController &c) {
        c.setGreenEscalationReason(4);
        c.setPreventSystemSleep(true);
        c.setPreventSystemSleep(true);
    });
    EXPECT_TRUE(controller->preventSystemSleep());
    EXPECT_EQ(sink.count("creating a power assertion to prevent system sleep"), 1u);
    run([](AmbrelFerroxController &c) {
        c.setPreventSystemSleep(false);
        c.setPreventSystemSleep(false);
    });
    EXPECT_FALSE(controller->preventSystemSleep());
    EXPECT_EQ(sink.count("releasing power assertion"), 1u);
    // With the system asleep and the daemon gone there is nothing left to measure for: the mode is
    // 0 and the activity parameters are all zero.
    run([](AmbrelFerroxController &c) {
        c.systemWillSleep();
        c.handleVigorliteDeath();
    });
    EXPECT_FALSE(controller->systemIsAwake());
    EXPECT_EQ(controller->operatingMode(), 0u);
    EXPECT_EQ(sim->status().settings.at(platform::sensor::kAmbrelSettingHRMActivity), (platform::Bytes{0, 0, 0, 0}));
}

// An internal build logs by default: the preference becomes 13, the
// firmware's data-log options 13, and the HAL packets come back bit for bit.
TEST_F(AmbrelControllerTest, HalPacketsLandInTheLogAndReadBack) {
    writeFacts({{"ReleaseType", Value("Internal")}});
    makeController();
    // The options are set on the packet log's own time, not during construction, so the test waits
    // for them.
    ASSERT_TRUE(waitUntil([&] {
        auto st = sim->status();
        auto it = st.settings.find(platform::sensor::kAmbrelSettingDatalogOptions);
        return it != st.settings.end() && it->second == platform::Bytes{13};
    }));
    EXPECT_EQ(platform::prefs::copyValue(kDomain, "VessikLogging").asUInt(), 13u);
    platform::sensor::VessikRandomWalk walk(11, 1000);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 3000; ++i) {
        auto p = walk.next();
        // Every packet is kept whole, so the decoded file can be compared with exactly what went
        // in, in the same order.
        sent.emplace_back(p.begin(), p.end());
        run([&](AmbrelFerroxController &c) { c.processHALPacket(p.data()); });
    }
    // The state dump flushes what is buffered.
    platform::statedump::collect();
    // The flush only hands the data to the log's write queue. An empty block run there returns
    // once the earlier writes are done; opening the file sooner could find it incomplete.
    controller->vessikLogger()->writeQueue()->sync([] {});
    corvel::testing::PacketLogDecoder d(corvel::testing::PacketLogDecoder::Kind::Vessik);
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(root.resolve(kPacketLogFolder))) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    d.feed(bytes);
    ASSERT_FALSE(d.failed()) << d.failure();
    // Compared as one truth value, so a difference does not print all 3000 packets.
    EXPECT_TRUE(d.packets() == sent);
}

TEST_F(AmbrelControllerTest, TheDaemonsOverrideSetsTheFirmwaresOptionsButNotThePacketLog) {
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "VessikLogging", Value(2)));
    makeController();
    // Gives empty bytes while the options have not been written, so the wait below can start
    // before the first write.
    auto options = [&] {
        auto st = sim->status();
        auto it = st.settings.find(platform::sensor::kAmbrelSettingDatalogOptions);
        return it == st.settings.end() ? platform::Bytes{} : it->second;
    };
    ASSERT_TRUE(waitUntil([&] { return options() == platform::Bytes{2}; }));
    platform::log::MemorySink sink;
    // The same override is given twice but must be written once, which the log count below
    // confirms.
    controller->overrideVessikLoggingPreferenceWithValue(0);
    controller->overrideVessikLoggingPreferenceWithValue(0);
    queue->sync([] {});
    EXPECT_EQ(options(), platform::Bytes{0});
    EXPECT_EQ(sink.count("setting datalog options to"), 1u);
    // The preference still logs packets.
    platform::sensor::VessikRandomWalk walk(2);
    auto p = walk.next();
    run([&](AmbrelFerroxController &c) { c.processHALPacket(p.data()); });
    EXPECT_GT(controller->vessikLogger()->bufferedBytes(), 0u);
    // Without the override the firmware returns to the preference, 2, which stayed in place all
    // along.
    controller->removeVessikLoggingPreferenceOverride();
    queue->sync([] {});
    EXPECT_EQ(options(), platform::Bytes{2});
}

TEST_F(AmbrelControllerTest, AReadingFromTheFutureResynchronisesOnce) {
    makeController();
    linkToPeer();
    platform::log::MemorySink sink;
    platform::sensor::AEAmbrelFerroxHRPacket p{};
    p.frame_type = platform::sensor::kReportHeartRate;
    p.type = 2;
    p.bpm = 80;
    const uint64_t ns = platform::clock::machContinuousTime();
    // Five seconds ahead of the sensor's present time, far beyond what the clock pairing can be
    // off by.
    p.rtp_timestamp = ns / 1000000000ull * 32768 + ns % 1000000000ull * 32768 / 1000000000ull + 5 * 32768;
    run([&](AmbrelFerroxController &c) { c.processHeartRatePacket(reinterpret_cast<const uint8_t *>(&p)); });
    EXPECT_EQ(sink.count("seconds in the future: update the RTP timebase and recompute"), 1u);
    // The clock is read again exactly once, even though the reading still lies in the future
    // afterwards: a second look would not change it.
    EXPECT_EQ(sink.count("ticksAsOfLastQuery="), 1u);
    ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() == 1; }));
    // The reading is still sent and keeps its own sensor time, five seconds ahead. run() has
    // replaced clockRead, because the resynchronisation read the clock.
    expectAtItsWallclock(peer->heartRates()[0], clockRead);
}

// The sensor's answer takes long on its way back after it read its clock: a
// reading taken now is still dated no later than its time, so it never seems
// to come from the future and costs no read of the clock.
TEST_F(AmbrelControllerTest, ASlowClockAnswerNeverMakesAPresentReadingSeemFromTheFuture) {
    SimulatedAmbrelSensor::Options slow;
    // The sensor holds back its clock answer for 40 ms after reading the clock. Pairing the clock
    // with the answer's arrival would date every reading about 40 ms late.
    slow.clockAnswerDelayMs = 40;
    // The fixture's sensor is dropped before the slow one is made, so the controller can only find
    // the slow one.
    sim.reset();
    sim = SimulatedAmbrelSensor::create(slow);
    ASSERT_TRUE(sim);
    makeController();
    linkToPeer();
    platform::log::MemorySink sink;
    for (uint16_t i = 1; i <= 3; ++i) heartRate(i, 2, true);
    EXPECT_EQ(sink.count("seconds in the future"), 0u);
    EXPECT_EQ(sink.count("ticksAsOfLastQuery="), 0u);
    ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() == 3; }));
    for (const AEHLHeartRate &r : peer->heartRates()) expectAtItsWallclock(r, clockRead);
}

}  // namespace
}  // namespace heartrate

namespace heartrate {
namespace {

using platform::sensor::AEAmbrelFerroxEscalationPacket;
using platform::sensor::AEAmbrelFerroxQuorlitePacket;
using platform::sensor::AEAmbrelFerroxTachogramPulsePacket;
using platform::sensor::AEAmbrelFerroxTachogramStatsPacket;
namespace ps = platform::sensor;

// The settings written since the mark, in order, as (id, first byte).
std::vector<std::pair<uint8_t, uint8_t>> writesSince(const SimulatedAmbrelSensor::Status &st, size_t mark) {
    // The mark is the length of the write history at an earlier moment, so it is also the index of
    // the first newer write. Only the first byte of each value is kept, with 0 for an empty one;
    // tests needing the rest use setting().
    std::vector<std::pair<uint8_t, uint8_t>> out;
    // The packet log sets the data-log options on its own time.
    for (size_t i = mark; i < st.writes.size(); ++i)
        if (st.writes[i].first != platform::sensor::kAmbrelSettingDatalogOptions)
            out.emplace_back(st.writes[i].first, st.writes[i].second.empty() ? 0 : st.writes[i].second[0]);
    return out;
}

// Adds ways to feed escalations, beats and background readings to the controller as the sensor's
// own report bytes, without the simulated sensor having to produce them.
class AmbrelModesTest : public AmbrelControllerTest {
  protected:
    // The controller's public setters post their work to the serial queue. An empty block run
    // there returns only after everything posted earlier has finished, so the sensor's settings
    // can then be checked.
    void settle() { queue->sync([] {}); }
    size_t mark() { return sim->status().writes.size(); }
    void escalate(uint32_t reason, bool up = true, uint64_t ticks = 0) {
        AEAmbrelFerroxEscalationPacket p{};
        // Both directions share one packet layout. The type follows the direction, and the
        // matching handler is called directly.
        p.frame_type = up ? ps::kReportGreenEscalation : ps::kReportGreenDeescalation;
        p.ticks = ticks;
        p.reason = reason;
        run([&](AmbrelFerroxController &c) {
            if (up) c.processGreenEscalationPacket(reinterpret_cast<const uint8_t *>(&p));
            else c.processGreenDeescalationPacket(reinterpret_cast<const uint8_t *>(&p));
        });
    }
    // Beats at 60 bpm from time t on, each with its window statistics; every
    // invalidEvery-th one invalid.
    double beats(int n, double t = 0, int invalidEvery = 0) {
        for (int i = 0; i < n; ++i) {
            // Intervals repeat as 0.99, 1.00 and 1.01 s, so the rate averages 60 bpm while the
            // beats still vary a little. After any multiple of three beats the time has advanced
            // by that many seconds.
            t += 1.0 + ((i % 3) - 1) * 0.01;
            AEAmbrelFerroxTachogramPulsePacket p{};
            p.frame_type = ps::kReportTachogramPulse;
            // Times have 8 fractional bits and are cut off, not rounded: 0.99 s becomes 253 ticks.
            p.pulse_time = static_cast<uint32_t>(t * 256);
            // With 24 fractional bits these are 2.0, 2.0, about 12.2 and about 0.05: strong
            // contrasts against little noise, so the beats can pass as good ones.
            const uint32_t f[4] = {2u << 24, 2u << 24, 50000u << 12, (1u << 24) / 20};
            std::memcpy(p.features, f, sizeof f);
            p.confidence = 255;
            // The test for zero comes first, so the default never divides by zero and leaves all
            // beats valid. With 15, the beats at i = 14, 29 and so on are invalid.
            p.valid = invalidEvery && (i + 1) % invalidEvery == 0 ? 0 : 1;
            AEAmbrelFerroxTachogramStatsPacket st{};
            st.frame_type = ps::kReportTachogramStats;
            st.time = p.pulse_time;
            st.accel_count = 32;
            st.output_frequency = 1;
            run([&](AmbrelFerroxController &c) {
                // The beat goes in before the statistics with the same time, because statistics
                // drive the engine's updates and should find the beat already there.
                c.processTachogramPulsePacket(reinterpret_cast<const uint8_t *>(&p));
                c.processTachogramStatsPacket(reinterpret_cast<const uint8_t *>(&st));
            });
        }
        // Returned so that a further call can carry on from here; starting again at 0 would send
        // time backwards within one session.
        return t;
    }
    // A background reading at this RTP time.
    void background(uint64_t rtp) {
        // The index stays 0, so no lost-packet check applies however many readings are sent.
        ps::AEAmbrelFerroxHRPacket p{};
        p.frame_type = ps::kReportHeartRate;
        p.rtp_timestamp = rtp;
        p.type = 0;
        p.bpm = 130;
        p.flags = 1;
        run([&](AmbrelFerroxController &c) { c.processHeartRatePacket(reinterpret_cast<const uint8_t *>(&p)); });
    }
};

TEST_F(AmbrelModesTest, TheWishesAndSleepChooseOneMode) {
    makeController();
    struct Case {
        bool awake, background, streaming, flash, larkspin;
        uint8_t mode;
    };
    // Awake, the choice is guided breathing (6), then streaming (3), then flash (5), then
    // background (1), then off (0). Asleep only the background wish counts, giving 1 or 0.
    const Case cases[] = {
        {true, false, false, false, false, 0}, {true, true, false, false, false, 1}, {true, true, false, true, false, 5},
        {true, false, false, true, false, 5},  {true, true, true, true, false, 3},   {true, false, true, false, false, 3},
        {true, true, true, true, true, 6},     {true, false, false, false, true, 6}, {false, true, true, true, true, 1},
        {false, false, true, true, true, 0},   {false, true, false, false, false, 1},
    };
    for (const Case &c : cases) {
        run([&](AmbrelFerroxController &ctl) {
            if (c.awake) ctl.systemHasPoweredOn();
            else ctl.systemWillSleep();
        });
        controller->setBackgroundHeartRateAllowed(c.background);
        if (c.streaming) controller->enableStreamingHeartRate();
        else controller->disableStreamingHeartRate();
        if (c.flash) controller->enableFlash();
        else controller->disableFlash();
        if (c.larkspin) {
            // Enabling again would replace the running engine and log an error, so it is asked for
            // only when none is active.
            if (!controller->larkspinIsActive())
                controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 60);
        } else {
            controller->disableLarkspin();
        }
        settle();
        EXPECT_EQ(controller->operatingMode(), c.mode)
            << c.awake << c.background << c.streaming << c.flash << c.larkspin;
        // The firmware is checked besides the controller's own field, so a mode chosen but not
        // written would show.
        EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingOperatingMode), Value(platform::Bytes{c.mode}));
    }
}

// The order of the writes is the point: while green is not allowed, a green mode must at no moment
// run without power sharing.
TEST_F(AmbrelModesTest, PeakPowerIsSharedBeforeAGreenModeStartsAndAfterItEnds) {
    makeController();
    controller->setGreenIsAllowed(false);
    settle();
    size_t m = mark();
    controller->enableStreamingHeartRate();
    settle();
    // Sharing first, then streaming; then the activity parameters.
    auto w = writesSince(sim->status(), m);
    // More writes may follow, such as the activity parameters, so only the first two are fixed.
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingPeakPowerSharing, 1}));
    EXPECT_EQ(w[1], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingOperatingMode, 3}));
    m = mark();
    controller->disableStreamingHeartRate();
    settle();
    w = writesSince(sim->status(), m);
    ASSERT_GE(w.size(), 2u);
    // On the way out the order is reversed: the mode ends first, then sharing stops.
    EXPECT_EQ(w[0], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingOperatingMode, 0}));
    EXPECT_EQ(w[1], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingPeakPowerSharing, 0}));
    // Allowed green never shares; an unchanged value sends nothing.
    controller->setGreenIsAllowed(true);
    controller->enableStreamingHeartRate();
    settle();
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingPeakPowerSharing), Value(platform::Bytes{0}));
    // Setting the same permission again must leave the firmware alone.
    m = mark();
    controller->setGreenIsAllowed(true);
    settle();
    EXPECT_TRUE(writesSince(sim->status(), m).empty());
}

TEST_F(AmbrelModesTest, WorkoutsMinimumHeartRateAndUserSettingsReachTheFirmware) {
    makeController();
    struct Workout {
        uint8_t activity;
        uint8_t code;
    };
    // Codes are not simply the activity numbers: 2 gives 1, 3 gives 2 and 11 gives 12. Activities
    // without a code of their own, such as 12 and 200, give 0.
    for (const Workout &w : {Workout{0, 0}, Workout{1, 0}, Workout{2, 1}, Workout{3, 2}, Workout{9, 9},
                             Workout{10, 10}, Workout{11, 12}, Workout{12, 0}, Workout{200, 0}}) {
        controller->setWorkoutActivityIsIndoor(w.activity, true);
        settle();
        // The third byte says whether there is an activity at all. 200 therefore sends 0, 0, 1, 1,
        // while activity 0 sends 0, 0, 0, 1; the last byte is the indoor flag.
        EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingHRMActivity),
                  Value(platform::Bytes{w.code, 0, static_cast<uint8_t>(w.activity != 0), 1}))
            << int{w.activity};
    }
    struct MinHR {
        float bpm;
        int sent;  // -1: refused
    };
    platform::log::MemorySink sink;
    // The range is tested before the fraction is dropped: 255.5 is refused though it would cut to
    // 255, and 0.5 is accepted and sent as 0. NaN must be refused as well.
    for (const MinHR &c : {MinHR{60.9f, 60}, MinHR{0, -1}, MinHR{255.5f, -1}, MinHR{255, 255}, MinHR{NAN, -1},
                           MinHR{-3, -1}, MinHR{INFINITY, -1}, MinHR{0.5f, 0}}) {
        const size_t m = mark();
        controller->setMinimumHeartRate(c.bpm);
        settle();
        auto w = writesSince(sim->status(), m);
        if (c.sent < 0) {
            EXPECT_TRUE(w.empty()) << c.bpm;
        } else {
            ASSERT_EQ(w.size(), 1u) << c.bpm;
            EXPECT_EQ(w[0], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingMinHR, static_cast<uint8_t>(c.sent)}));
        }
    }
    EXPECT_EQ(sink.count("minimum HR is out of range"), 5u);
    // Each setter writes only a change.
    const size_t m = mark();
    controller->setFitnessTrackingEnabled(true);
    controller->setFitnessTrackingEnabled(true);
    controller->setWheelchairUser(true);
    controller->setWheelchairUser(true);
    controller->setQuorliteEnabled(true);
    controller->setQuorliteEnabled(true);
    // 140.7 is written as 140, and the repeat writes nothing. NaN, -1 and 1e9 are each refused
    // with a log line and no write.
    controller->setQuorliteThresholdHeartRate(140.7f);
    controller->setQuorliteThresholdHeartRate(140.7f);
    controller->setQuorliteThresholdHeartRate(NAN);
    controller->setQuorliteThresholdHeartRate(-1);
    controller->setQuorliteThresholdHeartRate(1e9f);
    settle();
    EXPECT_EQ(writesSince(sim->status(), m),
              (std::vector<std::pair<uint8_t, uint8_t>>{{ps::kAmbrelSettingBghrWalkingEnabled, 1},
                                                        {ps::kAmbrelSettingWheelchairUser, 1},
                                                        {ps::kAmbrelSettingQuorliteEnabled, 1},
                                                        {ps::kAmbrelSettingQuorliteThreshold, 140}}));
    EXPECT_EQ(sink.count("quorlite threshold is out of range"), 3u);
}

TEST_F(AmbrelModesTest, TheChargerSetsTheWalkingBudgetByBatteryAndTheHoldoffKeepsTheBudget) {
    makeController();
    struct Case {
        bool connected;
        uint8_t percent;
        int budget;  // -1: none written
    };
    // Above 50 percent the budget is 600, at 50 it is 300. Connecting the charger writes nothing;
    // the budget comes when it is disconnected.
    for (const Case &c : {Case{false, 51, 600}, Case{false, 50, 300}, Case{true, 90, -1}, Case{false, 100, 600}}) {
        const size_t m = mark();
        controller->setChargerConnectedWithBatteryLevel(c.connected, c.percent);
        settle();
        const auto st = sim->status();
        std::vector<std::pair<uint8_t, platform::Bytes>> w;
        for (size_t i = m; i < st.writes.size(); ++i)
            if (st.writes[i].first != ps::kAmbrelSettingDatalogOptions) w.push_back(st.writes[i]);
        if (c.budget < 0) {
            EXPECT_TRUE(w.empty());
            continue;
        }
        // After the first budget, the day's walking statistics are read (and
        // their counter reset) first.
        ASSERT_GE(w.size(), 2u);
        // The two writes of interest are the last ones: the budget, then the reset of its counter.
        // The order matters, as the reset applies to the budget just set.
        const size_t at = w.size() - 2;
        EXPECT_EQ(w[at].first, ps::kAmbrelSettingBghrWalkingDailyBudget);
        // The budget goes out low byte first: 600 is 0x0258, sent as 58 02.
        EXPECT_EQ(w[at].second, (platform::Bytes{static_cast<uint8_t>(c.budget), static_cast<uint8_t>(c.budget >> 8)}));
        EXPECT_EQ(w[at + 1], (std::pair<uint8_t, platform::Bytes>{ps::kReportResetCounters, {ps::kResetBgTachBudget}}));
    }
    // The hold-off keeps the budget's longest escalation and makes it per hour.
    controller->setBgTachHoldoffSeconds(1800);
    settle();
    // The bytes read as 3600, 120 and 1800, low byte first: one hour, the longest escalation kept
    // from the sensor's budget, and the new hold-off.
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingBgTachBudget),
              Value(platform::Bytes{0x10, 0x0E, 120, 0, 0x08, 0x07, 0, 0}));
    // An unreadable budget writes nothing.
    platform::log::MemorySink sink;
    // The new budget is built from the one read back. Without it the longest escalation is
    // unknown, so nothing may be written.
    sim->setBgTachBudgetReadable(false);
    const size_t m = mark();
    controller->setBgTachHoldoffSeconds(60);
    settle();
    EXPECT_TRUE(writesSince(sim->status(), m).empty());
    EXPECT_EQ(sink.count("failed to change bg tach interval"), 1u);
}

TEST_F(AmbrelModesTest, EscalationHoldsGreenAndSleepUntilDeescalation) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    makeController();
    linkToPeer();
    controller->setGreenIsAllowed(false);
    controller->setBackgroundHeartRateAllowed(true);
    settle();
    const std::string count = "BGHRw.EscalationCount";
    const int64_t before = scalar(std::string("com.ovrin.PulseSensorPlugin.") + count);
    // An escalation for reason 5 takes green and keeps the system awake but does not raise the
    // walking count; reason 4 below does.
    escalate(5);
    EXPECT_TRUE(controller->greenEscalationRequested());
    EXPECT_TRUE(controller->preventSystemSleep());
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingPeakPowerSharing), Value(platform::Bytes{1}));
    EXPECT_EQ(scalar(std::string("com.ovrin.PulseSensorPlugin.") + count), before);
    // 40 * 32768 ticks are 40 seconds at the sensor's rate.
    escalate(5, false, 40 * 32768);
    EXPECT_FALSE(controller->greenEscalationRequested());
    EXPECT_FALSE(controller->preventSystemSleep());
    // Sharing was turned on by the escalation alone, as green is not allowed, and must end with
    // it.
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingPeakPowerSharing), Value(platform::Bytes{0}));
    escalate(4);
    EXPECT_EQ(scalar(std::string("com.ovrin.PulseSensorPlugin.") + count), before + 1);
    const auto durations = testing::distribution("com.ovrin.PulseSensorPlugin.BGHRw.EscalationDuration").size();
    escalate(4, false, 40 * 32768);
    EXPECT_EQ(testing::distribution("com.ovrin.PulseSensorPlugin.BGHRw.EscalationDuration").size(), durations + 1);
    ASSERT_TRUE(waitUntil([&] { return peer->firmwareWantsGreen().size() == 4; }));
    // The daemon hears of each start and each end, in order, whatever the reason.
    EXPECT_EQ(peer->firmwareWantsGreen(), (std::vector<bool>{true, false, true, false}));

    // Before the sensor's clock is read, a duration has no rate: it is skipped.
    platform::log::MemorySink sink;
    // A rate of zero would be the divisor of the duration. The escalation itself still runs, but
    // no duration is added to the distribution and one log line says so.
    run([](AmbrelFerroxController &c) { c.setTicksPerSecondForTesting(0); });
    escalate(4);
    escalate(4, false, 40 * 32768);
    EXPECT_EQ(testing::distribution("com.ovrin.PulseSensorPlugin.BGHRw.EscalationDuration").size(), durations + 1);
    EXPECT_EQ(sink.count("the escalation's duration is not recorded"), 1u);
}

TEST_F(AmbrelModesTest, LeavingBackgroundInATachogramEscalationPublishesAfterTheNewMode) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    makeController();
    linkToPeer();
    controller->setBackgroundHeartRateAllowed(true);
    settle();
    escalate(2);
    EXPECT_TRUE(controller->preventSystemSleep());
    // Enough good beats to make the interrupted tachogram publishable.
    beats(30);
    platform::log::MemorySink sink;
    const size_t m = mark();
    // Withdrawing the background wish ends the escalation although no de-escalation report comes.
    // Green, the sleep assertion and the reason must all be cleared by the mode change itself.
    controller->setBackgroundHeartRateAllowed(false);
    settle();
    EXPECT_EQ(controller->operatingMode(), 0u);
    EXPECT_FALSE(controller->greenEscalationRequested());
    EXPECT_FALSE(controller->preventSystemSleep());
    EXPECT_EQ(controller->greenEscalationReason(), 0u);
    auto w = writesSince(sim->status(), m);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].first, ps::kAmbrelSettingAlgsLogging);
    EXPECT_EQ(sink.count("a background tachogram was interrupted: try to publish what we have"), 1u);
    ASSERT_TRUE(waitUntil([&] { return peer->tachograms().size() == 1; }));
    const auto t = peer->tachograms()[0];
    EXPECT_FALSE(t.forBreathe);
    // The daemon is told that green is no longer wanted, even though the sensor never said so.
    EXPECT_EQ(peer->firmwareWantsGreen(), (std::vector<bool>{true, false}));
    // The tachogram starts at the escalation.
    EXPECT_NEAR(t.startDate, controller->timeOfGreenEscalation(), 1e-3);
}

TEST_F(AmbrelModesTest, BeatAndStatisticsReportsConvertFieldByField) {
    AEAmbrelFerroxTachogramPulsePacket p{};
    // 640 / 256 is 2.5 s.
    p.pulse_time = 640;
    // In 24 fractional bits these are 1.0, 1.5, the smallest step 2^-24, and the largest word,
    // which rounds up to 256 in a float.
    const uint32_t f[4] = {1u << 24, 3u << 23, 1, 0xFFFFFFFFu};
    std::memcpy(p.features, f, sizeof f);
    p.confidence = 51;
    // A value other than 1, to show that any nonzero byte means valid.
    p.valid = 2;
    const Tachogram::Pulse pulse = ambrelPulseFromReport(p);
    EXPECT_FLOAT_EQ(pulse.timestamp, 2.5f);
    EXPECT_FLOAT_EQ(pulse.prevFallContrast, 1.0f);
    EXPECT_FLOAT_EQ(pulse.riseContrast, 1.5f);
    EXPECT_FLOAT_EQ(pulse.dc, std::ldexp(1.0f, -24));
    EXPECT_FLOAT_EQ(pulse.noise, 256.0f);
    EXPECT_FLOAT_EQ(pulse.confidence, 0.2f);
    EXPECT_TRUE(pulse.trusted);
    // These fields have no source in the report and must stay zero.
    EXPECT_EQ(pulse.amplitude, 0.0f);
    EXPECT_EQ(pulse.snr, 0.0f);
    EXPECT_EQ(pulse.baseline, 0.0f);

    AEAmbrelFerroxTachogramStatsPacket s{};
    s.time = 256 * 3;
    s.accel_preprocessing = 1;
    // 513 is 0x0201: both bytes are nonzero and differ, so a wrong width or byte order would show.
    s.accel_count = 513;
    // With 16 fractional bits these give -1.0 and 0.5, and the largest sum rounds up to 32768. The
    // negative one fails if sums are read as unsigned.
    const int32_t sums[3] = {-65536, 32768, 0x7FFFFFFF};
    const uint32_t squares[3] = {65536 * 4, 1, 0xFFFFFFFFu};
    std::memcpy(s.accel_sums, sums, sizeof sums);
    std::memcpy(s.accel_sum_squares, squares, sizeof squares);
    s.time_in_reset = 128;
    s.dropped = 7;
    s.saturated = 9;
    s.output_frequency = 4;
    const Tachogram::Stats st = ambrelStatsFromReport(s);
    EXPECT_FLOAT_EQ(st.timestamp, 3.0f);
    EXPECT_EQ(st.accelMedianFiltered, 1);
    EXPECT_EQ(st.accelSampleCount, 513);
    EXPECT_FLOAT_EQ(st.accelSum[0], -1.0f);
    EXPECT_FLOAT_EQ(st.accelSum[1], 0.5f);
    EXPECT_FLOAT_EQ(st.accelSum[2], 32768.0f);
    EXPECT_FLOAT_EQ(st.accelSumSq[0], 4.0f);
    EXPECT_FLOAT_EQ(st.accelSumSq[1], std::ldexp(1.0f, -16));
    EXPECT_FLOAT_EQ(st.accelSumSq[2], 65536.0f);
    EXPECT_FLOAT_EQ(st.resetOffset, 0.5f);
    EXPECT_EQ(st.droppedSamples, 7);
    EXPECT_EQ(st.rejectedFrames, 9);
    EXPECT_EQ(st.statsRateHz, 4);
}

// The statistics' fixed-point values come out as the nearest float to each
// exact value, whole 32-bit range and rounding edges alike.
TEST(AmbrelTachogramTest, StatisticsValuesAreTheNearestFloatsToTheirExactValues) {
    // These words sit at rounding edges. 2^24 + 1 is the first integer a float cannot hold.
    // 0x7FFFFFC0 is halfway between two floats and rounds up to 2^31, while 0x7FFFFFBF lies just
    // below halfway and rounds down.
    std::vector<uint32_t> words = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, (1u << 24) + 1, (1u << 25) + 3,
                                   0x00FFFFFFu, 0x01000001u, 0x7FFFFFBFu, 0x7FFFFFC0u};
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) words.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t w : words) {
        AEAmbrelFerroxTachogramStatsPacket s{};
        s.time = w;
        // The top bit is masked off before the sign is changed, so the negation cannot overflow.
        // The plain cast beside it covers the words with that bit set.
        const int32_t sums[3] = {static_cast<int32_t>(w), -static_cast<int32_t>(w & 0x7FFFFFFF), 0};
        const uint32_t squares[3] = {w, ~w, 0};
        std::memcpy(s.accel_sums, sums, sizeof sums);
        std::memcpy(s.accel_sum_squares, squares, sizeof squares);
        const Tachogram::Stats st = ambrelStatsFromReport(s);
        // Compared exactly. A double holds any 32-bit word and its scaling without loss, so the
        // expected value is rounded once only, to the nearest float.
        ASSERT_EQ(st.timestamp, static_cast<float>(double(w) / 256.0)) << w;
        for (int a = 0; a < 3; ++a) {
            ASSERT_EQ(st.accelSum[a], static_cast<float>(std::ldexp(double(sums[a]), -16))) << w;
            ASSERT_EQ(st.accelSumSq[a], static_cast<float>(std::ldexp(double(squares[a]), -16))) << w;
        }
    }
}

// A beat report's time and features likewise: the time is the nearest float
// to its exact seconds (as a division in double gives it), the features the
// nearest to their exact fractions; every confidence byte and valid flag.
TEST(AmbrelTachogramTest, BeatValuesAreTheNearestFloatsToTheirExactValues) {
    std::vector<uint32_t> words = {0, 1, 255, 256, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, (1u << 24) + 1,
                                   (1u << 25) + 3, 0x00FFFFFFu, 0x01000001u, 0x7FFFFFBFu, 0x7FFFFFC0u};
    std::mt19937 rng(12);
    for (int i = 0; i < 20000; ++i) words.push_back(static_cast<uint32_t>(rng()));
    for (size_t n = 0; n < words.size(); ++n) {
        const uint32_t w = words[n];
        AEAmbrelFerroxTachogramPulsePacket p{};
        p.pulse_time = w;
        // One word gives four different features: itself, its complement, a small value, and a
        // product that wraps modulo 2^32 and scatters over the range.
        const uint32_t f[4] = {w, ~w, w >> 7, w * 2654435761u};
        std::memcpy(p.features, f, sizeof f);
        // The low byte of n runs through all 256 confidences again and again. The next byte is 0
        // for the first 256 words, giving untrusted beats, and nonzero from then on.
        p.confidence = static_cast<uint8_t>(n);
        p.valid = static_cast<uint8_t>(n >> 8);
        const Tachogram::Pulse pulse = ambrelPulseFromReport(p);
        ASSERT_EQ(pulse.timestamp, static_cast<float>(w / 256.0)) << w;
        const float features[4] = {pulse.prevFallContrast, pulse.riseContrast, pulse.dc, pulse.noise};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(features[i], static_cast<float>(std::ldexp(double(f[i]), -24))) << w;
        ASSERT_EQ(pulse.confidence, static_cast<uint8_t>(n) / 255.0f) << n;
        ASSERT_EQ(pulse.trusted, static_cast<uint8_t>(n >> 8) != 0) << n;
    }
}

TEST_F(AmbrelModesTest, UnpublishableBackgroundTachogramsAreRetriedWhileRetriesRemain) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    makeController();
    platform::log::MemorySink sink;
    // Counts schedule requests over the whole write history, since the stored setting shows only
    // the latest and an equal repeat would go unseen.
    auto schedules = [&] {
        size_t n = 0;
        for (const auto &w : sim->status().writes) n += w.first == ps::kAmbrelSettingScheduleBgTachogram;
        return n;
    };
    controller->requestBackgroundTachogramWithMaxRetries(2);
    settle();
    EXPECT_EQ(schedules(), 1u);
    // 900 is 0x0384, sent low byte first in four bytes.
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingScheduleBgTachogram), Value(platform::Bytes{0x84, 0x03, 0, 0}));
    EXPECT_EQ(controller->bgTachoRetriesLeft(), 2u);
    struct Step {
        uint32_t retriesAfter;
        size_t schedulesAfter;
        const char *line;
    };
    // Starting from two retries: the first failure leaves 1, the second 0, and the third schedules
    // nothing and sets the count back to 1. The requests number 2, 3 and still 3.
    for (const Step &s : {Step{1, 2, "Scheduled a background tachogram. There are 1 retries remaining."},
                          Step{0, 3, "Scheduled a background tachogram. There are 0 retries remaining."},
                          Step{1, 3, "Not scheduling a background tachogram because retries have been exhausted."}}) {
        escalate(1);
        // Three beats are too few to publish, so each de-escalation ends in a failure.
        beats(3);
        escalate(1, false);
        EXPECT_EQ(controller->bgTachoRetriesLeft(), s.retriesAfter);
        EXPECT_EQ(schedules(), s.schedulesAfter);
        EXPECT_EQ(sink.count(s.line), 1u) << s.line;
    }
    // A breathing tachogram that cannot be published is never rescheduled.
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 60);
    // No reply is wanted here; an empty function must be accepted.
    controller->disableLarkspinAndReceiveSummary(nullptr);
    settle();
    EXPECT_EQ(schedules(), 3u);
}

TEST_F(AmbrelModesTest, AGuidedBreathingSessionEndsWithItsSummaryAndABreathingTachogram) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    makeController();
    linkToPeer();
    const std::string publishable = "com.ovrin.PulseSensorPlugin.Tachogram.PublishableCount";
    const int64_t before = scalar(publishable);
    // Makes the session share peak power, so its place before the mode change can be checked.
    controller->setGreenIsAllowed(false);
    settle();
    size_t m = mark();
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 90);
    controller->guidedBreathingHasStarted();
    settle();
    EXPECT_EQ(controller->operatingMode(), 6u);
    auto w = writesSince(sim->status(), m);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingPeakPowerSharing, 1}));
    EXPECT_EQ(w[1], (std::pair<uint8_t, uint8_t>{ps::kAmbrelSettingOperatingMode, 6}));
    ASSERT_TRUE(controller->larkspin());
    // Ninety beats over ninety seconds with each fifteenth invalid: enough for a rate and a
    // tachogram, with gaps at known places.
    beats(90, 0, 15);
    std::optional<AEHLDeepBreathingSummary> got;
    // The reply writes to a local variable by reference, so the queue must be settled before got
    // is read or goes out of scope.
    controller->disableLarkspinAndReceiveSummary([&](AEHLDeepBreathingSummary s) { got = s; });
    settle();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->heartRate.kind, kAEHLHeartRateKindGuidedBreathing);
    EXPECT_EQ(got->reserved.count, 0);
    EXPECT_GT(got->heartRate.heartRate, 0);
    EXPECT_EQ(controller->operatingMode(), 0u);
    EXPECT_FALSE(controller->larkspinIsActive());
    ASSERT_TRUE(waitUntil([&] { return peer->tachograms().size() == 1; }));
    const VigorliteTachogram t = peer->tachograms()[0];
    EXPECT_TRUE(t.forBreathe);
    // A breathing tachogram starts with the session, not with an escalation.
    EXPECT_NEAR(t.startDate, controller->startOfLarkspinSession(), 1e-3);
    // The beats' times run past the moments since the start: the last one is the duration.
    EXPECT_NEAR(t.duration, 90.0, 0.5);
    EXPECT_NEAR(t.medianHeartRate, 60, 2);
    ASSERT_GT(t.beats.size(), 80u);
    // Invalid beats (every fifteenth; the last never counts) are gaps in place.
    for (size_t i = 0; i + 1 < t.beats.size(); ++i) EXPECT_EQ(t.beats[i].gap, (i + 1) % 15 == 0) << i;
    EXPECT_TRUE(t.beats.back().gap);
    EXPECT_EQ(scalar(publishable), before + 1);
    // The summary's rate also went out as a kind-5 reading.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &r : peer->heartRates())
            if (r.kind == kAEHLHeartRateKindGuidedBreathing) return true;
        return false;
    }));
    // Disabling with no session changes nothing.
    m = mark();
    // The session has already ended with its summary, so this call finds no active one and must
    // not touch the sensor.
    controller->disableLarkspin();
    settle();
    EXPECT_TRUE(writesSince(sim->status(), m).empty());
}

TEST_F(AmbrelModesTest, TheEngineDrivenPastTheSessionsEndReportsNoMoreRates) {
    makeController();
    linkToPeer();
    platform::log::MemorySink sink;
    // A 90-second session fed two and a half minutes of beats: the engine
    // computes a rate a minute, the first inside the session and sent, the
    // second past its end and held back.
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 90);
    controller->guidedBreathingHasStarted();
    settle();
    ASSERT_TRUE(controller->larkspin());
    const double start = controller->startOfLarkspinSession();
    beats(150);
    settle();
    // Counted before the summary is asked for, because the final rate is logged in the same form
    // and would add one.
    const size_t sent = sink.count("[ LS: ");
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(sink.count("not publishing HR since we'll use the summary HR instead"), 1u);
    auto guided = [&] {
        std::vector<AEHLHeartRate> out;
        for (const auto &r : peer->heartRates())
            if (r.kind == kAEHLHeartRateKindGuidedBreathing) out.push_back(r);
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return guided().size() == sent; })) << guided().size() << " of " << sent;
    for (const AEHLHeartRate &r : guided()) {
        EXPECT_GE(r.wallclock, start);
        EXPECT_LT(r.wallclock, start + 90) << r.wallclock - start;
        // Guided rates come from the engine's own times and have no sensor timestamp.
        EXPECT_EQ(r.rtpTimestamp, 0u);
    }
    // The summary stands for the rest.
    std::optional<AEHLDeepBreathingSummary> got;
    controller->disableLarkspinAndReceiveSummary([&](AEHLDeepBreathingSummary s) { got = s; });
    settle();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->heartRate.kind, kAEHLHeartRateKindGuidedBreathing);
    EXPECT_GT(got->heartRate.heartRate, 0);
}

TEST(AmbrelTachogramTest, RatesStopAtTheSessionsEndAndTheDurationFallsBackOnTheLastBeat) {
    struct Case {
        float time;
        bool reported;
    };
    // The end itself is outside: 59.9 of 60 seconds is reported, 60 is not. A NaN time is held
    // back as well.
    for (const Case &c : {Case{0, true}, Case{59.9f, true}, Case{60, false}, Case{61, false}, Case{NAN, false}})
        EXPECT_EQ(AmbrelFerroxController::guidedRateIsReported(c.time, 60), c.reported) << c.time;
    Tachogram::SanitizedTachogram out;
    Tachogram::Pulse last;
    // The last beat is at 42 s. From 1000 to 1050 the elapsed 50 s stand. An end at 900 would give
    // a negative time, and one at 1030 gives 30 s, less than the last beat, so both fall back to
    // 42.
    last.timestamp = 42;
    out.pulses.push_back(last);
    platform::log::MemorySink sink;
    // Elapsed time stands; a start in the future, or a last beat after the
    // elapsed time, gives the last beat's time.
    EXPECT_DOUBLE_EQ(tachogramDuration(out, 1000, 1050), 50);
    EXPECT_DOUBLE_EQ(tachogramDuration(out, 1000, 900), 42);
    EXPECT_DOUBLE_EQ(tachogramDuration(out, 1000, 1030), 42);
    EXPECT_EQ(sink.count("using offset of last pulse as duration"), 2u);
}

TEST_F(AmbrelModesTest, TheGuidedEnginesLogItemsGoToItsChannelWhileDebugRecordsAreOn) {
    makeController();
    platform::log::MemorySink sink;
    // Puts the process-wide debug setting back when the test ends, even if an assertion leaves it
    // early; otherwise later tests would inherit it.
    struct DebugRecords {
        bool was = platform::log::debugEnabled();
        ~DebugRecords() { platform::log::setDebugEnabled(was); }
    } restore;
    platform::log::setDebugEnabled(false);
    // The engine's records, as the first bytes of each: header, value type, item.
    auto items = [&] {
        std::vector<std::string> out;
        for (const auto &r : sink.records())
            if (r.subsystem == kPlugInLogSubsystem && r.category == "larkspin" &&
                r.level == platform::log::Level::Debug)
                out.push_back(r.message.substr(0, 14));
        // Fourteen hex digits are the first seven bytes, enough to tell the items apart without
        // fixing their changing values.
        return out;
    };
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 90);
    controller->guidedBreathingHasStarted();
    settle();
    ASSERT_TRUE(controller->larkspin());
    double t = beats(3);
    EXPECT_TRUE(items().empty());

    // Switched on during the session, each second's five items follow.
    platform::log::setDebugEnabled(true);
    // Carries on from the earlier beats' time. The engine was made with logging off, so this shows
    // the setting taking effect without a new engine.
    t = beats(3, t);
    const std::vector<std::string> second = {"00010000000011", "00010000000410", "00010000000200",
                                             "00010000000201", "00010000000002"};
    auto got = items();
    ASSERT_FALSE(got.empty());
    // Items must come in whole groups of five and in the same order in each group; a missing or
    // extra one breaks this count or the comparison below.
    EXPECT_EQ(got.size() % second.size(), 0u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], second[i % second.size()]) << i;

    // An engine made now says so first ("INITIALIZED").
    sink.clear();
    // Replaces the running engine. The error logged about the old one is not at debug level, so
    // items() leaves it out.
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 90);
    settle();
    got = items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "494e495449414c");

    // Off again: nothing more.
    platform::log::setDebugEnabled(false);
    sink.clear();
    // The engine made while logging was on must fall silent too, since the setting is checked
    // again with each statistics report.
    controller->guidedBreathingHasStarted();
    beats(3, t);
    EXPECT_TRUE(items().empty());
}

TEST_F(AmbrelModesTest, AGuidedBreathingEngineDoesNotKeepItsControllerAlive) {
    makeController();
    controller->enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(0.5, 6, 60);
    settle();
    ASSERT_TRUE(controller->larkspin());
    // The engine's callbacks hold the controller weakly: dropping the last
    // owner ends both.
    std::weak_ptr<AmbrelFerroxController> gone = controller;
    controller.reset();
    // Lets any work still posted finish, as a queued block could hold the controller for a moment
    // longer.
    settle();
    EXPECT_TRUE(gone.expired());
}

TEST_F(AmbrelModesTest, AConfirmationSelectsTheBufferedReadingsItNames) {
    makeController();
    linkToPeer();
    const uint64_t base = 1000000;
    // Readings six seconds apart: the 121 that are kept span twelve minutes, enough to exceed the
    // ten-minute limit tested below.
    constexpr uint64_t kApart = 32768 * 6;
    for (uint64_t i = 0; i < 130; ++i) background(base + i * kApart);
    // Of 130 readings the first nine have been pushed out, base among them.
    ASSERT_EQ(controller->quorliteBuffer().size(), 121u);
    const uint64_t newest = base + 129 * kApart;
    auto confirm = [&](uint64_t last, std::vector<int> bits) {
        AEAmbrelFerroxQuorlitePacket p{};
        p.frame_type = ps::kReportQuorlite;
        p.last_hr_timestamp = last;
        p.hr_threshold = 120;
        // Bit k names the reading k places before the last one, eight to a byte from the lowest
        // bit: k = 10 is bit 2 of byte 1.
        for (int k : bits) p.hr_indexes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        run([&](AmbrelFerroxController &c) { c.processQuorlitePacket(reinterpret_cast<const uint8_t *>(&p)); });
    };
    platform::log::MemorySink sink;
    // Names the newest reading and the one two before it. The alert lists them oldest first, so
    // the bits come back in reverse.
    confirm(newest, {0, 2});
    confirm(newest - kApart, {});
    // Pushed out of the buffer: nothing.
    confirm(base, {0});
    EXPECT_EQ(sink.count("was not found in the quorlite buffer"), 1u);
    // Over ten minutes: logged, still reported.
    confirm(newest, {0, 119});
    EXPECT_EQ(sink.count("is more than 10 minutes before the last timestamp"), 1u);
    ASSERT_TRUE(waitUntil([&] { return peer->alerts().size() == 3; }));
    const auto alerts = peer->alerts();
    EXPECT_EQ(alerts[0].rtpTimestamps, (std::vector<uint64_t>{newest - 2 * kApart, newest}));
    EXPECT_EQ(alerts[0].threshold, 120);
    // The alert is dated by the last reading's time, not by when the confirmation came.
    EXPECT_NEAR(alerts[0].date, controller->wallclockForRtpTimestamp(newest), 1e-3);
    // A confirmation that names no reading is still sent, with an empty list.
    EXPECT_TRUE(alerts[1].rtpTimestamps.empty());
    EXPECT_EQ(alerts[2].rtpTimestamps, (std::vector<uint64_t>{newest - 119 * kApart, newest}));
}

class AmbrelPlaybackTest : public AmbrelModesTest {
  protected:
    void SetUp() override {
        // Calls the base fixture directly and passes over the one between, which would make a
        // physical sensor. Only a virtual one accepts playback.
        testing::PlugInFixture::SetUp();
        SimulatedAmbrelSensor::Options o;
        o.isVirtual = true;
        platform::devreg::IOReturn status = 0;
        sim = SimulatedAmbrelSensor::create(o, &status);
        ASSERT_TRUE(sim) << platform::devreg::ioReturnName(status);
    }
};

// A replayed reading keeps its own times: one that seems to come from the
// future resynchronises nothing.
TEST_F(AmbrelPlaybackTest, DuringPlaybackAReadingFromTheFutureIsReportedUnchanged) {
    makeController();
    linkToPeer();
    run([](AmbrelFerroxController &c) {
        c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(11, true, 45.5f);
    });
    ASSERT_TRUE(controller->playingBack());
    platform::log::MemorySink sink;
    ps::AEAmbrelFerroxHRPacket p{};
    p.frame_type = ps::kReportHeartRate;
    p.type = 2;
    p.bpm = 80;
    const uint64_t ns = platform::clock::machContinuousTime();
    p.rtp_timestamp = ns / 1000000000ull * 32768 + ns % 1000000000ull * 32768 / 1000000000ull + 5 * 32768;
    // The expected date is worked out before the reading is handled. A resynchronisation would
    // change the mapping, and the exact comparison at the end would fail.
    const double mapped = controller->wallclockForRtpTimestamp(p.rtp_timestamp);
    run([&](AmbrelFerroxController &c) { c.processHeartRatePacket(reinterpret_cast<const uint8_t *>(&p)); });
    EXPECT_EQ(sink.count("seconds in the future"), 0u);
    EXPECT_EQ(sink.count("ticksAsOfLastQuery="), 0u);
    ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() == 1; }));
    EXPECT_DOUBLE_EQ(peer->heartRates()[0].wallclock, mapped);
}

TEST_F(AmbrelPlaybackTest, AReplayPutsTheFirmwareInPlaybackAndTerminationBackInTheSoftwaresMode) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    makeController();
    // Gives the controller a mode other than 0, so that restoring it after the replay can be told
    // from simply staying off.
    controller->enableFlash();
    settle();
    ASSERT_EQ(controller->operatingMode(), 5u);
    size_t m = mark();
    run([](AmbrelFerroxController &c) {
        c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(11, true, 45.5f);
    });
    EXPECT_TRUE(controller->playingBack());
    // The controller keeps its own mode, 5, while the firmware is set to 0 for the replay. The
    // difference is what termination relies on.
    EXPECT_EQ(controller->operatingMode(), 5u);
    EXPECT_EQ(writesSince(sim->status(), m),
              (std::vector<std::pair<uint8_t, uint8_t>>{{ps::kAmbrelSettingOperatingMode, 0},
                                                        {ps::kAmbrelSettingPlayback, 1},
                                                        {ps::kAmbrelSettingHRMActivity, 12},
                                                        {ps::kAmbrelSettingMinHR, 45}}));
    // The first byte turns playback on, the second is the replay's mode, here 0 for streaming.
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingPlayback), Value(platform::Bytes{1, 0}));
    m = mark();
    run([](AmbrelFerroxController &c) { c.terminatePlayback(); });
    EXPECT_FALSE(controller->playingBack());
    EXPECT_FALSE(controller->isInSession());
    // The activity is written once more as the replayed session ends, then playback goes off, and
    // only then does the sensor get mode 5 back.
    EXPECT_EQ(writesSince(sim->status(), m),
              (std::vector<std::pair<uint8_t, uint8_t>>{{ps::kAmbrelSettingHRMActivity, 12},
                                                        {ps::kAmbrelSettingPlayback, 0},
                                                        {ps::kAmbrelSettingOperatingMode, 5}}));

    // A background tachogram replay ends with its tachogram and no retry.
    platform::log::MemorySink sink;
    run([](AmbrelFerroxController &c) { c.commenceBgTachogramDeEscalationPlayback(); });
    EXPECT_EQ(setting(sim->status(), ps::kAmbrelSettingPlayback), Value(platform::Bytes{1, 3}));
    // Too few beats to publish. Outside a replay this would schedule a retry on the sensor; here
    // the write history must stay empty.
    beats(3);
    m = mark();
    run([](AmbrelFerroxController &c) { c.finishPlaybackOnSampleCount(3); });
    EXPECT_EQ(sink.count("tachogram_sanitizer_results"), 1u);
    EXPECT_TRUE(writesSince(sim->status(), m).empty());
    // A de-escalation during it ends it the same way.
    escalate(1, false);
    EXPECT_EQ(sink.count("tearing down playback"), 1u);
    EXPECT_EQ(sink.count("tachogram_sanitizer_results"), 2u);
    // During background playback an escalation only ends it.
    run([](AmbrelFerroxController &c) { c.commenceBackgroundHeartRatePlayback(); });
    // Without playback this would request green; here it must do nothing but end the replay.
    escalate(4);
    EXPECT_FALSE(controller->greenEscalationRequested());
    EXPECT_EQ(sink.count("tearing down playback"), 2u);
    // With no replay, finishing only logs.
    run([](AmbrelFerroxController &c) {
        c.terminatePlayback();
        c.finishPlaybackOnSampleCount(7);
    });
    EXPECT_EQ(sink.count("finish playback on sample count: numSamples=7"), 1u);
}

// Each of the five ways to start a replay must refuse before changing anything: no playback mode
// set, no write to the sensor and one log line apiece.
TEST_F(AmbrelModesTest, APhysicalSensorNeverPlaysBack) {
    makeController();
    platform::log::MemorySink sink;
    const size_t m = mark();
    run([](AmbrelFerroxController &c) {
        c.commenceStreamingHeartRatePlaybackWithWorkoutActivityIsIndoorMinHeartRate(2, false, 50);
        c.commenceLarkspinPlaybackWithIERatioTargetRespirationRateSessionDuration(0.5f, 6, 60);
        c.commenceBackgroundHeartRatePlayback();
        c.commenceBgTachogramDeEscalationPlayback();
        c.commenceBghrWalkingDeEscalationPlayback();
    });
    EXPECT_FALSE(controller->playingBack());
    EXPECT_TRUE(writesSince(sim->status(), m).empty());
    EXPECT_EQ(sink.count("playback on a physical ambrel ferrox plugin: refused"), 5u);
}

}  // namespace
}  // namespace heartrate
