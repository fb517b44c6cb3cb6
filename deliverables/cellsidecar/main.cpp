// cellsidecar: the cellular helper of the user "mobile". It serves the
// bootstrap service "com.ovrin.telvane.mobile-helper" to the telephony
// daemon: entitled clients connect and get a session port of their own, on
// which its routines run (preference values, carrier links and files inside
// the carrier path policy, the cellular heartbeat, crash log copies, archives, property lists). It
// exits 10 seconds (the setting "IdleExitSeconds" of "com.ovrin.cellsidecar")
// after its last client has gone; the launcher starts it again at the next
// connect.

#include <atomic>
#include <csignal>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "telephony/cellhelpers/heartbeat.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/mobile_helper_routines.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("cellsidecar").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // The launcher's stop ends the server's run as its idle exit does, so
    // the helper exits with status 0 rather than dying by the signal.
    static std::atomic<bool> stopAsked{false};
    platform::dispatch::handleStopSignals([](int) {
        stopAsked = true;
        platform::dispatch::RunLoop::main().stop();
    });
    bool started = false;
    if (telephony::CellHelperServer *server = telephony::CellHelperServerCreate(
            telephony::kMobileHelperServiceName, telephony::MobileHelperSessionTable())) {
        telephony::CellHelperServerSetSettingsDomain(server, telephony::kHeartbeatSettingsDomain);
        telephony::CellHelperServerRun(server, &stopAsked);
        // A heartbeat still running stops before the server goes.
        telephony::HeartbeatSetEnabled(server, false);
        telephony::HeartbeatCopyState();
        telephony::CellHelperServerDestroy(server);
        started = true;
    }
    if (!started) platform::log::syslog(platform::log::kPriorityError, "unable to startup cellsidecar server\n");
    return started ? 0 : 1;
}
