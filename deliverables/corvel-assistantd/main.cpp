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

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/assistant/assistant_preferences.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/check_in.h"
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

void handle(platform::log::Handle &log, const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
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

int usage() {
    std::fprintf(stderr, "usage: corvel-assistantd [status | enabled <on|off>]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "status") {
        Value m = Value::dictionary();
        m.set("request", "status");
        return client(m);
    }
    if (argc == 3 && std::string(argv[1]) == "enabled") {
        const std::string v = argv[2];
        if (v != "on" && v != "off") return usage();
        Value m = Value::dictionary();
        m.set("request", "set");
        m.set("enabled", v == "on");
        return client(m);
    }
    if (argc != 1) return usage();

    platform::log::Handle log(kServiceName, "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-assistantd.service");
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(kServiceName, queue, &error);
    if (!listener) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    auto peers = ipc::PeerSet::serve(*listener->listener(), queue,
                                     [&log](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                         handle(log, peer, m);
                                     });
    listener->activate();
    log.notice("Serving %s: enabled=%d", kServiceName, AssistantPreferences::assistantIsEnabled() ? 1 : 0);
    platform::dispatch::RunLoop::main().run();
    listener->cancel();
    peers->end();
    log.notice("Stopped");
    return 0;
}
