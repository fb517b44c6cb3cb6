// corvel-assistantd: the voice assistant's setting as a simulated service.
// Whether the user has the assistant enabled lives in its preferences
// (platform/assistant/assistant_preferences.h, whose every change posts the
// domain's change notification); this service is where entitled peers read
// and change it, as the assistant's settings would.
//
//   corvel-assistantd                    serves "com.ovrin.corvel-assistantd"
//   corvel-assistantd status             prints the setting
//   corvel-assistantd enabled <on|off>
//
// Requests: {"request": "status"} answers {"enabled"}; {"request": "set",
// "enabled": bool} needs the entitlement "com.ovrin.corvel-assistantd.control"
// and answers the same.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/assistant/assistant_preferences.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"

namespace ipc = platform::ipc;
using platform::Value;
using platform::assistant::AssistantPreferences;

namespace {

constexpr const char *kServiceName = "com.ovrin.corvel-assistantd";
constexpr const char *kControlEntitlement = "com.ovrin.corvel-assistantd.control";

void answer(const std::shared_ptr<ipc::Connection> &peer, Value reply, const char *error) {
    if (reply.isNull()) return;
    if (error) reply.set("error", error);
    else reply.set("enabled", AssistantPreferences::assistantIsEnabled());
    peer->send(reply);
}

void handle(const platform::log::Handle &log, const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
    Value reply = ipc::createReply(m);
    const Value *request = m.get("request");
    const std::string what = request && request->isString() ? request->stringValue() : "";
    if (what == "status") return answer(peer, reply, nullptr);
    if (what != "set") return answer(peer, reply, "unknown request");
    if (!peer->hasEntitlement(kControlEntitlement)) {
        log.error("Refused a change from pid %d: missing entitlement '%s'", static_cast<int>(peer->peer().pid()),
                  kControlEntitlement);
        return answer(peer, reply, "not entitled");
    }
    const Value *enabled = m.get("enabled");
    if (!enabled || !enabled->isBool()) return answer(peer, reply, "no \"enabled\" boolean");
    if (!AssistantPreferences::setAssistantIsEnabled(enabled->boolValue())) {
        log.error("Cannot store the assistant setting");
        return answer(peer, reply, "not stored");
    }
    log.notice("Assistant enabled=%d", enabled->boolValue() ? 1 : 0);
    answer(peer, reply, nullptr);
}

int client(const Value &message) {
    Value reply = ipc::requestOnce("corvel-assistantd", kServiceName, message);
    if (reply.isNull()) return 1;
    const Value *enabled = reply.get("enabled");
    std::printf("enabled %s\n", enabled && enabled->boolValue() ? "on" : "off");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-assistantd");
    frame.addVerb("status", "", 0, 0, [](const auto &) { return client(Value::Dictionary{{"request", "status"}}); });
    frame.addOnOffVerb("enabled",
                       [](bool on) { return client(Value::Dictionary{{"request", "set"}, {"enabled", on}}); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        const platform::log::Handle log = daemon.log();
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-assistantd.service");
        if (!daemon.serveRequests(kServiceName, queue,
                                  [log](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                      handle(log, peer, m);
                                  },
                                  error))
            return false;
        log.notice("Serving %s: enabled=%d", kServiceName, AssistantPreferences::assistantIsEnabled() ? 1 : 0);
        return true;
    });
}
