// The newer sensor's beats: tachograms (guided breathing and background)
// and the guided-breathing session.

#include <cmath>
#include <cstddef>
#include <cstring>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/link/tachogram_publication.h"
#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"
#include "heartrate/plugin/playback/ae_testing_service.h"
#include "platform/analytics/analytics.h"
#include "platform/runtime/runtime.h"

namespace heartrate {

using namespace platform::runtime::literals;

namespace {

// Adds one to the counter under the plug-in's prefix: "Tachogram.PublishableCount" counts as
// "com.ovrin.PulseSensorPlugin.Tachogram.PublishableCount".
void add(const char *key) {
    platform::analytics::addValueForScalarKey(std::string("com.ovrin.PulseSensorPlugin.") + key, 1);
}

// Whether the engine's log items would be written: debug records on and
// somewhere to write them. Asked at every statistics report, so the channel
// is looked up once.
bool larkspinLogWrites() {
    static const platform::log::Handle &log = ae_get_larkspin_log();
    return log.writes(platform::log::Level::Debug);
}

void logBlob(const uint8_t *bytes, uint16_t length) {
    // Tested before the text is built, so a null item or a closed channel costs no string. Bytes
    // come out high digit first: 0x4e becomes "4e".
    if (!bytes || !larkspinLogWrites()) return;
    const auto &log = ae_get_larkspin_log();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint16_t i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    log.debug("%s", hex);
}

// The engine counts time from the session's start, so the window's end plus that start gives a
// wallclock. The sensor's own timestamp is not filled in, as these rates come from the engine and
// not from a heart-rate report.
AEHLHeartRate guidedRate(double start, const Larkspin::HeartRate &hr) {
    AEHLHeartRate rate;
    rate.wallclock = start + hr.windowEndTime;
    rate.heartRate = hr.heartRate;
    rate.confidence = hr.confidence;
    rate.confidenceFlag = hr.valid != 0;
    rate.kind = kAEHLHeartRateKindGuidedBreathing;
    return rate;
}

void logGuidedRate(const Larkspin::HeartRate &hr) {
    ae_get_output_log().notice(
        "[ LS: \"timeStamp\", %f, \"confidence\", %f, \"error\", 0x%x, \"conf_flags\", %u, \"heartRate\", %f ]",
        double{hr.windowEndTime}, double{hr.confidence}, 0u, unsigned{hr.valid}, double{hr.heartRate});
}

}  // namespace

namespace {

template <class T>
T fieldAt(const uint8_t *bytes, size_t offset) {
    // The copy lets a field sit at any offset, aligned or not, and avoids reading the bytes
    // through a pointer of another type. Nothing checks the length: the caller must pass a
    // complete report.
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// A statistics report read field by field from its bytes. A copy of the
// whole report read back at once would stall: its fields straddle the
// copy's wide stores, which then cannot be forwarded to the loads.
Tachogram::Stats statsFromBytes(const uint8_t *b) {
    using Packet = platform::sensor::AEAmbrelFerroxTachogramStatsPacket;
    Tachogram::Stats st;
    // Each value is rounded to a float once and then scaled by a power of
    // two, which is exact: the same float as scaling first in double.
    st.timestamp = static_cast<float>(fieldAt<uint32_t>(b, offsetof(Packet, time))) * 0x1p-8f;
    st.accelMedianFiltered = fieldAt<uint8_t>(b, offsetof(Packet, accel_preprocessing));
    st.accelSampleCount = fieldAt<uint16_t>(b, offsetof(Packet, accel_count));
    for (size_t i = 0; i < 3; ++i) {
        // The sums are signed and the squares unsigned, both with 16 fractional bits: a sum of
        // -65536 gives -1.0. Reading squares as signed would turn large ones negative.
        const auto sum = fieldAt<int32_t>(b, offsetof(Packet, accel_sums) + i * sizeof(int32_t));
        const auto squares = fieldAt<uint32_t>(b, offsetof(Packet, accel_sum_squares) + i * sizeof(uint32_t));
        st.accelSum[i] = static_cast<float>(sum) * 0x1p-16f;
        st.accelSumSq[i] = static_cast<float>(squares) * 0x1p-16f;
    }
    st.resetOffset = fieldAt<uint16_t>(b, offsetof(Packet, time_in_reset)) / 256.0f;
    st.droppedSamples = fieldAt<uint16_t>(b, offsetof(Packet, dropped));
    st.rejectedFrames = fieldAt<uint16_t>(b, offsetof(Packet, saturated));
    st.statsRateHz = fieldAt<uint8_t>(b, offsetof(Packet, output_frequency));
    return st;
}

// A beat report read field by field from its bytes, as the statistics are.
Tachogram::Pulse pulseFromBytes(const uint8_t *b) {
    using Packet = platform::sensor::AEAmbrelFerroxTachogramPulsePacket;
    // The report carries no amplitude, snr or baseline, so those fields keep their initial values.
    Tachogram::Pulse pulse;
    // Scaling by a power of two is exact: the time is the same float as
    // dividing in double first.
    pulse.timestamp = static_cast<float>(fieldAt<uint32_t>(b, offsetof(Packet, pulse_time))) * 0x1p-8f;
    const auto feature = [b](size_t i) {
        // Features have 24 fractional bits: 3 << 23 becomes 1.5. The largest word, 0xFFFFFFFF,
        // rounds up to 256.0 in a float.
        return static_cast<float>(fieldAt<uint32_t>(b, offsetof(Packet, features) + i * sizeof(uint32_t))) * 0x1p-24f;
    };
    pulse.prevFallContrast = feature(0);
    pulse.riseContrast = feature(1);
    pulse.dc = feature(2);
    pulse.noise = feature(3);
    pulse.confidence = fieldAt<uint8_t>(b, offsetof(Packet, confidence)) / 255.0f;
    // Any nonzero byte counts as valid, not just 1.
    pulse.trusted = fieldAt<uint8_t>(b, offsetof(Packet, valid)) != 0;
    return pulse;
}

}  // namespace

// Takes a typed packet through the same byte reader as processTachogramPulsePacket(), so both give
// identical values.
Tachogram::Pulse ambrelPulseFromReport(const platform::sensor::AEAmbrelFerroxTachogramPulsePacket &p) {
    return pulseFromBytes(reinterpret_cast<const uint8_t *>(&p));
}

Tachogram::Stats ambrelStatsFromReport(const platform::sensor::AEAmbrelFerroxTachogramStatsPacket &p) {
    return statsFromBytes(reinterpret_cast<const uint8_t *>(&p));
}

// Converts the beat once and offers it to the guided-breathing engine and the sanitizer, either of
// which may be absent. Beats marked invalid are passed on too, with trusted false.
void AmbrelFerroxController::processTachogramPulsePacket(const uint8_t *bytes) {
    const Tachogram::Pulse pulse = pulseFromBytes(bytes);
    if (larkspin_) larkspin_->ProcessPulse(pulse);
    if (tachogramSanitizer_) tachogramSanitizer_->ProcessPulse(pulse);
}

void AmbrelFerroxController::processTachogramStatsPacket(const uint8_t *bytes) {
    const Tachogram::Stats st = statsFromBytes(bytes);
    if (larkspin_) {
        // Statistics drive the engine's updates, each some ten log items:
        // with debug records off, as they mostly are, none is made.
        larkspin_->SetLoggingOn(larkspinLogWrites());
        larkspin_->ProcessStats(st);
    }
    if (tachogramSanitizer_) tachogramSanitizer_->ProcessStats(st);
}

// Closes the sanitizer's current collection: publishes it if it is good enough, otherwise retries
// a background one while retries remain. The metrics are reported either way, and Reinit() comes
// after the last use of out, which is held by reference. Without a sanitizer nothing happens.
void AmbrelFerroxController::publishSanitizedTachogramForBreathe(bool forBreathe) {
    if (!tachogramSanitizer_) return;
    ae_get_log().info("about to call SanitizeTachogram()");
    add("Tachogram.AttemptsToPublish");
    const Tachogram::SanitizedTachogram &out = tachogramSanitizer_->SanitizeTachogram();
    ae_get_output_log().notice(
        "tachogram_sanitizer_results: { publishable: %u, num_good_hr: %u, medianHR: %f, HR_MAD: %f , sdnn: %f }",
        unsigned{out.publishable}, out.validIntervals, double{out.hrMedian}, double{out.hrSpread}, double{out.sdnn});
    logRejectedTachogramPulses(out);
    if (out.publishable) {
        // A breathing tachogram is dated from the session's start, a background one from its green
        // escalation.
        const double start = forBreathe ? startOfLarkspinSession_ : timeOfGreenEscalation_;
        if (!forBreathe) bgTachoRetriesLeft_ = 1;
        auto proxy = vigorlite();
        sendTachogram(proxy.get(), out, start, wallclockNow(), forBreathe);
        add("Tachogram.PublishableCount");
    } else {
        if (!forBreathe && !playingBack()) {
            // With two retries left, two failures schedule again and leave 1 and then 0. The third
            // failure schedules nothing and puts the count back to 1 for the next background
            // tachogram.
            if (bgTachoRetriesLeft_ > 0) {
                scheduleBackgroundTachogram();
                --bgTachoRetriesLeft_;
                ae_get_log().notice("Scheduled a background tachogram. There are %lu retries remaining.",
                                    static_cast<unsigned long>(bgTachoRetriesLeft_));
            } else {
                ae_get_log().notice("Not scheduling a background tachogram because retries have been exhausted.");
                bgTachoRetriesLeft_ = 1;
            }
        }
        add("Tachogram.NotPublishable.InsufficientBeatPairs");
    }
    FerroxOWDReporter::sharedReporter().reportTachogramMetrics(out.metrics);
    tachogramSanitizer_->Reinit();
}

void AmbrelFerroxController::scheduleBackgroundTachogram() { ferrox_->scheduleBgTachogramWithMinIntervalError(900); }

// The first request is not counted as a retry: with 2 retries the sensor can be asked three times
// in all. A new request replaces whatever count was left.
void AmbrelFerroxController::requestBackgroundTachogramWithMaxRetries(uint32_t retries) {
    ae_get_log().notice("request for background tachogram with up to %lu retries", static_cast<unsigned long>(retries));
    onPrimaryQueue([retries](AmbrelFerroxController &c) {
        c.scheduleBackgroundTachogram();
        c.bgTachoRetriesLeft_ = retries;
    });
}

// Any exception while building the engine ends here as a null result, so callers must test
// larkspin_ before using it.
std::unique_ptr<Larkspin::Larkspin> AmbrelFerroxController::makeLarkspin(float rate, uint16_t duration) {
    // The engine belongs to the controller: its callbacks hold the session's
    // start by value and the controller weakly, never strongly.
    std::weak_ptr<AmbrelFerroxController> weak = weak_from_this();
    const double start = startOfLarkspinSession_;
    try {
        return std::make_unique<Larkspin::Larkspin>(
            rate, duration, [](const uint8_t *bytes, uint16_t length) { logBlob(bytes, length); },
            [weak](uint32_t code) {
                ae_get_output_log().error("larkspin error: 0x%x", code);
                if (auto self = weak.lock())
                    if (auto proxy = self->vigorlite())
                        proxy->send("reportLarkspinError:"_sel, static_cast<uint16_t>(code & 0xFFFF));
            },
            [weak, start, duration](const Larkspin::HeartRate &hr) {
                // Rates from the session's end on are held back: for 60 seconds a rate at 59.9
                // goes out and one at 60 does not.
                if (!guidedRateIsReported(hr.reportTime, duration)) {
                    ae_get_log().info("not publishing HR since we'll use the summary HR instead");
                    return;
                }
                logGuidedRate(hr);
                if (auto self = weak.lock()) self->report(guidedRate(start, hr));
            });
    } catch (...) {
        ae_get_log().error("failed to create Larkspin object");
        return nullptr;
    }
}

void AmbrelFerroxController::setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(float, float rate,
                                                                                         uint16_t duration) {
    if (larkspin_) {
        ae_get_log().error("existing larkspin object found while creating a new one");
        larkspin_.reset();
    }
    // Taken before makeLarkspin(), which copies it into the rate callback; set later, guided rates
    // would be dated from the previous session. The sanitizer is emptied as well, so that the
    // breathing tachogram starts without older beats. The ratio is not used.
    startOfLarkspinSession_ = wallclockNow();
    if (tachogramSanitizer_) tachogramSanitizer_->Reinit();
    larkspin_ = makeLarkspin(rate, duration);
}

void AmbrelFerroxController::enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(
    double ratio, double rate, uint16_t duration) {
    onPrimaryQueue([ratio, rate, duration](AmbrelFerroxController &c) {
        // The flag must be set before the mode is chosen, as it is what asks for the
        // guided-breathing mode.
        c.larkspinIsActive_ = true;
        c.setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(static_cast<float>(ratio),
                                                                       static_cast<float>(rate), duration);
        c.selectTheAppropriateOperatingMode();
    });
}

void AmbrelFerroxController::guidedBreathingHasStarted() {
    onPrimaryQueue([](AmbrelFerroxController &c) {
        ae_get_log().notice("guided breathing has started");
        // Only the engine is told. startOfLarkspinSession_ stays at the time the engine was set
        // up.
        if (c.larkspin_) c.larkspin_->StartGuidedSession();
    });
}

// Ends the session on the primary queue. The final rate is computed and reported, then the engine
// is dropped, the reply called and the tachogram published. Without an engine the reply still
// comes, with a summary left at its initial values; an empty reply is allowed.
void AmbrelFerroxController::disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) {
    onPrimaryQueue([reply = std::move(reply)](AmbrelFerroxController &c) {
        ae_get_log().notice("finishing larkspin session");
        AEHLDeepBreathingSummary summary;
        if (c.larkspin_) {
            Larkspin::HeartRate hr;
            Larkspin::SessionMetrics metrics;
            c.larkspin_->SetLoggingOn(larkspinLogWrites());
            c.larkspin_->ComputeFinalHeartRate(hr, metrics);
            if (!c.playingBack()) FerroxOWDReporter::sharedReporter().reportLarkspinSessionMetrics(metrics);
            logGuidedRate(hr);
            summary.heartRate = guidedRate(c.startOfLarkspinSession_, hr);
            c.report(summary.heartRate);
            c.larkspin_.reset();
        } else {
            ae_get_log().error("we don't have a larkspin object");
        }
        ae_get_log().notice("sending larkspin summary");
        // The daemon has the summary before any tachogram message.
        if (reply) reply(summary);
        c.publishSanitizedTachogramForBreathe(true);
        // A replay leaves the active flag and the operating mode as they are; terminatePlayback()
        // restores the sensor's mode.
        if (!c.playingBack()) {
            c.larkspinIsActive_ = false;
            c.selectTheAppropriateOperatingMode();
        }
    });
}

void AmbrelFerroxController::disableLarkspin() {
    onPrimaryQueue([](AmbrelFerroxController &c) {
        // Makes a repeated call, or one after the summary has been taken, write nothing to the
        // sensor.
        if (!c.larkspinIsActive_) return;
        ae_get_log().notice("disabling Larkspin");
        c.larkspin_.reset();
        c.larkspinIsActive_ = false;
        // The beats are thrown away, so a session ended this way gives neither a summary nor a
        // tachogram.
        if (c.tachogramSanitizer_) c.tachogramSanitizer_->Reinit();
        c.selectTheAppropriateOperatingMode();
    });
}

}  // namespace heartrate
