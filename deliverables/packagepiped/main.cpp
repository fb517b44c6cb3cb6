// packagepiped: streams a host's archive into the media folder, unpacked as
// it arrives; hostgated starts it for a host. "--debug" logs the transfer.

#include <cstring>

#include "platform/devservices/devservices.h"
#include "platform/launch/daemon_frame.h"
#include "system/services/packagepiped/package_pipe.h"

int main(int argc, char **argv) {
    const bool debug = argc == 2 && std::strcmp(argv[1], "--debug") == 0;
    sys::packagepiped_set_debug(debug);
    platform::launch::DaemonFrame frame("packagepiped");
    frame.setLogHandle("com.ovrin.packagepiped", "main");
    frame.setOptions("[--debug]", [](const platform::launch::DaemonFrame::Arguments &options) {
        return options.size() == 1 && options[0] == "--debug";
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        int status = platform::devservices::checkIn(sys::kPackagePipeServiceName, sys::handle_connection, error);
        if (status != platform::devservices::kHostgateE_Success) {
            daemon.log().error("Could not checkin with hostgate: %d", status);
            return false;
        }
        return true;
    });
}
