// accycarrierd: owns the accessory transports, detects the protocol each
// accessory speaks and relays bytes between the ports and accylinkd.

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "accessory/transport/server/transport_server.h"

int main() {
    // SIGINT and SIGTERM stop the server from a thread of their own, so the
    // run loop shuts the platform down in order. Blocked before any other
    // thread starts, so only that thread receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    auto server = accessory::ACPTransportServer::sharedACPTransportServer();
    std::weak_ptr<accessory::ACPTransportServer> weak = server;
    std::thread([stopSignals, weak] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (auto s = weak.lock()) s->stopServer(0);
    }).detach();

    server->run();
    return 0;
}
