#include "platform/launch/event_stream.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/launch/check_in.h"
#include "platform/log/log.h"

namespace platform::launch {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.launch", "events");
    return h;
}

std::atomic<bool> gHandlerSet{false};

// Reads the stream for the life of the process; the thread blocks in recv
// while nothing is queued.
void readEvents(int fd, std::shared_ptr<dispatch::Queue> queue, EventStreamHandler handler) {
    char buffer[kMaxEventNameLength + 1];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            logger().error("the launch events' stream failed: %s", std::strerror(errno));
            return;
        }
        if (n == 0) {
            logger().error("the launcher closed the launch events' stream");
            return;
        }
        if (static_cast<size_t>(n) > kMaxEventNameLength) continue;
        std::string name(buffer, static_cast<size_t>(n));
        Value event = Value::dictionary();
        event.set("stream", kNotificationEventStream);
        event.set("name", name);
        event.set("Notification", name);
        queue->async([handler, event] { handler(event); });
    }
}

}  // namespace

bool setEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                           EventStreamHandler handler) {
    if (stream != kNotificationEventStream || !queue || !handler) return false;
    const int fd = checkIn().eventsFd;
    if (fd < 0) return false;
    if (gHandlerSet.exchange(true)) return false;
    std::thread(readEvents, fd, std::move(queue), std::move(handler)).detach();
    return true;
}

}  // namespace platform::launch
