#include "platform/urlload/daemon.h"

#include <atomic>
#include <csignal>
#include <memory>

#include "platform/dispatch/message_port.h"
#include "platform/dispatch/runloop.h"

namespace platform::urlload {

namespace {

constexpr uint32_t kStopMessageID = 1;

// Read by the signal handler; set before the handler is installed and kept
// for the life of the process, as a late signal may still come.
std::atomic<dispatch::MessagePort *> gStopPort{nullptr};

void stopOnSignal(int) {
    if (dispatch::MessagePort *port = gStopPort.load()) port->send(kStopMessageID);
}

}  // namespace

int daemonMain(int, char **) {
    std::signal(SIGPIPE, SIG_IGN);
    // The daemon's services were set up before it came here, and their
    // threads do not block the stop signals: the kernel may hand one to any
    // of them, so the signals cannot be left to one waiting thread. A
    // handler, which runs on whichever thread takes the signal, only tells
    // the main loop.
    static auto *port = new std::shared_ptr<dispatch::MessagePort>(
        dispatch::MessagePort::create([](uint32_t) { dispatch::RunLoop::main().stop(); }));
    if (!*port) return 1;
    gStopPort = port->get();
    struct sigaction action {};
    action.sa_handler = stopOnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
    dispatch::RunLoop::main().run();
    return 0;
}

}  // namespace platform::urlload
