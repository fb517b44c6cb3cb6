// accylinkd: the accessory protocol daemon. It runs the link and the
// control-message layer of every accessory transport that accycarrierd
// relays, and serves "com.ovrin.accylinkd.nbx".

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "accessory/session/acp2_logging.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/server.h"
#include "platform/dispatch/queue.h"

int main() {
    // SIGINT and SIGTERM become a stop on the main queue, so the run loop
    // brings the platform down in order. They are blocked before any other
    // thread starts, so only the waiting thread receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    accessory::Acp2LoggingSetUpCategories();
    accessory::Acp2Platform::GetInstance();
    accessory::Acp2Logging::GetSharedInstance();
    auto server = accessory::ACP2Server::sharedACP2Server();
    std::weak_ptr<accessory::ACP2Server> weak = server;
    std::thread([stopSignals, weak] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        platform::dispatch::Queue::main()->async([weak] {
            if (auto s = weak.lock()) s->stopServer(0);
        });
    }).detach();

    server.reset();  // the shared server keeps itself until it has run
    accessory::ACP2Server::sharedACP2Server()->run();
    return 0;
}
