// A small service on platform/ipc for the hostile-peer tests, whose limits
// the test chooses (short time-outs, limits above its descriptor limit):
//
//   hostile_daemon <service> [ask=once] [limit=value ...]
//
// Limits: connections, per-user, per-process, partial-ms, buffered, queued,
// message, decoded, descriptors. Requests ("op"): "whoami" answers whether
// the peer is entitled; "secret" answers entitled peers only, and others are
// refused (the refusal logged at a bounded rate per peer). With ask=once the
// entitlement is asked for when the peer is accepted, not at each request,
// as some servers do. SIGTERM ends it with status 0.

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"

using platform::Value;
namespace ipc = platform::ipc;

namespace {

constexpr const char *kClientEntitlement = "com.ovrin.test.hostile.client";

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.test.hostile", "daemon");
    return h;
}

bool setLimit(ipc::Limits &l, const std::string &name, unsigned long long v) {
    if (name == "connections") l.maxConnections = v;
    else if (name == "per-user") l.maxConnectionsPerUser = v;
    else if (name == "per-process") l.maxConnectionsPerProcess = v;
    else if (name == "partial-ms") l.partialFrameTimeout = std::chrono::milliseconds(v);
    else if (name == "buffered") l.maxBufferedBytes = v;
    else if (name == "queued") l.maxQueuedBytes = v;
    else if (name == "message") l.maxMessageBytes = static_cast<uint32_t>(v);
    else if (name == "decoded") l.maxDecodedBytes = v;
    else if (name == "descriptors") l.maxDescriptorsPerMessage = v;
    else return false;
    return true;
}

void serve(const std::shared_ptr<ipc::Connection> &peer, const Value &m, std::optional<bool> askedOnce) {
    const std::string op = m.get("op") ? m.get("op")->stringValue() : "";
    Value reply = ipc::createReply(m);
    if (reply.isNull()) return;
    const bool entitled = askedOnce ? *askedOnce : peer->hasEntitlement(kClientEntitlement);
    if (op == "whoami") {
        reply.set("entitled", entitled);
    } else if (op == "secret") {
        if (entitled) {
            reply.set("secret", "for entitled peers");
        } else {
            uint64_t skipped = 0;
            if (peer->mayLogRefusal(&skipped))
                logger().error("Refusing \"secret\" from %@ (%llu refusals not logged)", peer->peer(),
                               static_cast<unsigned long long>(skipped));
            reply.set("refused", true);
        }
    } else {
        return;
    }
    peer->send(reply);
}

}  // namespace

int main(int argc, char **argv) {
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    if (argc < 2) return 64;
    ipc::Limits limits;
    bool askOnce = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "ask=once") {
            askOnce = true;
            continue;
        }
        size_t eq = a.find('=');
        if (eq == std::string::npos || !setLimit(limits, a.substr(0, eq), std::strtoull(a.c_str() + eq + 1, nullptr, 10)))
            return 64;
    }
    platform::Error error;
    auto listener = ipc::Listener::create(argv[1], nullptr, &error);
    if (!listener) {
        logger().error("cannot listen: %@", error);
        return 1;
    }
    listener->setLimits(limits);
    listener->setEventHandler([askOnce](const ipc::ListenerEvent &e) {
        if (!e.peer) return;
        std::weak_ptr<ipc::Connection> weak = e.peer;
        std::optional<bool> asked;
        if (askOnce) asked = e.peer->hasEntitlement(kClientEntitlement);
        e.peer->setEventHandler([weak, asked](const Value &m) {
            auto peer = weak.lock();
            if (!peer) return;
            if (ipc::isErrorEvent(m)) {
                peer->cancel();
                return;
            }
            serve(peer, m, asked);
        });
        e.peer->activate();
    });
    listener->activate();
    platform::dispatch::RunLoop::main().run();
    listener->cancel();
    return 0;
}
