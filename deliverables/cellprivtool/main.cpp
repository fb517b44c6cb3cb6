// cellprivtool: the privileged cellular helper. It serves the bootstrap
// service "com.ovrin.telvane.root-helper" to the telephony daemon: entitled
// clients connect and get a session port of their own, on which its eleven
// routines run (cellular interfaces, console, log capture, the wireless
// account's migration and repair, the baseband crash folder). It exits 10
// seconds after its last client has gone; the launcher starts it again at
// the next connect.

#include <csignal>

#include "platform/log/log.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/root_helper_routines.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // The baseband-management helper library is not on this device: it
    // hosts no helper server and installs no busy check.
    const bool hostsBasebandHelper = telephony::BasebandHelperShouldHost();
    (void)hostsBasebandHelper;
    bool started = false;
    if (telephony::CellHelperServer *server =
            telephony::CellHelperServerCreate(telephony::kRootHelperServiceName, telephony::RootHelperSessionTable())) {
        telephony::CellHelperServerRun(server);
        telephony::CellHelperServerDestroy(server);
        started = true;
    }
    if (!started) platform::log::syslog(platform::log::kPriorityError, "unable to startup cellprivtool server\n");
    return started ? 0 : 1;
}
