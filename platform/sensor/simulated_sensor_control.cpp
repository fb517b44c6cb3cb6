#include "platform/sensor/simulated_sensor_control.h"

#include <cmath>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/sensor/simulated_nacrel_sensor.h"

namespace platform::sensor {

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.sensor", "control");
    return *h;
}

}  // namespace

uint64_t controlUInt(const Value &request, const char *key, uint64_t fallback) {
    const Value *v = request.get(key);
    return v && v->asUInt() ? *v->asUInt() : fallback;
}

bool controlBool(const Value &request, const char *key, bool fallback) {
    const Value *v = request.get(key);
    return v && v->asBool() ? *v->asBool() : fallback;
}

double controlReal(const Value &request, const char *key, double fallback) {
    const Value *v = request.get(key);
    return v && v->asReal() ? *v->asReal() : fallback;
}

Value handleSimulatedSensorControl(const SimulatedSensorControl &control, const Value &request) {
    const Value *op = request.get("op");
    const std::string name = op && op->asString() ? *op->asString() : "";
    Value::Dictionary answer{{"ok", Value(true)}};
    if (name == "report") {
        const Value *bytes = request.get("bytes");
        if (!bytes || !bytes->asData() || bytes->asData()->empty()) {
            answer["ok"] = Value(false);
            answer["error"] = Value("report needs bytes");
        } else {
            answer["reached"] = Value(uint64_t{control.sendReport ? control.sendReport(*bytes->asData()) : 0});
        }
    } else if (!control.handle || !control.handle(name, request, answer)) {
        answer = {{"ok", Value(false)}, {"error", Value("unknown request")}};
    }
    return Value(std::move(answer));
}

void serveSimulatedSensorControl(SimulatedSensorControl control, const std::shared_ptr<ipc::Listener> &listener) {
    if (!listener) return;
    auto shared = std::make_shared<const SimulatedSensorControl>(std::move(control));
    listener->setEventHandler([shared](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto connection = event.peer;
        if (!connection->hasEntitlement(kSensorSimControlEntitlement)) {
            logger().error("refusing a control connection of %@: not entitled", connection->peer());
            connection->cancel();
            return;
        }
        std::weak_ptr<ipc::Connection> weak = connection;
        connection->setEventHandler([shared, weak](const Value &message) {
            auto c = weak.lock();
            if (!c || ipc::isErrorEvent(message)) return;
            // Asked again at each request: a peer that exec'd since is caught.
            if (!c->hasEntitlement(kSensorSimControlEntitlement)) return;
            Value answer = ipc::createReply(message);
            if (answer.isNull()) return;
            const Value reply = handleSimulatedSensorControl(*shared, message);
            for (const auto &[k, v] : *reply.asDictionary()) answer.set(k, v);
            c->send(answer);
        });
        connection->activate();
    });
    listener->activate();
}

bool handleSimulatedNacrelControl(SimulatedNacrelSensor &sensor, const std::string &op, const Value &request,
                                  Value::Dictionary &answer) {
    if (op == "status") {
        const auto st = sensor.status();
        answer["streaming"] = Value(st.streaming);
        answer["streamOp"] = Value(uint64_t{st.streamOp});
        answer["configuration"] = Value(st.configuration);
        answer["rate"] = Value(uint64_t{st.rate});
        answer["schedule"] = Value(uint64_t{st.schedule});
        answer["digipotSource"] = Value(uint64_t{st.digipotSource});
        answer["fixedConfiguration"] = Value(Bytes(st.fixedConfiguration.begin(), st.fixedConfiguration.end()));
        answer["framesSent"] = Value(st.framesSent);
        answer["starts"] = Value(uint64_t{st.starts});
    } else if (op == "heartRate") {
        // No bpm, or one that is no number, is refused like one out of range:
        // a fallback would change the pulse while answering ok.
        const double bpm = controlReal(request, "bpm", NAN);
        if (!(bpm >= 20 && bpm <= 250)) {
            answer["ok"] = Value(false);
            answer["error"] = Value("bpm takes 20 to 250");
        } else {
            sensor.setHeartRate(bpm);
        }
    } else if (op == "reset") {
        sensor.sendReset(static_cast<uint8_t>(controlUInt(request, "reason", 0) & 0xFF));
    } else if (op == "skipFrames") {
        sensor.skipFrames(static_cast<uint16_t>(controlUInt(request, "count", 1) & 0xFFFF));
    } else {
        return false;
    }
    return true;
}

}  // namespace platform::sensor
