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
//
// It also plays the assistant daemon towards the plug-in host voicesyncsvc
// (voicesync_peer.h); its requests need the control entitlement too:
//   corvel-assistantd voicesync command <path> <class> [key=value …]
//   corvel-assistantd voicesync sync <path> <class> <key> [verify]
//   corvel-assistantd voicesync snapshot <path> <class> <key>
//   corvel-assistantd voicesync clear <path> <class>
//   corvel-assistantd voicesync preheat <path>
//   corvel-assistantd voicesync maintenance <path> <class>
//   corvel-assistantd voicesync-state
//   corvel-assistantd voicesync-locked <on|off>
// A command's key=value pairs are its properties; paths are device paths.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "deliverables/corvel-assistantd/voicesync_peer.h"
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

std::shared_ptr<assistantd::VoiceSyncPeer> &voiceSync() {
    static auto *peer = new std::shared_ptr<assistantd::VoiceSyncPeer>(std::make_shared<assistantd::VoiceSyncPeer>());
    return *peer;
}

void handleVoiceSync(const std::shared_ptr<ipc::Connection> &peer, const std::string &what, const Value &m,
                     Value reply) {
    if (reply.isNull()) return;
    auto send = [peer, reply](Value::Dictionary entries) mutable {
        for (auto &[key, value] : entries) reply.set(key, std::move(value));
        peer->send(reply);
    };
    if (what == "voicesync-state") return send(voiceSync()->state());
    if (what == "voicesync-set") {
        const Value *locked = m.get("locked");
        if (!locked || !locked->isBool()) return send({{"error", Value("no \"locked\" boolean")}});
        voiceSync()->setLocked(locked->boolValue());
        return send(voiceSync()->state());
    }
    voiceSync()->handleRequest(m, send);
}

void handle(const platform::log::Handle &log, const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
    Value reply = ipc::createReply(m);
    const Value *request = m.get("request");
    const std::string what = request && request->isString() ? request->stringValue() : "";
    if (what == "status") return answer(peer, reply, nullptr);
    const bool voiceSyncRequest = what == "voicesync" || what == "voicesync-state" || what == "voicesync-set";
    if (what != "set" && !voiceSyncRequest) return answer(peer, reply, "unknown request");
    if (!peer->hasEntitlement(kControlEntitlement)) {
        log.error("Refused a change from pid %d: missing entitlement '%s'", static_cast<int>(peer->peer().pid()),
                  kControlEntitlement);
        return answer(peer, reply, "not entitled");
    }
    if (voiceSyncRequest) return handleVoiceSync(peer, what, m, std::move(reply));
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

// Prints a voicesync reply; 1 when it carries an error, or the error code
// of a command the plug-in failed.
int voiceSyncClient(const Value &message, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Value reply = ipc::requestOnce("corvel-assistantd", kServiceName, message, timeout);
    if (reply.isNull()) return 1;
    std::printf("%s\n", reply.description().c_str());
    return reply.get("error") || reply.get("code") ? 1 : 0;
}

int voiceSyncVerb(const platform::launch::DaemonFrame::Arguments &a) {
    Value m(Value::Dictionary{{"request", Value("voicesync")}, {"op", Value(a[0])}});
    const std::string &op = a[0];
    if (op != "command" && op != "sync" && op != "snapshot" && op != "clear" && op != "preheat" &&
        op != "maintenance") {
        std::fprintf(stderr, "corvel-assistantd voicesync: no operation %s\n", op.c_str());
        return 2;
    }
    const size_t want = op == "preheat" ? 2 : op == "sync" || op == "snapshot" ? 4 : 3;
    if (a.size() < want) {
        std::fprintf(stderr, "corvel-assistantd voicesync %s: too few arguments\n", op.c_str());
        return 2;
    }
    m.set("path", a[1]);
    if (op != "preheat") m.set("class", a[2]);
    if (op == "sync" || op == "snapshot") {
        m.set("key", a[3]);
        if (op == "sync" && a.size() > 4 && a[4] == "verify") m.set("forVerification", true);
    }
    if (op == "command") {
        Value::Dictionary properties;
        for (size_t i = 3; i < a.size(); ++i) {
            const size_t eq = a[i].find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "corvel-assistantd voicesync command: not key=value: %s\n", a[i].c_str());
                return 2;
            }
            properties[a[i].substr(0, eq)] = Value(a[i].substr(eq + 1));
        }
        m.set("command", Value(Value::Dictionary{{"class", Value(a[2])}, {"properties", Value(std::move(properties))}}));
    }
    return voiceSyncClient(m);
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-assistantd");
    frame.addVerb("status", "", 0, 0, [](const auto &) { return client(Value::Dictionary{{"request", "status"}}); });
    frame.addOnOffVerb("enabled",
                       [](bool on) { return client(Value::Dictionary{{"request", "set"}, {"enabled", on}}); });
    frame.addVerb("voicesync", "<command|sync|snapshot|clear|preheat|maintenance> <path> [<class> [<key>|key=value …]]",
                  2, 64, voiceSyncVerb);
    frame.addVerb("voicesync-state", "", 0, 0, [](const auto &) {
        return voiceSyncClient(Value(Value::Dictionary{{"request", Value("voicesync-state")}}));
    });
    frame.addOnOffVerb("voicesync-locked", [](bool on) {
        return voiceSyncClient(Value(Value::Dictionary{{"request", Value("voicesync-set")}, {"locked", Value(on)}}));
    });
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
