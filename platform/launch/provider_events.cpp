#include "platform/launch/provider_events.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/event_stream.h"

namespace platform::launch {

namespace {

struct Stream {
    std::shared_ptr<ipc::Connection> connection;
};

std::mutex &streamsLock() {
    static auto *m = new std::mutex;
    return *m;
}
// Kept for the life of the process: events may arrive while it exits.
std::map<std::string, Stream, std::less<>> &streams() {
    static auto *s = new std::map<std::string, Stream, std::less<>>;
    return *s;
}

}  // namespace

bool setProviderEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                                   ProviderEventHandler handler) {
    if (stream.empty() || stream.size() > kMaxEventNameLength || !queue || !handler) return false;
    std::lock_guard lock(streamsLock());
    if (streams().count(stream)) return false;
    auto connection = ipc::Connection::createForService(kEventAgentService, queue);
    if (!connection) return false;
    const std::string name(stream);
    const Value checkIn = Value::Dictionary{{"request", Value("checkIn")}, {"stream", Value(name)}};
    std::weak_ptr<ipc::Connection> weak = connection;
    connection->setEventHandler([weak, handler, checkIn, name](const Value &event) {
        if (event == ipc::kErrorConnectionInterrupted) {
            // The agent came back: tell it again who listens.
            if (auto c = weak.lock()) c->send(checkIn);
            return;
        }
        if (ipc::isErrorEvent(event) || !event.isDictionary()) return;
        const Value *s = event.get("stream");
        if (!s || !s->isString() || s->stringValue() != name) return;
        handler(event);
    });
    connection->activate();
    connection->send(checkIn);
    streams()[name] = Stream{connection};
    return true;
}

}  // namespace platform::launch
