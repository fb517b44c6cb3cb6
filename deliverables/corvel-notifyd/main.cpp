// corvel-notifyd: carries named and distributed notifications between
// processes (platform/notify/broker.h has the protocol). The service
// launcher starts it at the first connection to its socket, or clients
// start it on demand when no launcher holds the socket. It exits after its
// idle time without clients (the launcher's IdleTimeOut when launched, else
// CORVEL_NOTIFYD_IDLE_SECONDS, default 20, fractions allowed), sooner when
// it has no client and the socket file it made is gone (its root removed;
// looked for every CORVEL_NOTIFYD_SOCKET_CHECK_SECONDS while idle, default
// 1, fractions allowed), and on SIGTERM, SIGINT or SIGHUP. A second copy
// finds the service taken and exits at once with status 0.

#include <csignal>
#include <chrono>
#include <cstdlib>

#include "platform/dispatch/runloop.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/notify/broker.h"

namespace {

constexpr double kDefaultIdleSeconds = 20;

std::chrono::nanoseconds idleTime() {
    if (const auto &launched = platform::launch::checkIn().idleTimeOut) return *launched;
    return platform::launch::secondsFromEnvironment("CORVEL_NOTIFYD_IDLE_SECONDS", kDefaultIdleSeconds);
}

std::chrono::nanoseconds socketCheckInterval() {
    return platform::launch::secondsFromEnvironment("CORVEL_NOTIFYD_SOCKET_CHECK_SECONDS",
                                  std::chrono::duration<double>(platform::notify::kSocketCheckInterval).count());
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-notifyd");
    frame.setStopSignals({SIGTERM, SIGINT, SIGHUP});
    frame.setExitQuietlyWhenServiceInUse("Another broker is running");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(platform::notify::kBrokerServiceName, "com.ovrin.corvel-notifyd.broker", error);
        auto stop = [] { platform::dispatch::RunLoop::main().stop(); };
        auto broker =
            listener ? platform::notify::Broker::createWithListener(listener->listener(), idleTime(), stop,
                                                                    socketCheckInterval())
                     : nullptr;
        if (!broker) return false;
        daemon.atStop([broker] { broker->cancel(); });
        return true;
    });
}
