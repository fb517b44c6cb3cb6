// A daemon for the launcher tests.
//
//   launch_test_daemon <service> <idle ms> [<mark file>]
//
// Serves <service> (over the launcher's socket when launched, else its own),
// answering {"op": "pid"} with {"pid": its pid, "adopted": bool}. It holds a
// keep-alive transaction while a client is connected and exits when idle.
// With a mark file, it appends its pid to it at start.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"

using namespace platform;

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch_test_daemon <service> <idle ms> [<mark file>]\n");
        return 2;
    }
    if (argc > 3) {
        int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        std::string line = std::to_string(getpid()) + "\n";
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        ::close(fd);
    }
    std::string service = argv[1];
    Error error;
    std::shared_ptr<launch::ServiceListener> listener;
    if (service != "-") {
        listener = launch::ServiceListener::create(service, nullptr, &error);
        if (!listener) {
            std::fprintf(stderr, "cannot listen: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        const bool adopted = listener->isAdopted();
        listener->setEventHandler([adopted](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            auto transaction = std::make_shared<ipc::Transaction>();
            peer->setEventHandler([peer, transaction, adopted](const Value &m) mutable {
                if (ipc::isErrorEvent(m)) {
                    transaction.reset();  // the client is gone
                    return;
                }
                Value reply = ipc::createReply(m);
                if (reply.isNull()) return;
                reply.set("pid", static_cast<int64_t>(getpid()));
                reply.set("adopted", adopted);
                peer->send(reply);
            });
            peer->activate();
        });
        listener->activate();
    }
    launch::exitWhenIdle(std::chrono::milliseconds(std::atoi(argv[2])));
    dispatch::RunLoop::main().run();
    return 0;
}
