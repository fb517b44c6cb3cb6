// High and low heart-rate alerts: the firmware confirms an episode by
// naming which of the recent background readings made it up.

#include <cmath>
#include <cstring>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"

namespace heartrate {

using namespace platform::runtime::literals;

void AmbrelFerroxController::setQuorliteEnabled(bool enabled) {
    onPrimaryQueue([enabled](AmbrelFerroxController &c) {
        // An unchanged value ends here, so the device is set only on a real change.
        if (enabled == c.quorliteEnabled_) return;
        ae_get_log().notice("quorlite enabled: %d", int{enabled});
        c.quorliteEnabled_ = enabled;
        c.ferrox_->setQuorliteEnabledError(enabled);
    });
}

void AmbrelFerroxController::setQuorliteThresholdHeartRate(float bpm) {
    // The firmware takes a whole number of beats per minute in a byte: NaN,
    // negative and huge values have none.
    if (!(bpm >= 0 && bpm <= 255)) {
        ae_get_log().error("quorlite threshold is out of range: %f", double{bpm});
        return;
    }
    onPrimaryQueue([bpm](AmbrelFerroxController &c) {
        if (bpm == c.quorliteThresholdHeartRate_) return;
        ae_get_log().notice("quorlite threshold: %f BPM", double{bpm});
        // The stored value keeps its fraction so that the comparison above matches what the daemon
        // sends, while the device gets whole beats: 120.7 is stored and 120 is sent.
        c.quorliteThresholdHeartRate_ = bpm;
        c.ferrox_->setQuorliteHeartRateThresholdError(std::floor(bpm));
    });
}

// Looks up the confirmed timestamp in the buffer, gathers the readings that the packet's bit map
// marks, and sends them to the daemon with the date and threshold. A timestamp that is not in the
// buffer ends the alert with an error in the log.
void AmbrelFerroxController::processQuorlitePacket(const uint8_t *bytes) {
    platform::sensor::AEAmbrelFerroxQuorlitePacket p;
    // Copied and not cast, since the bytes need not be aligned for the struct.
    std::memcpy(&p, bytes, sizeof p);
    const uint64_t last = p.last_hr_timestamp;
    const unsigned threshold = p.hr_threshold;
    std::string map;
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : p.hr_indexes) {
        map += digits[b >> 4];
        map += digits[b & 15];
    }
    ae_get_output_log().notice("%s: { last_hr_timestamp: %llu, hr_threshold: %u, hr_indexes: [ %s ] }",
                               "quorlite confirmation packet received", static_cast<unsigned long long>(last),
                               threshold, map);
    // Ends as the position of the confirmed reading; entries behind it are newer and play no part
    // in the alert.
    size_t i = 0;
    while (i < quorliteBuffer_.size() && quorliteBuffer_[i] != last) ++i;
    if (i == quorliteBuffer_.size()) {
        if (quorliteBuffer_.empty()) ae_get_log().error("there are no timestamps in the quorlite buffer");
        else
            ae_get_log().error("timestamp %llu was not found in the quorlite buffer",
                               static_cast<unsigned long long>(last));
        return;
    }
    std::vector<uint64_t> selected;
    for (size_t j = 0; j <= i; ++j) {
        const size_t k = i - j;
        // Bit k means k readings before the confirmed one. With i = 4 and a first byte of 0x05,
        // bits 0 and 2 are set, so entries 4 and 2 are chosen. As j rises, the result is oldest
        // first. The limit of 120 keeps the byte index within 0 to 14.
        if (k < 120 && (p.hr_indexes[k / 8] >> (k % 8)) & 1) selected.push_back(quorliteBuffer_[j]);
    }
    const double date = wallclockForRtpTimestamp(last);
    // Only logs; the alert is still sent. At 1000 ticks per second the limit is 600000 ticks.
    // Adding to the first timestamp avoids an unsigned subtraction that would wrap if the two were
    // out of order.
    if (!selected.empty() && last > selected.front() + 600ull * rtpTimebase_.ticksPerSecond)
        ae_get_log().error("the first quorlite hr timestamp (%llu) is more than 10 minutes before the last timestamp (%llu)",
                           static_cast<unsigned long long>(selected.front()), static_cast<unsigned long long>(last));
    std::vector<platform::runtime::Id> stamps;
    for (uint64_t t : selected) stamps.push_back(std::make_shared<platform::runtime::QFNumber>(t));
    if (auto proxy = vigorlite())
        proxy->send("reportQuorliteAlertOnDate:acrossRtpTimestamps:withThresholdHeartRate:"_sel,
                    std::make_shared<platform::runtime::QFDate>(date),
                    std::make_shared<platform::runtime::QFArray>(std::move(stamps)), p.hr_threshold);
}

// Serves the log and the metrics only: no controller state changes and nothing goes to the daemon.
void AmbrelFerroxController::processQuorliteLogPacket(const uint8_t *bytes) {
    platform::sensor::AEAmbrelFerroxQuorliteLogPacket p;
    std::memcpy(&p, bytes, sizeof p);
    const unsigned long long end = p.end_timestamp;
    const unsigned alert = p.is_alert, thresh = p.bpm_thresh, hcs = p.num_hcs_events, events = p.num_quorlite_events,
                   low = p.num_low_events, h0 = p.num_high_rsc[0], h1 = p.num_high_rsc[1], h2 = p.num_high_rsc[2],
                   h3 = p.num_high_rsc[3];
    ae_get_output_log().notice(
        "received a quorlite log packet: { end_timestamp: %llu ,is_alert: %u ,bpm_thresh: %u ,num_hcs_events: %u "
        ",num_quorlite_events: %u ,num_low_events: %u ,num_high_rsc: [%u, %u, %u, %u] }",
        end, alert, thresh, hcs, events, low, h0, h1, h2, h3);
    FerroxOWDReporter::sharedReporter().reportQuorliteMetricsForPacket(p);
}

}  // namespace heartrate
