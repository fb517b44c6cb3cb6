// A daemon for the launcher tests that exits as soon as it is clean.
//
//   launch_test_clean_daemon <service> <mark file> <handling ms> [<own work ms>]
//
// Serves <service> over the launcher's socket, appending its pid to the mark
// file at start. Every peer's messages are handled on one serial queue, each
// taking <handling ms>, so a request may wait there behind others; it answers
// {"op": "pid"} with {"pid": its pid}. It takes no keep-alive transaction of
// its own, what holds it up while it serves being the platform's, unless
// given <own work ms>: it then holds one for that long from its start.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"

using namespace platform;

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: launch_test_clean_daemon <service> <mark file> <handling ms>\n");
        return 2;
    }
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::string line = std::to_string(getpid()) + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(fd);
    const useconds_t handling = static_cast<useconds_t>(std::atoi(argv[3])) * 1000;

    Error error;
    auto listener = launch::ServiceListener::create(argv[1], nullptr, &error);
    if (!listener) {
        std::fprintf(stderr, "cannot listen: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    auto work = dispatch::Queue::createSerial("work");
    listener->setEventHandler([work, handling](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto peer = event.peer;
        std::weak_ptr<ipc::Connection> weak = peer;
        peer->setTargetQueue(work);
        peer->setEventHandler([weak, handling](const Value &m) {
            auto connection = weak.lock();
            if (!connection || ipc::isErrorEvent(m)) return;
            ::usleep(handling);
            Value reply = ipc::createReply(m);
            if (reply.isNull()) return;
            reply.set("pid", static_cast<int64_t>(getpid()));
            connection->send(reply);
        });
        peer->activate();
    });
    listener->activate();
    if (argc > 4) {
        ipc::beginTransaction();
        dispatch::Queue::main()->after(std::chrono::milliseconds(std::atoi(argv[4])), [] { ipc::endTransaction(); });
    }
    launch::exitWhenClean();
    dispatch::RunLoop::main().run();
    return 0;
}
