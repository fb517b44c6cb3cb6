// playbackrelayd: mirrors what plays on the paired phone into the
// now-playing service as the custom origin "Fennik" and serves the
// now-playing relay's clients (media/playbackrelayd/tmr_daemon_server.h).
// Started with the launcher and kept alive; SIGTERM ends it with status 0.

#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "media/playbackrelayd/tmr_daemon_server.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/mediaremote/media_remote.h"

int main(int argc, char **argv) {
    static const platform::log::Handle log("com.ovrin.tikomusic", "TikoZerodEzevuz");
    // Before any thread starts, so every thread leaves both stop signals to
    // the threads that wait for them: SIGTERM to this one, SIGINT to the frame's.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    platform::dispatch::handleStopSignals(
        [](int) {
            log.notice("Received SIGTERM; exiting.");
            std::_Exit(0);
        },
        {SIGTERM});

    platform::launch::DaemonFrame frame("playbackrelayd");
    frame.setLogHandle("com.ovrin.tikomusic", "TikoZerodEzevuz");
    frame.setStopSignals({SIGINT});
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        platform::launch::setEventStreamHandler(
            "com.ovrin.ravavud.matching", platform::dispatch::Queue::main(), [](const platform::Value &event) {
                const platform::Value *name = event.get("name");
                const platform::Value *type = event.get("stream");
                log.notice("Received ravavud event type: %@, name: %s.", type ? type->stringValue() : "",
                           name ? name->stringValue() : "");
            });
        auto listener = daemon.listen(platform::mediaremote::TMRServiceName, "com.ovrin.playbackrelayd.clients", error);
        if (!listener) return false;
        auto server = media::TMRDaemonServer::server(listener->listener());
        if (!server) {
            *error = platform::Error::make("com.ovrin.tikomusic", 1, "the relay service cannot be opened");
            return false;
        }
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
