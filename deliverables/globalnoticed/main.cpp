// globalnoticed: the relay of distributed notifications, serving
// "com.ovrin.distributed_notifications@1v3". The launcher starts it at the
// first connection, or clients start it on demand when no launcher holds
// the service. It exits once no client has been connected for its idle time
// (the launcher's IdleTimeOut when launched, else
// CORVEL_GLOBALNOTICED_IDLE_SECONDS, default 20). SIGUSR1 writes every
// client's registrations and held messages to the log (debug records).

#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dispatch/fd_source.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "system/services/globalnoticed/globalnoticed.h"

namespace {

constexpr double kDefaultIdleSeconds = 20;

std::chrono::milliseconds idleTime() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::launch::secondsFromEnvironment("CORVEL_GLOBALNOTICED_IDLE_SECONDS", kDefaultIdleSeconds));
}

// "daemon", the monotonic clock in seconds, the civil time and the ids.
std::string banner(const char *what) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t wall = time(nullptr);
    char civil[32] = "";
    ctime_r(&wall, civil);
    std::string civilText(civil);
    if (!civilText.empty() && civilText.back() == '\n') civilText.pop_back();
    return platform::format("%sglobalnotice server %s  absolute time: %.9f   civil time: %s   pid: %ld uid: %ld  root: %s",
                            what, "daemon", static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9, civilText,
                            static_cast<long>(getpid()), static_cast<long>(getuid()), "yes");
}

}  // namespace

int main(int argc, char **argv) {
    // SIGUSR1 is read from a signal descriptor: blocked before any thread
    // starts, so no thread takes its default action.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    platform::launch::DaemonFrame frame("globalnoticed");
    frame.setLogHandle("com.ovrin.globalnoticed", "main");
    frame.setStopSignals({SIGTERM, SIGINT, SIGHUP});
    frame.setExitQuietlyWhenServiceInUse("Another globalnoticed is running");
    return frame.serve(argc, argv, [usr1](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        daemon.log().notice("# %s", banner(""));
        auto server = sys::startGlobalNoticeServer();
        if (!server->isListening()) {
            if (error) *error = server->listenError();
            return false;
        }
        std::shared_ptr<platform::dispatch::FdSource> dumps;
        const int signals = signalfd(-1, &usr1, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals >= 0)
            dumps = platform::dispatch::FdSource::create(signals, platform::dispatch::FdSource::Kind::Read,
                                                         platform::dispatch::Queue::global());
        if (dumps) {
            std::weak_ptr<sys::_QFDNNBXServer> weak = server;
            dumps->setEventHandler([signals, weak] {
                signalfd_siginfo info{};
                while (read(signals, &info, sizeof info) == sizeof info)
                    if (auto s = weak.lock()) sys::writeDiagnosticDump(*s);
            });
            dumps->setCancelHandler([signals] { close(signals); });
            dumps->resume();
        } else {
            daemon.log().error("Cannot watch SIGUSR1: no dumps");
            if (signals >= 0) close(signals);
        }
        platform::launch::exitWhenIdle(idleTime());
        daemon.atStop([server, dumps, &daemon] {
            if (dumps) dumps->cancel();
            server->invalidate();
            daemon.log().notice("# %s", banner("exiting at end of run loop: "));
        });
        return true;
    });
}
