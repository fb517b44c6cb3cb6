/*
 * Turns figures from the sensor's algorithms into metric messages and hands their encoded bytes to
 * analytics under the message's metric number. Each report method asks healthSubmissionAllowed
 * first and returns before building anything if the answer is no. Shares and durations pass
 * through owdScaled to become whole numbers, while counts are copied as they are. Quorlite reports
 * also carry the current background session identifier, so endBGHRSession has to come between two
 * sessions for their reports to be told apart.
 */
#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"

#include <sys/random.h>

#include <cmath>
#include <cstring>

#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/metrics/owd_messages.h"
#include "platform/analytics/telemetry.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/managedconfig/managed_config.h"

namespace heartrate {

namespace {

// Fills the eight bytes piece by piece, since getrandom may return fewer than asked or be
// interrupted by a signal. If 3 bytes arrive, the next call asks for the other 5. Any other error
// ends the loop, and bytes not yet filled stay zero.
uint64_t secureRandom64() {
    uint64_t v = 0;
    auto *bytes = reinterpret_cast<uint8_t *>(&v);
    size_t got = 0;
    while (got < sizeof v) {
        const ssize_t n = ::getrandom(bytes + got, sizeof v - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    return v;
}

void submit(uint32_t metric, const platform::protobuf::Message &message) {
    platform::analytics::submitMetric(metric, message.data());
}

}  // namespace

// Written as !(v > 0) so that NaN, which fails every comparison, also gives 0. The upper test is
// needed because converting a float outside the 32-bit range is undefined; 4294967296 is used
// since a float can't hold 4294967295 exactly. For example, 0.0125 scaled by 1000 is 12.5 and
// gives 12.
uint32_t owdScaled(float value, float scale) {
    const float v = value * scale;
    if (!(v > 0)) return 0;
    if (v >= 4294967296.0f) return 4294967295u;
    return static_cast<uint32_t>(v);
}

// Created on first use, which the language makes thread-safe, and never deleted, so code still
// running at process exit can keep using it.
FerroxOWDReporter &FerroxOWDReporter::sharedReporter() {
    static FerroxOWDReporter *reporter = new FerroxOWDReporter;
    return *reporter;
}

FerroxOWDReporter::FerroxOWDReporter() : bghrSessionID_(secureRandom64()) {}

void FerroxOWDReporter::endBGHRSession() { bghrSessionID_.store(secureRandom64()); }

// Answers from settingAllowed_ until the watch reports it stale, then reads the setting again. The
// lock covers both the check and the refresh, so two threads can't interleave them.
bool FerroxOWDReporter::healthSubmissionAllowed() const {
    bool allowed;
    {
        std::lock_guard lock(settingMutex_);
        if (settingFile_.stale()) {
            settingFile_.resolve();
            // With no value in effect for the setting, submission is refused.
            settingAllowed_ = platform::managedconfig::effectiveBoolValueForSetting(
                                  platform::managedconfig::kAllowHealthDataSubmission)
                                  .value_or(false);
            settingFile_.keep();
        }
        // Copied out under the lock so that the logging below runs without holding it.
        allowed = settingAllowed_;
    }
    ae_get_log().debug("health data submission is %sallowed", allowed ? "" : "not ");
    return allowed;
}

// The session's shares become parts per thousand and the beats' fractions percentages: 0.25 is
// sent as 250 in the first case and 25 in the second. Times in seconds are sent as milliseconds,
// except the session length, which stays in seconds.
void FerroxOWDReporter::reportLarkspinSessionMetrics(const Larkspin::SessionMetrics &m) {
    if (!healthSubmissionAllowed()) return;
    OWDFerroxLarkspinSession s;
    s.setNumMovementErrors(m.excessMotionSeconds);
    s.setNumGreenSaturationErrors(m.rejectedFrames);
    s.setMovementCorruptionPerThousandSamples(owdScaled(m.motionShare, 1000));
    s.setPulseCorruptionPerThousandSamples(owdScaled(m.zeroConfidenceShare, 1000));
    s.setPeakPowerCorruptionPerThousandSamples(owdScaled(m.droppedShare, 1000));
    s.setLongestPeakPowerCorruptionInMilliseconds(owdScaled(m.peakDropped, 1000));
    s.setSessionLengthInSeconds(owdScaled(m.duration, 1));
    for (const auto &b : m.heartbeatMetrics) {
        auto beat = std::make_shared<OWDFerroxLarkspinHeartBeat>();
        beat->setConfidencePercentage(owdScaled(b.confidence, 100));
        beat->setLatencyInMilliseconds(owdScaled(b.age, 1000));
        beat->setNumGoodPulsesInWindow(b.intervals);
        beat->setWindowMovementCorruptionPercentage(owdScaled(b.motionFraction, 100));
        beat->setWindowPulseCorruptionPercentage(owdScaled(b.droppedFraction, 100));
        float peak = 0;
        // The reserved field holds the bit pattern of a float, so its bytes are copied; an
        // ordinary conversion would change the value. A pattern that is NaN or negative ends up as
        // 0.
        std::memcpy(&peak, &b.reserved, sizeof peak);
        beat->setWindowPeakPowerCorruptionPercentage(owdScaled(peak, 100));
        s.addHeartBeat(std::move(beat));
    }
    submit(OWDFerroxLarkspinSession::kMetricID, s);
}

void FerroxOWDReporter::reportFALKernelUseMetrics(const platform::sensor::AEAmbrelFerroxFALStats &stats) {
    if (!healthSubmissionAllowed()) return;
    OWDFerroxFALKernelUse m;
    // Each count stands for five minutes, so a count of 12 is reported as 60. The braces refuse to
    // compile if the count's type could lose value in 32 bits.
    m.setMinutesInKernel0(uint32_t{stats.kernel[0]} * 5);
    m.setMinutesInKernel1(uint32_t{stats.kernel[1]} * 5);
    m.setMinutesInKernel2(uint32_t{stats.kernel[2]} * 5);
    m.setMinutesInKernel3(uint32_t{stats.kernel[3]} * 5);
    submit(OWDFerroxFALKernelUse::kMetricID, m);
}

void FerroxOWDReporter::reportQuorliteMetricsForPacket(const platform::sensor::AEAmbrelFerroxQuorliteLogPacket &p) {
    if (!healthSubmissionAllowed()) return;
    OWDFerroxQuorliteMeasurement m;
    m.setSessionID(bghrSessionID());
    m.setIsAlert(p.is_alert != 0);
    m.setBpmThreshold(p.bpm_thresh);
    m.setNumHcsEvents(p.num_hcs_events);
    m.setNumQuorliteEvents(p.num_quorlite_events);
    m.setNumLowHrEvents(p.num_low_events);
    // The four array slots go in order to the thresholds 80, 85, 90 and 95.
    m.setNumHighRsc80(p.num_high_rsc[0]);
    m.setNumHighRsc85(p.num_high_rsc[1]);
    m.setNumHighRsc90(p.num_high_rsc[2]);
    m.setNumHighRsc95(p.num_high_rsc[3]);
    submit(OWDFerroxQuorliteMeasurement::kMetricID, m);
}

void FerroxOWDReporter::reportTachogramMetrics(const Tachogram::TachogramMetrics &metrics) {
    if (!healthSubmissionAllowed()) return;
    OWDFerroxTachogramMeasurement m;
    uint32_t values[28];
    // The metrics are taken as 28 consecutive 32-bit words, so the struct's member order must
    // match the message's field order. Moving or inserting a member there would shift values into
    // the wrong fields.
    std::memcpy(values, &metrics, sizeof values);
    const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
    for (uint32_t i = 0; i < 28; ++i) {
        // Field 1 is the timestamp, so word 0 goes to field 2 and word 27 to field 29.
        const uint32_t field = i + 2;
        // Fields 28 and 29, hRMedian and sdnn, are sent only from internal builds. Elsewhere word
        // 25, in field 27, is the last.
        if (field >= 28 && !internal) break;
        m.setField(field, values[i]);
    }
    submit(OWDFerroxTachogramMeasurement::kMetricID, m);
}

}  // namespace heartrate
