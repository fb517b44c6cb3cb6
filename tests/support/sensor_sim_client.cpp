#include "tests/support/sensor_sim_client.h"

namespace corvel::testing {

using platform::Value;

SensorSimClient::SensorSimClient()
    : connection_(platform::ipc::Connection::createForService("com.ovrin.sensorsim.control", nullptr)) {
    connection_->setEventHandler([](const Value &) {});
    connection_->activate();
}

SensorSimClient::~SensorSimClient() { connection_->cancel(); }

Value SensorSimClient::request(const std::string &op, Value::Dictionary extra, std::chrono::milliseconds timeout) {
    extra["op"] = Value(op);
    return connection_->sendWithReplySync(Value(std::move(extra)), timeout);
}

bool SensorSimClient::ready() {
    Value v = request("status", {}, std::chrono::seconds(2));
    return v.get("ok") && v.get("ok")->asBool().value_or(false);
}

}  // namespace corvel::testing
