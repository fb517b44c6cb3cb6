// corvel-devregd: the device registry. It builds the tree from the machine
// description under the data root (writing the default one when absent),
// runs the built-in simulated devices, and serves clients, owners of
// published entries and the control tool until SIGTERM or SIGINT
// (platform/devreg/protocol.h has the protocol). A second copy finds the
// service taken and exits at once with status 0.

#include <signal.h>

#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

int main() {
    platform::log::Handle log("com.ovrin.corvel-devregd", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    platform::Error error;
    auto daemon = platform::devreg::server::Daemon::create({}, &error);
    if (!daemon) {
        if (error.domain() == platform::ipc::kErrorDomain && error.code() == platform::ipc::kErrorServiceInUse) {
            log.notice("Another device registry is running");
            return 0;
        }
        log.error("Cannot start: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    daemon->cancel();
    log.notice("Stopped");
    return 0;
}
