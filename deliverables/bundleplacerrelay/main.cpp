// bundleplacerrelay: the installation proxy hostgated starts for a paired
// host; it serves the host connections it is handed.

#include "platform/devservices/devservices.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "system/services/bundleplacerrelay/installation_proxy.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("bundleplacerrelay");
    frame.setLogHandle("com.ovrin.mobile.installation_proxy", "main");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        int status = platform::devservices::checkIn(sys::kInstallationProxyServiceName, sys::handle_connection, error);
        if (status != platform::devservices::kHostgateE_Success) {
            daemon.log().error("Could not checkin with hostgate: %d", status);
            return false;
        }
        return true;
    });
}
