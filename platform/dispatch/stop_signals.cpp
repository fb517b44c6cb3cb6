#include "platform/dispatch/stop_signals.h"
#include "platform/dispatch/thread_credentials.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform::dispatch {

void handleStopSignals(std::function<void(int signal)> handler, std::initializer_list<int> signals) {
    handleStopSignals(std::move(handler), std::vector<int>(signals));
}

void handleStopSignals(std::function<void(int signal)> handler, const std::vector<int> &signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        adoptProcessCredentials();
        int sig = 0;
        if (sigwait(&set, &sig) == 0) handler(sig);
    }).detach();
}

}  // namespace platform::dispatch
