// Requests of any shape, from callers with and without entitlements, with
// owners answering anything: the registry and its built-in devices must
// answer every request once and never crash.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/devreg/protocol.h"
#include "platform/devreg/server/builtin_devices.h"
#include "platform/devreg/server/power_manager.h"
#include "platform/devreg/server/registry.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

namespace {

using namespace platform;
using namespace platform::devreg;
using namespace platform::devreg::server;
namespace p = protocol;

// The op byte picks from this table modulo its 36 entries, so 40 gives index 4, kOpEntryInfo.
// Reordering it changes what saved inputs do.
const char *const kOps[] = {
    p::kOpHello, p::kOpRoot, p::kOpLookupPath, p::kOpMatch, p::kOpEntryInfo, p::kOpProperties, p::kOpProperty,
    p::kOpSearch, p::kOpParent, p::kOpChildren, p::kOpPath, p::kOpSetProperties, p::kOpAddMatching,
    p::kOpAddInterest, p::kOpRemoveNotification, p::kOpOpen, p::kOpClose, p::kOpCall, p::kOpSetNotificationPort,
    p::kOpPublish, p::kOpUpdate, p::kOpTerminate, p::kOpMessage, p::kOpPublishResource, p::kOpAsync,
    p::kOpRegisterPower, p::kOpDeregisterPower, p::kOpAllowPowerChange, p::kOpCancelPowerChange,
    p::kOpAssertionCreate, p::kOpAssertionRelease, p::kOpAssertions, p::kOpReboot, p::kOpSleep, p::kOpWake,
    p::kOpReboots,
};

// Holds owner requests and timers instead of acting on them, so the input alone decides when they
// complete.
struct FuzzOutbox : server::Outbox {
    std::deque<ReplyFn> pending;
    std::vector<std::function<void()>> timers;
    void sendEvent(PeerId, Value) override {}
    void sendRequest(PeerId, Value, ReplyFn done) override { pending.push_back(std::move(done)); }
    void sendOneWay(PeerId, Value) override {}
    // Peer 3 counts as gone from the start, though caller() still makes requests in its name.
    bool peerAlive(PeerId peer) const override { return peer != 3; }
    std::function<void()> after(std::chrono::nanoseconds, std::function<void()> fn) override {
        timers.push_back(std::move(fn));
        // Cancelling does nothing, so a cancelled timer's function still runs when the timers are
        // fired.
        return [] {};
    }
    void postNamedNotification(const std::string &) override {}
    void postDistributedNotification(const std::string &) override {}
};

// Byte 13, for example, gives peer 2 (13 % 3 is 1), pid 102 and, as bit 4 is set, every
// entitlement.
Caller caller(uint8_t which) {
    Caller c;
    c.peer = 1 + which % 3;
    c.pid = 100 + static_cast<pid_t>(c.peer);
    c.executable = "/fuzz";
    bool all = which & 4;
    c.hasEntitlement = [all](std::string_view) { return all; };
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("devreg-fuzz");
    log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Declared before the registry and power manager, which are given a reference to it, so it is
    // destroyed after them.
    FuzzOutbox outbox;
    Registry registry(outbox);
    registry.setOwnerReplyTimeout(std::chrono::milliseconds(1));
    NVRAMDevice nvram(registry);
    nvram.attach();
    EffaceableStorageDevice effaceable(registry);
    effaceable.attach();
    PowerSourceDevice battery(registry);
    battery.attach({});
    PowerManager power(registry, outbox, std::chrono::milliseconds(1));
    power.attach();

    // Chunks: [caller byte][op byte][length byte][length bytes of a wire value].
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t who = data[at], op = data[at + 1], length = data[at + 2];
        at += 3;
        // A length past the end is cut to what is left: 200 with 5 bytes remaining reads 5.
        size_t n = std::min<size_t>(length, size - at);
        auto decoded = ipc::wire::decodeValue({data + at, n}, {});
        at += n;
        // Anything but a dictionary becomes an empty one, so the op can be set; the table's op
        // replaces one in the input.
        Value request = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
        request.set(p::kOp, Value(kOps[op % std::size(kOps)]));
        Caller c = caller(who);
        ReplyFn reply = [](Value) {};
        // The power manager sees each request first; the registry gets only those it declines, so
        // one request is not handled twice.
        if (!power.handle(c, request.get(p::kOp)->stringValue(), request, reply)) registry.handle(c, request, reply);
        // Owners answer with whatever comes next, or go away.
        if (!outbox.pending.empty() && (who & 8)) {
            // Taken off the queue before it runs, since the reply may lead to new requests being
            // queued.
            auto done = std::move(outbox.pending.front());
            outbox.pending.pop_front();
            // The chunk's value doubles as the owner's reply, whatever its type; undecodable bytes
            // give a null value.
            done(decoded ? *decoded : Value());
        }
        if (who & 16) {
            // Moved out first because a timer may set another, which would grow the vector during
            // the loop. New timers wait for a later chunk with this bit.
            auto due = std::move(outbox.timers);
            outbox.timers.clear();
            for (auto &t : due) t();
        }
        if (who & 32) {
            registry.peerGone(c.peer);
            power.peerGone(c.peer);
        }
    }
    // Answers the remaining requests with null while the registry and devices still exist,
    // including requests added by these replies.
    while (!outbox.pending.empty()) {
        auto done = std::move(outbox.pending.front());
        outbox.pending.pop_front();
        done(Value());
    }
    return 0;
}
