/*
 * Turns named control requests into calls on the simulated sensor and puts what came of them into
 * an answer dictionary. The shared control frame gets two callbacks from controlOf: one sends a
 * raw report, the other picks the branch for a request's name. Reports the sensor has no method of
 * its own for are built here as records and go out through sendReport. This code keeps no state
 * between requests; the sensor holds it, and must outlive any control that points to it.
 */
#include "platform/sensor/simulated_ambrel_control.h"

#include <cstdio>
#include <cstring>

#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_sensor_clock.h"

namespace platform::sensor {

namespace {

// Copies the record as it stands, with no ID put in front: these input records carry their kind in
// frame_type, which the caller has to set.
template <class T>
Bytes reportOf(const T &record) {
    Bytes b(sizeof record);
    std::memcpy(b.data(), &record, sizeof record);
    return b;
}

// Clamps instead of cutting off high bits: 70000 becomes 65535, where a plain cast would give
// 4464. A missing key gives 0.
uint16_t u16(const Value &request, const char *key) {
    return static_cast<uint16_t>(std::min<uint64_t>(controlUInt(request, key, 0), 0xFFFF));
}

uint8_t u8(const Value &request, const char *key, uint64_t fallback = 0) {
    return static_cast<uint8_t>(std::min<uint64_t>(controlUInt(request, key, fallback), 0xFF));
}

}  // namespace

// Returns false just for a name that is none of these. A request that is known but refused still
// returns true, with "ok" set to false and an "error" in the answer.
bool handleSimulatedAmbrelControl(SimulatedAmbrelSensor &sensor, const std::string &name, const Value &request,
                                  Value::Dictionary &answer) {
    if (name == "heartRate") {
        SimulatedAmbrelSensor::HeartRate r;
        // Index 0, also the default, lets the sensor take its next index, which is why the answer
        // reports the index from the packet sent. Larger numbers wrap here: 65537 becomes 1.
        r.index = static_cast<uint16_t>(controlUInt(request, "index", 0) & 0xFFFF);
        r.type = static_cast<uint8_t>(controlUInt(request, "type", 2) & 0xFF);
        r.bpm = u8(request, "bpm", 72);
        r.confidenceFlag = controlBool(request, "confidenceFlag", true);
        r.error = static_cast<uint32_t>(controlUInt(request, "error", 0));
        auto sent = sensor.sendHeartRate(r);
        answer["index"] = Value(uint64_t{sent.index});
        answer["rtpTimestamp"] = Value(uint64_t{sent.rtp_timestamp});
    } else if (name == "halPackets") {
        // The cap bounds how long one request can hold the sensor's queue, since the packets go
        // out in a single block.
        const uint64_t count = std::min<uint64_t>(controlUInt(request, "count", 1), 100000);
        answer["sent"] = Value(uint64_t{
            sensor.sendHALPackets(count, static_cast<uint32_t>(controlUInt(request, "seed", 1)))});
        // Read after the send, because the first send is what starts the walk. A count of 0 sends
        // nothing but still starts it.
        answer["startTicks"] = Value(sensor.halWalkStart());
    } else if (name == "beats") {
        SimulatedAmbrelSensor::Beats b;
        b.count = static_cast<uint32_t>(std::min<uint64_t>(controlUInt(request, "count", 1), 10000));
        b.bpm = controlReal(request, "bpm", 60);
        b.jitterMs = controlReal(request, "jitterMs", 10);
        b.invalidEvery = static_cast<uint32_t>(std::min<uint64_t>(controlUInt(request, "invalidEvery", 0), 10000));
        b.restart = controlBool(request, "restart", false);
        b.seed = static_cast<uint32_t>(controlUInt(request, "seed", 1));
        const size_t sent = sensor.sendBeats(b);
        // sendBeats returns 0 both for a refused range and for a count of 0; the second is no
        // error, so the count tells them apart.
        if (sent == 0 && b.count != 0) {
            answer["ok"] = Value(false);
            answer["error"] = Value("beats take a bpm of 20 to 250 and a jitter of 0 to 200 ms");
        }
        answer["sent"] = Value(uint64_t{sent});
    } else if (name == "escalation" || name == "deescalation" || name == "bgTachReset") {
        AEAmbrelFerroxEscalationPacket p{};
        p.frame_type = name == "escalation"     ? kReportGreenEscalation
                       : name == "deescalation" ? kReportGreenDeescalation
                                                : kReportBgTachReset;
        const uint64_t now = simulatedSensorTicks();
        // A de-escalation carries how long the escalation lasted.
        const double seconds = controlReal(request, "seconds", 0);
        // Here ticks is a duration, not a time: 2.5 s gives 81920. The range test also turns NaN
        // away and keeps the conversion to an integer defined; whatever fails it is sent as 0.
        p.ticks = name == "deescalation"
                      ? (seconds >= 0 && seconds <= 1e9 ? static_cast<uint64_t>(seconds * kSensorTicksPerSecond) : 0)
                      : now;
        p.reason = static_cast<uint32_t>(controlUInt(request, "reason", 0));
        answer["reached"] = Value(uint64_t{sensor.sendReport(reportOf(p))});
        // The time of sending for all three kinds, even for a de-escalation, whose packet holds
        // the duration instead.
        answer["rtpTimestamp"] = Value(now);
    } else if (name == "walkingLog") {
        AEAmbrelFerroxBghrWalkingLogPacket p{};
        p.frame_type = kReportBghrWalkingLog;
        p.endTimestamp = controlUInt(request, "endTimestamp", simulatedSensorTicks());
        p.sessionTimestamp = u16(request, "sessionTimestamp");
        p.hrGapSec = u16(request, "hrGapSec");
        p.walkSec = u16(request, "walkSec");
        p.stepCount = u16(request, "stepCount");
        p.remainingDailySec = u16(request, "remainingDailySec");
        p.remainingHourlySec = u16(request, "remainingHourlySec");
        answer["reached"] = Value(uint64_t{sensor.sendReport(reportOf(p))});
    } else if (name == "modeSwitch") {
        AEAmbrelFerroxAlgsModeSwitchPacket p{};
        p.frame_type = kReportAlgsModeSwitch;
        p.timestamp = simulatedSensorTicks();
        p.mode = u8(request, "mode");
        p.algorithm = u8(request, "algorithm");
        answer["reached"] = Value(uint64_t{sensor.sendReport(reportOf(p))});
    } else if (name == "quorlite") {
        AEAmbrelFerroxQuorlitePacket p{};
        p.frame_type = kReportQuorlite;
        p.last_hr_timestamp = controlUInt(request, "lastTimestamp", 0);
        p.hr_threshold = u8(request, "threshold", 120);
        // Each reading k sets one bit in a 120-bit map: k = 10 sets bit 2 of byte 1. Entries that
        // are no unsigned number or are 120 and above are skipped, which keeps the write within 15
        // bytes; a repeated k changes nothing.
        if (const Value *readings = request.get("readings"); readings && readings->asArray())
            for (const Value &k : *readings->asArray())
                if (auto n = k.asUInt(); n && *n < 120) p.hr_indexes[*n / 8] |= static_cast<uint8_t>(1u << (*n % 8));
        answer["reached"] = Value(uint64_t{sensor.sendReport(reportOf(p))});
    } else if (name == "quorliteLog") {
        AEAmbrelFerroxQuorliteLogPacket p{};
        p.frame_type = kReportQuorliteLog;
        p.end_timestamp = simulatedSensorTicks();
        p.is_alert = u8(request, "isAlert");
        p.bpm_thresh = u8(request, "threshold", 120);
        p.num_hcs_events = u8(request, "hcsEvents");
        p.num_quorlite_events = u8(request, "events");
        p.num_low_events = u8(request, "lowEvents");
        // Takes at most four entries, each clamped to 255; a shorter list leaves the rest at 0.
        if (const Value *high = request.get("highRsc"); high && high->asArray())
            for (size_t i = 0; i < 4 && i < high->asArray()->size(); ++i)
                p.num_high_rsc[i] = static_cast<uint8_t>(std::min<uint64_t>((*high->asArray())[i].uintValue(), 0xFF));
        answer["reached"] = Value(uint64_t{sensor.sendReport(reportOf(p))});
    } else if (name == "setFALStats") {
        AEAmbrelFerroxFALStats stats{};
        const Value *counts = request.get("counts");
        // The whole record is replaced, so counts left out become 0. Unlike the clamped fields,
        // these wrap at 16 bits: 65537 becomes 1.
        if (counts && counts->asArray())
            for (size_t i = 0; i < 4 && i < counts->asArray()->size(); ++i)
                stats.kernel[i] = static_cast<uint16_t>((*counts->asArray())[i].asUInt().value_or(0) & 0xFFFF);
        sensor.setFALStats(stats);
    } else if (name == "bgTachBudgetReadable") {
        sensor.setBgTachBudgetReadable(controlBool(request, "readable", true));
    } else if (name == "status") {
        // A copy taken under the sensor's lock, so the answer is built from one consistent moment
        // without holding up the device.
        auto st = sensor.status();
        Value::Dictionary settings;
        for (const auto &[id, bytes] : st.settings) {
            char key[8];
            std::snprintf(key, sizeof key, "0x%02x", id);
            settings[key] = Value(bytes);
        }
        Value::Array writes;
        for (const auto &[id, bytes] : st.writes)
            writes.push_back(Value(Value::Dictionary{{"id", Value(uint64_t{id})}, {"bytes", Value(bytes)}}));
        answer["settings"] = Value(std::move(settings));
        answer["writes"] = Value(std::move(writes));
        answer["falResets"] = Value(uint64_t{st.falResets});
        answer["heartRatesSent"] = Value(st.heartRatesSent);
        answer["halPacketsSent"] = Value(st.halPacketsSent);
        answer["beatsSent"] = Value(st.beatsSent);
    } else {
        return false;
    }
    return true;
}

namespace {

// Both callbacks keep the bare pointer, so the sensor must stay alive as long as the control can
// be called.
SimulatedSensorControl controlOf(SimulatedAmbrelSensor *sensor) {
    return {[sensor](const Bytes &r) { return sensor->sendReport(r); },
            [sensor](const std::string &op, const Value &request, Value::Dictionary &answer) {
                return handleSimulatedAmbrelControl(*sensor, op, request, answer);
            }};
}

}  // namespace

Value handleSimulatedAmbrelControl(SimulatedAmbrelSensor &sensor, const Value &request) {
    return handleSimulatedSensorControl(controlOf(&sensor), request);
}

// With a null sensor nothing is served and the listener is left untouched. Otherwise the sensor
// must outlive the serving.
void serveSimulatedAmbrelControl(SimulatedAmbrelSensor *sensor, const std::shared_ptr<ipc::Listener> &listener) {
    if (sensor) serveSimulatedSensorControl(controlOf(sensor), listener);
}

}  // namespace platform::sensor
