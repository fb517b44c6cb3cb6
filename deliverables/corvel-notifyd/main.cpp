// corvel-notifyd: carries named and distributed notifications between
// processes (platform/notify/broker.h has the protocol). The service
// launcher starts it at the first connection to its socket, or clients
// start it on demand when no launcher holds the socket. It exits after its
// idle time without clients (the launcher's IdleTimeOut when launched, else
// CORVEL_NOTIFYD_IDLE_SECONDS, default 20, fractions allowed), and on
// SIGTERM, SIGINT or SIGHUP. A second copy finds the service taken and
// exits at once with status 0.

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/notify/broker.h"

namespace {

constexpr double kDefaultIdleSeconds = 20;

std::chrono::nanoseconds idleTime() {
    if (const auto &launched = platform::launch::checkIn().idleTimeOut) return *launched;
    double seconds = kDefaultIdleSeconds;
    if (const char *env = std::getenv("CORVEL_NOTIFYD_IDLE_SECONDS"); env && *env) {
        char *end = nullptr;
        double v = std::strtod(env, &end);
        if (end && *end == '\0' && v > 0 && v < 86400) seconds = v;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

int main() {
    platform::log::Handle log("com.ovrin.corvel-notifyd", "main");

    // Signals are taken by one thread, so every other thread runs with them blocked.
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); },
                                          {SIGTERM, SIGINT, SIGHUP});
    signal(SIGPIPE, SIG_IGN);

    platform::Error error;
    std::shared_ptr<platform::notify::Broker> broker;
    auto listener = platform::launch::ServiceListener::create(
        platform::notify::kBrokerServiceName,
        platform::dispatch::Queue::createSerial("com.ovrin.corvel-notifyd.broker"), &error);
    if (listener)
        broker = platform::notify::Broker::createWithListener(listener->listener(), idleTime(),
                                                              [] { platform::dispatch::RunLoop::main().stop(); });
    if (!broker) {
        if (error.domain() == platform::ipc::kErrorDomain && error.code() == platform::ipc::kErrorServiceInUse) {
            log.notice("Another broker is running");
            return 0;
        }
        log.error("Cannot start: %@", error);
        return 1;
    }

    platform::dispatch::RunLoop::main().run();
    broker->cancel();
    log.notice("Stopped");
    return 0;
}
