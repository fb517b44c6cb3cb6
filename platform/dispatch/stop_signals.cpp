#include "platform/dispatch/stop_signals.h"
#include "platform/dispatch/thread_credentials.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace platform::dispatch {

namespace {

// The thread that waits for each stop signal. A thread that was already
// running when the signals were blocked does not block them, and the kernel
// may hand one to it: its handler passes the signal on to the waiter rather
// than let the signal's default action end the process.
pthread_t gWaiter[NSIG];
std::atomic<bool> gWaiting[NSIG];

void passOn(int sig) {
    if (sig > 0 && sig < NSIG && gWaiting[sig].load()) pthread_kill(gWaiter[sig], sig);
}

}  // namespace

void handleStopSignals(std::function<void(int signal)> handler, std::initializer_list<int> signals) {
    handleStopSignals(std::move(handler), std::vector<int>(signals));
}

void handleStopSignals(std::function<void(int signal)> handler, const std::vector<int> &signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // It waits for the life of the process, so a signal passed on always has
    // a thread to go to; those after the first are taken and dropped.
    std::thread waiter([set, handler = std::move(handler)] {
        adoptProcessCredentials();
        bool handled = false;
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0 || handled) continue;
            handled = true;
            handler(sig);
        }
    });
    const pthread_t id = waiter.native_handle();
    waiter.detach();
    struct sigaction action {};
    action.sa_handler = passOn;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : signals) {
        if (sig <= 0 || sig >= NSIG) continue;
        gWaiting[sig] = false;
        gWaiter[sig] = id;
        gWaiting[sig] = true;
        sigaction(sig, &action, nullptr);
    }
}

}  // namespace platform::dispatch
