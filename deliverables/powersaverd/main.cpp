// powersaverd: the power-saving mode's privileged settings (boot properties,
// NVRAM display variables, demo-mode charging) for the shell, started by the
// launcher at a client's first connection and living until it is stopped.

#include "platform/launch/daemon_frame.h"
#include "platform/proxy/listener.h"
#include "system/services/powersaverd/eco_mode_daemon.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("powersaverd");
    frame.setLogHandle("com.ovrin.whirlen.powersaverd", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto source = daemon.listen(sys::kEcoModeServiceName, "com.ovrin.whirlen.powersaverd.listener", error);
        if (!source) return false;
        auto eco = sys::WHLEcoModeDaemon::createWithListener(
            platform::proxy::Listener::createWithIpcListener(source->listener()));
        if (!eco) return false;
        daemon.log().notice("powersaverd listening on %@", std::string(sys::kEcoModeServiceName));
        daemon.atStop([eco] { eco->nbxListener()->invalidate(); });
        return true;
    });
}
