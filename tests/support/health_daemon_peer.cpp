/*
 * Sends one dictionary per question over an IPC connection and turns the reply into plain C++
 * values. The queries all go through request, which names the operation and blocks for the answer,
 * and nothing is cached between calls. Replies are read leniently: an absent field becomes 0,
 * false or an empty string, so a reply without the expected fields looks like an empty one.
 */
#include "tests/support/health_daemon_peer.h"

#include <thread>

#include "platform/ipc/error_event.h"

namespace corvel::testing {

using platform::Value;

HealthDaemonPeerClient::HealthDaemonPeerClient()
    : connection_(platform::ipc::Connection::createForService("com.ovrin.vigorlited.control", nullptr)) {
    connection_->setEventHandler([](const Value &) {});
    connection_->activate();
}

HealthDaemonPeerClient::~HealthDaemonPeerClient() { connection_->cancel(); }

Value HealthDaemonPeerClient::request(const std::string &op, Value::Dictionary extra,
                                      std::chrono::milliseconds timeout) {
    // Set after the caller's entries, so an "op" already in extra is replaced by the argument.
    extra["op"] = Value(op);
    return connection_->sendWithReplySync(Value(std::move(extra)), timeout);
}

pid_t HealthDaemonPeerClient::pid() {
    Value v = request("status");
    return v.get("pid") ? static_cast<pid_t>(v.get("pid")->asInt().value_or(0)) : 0;
}

std::vector<std::string> HealthDaemonPeerClient::registrations() {
    std::vector<std::string> out;
    Value v = request("status");
    if (const Value *list = v.get("registrations"); list && list->asArray())
        for (const Value &r : *list->asArray()) {
            std::string kind = r.get("kind") ? r.get("kind")->stringValue() : std::string();
            std::string name = r.get("name") ? r.get("name")->stringValue() : std::string();
            out.push_back(kind == "virtual" ? kind + " " + name : kind);
        }
    return out;
}

std::vector<PeerHeartRate> HealthDaemonPeerClient::heartRates(size_t after) {
    std::vector<PeerHeartRate> out;
    Value v = request("heartRates", {{"after", Value(uint64_t{after})}});
    const Value *list = v.get("rates");
    if (!list || !list->asArray()) return out;
    for (const Value &r : *list->asArray()) {
        // Both helpers give 0 for a key the reading lacks, so a zero in the result can mean absent
        // as well as measured.
        auto real = [&](const char *k) { return r.get(k) ? r.get(k)->asReal().value_or(0) : 0.0; };
        auto integer = [&](const char *k) { return r.get(k) ? r.get(k)->asUInt().value_or(0) : 0; };
        PeerHeartRate h;
        h.wallclock = real("wallclock");
        h.rtpTimestamp = integer("rtpTimestamp");
        h.heartRate = real("heartRate");
        h.confidence = real("confidence");
        h.confidenceFlag = r.get("confidenceFlag") && r.get("confidenceFlag")->asBool().value_or(false);
        h.kind = static_cast<int>(integer("kind"));
        h.ppcState = static_cast<int>(integer("ppcState"));
        out.push_back(h);
    }
    return out;
}

std::optional<PeerHeartRate> HealthDaemonPeerClient::waitForHeartRate(
    const std::function<bool(const PeerHeartRate &)> &predicate, std::chrono::milliseconds timeout, size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is tested only between polls: a timeout of 0 returns without asking at all, and
    // a poll already under way runs to its own limit, request's default of 10 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        // Only the readings not yet looked at are asked for, so a short
        // pause costs the stand-in little.
        const std::vector<PeerHeartRate> rates = heartRates(after);
        for (const PeerHeartRate &r : rates)
            if (predicate(r)) return r;
        // The count advances by what was just looked at: starting at 3 with two readings returned,
        // the next poll asks from 5 and neither is tested twice.
        after += rates.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

bool HealthDaemonPeerClient::send(const std::string &command) {
    Value v = request(command);
    return v.get("ok") && v.get("ok")->asBool().value_or(false);
}

}  // namespace corvel::testing
