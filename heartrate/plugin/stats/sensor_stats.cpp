/*
 * Operating-mode changes open and close sensor sessions, and their figures reach the analytics
 * store through two helpers that prefix the key. NacrelStats does its own timing: a rate switch or
 * a stop charges the elapsed time to the rate in force until then. AmbrelStats keeps just the
 * start time and reads the counters from the device when a session closes, then resets them there.
 * In both classes ferroxStarted_ marks an open session, so a stop without a start reports nothing.
 */
#include "heartrate/plugin/stats/sensor_stats.h"

#include "platform/analytics/analytics.h"
#include "platform/base/format.h"
#include "platform/dispatch/clock.h"

namespace heartrate {

namespace {

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

// Rates per minute of a session; none for one that lasted no time.
void pushSwitchesPerMinute(double switches, double sessionSeconds) {
    // Written as a negation so that a NaN length is turned away too. Two switches in 120 s give 2
    // / (120 / 60) = 1 a minute.
    if (!(sessionSeconds > 0)) return;
    pushToStatsDistribution("numSampleRateSwitchesPerMin", switches / (sessionSeconds / 60.0));
}

// Follows the second index of the OPC counts, so the order must stay as it is although it does not
// ascend: group 7 is printed as 10.
constexpr uint32_t kGroupValues[8] = {30, 60, 90, 120, 180, 240, 480, 10};
// Lower bin edges, one row per channel. A bin ends at the next edge and the fifth is open: Grn has
// 80-120 as bin 3 and 120-inf as bin 4.
constexpr uint32_t kOpcEdges[2][5] = {{0, 20, 30, 40, 60}, {0, 20, 40, 80, 120}};
constexpr const char *kOpcChannels[2] = {"Ir", "Grn"};
constexpr double kILEDEdges[8] = {0.0, 0.01, 0.032, 0.1, 0.32, 1.0, 3.2, 10.0};

}  // namespace

void addToStatsScalar(const std::string &name, int64_t value) {
    platform::analytics::addValueForScalarKey(kStatsPrefix + name, value);
}

void pushToStatsDistribution(const std::string &name, double value) {
    platform::analytics::pushValueForDistributionKey(kStatsPrefix + name, value);
}

void updateMsecSpentAtSamplingRateWithInterval(uint16_t rate, double seconds) {
    if (!(seconds > 0)) return;
    addToStatsScalar(platform::format("msecSpentAt%uHz", rate), static_cast<int64_t>(seconds * 1000.0));
}

// ---- NacrelStats ----

void NacrelStats::setOperatingMode(uint32_t mode) {
    // Going from 2 to 1 opens no session; a later stop then finds none open and returns.
    if (mode == 1 && operatingMode_ == 0) ferroxStarted();
    else if (mode == 0 || operatingMode_ == 1) ferroxStopped();
    operatingMode_ = mode;
}

void NacrelStats::ferroxStarted() {
    // Time up to the first reported switch is therefore charged to 256 Hz.
    samplingRateHz_ = 256;
    timestampOfStart_ = timestampOfLastFreqSwitch_ = now();
    sampleRateSwitchCount_ = 0;
    ferroxStarted_ = true;
}

void NacrelStats::ferroxStopped() {
    if (!ferroxStarted_) return;
    // One clock reading ends both the session and its last rate interval, so the two agree.
    const double t = now();
    pushSwitchesPerMinute(sampleRateSwitchCount_, t - timestampOfStart_);
    pushToStatsDistribution("sessionLength", t - timestampOfStart_);
    updateMsecSpentAtSamplingRateWithInterval(samplingRateHz_, t - timestampOfLastFreqSwitch_);
    ferroxStarted_ = false;
}

void NacrelStats::ferroxSwitchedToSamplingRate(uint16_t rate) {
    if (!ferroxStarted_ || rate == samplingRateHz_) return;
    ++sampleRateSwitchCount_;
    const double t = now();
    // Must run before samplingRateHz_ changes, since the elapsed time belongs to the old rate.
    updateMsecSpentAtSamplingRateWithInterval(samplingRateHz_, t - timestampOfLastFreqSwitch_);
    timestampOfLastFreqSwitch_ = t;
    samplingRateHz_ = rate;
}

// ---- AmbrelStats ----

void AmbrelStats::setOperatingMode(uint8_t mode) {
    if (mode == operatingMode_) return;
    // Walking and mode-3 sessions share the sensor's HRM counters, so walking is read and reset
    // before a new session can start below.
    if (operatingMode_ == 1) updateBGHRWalkingSessionStats();
    if (operatingMode_ < 2) {
        if (mode < 2) ferroxStopped();
        else if (mode == 3 || mode == 6) ferroxStarted();
    } else if (mode < 2) {
        ferroxStopped();
    }
    // Assigned last because ferroxStopped must still see the mode being left: it reads the sensor
    // only when that is 3.
    operatingMode_ = mode;
}

void AmbrelStats::ferroxStarted() {
    sessionStartTimestamp_ = now();
    ferroxStarted_ = true;
}

void AmbrelStats::ferroxStopped() {
    if (!ferroxStarted_ || !ferrox_) return;
    if (operatingMode_ == 3) {
        platform::sensor::AEAmbrelFerroxOPCStats opc;
        if (ferrox_->getOPCStatsError(&opc)) updateOpcStats(opc);
        // Sent even when the read failed, as is the HRM reset below.
        ferrox_->resetOPCStats();
        platform::sensor::AEAmbrelFerroxHRMSessionStats session;
        if (ferrox_->getHRMSessionStatsError(&session)) updateHRMSessionStats(session);
        ferrox_->resetHRMSessionStats();
    }
    ferroxStarted_ = false;
}

void AmbrelStats::updateOpcStats(const platform::sensor::AEAmbrelFerroxOPCStats &stats) {
    for (int c = 0; c < 2; ++c)
        for (int g = 0; g < 8; ++g)
            for (int b = 0; b < 5; ++b) {
                const std::string key =
                    b < 4 ? platform::format("%s.%u.%u-%u", kOpcChannels[c], kGroupValues[g], kOpcEdges[c][b],
                                             kOpcEdges[c][b + 1])
                          : platform::format("%s.%u.%u-inf", kOpcChannels[c], kGroupValues[g], kOpcEdges[c][b]);
                addToStatsScalar(key, stats.counts[c][g][b]);
            }
}

void AmbrelStats::updateILEDStatsForChannelData(const std::string &name, const uint32_t data[8]) {
    for (int i = 0; i < 7; ++i)
        addToStatsScalar(platform::format("%s%.3f-%.3f", name, kILEDEdges[i], kILEDEdges[i + 1]), data[i]);
    // The open bin has its own key format, with a dot and six decimals: iDC.Grn.10.000000-inf
    // beside iDC.Grn0.000-0.010.
    addToStatsScalar(platform::format("%s.%f-inf", name, kILEDEdges[7]), data[7]);
}

void AmbrelStats::updateHRMSessionStats(const platform::sensor::AEAmbrelFerroxHRMSessionStats &stats) {
    updateILEDStatsForChannelData("iDC.Grn", stats.iDCGreen);
    updateILEDStatsForChannelData("iDC.Ir", stats.iDCIr);
    updateILEDStatsForChannelData("iDark", stats.iDark);
    addToStatsScalar("AGCOPCRerunCount", stats.agcOpcRerunCount);
    addToStatsScalar("DroppedFramesCount", stats.droppedFrames);
    addToStatsScalar("msecSpentAt256Hz", stats.msecAt256Hz);
    addToStatsScalar("msecSpentAt64Hz", stats.msecAt64Hz);
    const double length = now() - sessionStartTimestamp_;
    pushToStatsDistribution("sessionLength", length);
    pushSwitchesPerMinute(stats.sampleRateSwitchCount, length);
}

void AmbrelStats::updateBGHRWalkingSessionStats() {
    if (!ferrox_) return;
    platform::sensor::AEAmbrelFerroxHRMSessionStats session;
    if (ferrox_->getHRMSessionStatsError(&session)) {
        addToStatsScalar("BGHRw.msecSpentAt256Hz", session.msecAt256Hz);
        addToStatsScalar("BGHRw.msecSpentAt64Hz", session.msecAt64Hz);
    }
    ferrox_->resetHRMSessionStats();
}

void AmbrelStats::reportBghrWalkingBudgetStats() {
    if (!ferrox_) return;
    uint16_t budget = 0;
    // A failed read adds nothing. Nothing is reset here, so each call that reads 59 or less adds
    // another 1.
    if (ferrox_->getBghrWalkingDailyBudgetError(&budget) && budget <= 59) addToStatsScalar("BGHRw.DailyBudgetExceededCount", 1);
    uint16_t exceeded = 0;
    if (ferrox_->getBGHRWalkingHourlyBudgetExceededCountError(&exceeded) && exceeded != 0) {
        addToStatsScalar("BGHRw.HourlyBudgetExceededCount", exceeded);
        // Reset only after a nonzero count was added, so the next report does not add the same
        // hours again.
        ferrox_->resetBGHRWalkingHourlyBudgetExceededCount();
    }
}

}  // namespace heartrate
