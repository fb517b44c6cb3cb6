// corvel-relayd: the messaging relay to the paired phone and the
// paired-device registry (platform/relay/server/relay_server.h). It keeps
// running while the system runs; SIGTERM or SIGINT stop it.
// CORVEL_RELAYD_COMMIT_DELAY_MS sets RelayServerOptions::commitDelay (tests
// lengthen it to kill the relay before what it received is written).

#include <chrono>
#include <cstdlib>

#include "platform/launch/daemon_frame.h"
#include "platform/relay/server/relay_server.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-relayd");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        platform::relay::server::RelayServerOptions options;
        if (const char *env = std::getenv("CORVEL_RELAYD_COMMIT_DELAY_MS"); env && *env) {
            char *end = nullptr;
            long ms = std::strtol(env, &end, 10);
            if (end && *end == '\0' && ms >= 0 && ms <= 3600 * 1000)
                options.commitDelay = std::chrono::milliseconds(ms);
        }
        auto server = platform::relay::server::RelayServer::create(options, error);
        if (!server) return false;
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
