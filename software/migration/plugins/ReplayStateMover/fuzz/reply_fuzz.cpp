// The roll-back daemon's replies as perform_command reads them: the input is
// an array of replies (a property list; anything else is one reply of its
// bytes), sent in order by a daemon in this process, for each of the
// commands.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/ReplayStateMover/backstepd_client.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

// Guards gReplies, which the fuzzing thread replaces while the listener's handler may be reading
// it on its own queue.
std::mutex gMutex;
std::vector<Value> gReplies;

void serve() {
    static auto *root = &corvel::testing::processTempRoot();
    (void)root;
    // Twenty milliseconds a reply, so an input that never settles an exchange costs little time
    // instead of the default minute.
    platform::prefs::setValue(software::kReplayStateMoverDomain, software::kBackstepdReplyTimeoutKey, Value(0.02));
    static auto listener = platform::ipc::Listener::create(software::kBackstepdServiceName,
                                                           platform::dispatch::Queue::createSerial("fuzz.backstepd"));
    // Every request is answered with the whole list, whatever its command. Listener and peers are
    // static, so they serve all later inputs.
    static auto peers = platform::ipc::PeerSet::serve(
        *listener, listener->queue(), [](const std::shared_ptr<platform::ipc::Connection> &peer, const Value &) {
            std::lock_guard lock(gMutex);
            for (const Value &r : gReplies) peer->send(r);
        });
    listener->activate();
}

void noteCallback(Value *, void *context) { ++*static_cast<int *>(context); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool served = (serve(), true);
    (void)served;
    std::vector<Value> replies;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    // An array gives its elements as the replies, and any other parsed value is a single reply.
    // Bytes that do not parse become the status string itself, which lets plain text reach the
    // status comparisons.
    if (parsed && parsed->isArray())
        for (const Value &r : *parsed->asArray()) replies.push_back(r);
    else if (parsed)
        replies.push_back(*parsed);
    else
        replies.push_back(Value(Value::Dictionary{{"IPCStatus", Value(std::string(reinterpret_cast<const char *>(data), size))}}));
    // Bounds the work for one input, since a long run of "Callback" replies would keep
    // perform_command looping.
    if (replies.size() > 16) replies.resize(16);
    {
        std::lock_guard lock(gMutex);
        gReplies = replies;
    }
    int callbacks = 0;
    Value result;
    // Sent directly, because backstepdMigrateFS returns before any exchange when the work file is
    // absent.
    software::perform_command("MigrateAB", &result, noteCallback, &callbacks);
    software::RDStatusPair pair;
    software::backstepdGetStatus(&pair);
    software::backstepdSetStatus(size);
    return 0;
}
