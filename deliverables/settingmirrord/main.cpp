// settingmirrord: mirrors preference values and managed-configuration
// settings between the wrist and the paired phone and keeps backups there,
// as the preference sync bundles declare. Local clients reach it on
// "com.ovrin.tikoprefsync" (through the preference-sync manager), the phone
// on the relay service "com.ovrin.private.fusel.preferencessync". Started
// on demand by the service launcher; runs directly too.

#include "companion/prefmirror/tps_server.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/sync_manager.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("settingmirrord");
    frame.setLogHandle("com.ovrin.tikoprefsync", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(platform::prefs::kTPSServiceName, "com.ovrin.tikoprefsync.listener", error);
        if (!listener) return false;
        companion::TPSServer::Options options;
        options.ipcListener = listener->listener();
        auto server = companion::TPSServer::create(std::move(options));
        if (!server) {
            *error = platform::Error::make("com.ovrin.tikoprefsync", 2, "the relay service cannot be opened");
            return false;
        }
        // Kept for the life of the process.
        daemon.atStop([server] {});
        return true;
    });
}
