#include "media/avhostd/host.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include "media/avhostd/audio_file_connection.h"
#include "media/avhostd/avhost_log.h"
#include "media/avhostd/ca_exception.h"
#include "media/avhostd/orientation_forwarding.h"
#include "media/avhostd/sub_servers.h"
#include "platform/audio/audio_server.h"
#include "platform/dispatch/message_port.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/named.h"

namespace media {
namespace {

using platform::dispatch::RunLoop;

std::atomic<bool> stopFlag{false};
RunLoop *mainRunLoop = nullptr;
// Read by the signal handler: set before the handler is installed, kept
// until the process ends.
std::shared_ptr<platform::dispatch::MessagePort> stopPort;
std::atomic<platform::dispatch::MessagePort *> stopPortForSignals{nullptr};

// SIGINT stops it as SIGTERM does: a Ctrl-C of the launcher's terminal
// reaches its whole group.
void signalHandler(int signal) {
    if (signal != SIGTERM && signal != SIGINT) return;
    if (platform::dispatch::MessagePort *port = stopPortForSignals.load()) port->send(kStopMessageID);
}

// The main thread at fixed priority for set-up, when the system allows it.
bool raiseToFixedPriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void returnToTimeSharing() {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace

void stopPortCallback(uint32_t messageID) {
    if (messageID != kStopMessageID) return;
    stopFlag = true;
    if (mainRunLoop) mainRunLoop->stop();
}

bool stopRequested() { return stopFlag; }

void clearStopRequest() { stopFlag = false; }

int avhostdMain() {
    int returnCode = 0;
    std::vector<std::unique_ptr<CAD_SubServer>> subServers;
    try {
        const bool fixedPriority = raiseToFixedPriority();
        mainRunLoop = &RunLoop::main();

        // The port exists before the handler can send to it, so a SIGTERM
        // from now on waits for the run loop.
        stopPort = platform::dispatch::MessagePort::create(stopPortCallback);
        if (!stopPort) {
            AVHOST_LOG(error, "main: CFMachPortCreate Failed");
            throw CAException{-1};
        }
        stopPortForSignals = stopPort.get();
        struct sigaction action {};
        action.sa_handler = signalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : {SIGHUP, SIGPIPE, SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);

        subServers.push_back(std::make_unique<AudioServer_SubServer>());
        subServers.push_back(std::make_unique<Zorp_SubServer>());
        // Sources of the platform are made on their loop: nothing to add.
        for (const auto &server : subServers) (void)server->runLoopSources();
        // Started in the reverse of the construction order.
        for (auto it = subServers.rbegin(); it != subServers.rend(); ++it) (*it)->start();

        platform::notify::post(kAvhostdUpNotification);
        platform::audio::AudioServerRegisterOrientationDetector(orientationDetectorCallback);
        if (!startAudioFileServer()) throw CAException{-1};
        if (fixedPriority) returnToTimeSharing();

        while (!stopFlag) mainRunLoop->runFor(std::chrono::seconds(3'000'000'000));
    } catch (...) {
        AVHOST_LOG(notice, "Exiting due to uncaught exception in main");
        returnCode = 1;
    }

    try {
        for (auto &server : subServers) {
            if (server->running()) {
                for (const auto &source : server->runLoopSources()) source->invalidate();
                server->stop();
            }
            server.reset();
        }
        subServers.clear();
    } catch (...) {
        AVHOST_LOG(notice, "Exiting due to uncaught exception in main while tearing down sub-servers");
        return returnCode;
    }
    AVHOST_LOG(info, "main exiting with return code: %d", returnCode);
    return returnCode;
}

}  // namespace media
