// A job of the event agent's streams: it appends "started" to the file
// named by its first argument when it starts, then one line per
// background-task event it hears ("<name> status=<JobStatus> expired=<0|1>"),
// or, with a stream as its second argument, per event of that stream
// ("<name> fired"). A FIFO as its third holds it back from listening until
// the FIFO is opened for writing. A file named by its fourth, when there,
// is removed and the run checks in unheard instead: on a socket it shut for
// reading first, so that it takes nothing the agent hands over; once the
// agent has ended that connection it appends "checked in unheard" and ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/launch/background_task_agent.h"
#include "platform/launch/provider_events.h"

namespace {

bool checkInUnheard(const std::string &stream) {
    namespace ipc = platform::ipc;
    namespace wire = platform::ipc::wire;
    ipc::detail::ServiceAddress address;
    if (!address.prepare(platform::launch::kEventAgentService, false, nullptr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const platform::Value checkIn =
        platform::Value::Dictionary{{"request", platform::Value("checkIn")}, {"stream", platform::Value(stream)}};
    platform::Bytes frame(wire::kHeaderSize);
    wire::Descriptors fds;
    bool ok = ::connect(fd, address.address(), address.length()) == 0 && ::shutdown(fd, SHUT_RD) == 0 &&
              wire::encodeValue(checkIn, frame, fds);
    if (ok) {
        wire::Header header{};
        header.length = static_cast<uint32_t>(frame.size() - wire::kHeaderSize);
        header.messageId = 1;
        wire::writeHeader(header, frame.data());
        ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // The agent's end of it closed: the socket hangs up.
    while (ok) {
        pollfd p{fd, 0, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) ok = false;
        else if (p.revents & (POLLHUP | POLLERR)) break;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 5) return 2;
    const std::string out = argv[1];
    const std::string stream = argc >= 3 ? argv[2] : platform::launch::kBackgroundTaskAgentEventStream;
    namespace launch = platform::launch;
    if (std::FILE *f = std::fopen(out.c_str(), "a")) {
        std::fputs("started\n", f);
        std::fclose(f);
    }
    if (argc >= 4) {
        const int gate = ::open(argv[3], O_RDONLY);
        if (gate < 0) return 1;
        ::close(gate);
    }
    if (argc == 5 && ::unlink(argv[4]) == 0) {
        if (!checkInUnheard(stream)) return 1;
        if (std::FILE *f = std::fopen(out.c_str(), "a")) {
            std::fputs("checked in unheard\n", f);
            std::fclose(f);
        }
        return 0;
    }
    auto queue = platform::dispatch::Queue::createSerial("bta-job");
    if (stream != launch::kBackgroundTaskAgentEventStream) {
        if (!launch::setProviderEventStreamHandler(stream, queue, [out](const platform::Value &event) {
                std::FILE *f = std::fopen(out.c_str(), "a");
                if (!f) return;
                std::fprintf(f, "%s fired\n", event.get("name")->stringValue().c_str());
                std::fclose(f);
            }))
            return 1;
        platform::dispatch::RunLoop::main().run();
        return 0;
    }
    if (!launch::setProviderEventStreamHandler(launch::kBackgroundTaskAgentEventStream, queue,
                                               [out](const platform::Value &event) {
                                                   const platform::Value *payload = event.get("payload");
                                                   const platform::Value *status =
                                                       payload ? payload->get(launch::kBackgroundTaskAgentJobStatus) : nullptr;
                                                   const platform::Value *expired =
                                                       payload ? payload->get(launch::kBackgroundTaskAgentJobExpired) : nullptr;
                                                   std::FILE *f = std::fopen(out.c_str(), "a");
                                                   if (!f) return;
                                                   std::fprintf(f, "%s status=%lld expired=%d\n",
                                                                event.get("name")->stringValue().c_str(),
                                                                status ? static_cast<long long>(status->intValue()) : -1LL,
                                                                expired && expired->boolValue() ? 1 : 0);
                                                   std::fclose(f);
                                               }))
        return 1;
    platform::dispatch::RunLoop::main().run();
    return 0;
}
