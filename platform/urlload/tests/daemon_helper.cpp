// A daemon of the library's daemon routine as small as one can be: like
// webcached, it sets up what it serves first (here a thread of its own, as
// a service's I/O threads are), then hands the process to daemonMain. It
// prints "serving" from its main loop, so a signal sent after that line
// reaches a daemon that has been handed over.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/urlload/daemon.h"

int main(int argc, char **argv) {
    std::thread([] {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock lock(m);
        never.wait(lock, [] { return false; });
    }).detach();
    platform::dispatch::Queue::main()->async([] {
        std::printf("serving\n");
        std::fflush(stdout);
    });
    const int status = platform::urlload::daemonMain(argc, argv);
    std::printf("stopped\n");
    std::fflush(stdout);
    return status;
}
