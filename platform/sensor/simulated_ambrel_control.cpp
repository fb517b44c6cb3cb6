#include "platform/sensor/simulated_ambrel_control.h"

#include <cstdio>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::sensor {

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.sensor", "control");
    return *h;
}

uint64_t uintOf(const Value &request, const char *key, uint64_t fallback) {
    const Value *v = request.get(key);
    return v && v->asUInt() ? *v->asUInt() : fallback;
}

}  // namespace

Value handleSimulatedAmbrelControl(SimulatedAmbrelSensor &sensor, const Value &request) {
    const Value *op = request.get("op");
    const std::string name = op && op->asString() ? *op->asString() : "";
    Value::Dictionary answer{{"ok", Value(true)}};
    if (name == "heartRate") {
        SimulatedAmbrelSensor::HeartRate r;
        r.index = static_cast<uint16_t>(uintOf(request, "index", 0) & 0xFFFF);
        r.type = static_cast<uint8_t>(uintOf(request, "type", 2) & 0xFF);
        r.bpm = static_cast<uint8_t>(std::min<uint64_t>(uintOf(request, "bpm", 72), 255));
        r.confidenceFlag = request.get("confidenceFlag") ? request.get("confidenceFlag")->asBool().value_or(true) : true;
        r.error = static_cast<uint32_t>(uintOf(request, "error", 0));
        auto sent = sensor.sendHeartRate(r);
        answer["index"] = Value(uint64_t{sent.index});
        answer["rtpTimestamp"] = Value(uint64_t{sent.rtp_timestamp});
    } else if (name == "halPackets") {
        const uint64_t count = std::min<uint64_t>(uintOf(request, "count", 1), 100000);
        answer["sent"] = Value(uint64_t{sensor.sendHALPackets(count, static_cast<uint32_t>(uintOf(request, "seed", 1)))});
        answer["startTicks"] = Value(sensor.halWalkStart());
    } else if (name == "setFALStats") {
        AEAmbrelFerroxFALStats stats{};
        const Value *counts = request.get("counts");
        if (counts && counts->asArray())
            for (size_t i = 0; i < 4 && i < counts->asArray()->size(); ++i)
                stats.kernel[i] = static_cast<uint16_t>((*counts->asArray())[i].asUInt().value_or(0) & 0xFFFF);
        sensor.setFALStats(stats);
    } else if (name == "status") {
        auto st = sensor.status();
        Value::Dictionary settings;
        for (const auto &[id, bytes] : st.settings) {
            char key[8];
            std::snprintf(key, sizeof key, "0x%02x", id);
            settings[key] = Value(bytes);
        }
        answer["settings"] = Value(std::move(settings));
        answer["falResets"] = Value(uint64_t{st.falResets});
        answer["heartRatesSent"] = Value(st.heartRatesSent);
        answer["halPacketsSent"] = Value(st.halPacketsSent);
    } else {
        answer["ok"] = Value(false);
        answer["error"] = Value("unknown request");
    }
    return Value(std::move(answer));
}

void serveSimulatedAmbrelControl(SimulatedAmbrelSensor *sensor, const std::shared_ptr<ipc::Listener> &listener) {
    if (!sensor || !listener) return;
    listener->setEventHandler([sensor](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto connection = event.peer;
        if (!connection->hasEntitlement(kSensorSimControlEntitlement)) {
            logger().error("refusing a control connection of %@: not entitled", connection->peer());
            connection->cancel();
            return;
        }
        std::weak_ptr<ipc::Connection> weak = connection;
        connection->setEventHandler([sensor, weak](const Value &message) {
            auto c = weak.lock();
            if (!c || ipc::isErrorEvent(message)) return;
            // Asked again at each request: a peer that exec'd since is caught.
            if (!c->hasEntitlement(kSensorSimControlEntitlement)) return;
            Value answer = ipc::createReply(message);
            if (answer.isNull()) return;
            const Value reply = handleSimulatedAmbrelControl(*sensor, message);
            for (const auto &[k, v] : *reply.asDictionary()) answer.set(k, v);
            c->send(answer);
        });
        connection->activate();
    });
    listener->activate();
}

}  // namespace platform::sensor
