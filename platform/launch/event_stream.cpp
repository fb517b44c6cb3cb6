#include "platform/launch/event_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/launch/check_in.h"
#include "platform/log/log.h"

namespace platform::launch {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "events");
    return h;
}

struct Route {
    std::shared_ptr<dispatch::Queue> queue;
    EventStreamHandler handler;
};

// The reading thread delivers until the process ends, after its statics are
// destroyed: the routes are never destroyed.
struct Routes {
    std::mutex mutex;
    std::map<std::string, Route, std::less<>> routes;
    // Events of streams whose handler is not set yet.
    std::map<std::string, std::vector<Value>, std::less<>> waiting;
    bool reading = false;
};
Routes &routes() {
    static auto *r = new Routes;
    return *r;
}

void deliver(const Value &event) {
    const std::string stream = event.get("stream") ? event.get("stream")->stringValue() : std::string();
    Routes &r = routes();
    std::lock_guard lock(r.mutex);
    auto it = r.routes.find(stream);
    if (it == r.routes.end()) {
        r.waiting[stream].push_back(event);
        return;
    }
    auto handler = it->second.handler;
    it->second.queue->async([handler, event] { handler(event); });
}

// Reads the stream for the life of the process; the thread blocks in recv
// while nothing is queued.
void readEvents(int fd) {
    std::vector<char> buffer(detail::kMaxEncodedEventLength + 1);
    while (true) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            logger().error("the launch events' stream failed: %s", std::strerror(errno));
            return;
        }
        if (n == 0) {
            logger().error("the launcher closed the launch events' stream");
            return;
        }
        if (static_cast<size_t>(n) > detail::kMaxEncodedEventLength) continue;
        Value event = detail::decodeEvent(std::string_view(buffer.data(), static_cast<size_t>(n)));
        if (!event.isNull()) deliver(event);
    }
}

}  // namespace

bool isKnownEventStream(std::string_view stream) {
    return stream == kNotificationEventStream || stream == kLightweightNotificationEventStream ||
           stream == kDistributedNotificationEventStream;
}

bool isDistributedEventStream(std::string_view stream) { return stream == kDistributedNotificationEventStream; }

namespace detail {

std::string encodeEvent(std::string_view stream, std::string_view name, std::string_view notification) {
    if (stream == kNotificationEventStream && name == notification) return std::string(name);
    std::string out(stream);
    out.push_back('\0');
    out += name;
    out.push_back('\0');
    out += notification;
    return out;
}

Value decodeEvent(std::string_view bytes) {
    std::string_view stream = kNotificationEventStream, name = bytes, notification = bytes;
    if (const size_t a = bytes.find('\0'); a != std::string_view::npos) {
        const size_t b = bytes.find('\0', a + 1);
        if (b == std::string_view::npos || bytes.find('\0', b + 1) != std::string_view::npos) return {};
        stream = bytes.substr(0, a);
        name = bytes.substr(a + 1, b - a - 1);
        notification = bytes.substr(b + 1);
        if (!isKnownEventStream(stream)) return {};
    }
    if (name.empty() || name.size() > kMaxEventNameLength || notification.size() > kMaxEventNameLength) return {};
    Value event = Value::dictionary();
    event.set("stream", std::string(stream));
    event.set("name", std::string(name));
    event.set("Notification", std::string(notification));
    return event;
}

}  // namespace detail

bool setEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                           EventStreamHandler handler) {
    if (!isKnownEventStream(stream) || !queue || !handler) return false;
    const int fd = checkIn().eventsFd;
    if (fd < 0) return false;
    Routes &r = routes();
    std::lock_guard lock(r.mutex);
    if (r.routes.count(stream)) return false;
    r.routes.emplace(std::string(stream), Route{queue, handler});
    if (auto waiting = r.waiting.find(stream); waiting != r.waiting.end()) {
        for (const Value &event : waiting->second) queue->async([handler, event] { handler(event); });
        r.waiting.erase(waiting);
    }
    if (!r.reading) {
        r.reading = true;
        std::thread(readEvents, fd).detach();
    }
    return true;
}

}  // namespace platform::launch
