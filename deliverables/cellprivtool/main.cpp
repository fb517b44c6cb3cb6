// cellprivtool: the privileged cellular helper. It serves the bootstrap
// service "com.ovrin.telvane.root-helper" to the telephony daemon: entitled
// clients connect and get a session port of their own, on which its eleven
// routines run (cellular interfaces, console, log capture, the wireless
// account's migration and repair, the baseband crash folder). It exits 10
// seconds (the setting "IdleExitSeconds" of "com.ovrin.cellprivtool") after
// its last client has gone; the launcher starts it again at the next
// connect.

#include <atomic>
#include <csignal>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/root_helper_routines.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("cellprivtool").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // The launcher's stop ends the server's run as its idle exit does, so
    // the helper exits with status 0 rather than dying by the signal.
    static std::atomic<bool> stopAsked{false};
    platform::dispatch::handleStopSignals([](int) {
        stopAsked = true;
        platform::dispatch::RunLoop::main().stop();
    });
    // The baseband-management helper library is not on this device: it
    // hosts no helper server and installs no busy check.
    const bool hostsBasebandHelper = telephony::BasebandHelperShouldHost();
    (void)hostsBasebandHelper;
    bool started = false;
    if (telephony::CellHelperServer *server =
            telephony::CellHelperServerCreate(telephony::kRootHelperServiceName, telephony::RootHelperSessionTable())) {
        telephony::CellHelperServerSetSettingsDomain(server, telephony::kRootHelperSettingsDomain);
        telephony::CellHelperServerRun(server, &stopAsked);
        telephony::CellHelperServerDestroy(server);
        started = true;
    }
    if (!started) platform::log::syslog(platform::log::kPriorityError, "unable to startup cellprivtool server\n");
    return started ? 0 : 1;
}
