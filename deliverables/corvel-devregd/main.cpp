// corvel-devregd: the device registry. It builds the tree from the machine
// description under the data root (writing the default one when absent),
// runs the built-in simulated devices, and serves clients, owners of
// published entries and the control tool until SIGTERM or SIGINT
// (platform/devreg/protocol.h has the protocol). A second copy finds the
// service taken and exits at once with status 0.

#include "platform/devreg/server/daemon.h"
#include "platform/launch/daemon_frame.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-devregd");
    frame.setExitQuietlyWhenServiceInUse("Another device registry is running");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto registry = platform::devreg::server::Daemon::create({}, error);
        if (!registry) return false;
        daemon.atStop([registry] { registry->cancel(); });
        return true;
    });
}
