// corvel-relayd: the messaging relay to the paired phone and the
// paired-device registry (platform/relay/server/relay_server.h). It keeps
// running while the system runs; SIGTERM or SIGINT stop it.
// CORVEL_RELAYD_COMMIT_DELAY_MS sets RelayServerOptions::commitDelay (tests
// lengthen it to kill the relay before what it received is written).

#include <signal.h>

#include <cstdlib>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/log/log.h"
#include "platform/relay/server/relay_server.h"

int main() {
    platform::log::Handle log("com.ovrin.corvel-relayd", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    platform::relay::server::RelayServerOptions options;
    if (const char *env = std::getenv("CORVEL_RELAYD_COMMIT_DELAY_MS"); env && *env) {
        char *end = nullptr;
        long ms = std::strtol(env, &end, 10);
        if (end && *end == '\0' && ms >= 0 && ms <= 3600 * 1000) options.commitDelay = std::chrono::milliseconds(ms);
    }
    platform::Error error;
    auto server = platform::relay::server::RelayServer::create(options, &error);
    if (!server) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    server->cancel();
    log.notice("Stopped");
    return 0;
}
