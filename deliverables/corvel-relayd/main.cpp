// corvel-relayd: the messaging relay to the paired phone and the
// paired-device registry (platform/relay/server/relay_server.h). It keeps
// running while the system runs; SIGTERM or SIGINT stop it.

#include <signal.h>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/log/log.h"
#include "platform/relay/server/relay_server.h"

int main() {
    platform::log::Handle log("com.ovrin.corvel-relayd", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    platform::Error error;
    auto server = platform::relay::server::RelayServer::create({}, &error);
    if (!server) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    server->cancel();
    log.notice("Stopped");
    return 0;
}
