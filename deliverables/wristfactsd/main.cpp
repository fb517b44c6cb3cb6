// wristfactsd: the wrist device's settings service. The paired phone asks
// it about the device and tells it to act over the relay service
// "com.ovrin.private.fusel.systemsettings"; local clients reach it on
// "com.ovrin.tikosystemsettings". Started on demand by the service launcher;
// runs directly too.

#include <cstdlib>

#include "companion/settings/tss_server.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/log/log.h"

using namespace platform;

int main() {
    static const auto *log = new log::Handle("com.ovrin.tikosystemsettings", "main");
    dispatch::handleStopSignals([](int) {
        log->notice("SIGTERM received, shutting down.");
        std::_Exit(0);
    });
    // Kept for the life of the process.
    static auto server = companion::TSSQuibServer::create({});
    if (!server) {
        log->fault("start-up failed");
        return 1;
    }
    dispatch::RunLoop::main().run();
    return 0;
}
