// wristfactsd: the wrist device's settings service. The paired phone asks
// it about the device and tells it to act over the relay service
// "com.ovrin.private.fusel.systemsettings"; local clients reach it on
// "com.ovrin.tikosystemsettings". Started on demand by the service launcher;
// runs directly too.

#include <cmath>

#include "companion/settings/tss_server.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/prefs.h"

namespace {

// How long a reply waits for what it gathers: the setting "GatherTimeout"
// (seconds) of the daemon's domain, else 10 s.
std::chrono::milliseconds gatherTimeout() {
    const platform::Value setting = platform::prefs::copyValue(companion::kTSSServiceName, "GatherTimeout");
    const double seconds = setting.realValue(10);
    if (!setting.isNumber() || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600)
        return std::chrono::seconds(10);
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("wristfactsd");
    frame.setLogHandle("com.ovrin.tikosystemsettings", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(companion::kTSSServiceName, "com.ovrin.tikosystemsettings.listener", error);
        if (!listener) return false;
        companion::TSSServer::Options options;
        options.ipcListener = listener->listener();
        options.gatherTimeout = gatherTimeout();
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
