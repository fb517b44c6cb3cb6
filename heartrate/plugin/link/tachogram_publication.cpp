/*
 * Turns a sanitized tachogram into debug lines and into the daemon's message sequence.
 * sendTachogram takes the length from tachogramDuration, then sends begin, the pulses and commit
 * through one proxy. Nothing is kept between calls.
 */
#include "heartrate/plugin/link/tachogram_publication.h"

#include "heartrate/plugin/link/log_channels.h"
#include "platform/runtime/boxes.h"
#include "platform/value/value.h"

namespace heartrate {

using platform::runtime::selector;

void logRejectedTachogramPulses(const Tachogram::SanitizedTachogram &out) {
    const auto &log = ae_get_output_log();
    if (!log.enabled(platform::log::Level::Debug)) return;
    auto lines = [&](const std::vector<uint16_t> &indices, const char *condition) {
        for (uint16_t i : indices) {
            // An index past the end of the pulse list is skipped rather than read.
            if (i >= out.pulses.size()) continue;
            const Tachogram::Pulse &p = out.pulses[i];
            log.debug("Pulse rejected by %s : { Pulse Time : %f, Pulse Amplitude : %f, Pulse SNRBit : %f }", condition,
                      double{p.timestamp}, double{p.amplitude}, double{p.snr});
        }
    };
    lines(out.accelRejected, "Accel Condition");
    lines(out.lowAmplitude, "Min Amplitude Condition");
    lines(out.highAmplitude, "Max Amplitude Condition");
    lines(out.lowSnr, "Min BitSNR Condition");
    lines(out.outliers, "MAD Outlier Condition");
    // Notches are held as pulses of their own, not as indices, so they need no lookup.
    for (const Tachogram::Pulse &p : out.dicroticNotches)
        log.debug("Pulse rejected by MAD Outlier Condition : { Pulse Time : %f, Pulse Amplitude : %f, Pulse SNRBit : %f }",
                  double{p.timestamp}, double{p.amplitude}, double{p.snr});
}

double tachogramDuration(const Tachogram::SanitizedTachogram &out, double start, double now) {
    const double elapsed = now - start;
    // Pulse times count from start. With start 100 and now 160, a last pulse at 58 gives 60 and
    // one at 61 gives 61; without pulses the fallback is 0.
    const double last = out.pulses.empty() ? 0 : double{out.pulses.back().timestamp};
    if (start > now || last > elapsed) {
        ae_get_log().error("using offset of last pulse as duration");
        return last;
    }
    return elapsed;
}

void sendTachogram(const platform::proxy::RemoteProxy *proxy, const Tachogram::SanitizedTachogram &out, double start,
                   double now, bool forBreathe) {
    // Worked out before the proxy check, so a bad start time is logged even when there is no proxy
    // to send through.
    const double duration = tachogramDuration(out, start, now);
    if (!proxy) return;
    auto uuid = std::make_shared<platform::runtime::QFUUID>(platform::Value::Uuid::random().bytes);
    auto date = std::make_shared<platform::runtime::QFDate>(start);
    proxy->send(selector("beginTachogramWithUUID:sdnn:duration:medianHeartRate:atStartDate:forBreathe:"), uuid,
                out.sdnn, duration, out.medianHeartRate, date, forBreathe);
    for (const Tachogram::Pulse &p : out.pulses) {
        // A gap message carries no values; only its place in the order tells which beat it
        // replaces.
        if (p.trusted)
            proxy->send(selector("reportTachogramPulseWithRelativeTimestamp:amplitude:baseline:snr:"),
                        double{p.timestamp}, p.amplitude, p.baseline, p.snr);
        else
            proxy->send(selector("reportTachogramGapInPulseSequence"));
    }
    proxy->send(selector("commitCurrentTachogram"));
}

}  // namespace heartrate
