// wristfactsd: the wrist device's settings service. The paired phone asks
// it about the device and tells it to act over the relay service
// "com.ovrin.private.fusel.systemsettings"; local clients reach it on
// "com.ovrin.tikosystemsettings". Started on demand by the service launcher;
// runs directly too.

#include "companion/settings/tss_server.h"
#include "platform/launch/daemon_frame.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("wristfactsd");
    frame.setLogHandle("com.ovrin.tikosystemsettings", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(companion::kTSSServiceName, "com.ovrin.tikosystemsettings.listener", error);
        if (!listener) return false;
        companion::TSSServer::Options options;
        options.ipcListener = listener->listener();
        auto server = companion::TSSQuibServer::create(options);
        if (!server) {
            *error = platform::Error::make(companion::kTSSErrorDomain, 2, "the relay service cannot be opened");
            return false;
        }
        // Kept for the life of the process.
        daemon.atStop([server] {});
        return true;
    });
}
