// corvel-accportsim: the power hardware of the device's primary accessory
// port, simulated. It publishes the port's accessory-port manager in the
// device registry (platform/devreg/simulated_accessory_port.h), so the
// ports accessories arrive on reach their port power, USB role and
// accessory power. SIGTERM or SIGINT stops it.

#include <signal.h>

#include <cstdio>

#include "platform/devreg/simulated_accessory_port.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/log/log.h"

int main(int argc, char **) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: corvel-accportsim\n");
        return 2;
    }
    platform::log::Handle log("com.ovrin.corvel-accportsim", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    platform::devreg::IOReturn status = 0;
    auto port = platform::devreg::SimulatedAccessoryPort::publish(
        platform::devreg::SimulatedAccessoryPort::primaryPortProperties(), &status);
    if (!port) {
        log.error("Cannot publish the accessory port: 0x%08X", static_cast<unsigned>(status));
        return 1;
    }
    log.notice("Publishing the primary accessory port (entry 0x%llx)", static_cast<unsigned long long>(port->entryID()));
    platform::dispatch::RunLoop::main().run();
    port.reset();
    log.notice("Stopped");
    return 0;
}
