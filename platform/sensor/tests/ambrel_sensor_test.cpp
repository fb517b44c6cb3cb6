// The newer sensor's device object against the simulated newer sensor,
// over the device registry in this process: settings and state queries
// reach the sensor, and reports reach the delegate by kind.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/devreg/server/daemon.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_ambrel_control.h"
#include "platform/sensor/simulated_ambrel_sensor.h"
#include "platform/sensor/simulated_sensor_clock.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::sensor;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

class Kinds : public AEAmbrelFerroxDeviceDelegate {
  public:
    void aeAmbrelFerroxHALPacketOfLength(const uint8_t *, size_t n) override { add("HAL", n); }
    void aeAmbrelFerroxHRPacketOfLength(const uint8_t *p, size_t n) override {
        add("HR", n);
        std::lock_guard lock(mutex);
        if (n == sizeof lastHeartRate) std::memcpy(&lastHeartRate, p, n);
    }
    void aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(const uint8_t *, uint32_t id, size_t n) override {
        add(id == 0x90 ? "long debug" : "short debug", n);
    }
    void aeAmbrelFerroxQuorliteLogPacketOfLength(const uint8_t *, size_t n) override { add("quorlite log", n); }
    std::vector<std::pair<std::string, size_t>> seen() {
        std::lock_guard lock(mutex);
        return seen_;
    }
    std::mutex mutex;
    AEAmbrelFerroxHRPacket lastHeartRate{};

  private:
    void add(const char *what, size_t n) {
        std::lock_guard lock(mutex);
        seen_.emplace_back(what, n);
    }
    std::vector<std::pair<std::string, size_t>> seen_;
};

class AmbrelSensorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all{{devreg::kPublishEntitlement, Value(true)}, {devreg::kModifyEntitlement, Value(true)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{fs::read_symlink("/proc/self/exe").string(), all}}));
        Error error;
        daemon = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
        sensor = SimulatedAmbrelSensor::create({});
        ASSERT_TRUE(sensor);
        devreg::io_service_t s = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                                     devreg::IORegistryEntryIDMatching(sensor->entryID()));
        auto hid = hid::HIDDevice::create(s);
        devreg::IOObjectRelease(s);
        device = AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(hid, nullptr, {});
        ASSERT_TRUE(device);
        device->setInputDelegate(kinds);
    }
    void TearDown() override {
        device.reset();
        sensor.reset();
        daemon->cancel();
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<devreg::server::Daemon> daemon;
    std::unique_ptr<SimulatedAmbrelSensor> sensor;
    std::shared_ptr<AEAmbrelFerroxDevice> device;
    std::shared_ptr<Kinds> kinds = std::make_shared<Kinds>();
};

TEST_F(AmbrelSensorTest, SettingsAndStateQueriesReachTheSensor) {
    EXPECT_TRUE(device->setOperatingModeError(3));
    uint8_t mode = 0;
    ASSERT_TRUE(device->getOperatingModeError(&mode));
    EXPECT_EQ(mode, 3);
    EXPECT_TRUE(device->setDebugOutputEnabledForOpcSpectraValsCheckerBghrError(true, false, true, false, true));
    EXPECT_TRUE(device->setHRMActivityCoreMotionActivityIsInSessionIsIndoorError(2, 7, true, false));
    EXPECT_TRUE(device->setDatalogOptionsError(0xFD));
    EXPECT_TRUE(device->setBgTachSecondsPerHourMaxEscalationLengthHoldoffTimeError(60, 120, 3600));
    auto st = sensor->status();
    EXPECT_EQ(st.settings.at(kAmbrelSettingDebugOutput), (Bytes{1, 0, 1, 0, 1}));
    EXPECT_EQ(st.settings.at(kAmbrelSettingHRMActivity), (Bytes{2, 7, 1, 0}));
    EXPECT_EQ(st.settings.at(kAmbrelSettingDatalogOptions), Bytes{0x0D});  // four bits only
    EXPECT_EQ(st.settings.at(kAmbrelSettingBgTachBudget), (Bytes{60, 0, 120, 0, 0x10, 0x0E, 0, 0}));

    AEAmbrelFerroxFALStats fal{};
    sensor->setFALStats({{1, 2, 3, 4}});
    ASSERT_TRUE(device->getFALStatsError(&fal));
    EXPECT_EQ(fal.kernel[3], 4);
    device->resetFALStats();
    ASSERT_TRUE(device->getFALStatsError(&fal));
    EXPECT_EQ(fal.kernel[0] + fal.kernel[1] + fal.kernel[2] + fal.kernel[3], 0);
    EXPECT_EQ(sensor->status().falResets, 1u);
    uint16_t period = 0;
    ASSERT_TRUE(device->getSamplingPeriodForHiResError(&period, true));
    EXPECT_EQ(period, 128);
    AEAmbrelFerroxAlgsMemoryStats mem{};
    ASSERT_TRUE(device->getAlgsMemoryStatsError(&mem));
    EXPECT_EQ(mem.total_mem, 65536u);
    // A query the sensor does not answer fails with an error.
    Error error;
    uint16_t budget = 0;
    EXPECT_FALSE(device->getBghrWalkingDailyBudgetError(&budget, &error));
    EXPECT_FALSE(error.description().empty());
}

TEST_F(AmbrelSensorTest, ReportsReachTheDelegateByKindAndTheClockStampsHeartRates) {
    SimulatedAmbrelSensor::HeartRate r;
    auto first = sensor->sendHeartRate(r);
    auto second = sensor->sendHeartRate(r);
    EXPECT_EQ(+second.index, first.index + 1);
    EXPECT_GE(+second.rtp_timestamp, +first.rtp_timestamp);
    sensor->sendHALPackets(2, 3);
    Bytes debug(34, 0);
    debug[0] = 0x91;
    sensor->sendReport(debug);
    debug.assign(534, 0);
    debug[0] = 0x90;
    sensor->sendReport(debug);
    sensor->sendReport(Bytes(21, 0x4A));
    sensor->sendReport(Bytes(5, 0x7E));  // no such kind
    ASSERT_TRUE(waitUntil([&] { return device->droppedReports() == 1; })) << device->droppedReports();
    const std::vector<std::pair<std::string, size_t>> expected{
        {"HR", 37},          {"HR", 37},         {"HAL", 378},         {"HAL", 378},
        {"short debug", 34}, {"long debug", 534}, {"quorlite log", 21}};
    EXPECT_EQ(kinds->seen(), expected);
    EXPECT_EQ(sensor->status().halPacketsSent, 2u);
}

// A slow clock answer: the sensor reads its clock first, and the answer then
// takes the delay on its way back.
TEST_F(AmbrelSensorTest, TheClockAnswersAsLateAsAsked) {
    SimulatedAmbrelSensor::Options options;
    options.clockAnswerDelayMs = 30;
    auto slow = SimulatedAmbrelSensor::create(options);
    ASSERT_TRUE(slow);
    devreg::io_service_t s = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                                 devreg::IORegistryEntryIDMatching(slow->entryID()));
    auto hid = hid::HIDDevice::create(s);
    devreg::IOObjectRelease(s);
    ASSERT_TRUE(hid);
    ASSERT_EQ(hid->open(), devreg::kIOReturnSuccess);
    uint8_t report[13] = {};
    size_t length = sizeof report;
    const uint64_t before = simulatedSensorTicks();
    ASSERT_EQ(hid->getReport(hid::kIOHIDReportTypeFeature, kReportClock, report, &length), devreg::kIOReturnSuccess);
    const uint64_t after = simulatedSensorTicks();
    ASSERT_EQ(length, sizeof report);
    uint64_t ticks = 0;
    std::memcpy(&ticks, report + 1, 8);
    EXPECT_GE(ticks, before);
    EXPECT_GE(after - ticks, 30u * kSensorTicksPerSecond / 1000);
}

// Reports read the delegate without a lock while another thread replaces
// it: each reaches a delegate still whole, one replaced takes at most the
// report already under way, and one dropped by its last owner ends.
TEST(AmbrelDeviceDelegateTest, ADelegateReplacedOrDroppedWhileReportsArriveIsNeverCalledOnceGone) {
    struct Counter : AEAmbrelFerroxDeviceDelegate {
        void aeAmbrelFerroxHRPacketOfLength(const uint8_t *p, size_t n) override {
            if (n == sizeof(AEAmbrelFerroxHRPacket) && p[0] == kReportHeartRate) seen.fetch_add(1);
        }
        std::atomic<uint64_t> seen{0};
    };
    auto device = std::make_shared<AEAmbrelFerroxDevice>();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread reports([&] {
        uint8_t report[sizeof(AEAmbrelFerroxHRPacket)] = {kReportHeartRate};
        while (!stop.load()) {
            device->handleInputReport(report, sizeof report);
            sent.fetch_add(1);
        }
    });
    auto moreSent = [&](uint64_t n) {
        const uint64_t from = sent.load();
        return waitUntil([&] { return sent.load() >= from + n; });
    };
    for (int round = 0; round < 50; ++round) {
        auto current = std::make_shared<Counter>();
        device->setInputDelegate(current);
        ASSERT_TRUE(waitUntil([&] { return current->seen.load() > 0; })) << round;
        std::weak_ptr<Counter> gone = current;
        if (round % 2) {
            // Replaced: past the report under way, it gets nothing more.
            device->setInputDelegate({});
            const uint64_t at = current->seen.load();
            ASSERT_TRUE(moreSent(3));
            EXPECT_LE(current->seen.load(), at + 1) << round;
        }
        // Its last owner gone, the device keeps it no longer.
        current.reset();
        ASSERT_TRUE(waitUntil([&] { return gone.expired(); })) << round;
    }
    stop = true;
    reports.join();
}

TEST_F(AmbrelSensorTest, TheControlRequests) {
    Value r = handleSimulatedAmbrelControl(*sensor, Value(Value::Dictionary{{"op", Value("heartRate")},
                                                                            {"index", Value(40)},
                                                                            {"type", Value(5)},
                                                                            {"confidenceFlag", Value(false)}}));
    EXPECT_EQ(*r.get("index"), Value(uint64_t{40}));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(kinds->mutex);
        return +kinds->lastHeartRate.index == 40;
    }));
    EXPECT_EQ(+kinds->lastHeartRate.type, 5);
    EXPECT_EQ(+kinds->lastHeartRate.flags, 0);
    device->setOperatingModeError(1);
    Value status = handleSimulatedAmbrelControl(*sensor, Value(Value::Dictionary{{"op", Value("status")}}));
    EXPECT_EQ(*status.get("settings")->get("0x71"), Value(Bytes{1}));
    EXPECT_EQ(*status.get("heartRatesSent"), Value(uint64_t{1}));
    Value bad = handleSimulatedAmbrelControl(*sensor, Value(Value::Dictionary{{"op", Value("explode")}}));
    EXPECT_EQ(*bad.get("ok"), Value(false));
}

}  // namespace
