// corvel-mediad: the media library service. It alone opens the media
// library store under the root and serves "com.ovrin.corvel-mediad"
// (platform/medialib/media_server.h has the protocol and who may do what).
// Started on demand by its first client; it stops on SIGTERM or SIGINT.

#include <signal.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/medialib/media_server.h"

int main(int argc, char **) {
    platform::log::Handle log("com.ovrin.corvel-mediad", "main");
    if (argc != 1) {
        log.error("usage: corvel-mediad");
        return 2;
    }
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);
    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(
        platform::medialib::kServiceName, platform::dispatch::Queue::createSerial("com.ovrin.corvel-mediad.store"),
        &error);
    auto server = listener ? platform::medialib::MediaLibraryServer::createWithListener(listener->listener(), &error)
                           : nullptr;
    if (!server) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    log.notice("Serving %s", platform::medialib::kServiceName);
    platform::dispatch::RunLoop::main().run();
    server->cancel();
    log.notice("Stopped");
    return 0;
}
