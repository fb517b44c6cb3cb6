#pragma once
// A registry's way out, kept in memory: what the registry sends is recorded,
// owners answer when the test says, and timers fire when the test fires them
// (a test clock for the registry's time-outs).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/protocol.h"
#include "platform/devreg/server/registry.h"

namespace devreg_test {

using namespace platform;
using namespace platform::devreg;
using namespace platform::devreg::server;

struct FakeOutbox : Outbox {
    struct Request {
        PeerId peer;
        Value request;
        ReplyFn done;
    };
    struct Timer {
        std::chrono::nanoseconds delay;
        std::function<void()> fn;
        std::shared_ptr<bool> cancelled;
    };
    std::vector<std::pair<PeerId, Value>> events;
    std::vector<Request> requests;
    std::vector<std::pair<PeerId, Value>> oneWay;
    std::vector<Timer> timers;
    std::set<PeerId> alive{1, 2, 3, 4};
    std::vector<std::string> named, distributed;

    void sendEvent(PeerId peer, Value event) override { events.emplace_back(peer, std::move(event)); }
    void sendRequest(PeerId peer, Value request, ReplyFn done) override {
        requests.push_back({peer, std::move(request), std::move(done)});
    }
    void sendOneWay(PeerId peer, Value message) override { oneWay.emplace_back(peer, std::move(message)); }
    bool peerAlive(PeerId peer) const override { return alive.count(peer) != 0; }
    // A cancelled timer leaves `timers` and never fires.
    std::function<void()> after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
        auto cancelled = std::make_shared<bool>(false);
        timers.push_back({delay, std::move(fn), cancelled});
        return [this, cancelled] {
            *cancelled = true;
            std::erase_if(timers, [&](const Timer &t) { return t.cancelled == cancelled; });
        };
    }
    void postNamedNotification(const std::string &name) override { named.push_back(name); }
    void postDistributedNotification(const std::string &name) override { distributed.push_back(name); }

    // Fires every timer set so far (not those they set in turn).
    void fireTimers() {
        auto due = std::move(timers);
        timers.clear();
        for (auto &t : due)
            if (!*t.cancelled) t.fn();
    }
    // Events of one kind sent to a peer, oldest first.
    std::vector<Value> eventsFor(PeerId peer, const char *kind) const {
        std::vector<Value> out;
        for (const auto &[p, e] : events)
            if (p == peer && e.get(protocol::kEvent) && e.get(protocol::kEvent)->stringValue() == kind) out.push_back(e);
        return out;
    }
};

inline Caller makeCaller(PeerId peer, std::set<std::string> entitlements = {}) {
    Caller c;
    c.peer = peer;
    c.pid = static_cast<pid_t>(1000 + peer);
    c.executable = "/test/peer" + std::to_string(peer);
    c.hasEntitlement = [entitlements](std::string_view name) { return entitlements.count(std::string(name)) != 0; };
    return c;
}

// The reply of a request answered at once.
inline Value ask(Registry &registry, const Caller &caller, Value::Dictionary request) {
    std::optional<Value> reply;
    registry.handle(caller, Value(std::move(request)), [&](Value r) { reply = std::move(r); });
    return reply ? *reply : Value(Value::Dictionary{{"unanswered", Value(true)}});
}

inline IOReturn statusOf(const Value &reply) {
    const Value *s = reply.get(protocol::kStatus);
    return s && s->asInt() ? static_cast<IOReturn>(*s->asInt()) : static_cast<IOReturn>(0x7FFFFFFF);
}

inline uint64_t idOf(const Value &reply) {
    if (const Value *e = reply.get(protocol::kEntry)) return e->get(protocol::kId)->uintValue();
    return reply.get(protocol::kId) ? reply.get(protocol::kId)->uintValue() : 0;
}

}  // namespace devreg_test
