// The controllers' statistics: sessions and sampling rates into the
// analytics store under their exact keys, on a test clock; the newer
// sensor's histograms read from a sensor that answers them.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "heartrate/plugin/stats/sensor_stats.h"
#include "heartrate/plugin/testing/plugin_fixture.h"
#include "platform/dispatch/clock.h"
#include "platform/sensor/sensor_hid.h"

namespace heartrate {
namespace {

using namespace std::chrono_literals;
using testing::distribution;
using testing::scalar;

// Builds the full stored key, so the tests can use the bare names that the code under test passes
// to its helpers.
std::string key(const std::string &name) { return kStatsPrefix + name; }

// Runs each test on a clock that moves only by advance(), which makes session lengths and rate
// intervals exact enough to compare with fixed numbers.
class StatsTest : public testing::PlugInFixture {
  protected:
    void SetUp() override {
        PlugInFixture::SetUp();
        // Installed after the base set-up and removed before the base tear-down, so the test clock
        // lives wholly inside the fixture's lifetime.
        clock = platform::dispatch::TestClock::install();
    }
    void TearDown() override {
        clock.reset();
        PlugInFixture::TearDown();
    }
    std::unique_ptr<platform::dispatch::TestClock> clock;
};

TEST_F(StatsTest, TwoSwitchesInATwoMinuteSessionAreOneAMinute) {
    // Starting values are kept and only differences are checked, because the store may already
    // hold what other tests reported under the same keys.
    const size_t perMinute = distribution(key("numSampleRateSwitchesPerMin")).size();
    const size_t lengths = distribution(key("sessionLength")).size();
    const int64_t at256 = scalar(key("msecSpentAt256Hz")), at64 = scalar(key("msecSpentAt64Hz"));
    NacrelStats stats;
    // Were this counted, or its rate kept, the session below would show a third switch or charge
    // its first 30 s to 64 Hz.
    stats.ferroxSwitchedToSamplingRate(64);  // no session yet: nothing
    stats.setOperatingMode(1);
    clock->advance(30s);
    stats.ferroxSwitchedToSamplingRate(64);
    stats.ferroxSwitchedToSamplingRate(64);  // the same rate: not a switch
    clock->advance(30500ms);
    stats.ferroxSwitchedToSamplingRate(256);
    clock->advance(59500ms);
    // Closes a session of 30 + 30.5 + 59.5 = 120 s. The last 59.5 s have not been charged yet; the
    // stop adds them to 256 Hz.
    stats.setOperatingMode(0);
    auto rates = distribution(key("numSampleRateSwitchesPerMin"));
    ASSERT_EQ(rates.size(), perMinute + 1);
    // Two switches over two minutes: 64 and back to 256. The repeated 64 would have made it 1.5.
    EXPECT_DOUBLE_EQ(rates.back(), 1.0);
    auto length = distribution(key("sessionLength"));
    ASSERT_EQ(length.size(), lengths + 1);
    EXPECT_NEAR(length.back(), 120.0, 1e-6);
    // An interval is the difference of two dates in seconds since the
    // reference date, off by a fraction of a microsecond at today's dates, and
    // its milliseconds are truncated: each may come out one short, never long.
    const int64_t spent256 = scalar(key("msecSpentAt256Hz")) - at256, spent64 = scalar(key("msecSpentAt64Hz")) - at64;
    // Two separate intervals ran at 256 Hz, each truncated on its own, hence a tolerance of 2 ms
    // here and 1 ms for the single interval at 64 Hz.
    EXPECT_TRUE(spent256 <= 30000 + 59500 && spent256 >= 30000 + 59500 - 2) << spent256;
    EXPECT_TRUE(spent64 <= 30500 && spent64 >= 30500 - 1) << spent64;
}

TEST_F(StatsTest, ASessionOfNoTimeGivesNoRatePerMinute) {
    const size_t perMinute = distribution(key("numSampleRateSwitchesPerMin")).size();
    const size_t lengths = distribution(key("sessionLength")).size();
    const int64_t at256 = scalar(key("msecSpentAt256Hz"));
    NacrelStats stats;
    stats.setOperatingMode(1);
    // The clock has not moved since the start, so the length is exactly 0: it is still pushed as a
    // session length, while the rate, which would divide by it, is left out.
    stats.setOperatingMode(0);
    EXPECT_EQ(distribution(key("numSampleRateSwitchesPerMin")).size(), perMinute);
    EXPECT_EQ(distribution(key("sessionLength")).size(), lengths + 1);
    EXPECT_EQ(scalar(key("msecSpentAt256Hz")), at256);  // an interval of 0 adds nothing
    // A negative interval, as from a clock set back, must not lower the counter.
    updateMsecSpentAtSamplingRateWithInterval(256, -5);
    EXPECT_EQ(scalar(key("msecSpentAt256Hz")), at256);
}

TEST_F(StatsTest, OnlyAHeartRatePeriodEnteredFromOffIsASession) {
    const size_t lengths = distribution(key("sessionLength")).size();
    NacrelStats stats;
    struct Step {
        uint32_t mode;
        size_t sessions;  // closed so far
    };
    // Flashlight and guided breathing start none; leaving heart rate for
    // guided breathing closes one; guided breathing back to heart rate opens none.
    for (Step s : {Step{3, 0}, Step{0, 0}, Step{1, 0}, Step{2, 1}, Step{1, 1}, Step{0, 1}, Step{1, 1}, Step{0, 2}}) {
        clock->advance(1s);
        stats.setOperatingMode(s.mode);
        EXPECT_EQ(stats.operatingMode(), s.mode);
        EXPECT_EQ(distribution(key("sessionLength")).size(), lengths + s.sessions) << s.mode;
    }
}

// A newer sensor that answers its counters and records resets.
class AmbrelSensor {
  public:
    explicit AmbrelSensor(uint16_t budget, uint16_t exceeded) : budget_(budget), exceeded_(exceeded) {
        for (int c = 0; c < 2; ++c)
            for (int g = 0; g < 8; ++g)
                for (int b = 0; b < 5; ++b) opc_.counts[c][g][b] = c * 100 + g * 10 + b;
        // Bins hold 1 to 8, so the first and the open last one can be told apart.
        for (int i = 0; i < 8; ++i) session_.iDCGreen[i] = i + 1;
        session_.agcOpcRerunCount = 3;
        session_.sampleRateSwitchCount = 0;
        session_.droppedFrames = 5;
        session_.msecAt256Hz = 1000;
        session_.msecAt64Hz = 250;
        // Created in the constructor's body, when the members that the callbacks reach through
        // this are already built. The callbacks keep that pointer, so the object must stay where
        // it is.
        device_ = platform::hid::VirtualHIDDevice::create(
            {{platform::hid::kIOHIDProductKey, platform::Value("ambrel")}, {"ConfigID", platform::Value(2)}},
            [this](platform::hid::IOHIDReportType, uint32_t id, platform::Bytes &r) { return answer(id, r); },
            [this](platform::hid::IOHIDReportType, uint32_t id, const platform::Bytes &r) {
                std::lock_guard lock(mutex);
                // A reset report is two bytes, the report ID and the counter to reset. Other
                // reports are accepted but not recorded.
                if (id == platform::sensor::kReportResetCounters && r.size() == 2) resets.push_back(r[1]);
                return platform::devreg::kIOReturnSuccess;
            });
    }
    uint64_t entryID() const { return device_->entryID(); }
    std::vector<uint8_t> takeResets() {
        std::lock_guard lock(mutex);
        // Empties the list as it returns it, so each check sees only the resets since the one
        // before.
        return std::exchange(resets, {});
    }

  private:
    platform::devreg::IOReturn answer(uint32_t id, platform::Bytes &r) {
        auto put = [&](const void *p, size_t n) {
            // A report is the ID byte followed by the raw bytes of the value in host order: a
            // two-byte budget makes a report of three bytes.
            r.assign(1 + n, 0);
            r[0] = static_cast<uint8_t>(id);
            std::memcpy(r.data() + 1, p, n);
            return platform::devreg::kIOReturnSuccess;
        };
        switch (id) {
            case platform::sensor::kReportOPCStats: return put(&opc_, sizeof opc_);
            case platform::sensor::kReportHRMSessionStats: return put(&session_, sizeof session_);
            case platform::sensor::kReportBghrWalkingDailyBudget: return put(&budget_, 2);
            case platform::sensor::kReportBghrWalkingHourlyExceeded: return put(&exceeded_, 2);
            default: return platform::devreg::kIOReturnUnsupported;
        }
    }
    platform::sensor::AEAmbrelFerroxOPCStats opc_;
    platform::sensor::AEAmbrelFerroxHRMSessionStats session_;
    uint16_t budget_, exceeded_;
    std::unique_ptr<platform::hid::VirtualHIDDevice> device_;
    std::mutex mutex;
    std::vector<uint8_t> resets;
};

TEST_F(StatsTest, TheNewerSensorsSessionsReportItsHistogramsUnderTheirKeys) {
    AmbrelSensor sensor(60, 0);
    auto ferrox = platform::sensor::AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
        hidDevice(sensor.entryID()), loop.loop, {});
    // Stops here without a device, since AmbrelStats would then report nothing and every later
    // check would fail for the wrong reason.
    ASSERT_TRUE(ferrox);
    AmbrelStats stats(ferrox);
    const int64_t walking = scalar(key("BGHRw.msecSpentAt256Hz"));
    const int64_t first = scalar(key("Ir.30.0-20")), last = scalar(key("Grn.10.120-inf"));
    const int64_t iled = scalar(key("iDC.Grn0.000-0.010")), iledTop = scalar(key("iDC.Grn.10.000000-inf"));
    const int64_t rerun = scalar(key("AGCOPCRerunCount"));
    const size_t perMinute = distribution(key("numSampleRateSwitchesPerMin")).size();

    // From 0 to 1 only asks for a stop; with no session open it sends no reset, which the exact
    // list below confirms.
    stats.setOperatingMode(1);
    stats.setOperatingMode(3);  // leaving walking reports it first, then a session starts
    EXPECT_EQ(scalar(key("BGHRw.msecSpentAt256Hz")) - walking, 1000);
    EXPECT_EQ(sensor.takeResets(), std::vector<uint8_t>{platform::sensor::kResetHRMSessionStats});
    clock->advance(30s);
    // Modes 2 and above change among themselves without closing, so the session opened at 1 to 3
    // runs on through this step.
    stats.setOperatingMode(2);  // neither stops nor reports
    EXPECT_TRUE(sensor.takeResets().empty());
    stats.setOperatingMode(3);
    stats.setOperatingMode(0);  // closes the mode-3 session
    // The order matters in this comparison: the OPC counters are read and reset before the HRM
    // session ones.
    EXPECT_EQ(sensor.takeResets(),
              (std::vector<uint8_t>{platform::sensor::kResetOPCStats, platform::sensor::kResetHRMSessionStats}));
    EXPECT_EQ(scalar(key("Ir.30.0-20")) - first, 0);     // channel 0, group 0, bin 0
    EXPECT_EQ(scalar(key("Grn.10.120-inf")) - last, 174);  // channel 1, group 7, bin 4
    // Group 6 prints as 480 and bin 3 as 80-120: 1 * 100 + 6 * 10 + 3 = 163.
    EXPECT_EQ(scalar(key("Grn.480.80-120")), 163);
    EXPECT_EQ(scalar(key("iDC.Grn0.000-0.010")) - iled, 1);
    EXPECT_EQ(scalar(key("iDC.Grn.10.000000-inf")) - iledTop, 8);
    EXPECT_EQ(scalar(key("AGCOPCRerunCount")) - rerun, 3);
    // No switches over 30 s: 0 a minute.
    auto rates = distribution(key("numSampleRateSwitchesPerMin"));
    ASSERT_EQ(rates.size(), perMinute + 1);
    EXPECT_EQ(rates.back(), 0.0);

    // 0 → 6 opens a session; one of no time reports no rate per minute.
    stats.setOperatingMode(6);
    // Moving from 6 to 3 keeps the session open, and closing it from 3 is what makes the sensor's
    // counters be read. The clock stands still, so the length is 0.
    stats.setOperatingMode(3);
    stats.setOperatingMode(0);
    EXPECT_EQ(distribution(key("numSampleRateSwitchesPerMin")).size(), perMinute + 1);
}

TEST_F(StatsTest, TheWalkingBudgetCountsWhenExceeded) {
    struct Case {
        uint16_t budget, exceeded;
        int64_t daily, hourly;
        std::vector<uint8_t> resets;
    };
    // 60 and 59 sit on either side of the daily limit. The last case also has an hourly count of
    // 4, which is added whole and is the only one to cause a reset.
    const Case cases[] = {{60, 0, 0, 0, {}}, {59, 0, 1, 0, {}}, {0, 4, 1, 4, {platform::sensor::kResetHourlyExceeded}}};
    for (const Case &c : cases) {
        // A fresh sensor for each case, so its recorded resets belong to that case alone; the
        // store is shared, so the starting values are read again too.
        AmbrelSensor sensor(c.budget, c.exceeded);
        AmbrelStats stats(platform::sensor::AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
            hidDevice(sensor.entryID()), loop.loop, {}));
        const int64_t daily = scalar(key("BGHRw.DailyBudgetExceededCount"));
        const int64_t hourly = scalar(key("BGHRw.HourlyBudgetExceededCount"));
        stats.reportBghrWalkingBudgetStats();
        EXPECT_EQ(scalar(key("BGHRw.DailyBudgetExceededCount")) - daily, c.daily) << c.budget;
        EXPECT_EQ(scalar(key("BGHRw.HourlyBudgetExceededCount")) - hourly, c.hourly) << c.budget;
        EXPECT_EQ(sensor.takeResets(), c.resets) << c.budget;
    }
}

}  // namespace
}  // namespace heartrate
