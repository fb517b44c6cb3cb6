// The newer sensor's controller against the simulated newer sensor (its
// settings land there, its clock is the RTP clock) and a health-daemon peer
// in this process for its reports.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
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

void writeFacts(const Value::Dictionary &facts) {
    const std::string path = platform::devicefacts::factsFilePath();
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(facts), platform::plist::Format::Xml));
}

class AmbrelControllerTest : public testing::PlugInFixture {
  protected:
    void SetUp() override {
        PlugInFixture::SetUp();
        platform::devreg::IOReturn status = 0;
        sim = SimulatedAmbrelSensor::create({}, &status);
        ASSERT_TRUE(sim) << platform::devreg::ioReturnName(status);
    }
    void TearDown() override {
        if (connection) connection->invalidate();
        if (peer) peer->cancel();
        if (controller) queue->sync([] {});
        controller.reset();
        sim.reset();
        PlugInFixture::TearDown();
    }
    void makeController() {
        device = platform::sensor::AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
            hidDevice(sim->entryID()), loop.loop, {});
        ASSERT_TRUE(device);
        queue->sync([&] { controller = AmbrelFerroxController::initWithFerroxOnPrimaryQueue(device, queue); });
        ASSERT_TRUE(controller);
    }
    void run(const std::function<void(AmbrelFerroxController &)> &work) {
        queue->sync([&] { work(*controller); });
    }
    void linkToPeer() {
        VigorlitePeer::Options options;
        options.enableStreamingOnRegistration = false;
        peer = startPeer(options);
        connection = platform::proxy::Connection::createWithServiceName(kVigorliteServiceName);
        connection->setRemoteObjectInterface(makeAEHLVigorliteInterface());
        connection->resume();
        connection->remoteObjectProxy()->call(platform::runtime::selector("registerPhysicalEndpoint:"), {nullptr});
        ASSERT_TRUE(waitUntil([&] { return peer->registrations().size() == 1; }));
        run([&](AmbrelFerroxController &c) { c.setHlConnection(connection); });
    }
    // A heart-rate report handed straight to the controller.
    platform::sensor::AEAmbrelFerroxHRPacket heartRate(uint16_t index, uint8_t type, bool flag, uint32_t error = 0) {
        platform::sensor::AEAmbrelFerroxHRPacket p{};
        p.frame_type = platform::sensor::kReportHeartRate;
        p.index = index;
        const uint64_t ns = platform::clock::machContinuousTime();
        p.rtp_timestamp = ns / 1000000000ull * 32768 + ns % 1000000000ull * 32768 / 1000000000ull;
        p.type = type;
        p.bpm = 70;
        p.streaming_confidence = 51;
        p.raw_confidence = 204;
        p.flags = flag ? 1 : 0;
        p.error = error;
        run([&](AmbrelFerroxController &c) { c.processHeartRatePacket(reinterpret_cast<const uint8_t *>(&p)); });
        return p;
    }
    // The wallclock the test itself finds for an RTP time.
    static double expectedWallclock(uint64_t ticks) {
        const double boot = platform::clock::machContinuousTime() / 1e9;
        return platform::clock::absoluteTime() - boot + ticks / 32768.0;
    }

    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("test.ambrel.primary");
    std::unique_ptr<SimulatedAmbrelSensor> sim;
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> device;
    std::shared_ptr<AmbrelFerroxController> controller;
    std::shared_ptr<VigorlitePeer> peer;
    std::shared_ptr<platform::proxy::Connection> connection;
};

Value setting(const SimulatedAmbrelSensor::Status &st, uint8_t id) {
    auto it = st.settings.find(id);
    if (it == st.settings.end()) return Value();
    return Value(it->second);
}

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
    run([](AmbrelFerroxController &c) { c.setOperatingModeForTesting(9); });
    state = platform::plist::parse(platform::statedump::collect()[0].data);
    EXPECT_EQ(*state->get("software's operating mode"), Value("invalid"));
}

TEST_F(AmbrelControllerTest, EveryKindReachesTheDaemonByItsRulesAtItsWallclock) {
    makeController();
    linkToPeer();
    struct Case {
        uint8_t type;
        bool flag;
        bool reported;
        int kind;
        double confidence;
    };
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
        SCOPED_TRACE(int(c.type) * 10 + c.flag);
        const size_t before = peer->heartRates().size();
        auto sent = heartRate(index++, c.type, c.flag, c.type == 6 ? 0x40 : 0);
        // A marker that is always reported, so a reading that is not shows as missing.
        heartRate(index++, 2, false);
        ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() >= before + 1 + c.reported; }));
        auto rates = peer->heartRates();
        ASSERT_EQ(rates.size(), before + 1 + c.reported);
        if (!c.reported) continue;
        const AEHLHeartRate &r = rates[before];
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.rtpTimestamp, +sent.rtp_timestamp);
        EXPECT_NEAR(r.confidence, c.confidence, 1e-6);
        EXPECT_EQ(r.confidenceFlag, c.flag);
        EXPECT_EQ(r.ppcState, c.type == 6 ? kAEHLPpcStateOff : kAEHLPpcStateOn);
        EXPECT_NEAR(r.wallclock, expectedWallclock(sent.rtp_timestamp), 0.010);
    }
    EXPECT_EQ(scalar("com.ovrin.PulseSensorPlugin.BGHRw.WalkingHRCount"), 2);
    // Wheeling counts only where wheelchair data may be submitted.
    EXPECT_EQ(scalar("com.ovrin.PulseSensorPlugin.BGHRw.WheelingHRCount"), 0);
    // In background mode streaming readings are not reported.
    run([](AmbrelFerroxController &c) { c.setOperatingModeForTesting(1); });
    const size_t before = peer->heartRates().size();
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
    for (uint16_t i : {5, 6, 9}) heartRate(i, 0, false);
    EXPECT_EQ(sink.count("the heart rate packet index jumped from 6 to 9, indicating dropped packets"), 1u);
    EXPECT_EQ(scalar(key), 2);
    // No counter in either: no check, and the stored index follows.
    heartRate(0, 0, false);
    heartRate(40, 0, false);
    EXPECT_EQ(controller->lastHrPacketIndex(), 40u);
    EXPECT_EQ(scalar(key), 2);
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
    auto messages = [] {
        platform::analytics::flush();
        return platform::analytics::metricMessages(OWDFerroxFALKernelUse::kMetricID);
    };
    sim->setFALStats(stats);
    heartRate(200, 0, true);  // not allowed: nothing posted, the counts are taken
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(sim->status().falResets, 1u);
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::kAllowHealthDataSubmission, true));
    sim->setFALStats(stats);
    heartRate(201, 0, true);
    heartRate(300, 2, true);  // not a background reading
    heartRate(400, 4, true);  // sedentary: counts as background
    heartRate(500, 0, true);  // all zero now: nothing to report
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    OWDFerroxFALKernelUse fal;
    ASSERT_TRUE(fal.readFromData(m[0]));
    EXPECT_EQ(fal.MinutesInKernel3(), 1440u);
    EXPECT_EQ(sim->status().falResets, 2u);
}

TEST_F(AmbrelControllerTest, HalPacketsWithBothSessionFlags) {
    makeController();
    auto packet = [&](uint32_t flags) {
        std::vector<uint8_t> p(378, 0);
        p[0] = 0x40;
        std::memcpy(p.data() + 11, &flags, 4);
        run([&](AmbrelFerroxController &c) { c.processHALPacket(p.data()); });
    };
    packet(0x18);
    packet(0x58);
    packet(0x08);
    EXPECT_EQ(scalar("com.ovrin.PulseSensorPlugin.HalPacketSimultaneousFirstAndFinalFlags"), 1);
}

TEST_F(AmbrelControllerTest, SanitizerBoundsFollowThePreferences) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "tachogramSanitizerUpperBound", Value(6.5)));
    platform::log::MemorySink sink;
    makeController();
    ASSERT_TRUE(controller->tachogramSanitizer());
    EXPECT_EQ(sim->status().settings.at(platform::sensor::kAmbrelSettingBackgroundTachogram), platform::Bytes{1});
    ASSERT_TRUE(waitUntil([&] { return sink.contains("using default tachogram sanitizer lower bound"); }));
    ASSERT_TRUE(waitUntil([&] { return sink.contains("setting tachogram sanitizer upper bound to 6.5"); }));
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
        sent.emplace_back(p.begin(), p.end());
        run([&](AmbrelFerroxController &c) { c.processHALPacket(p.data()); });
    }
    // The state dump flushes what is buffered.
    platform::statedump::collect();
    controller->vessikLogger()->writeQueue()->sync([] {});
    corvel::testing::PacketLogDecoder d(corvel::testing::PacketLogDecoder::Kind::Vessik);
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(root.resolve(kPacketLogFolder))) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    d.feed(bytes);
    ASSERT_FALSE(d.failed()) << d.failure();
    EXPECT_TRUE(d.packets() == sent);
}

TEST_F(AmbrelControllerTest, TheDaemonsOverrideSetsTheFirmwaresOptionsButNotThePacketLog) {
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "VessikLogging", Value(2)));
    makeController();
    auto options = [&] {
        auto st = sim->status();
        auto it = st.settings.find(platform::sensor::kAmbrelSettingDatalogOptions);
        return it == st.settings.end() ? platform::Bytes{} : it->second;
    };
    ASSERT_TRUE(waitUntil([&] { return options() == platform::Bytes{2}; }));
    platform::log::MemorySink sink;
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
    p.rtp_timestamp = ns / 1000000000ull * 32768 + ns % 1000000000ull * 32768 / 1000000000ull + 5 * 32768;
    run([&](AmbrelFerroxController &c) { c.processHeartRatePacket(reinterpret_cast<const uint8_t *>(&p)); });
    EXPECT_EQ(sink.count("seconds in the future: update the RTP timebase and recompute"), 1u);
    EXPECT_EQ(sink.count("ticksAsOfLastQuery="), 1u);
    ASSERT_TRUE(waitUntil([&] { return peer->heartRates().size() == 1; }));
    EXPECT_NEAR(peer->heartRates()[0].wallclock, expectedWallclock(p.rtp_timestamp), 0.010);
}

}  // namespace
}  // namespace heartrate
