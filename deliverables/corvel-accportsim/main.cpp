// corvel-accportsim: the device's primary accessory port, simulated. It
// publishes in the device registry the port's power hardware, its
// accessory-port manager (platform/devreg/simulated_accessory_port.h), so
// the ports accessories arrive on reach their port power, USB role and
// accessory power, and the device's connector, the accessory manager of
// primary port 1 (platform/devreg/simulated_accessory_manager.h), which
// the transport daemon takes at its start. SIGTERM or SIGINT stops it.
//
// `corvel-accportsim serial <node> [<port number>]` attaches an accessory
// by hand: a serial line on the terminal <node> (one end of a pty pair
// whose other end the accessory speaks on), below the connector, until it
// is stopped.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/devreg/simulated_accessory_port.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"

namespace {

namespace dr = platform::devreg;

constexpr const char *kTransportService = "com.ovrin.accycarrierd.nbx";
constexpr int32_t kConnectorPrimaryPort = 1;
constexpr int32_t kDefaultSerialPortNumber = 3;

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.corvel-accportsim", "main");
    return h;
}

int usage() {
    std::fprintf(stderr, "usage: corvel-accportsim\n       corvel-accportsim serial <node> [<port number>]\n");
    return 2;
}

// The transport daemon takes only the connectors there when it starts: it
// starts on demand, and this first connection, made once the connector is
// published, starts it. Run without the launcher nothing listens yet.
void startTransportDaemon() {
    const std::string path = platform::ipc::serviceSocketPath(kTransportService);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        logger().notice("Asked the launcher for %s", kTransportService);
    ::close(fd);
}

int simulatePort() {
    dr::IOReturn status = 0;
    auto port = dr::SimulatedAccessoryPort::publish(dr::SimulatedAccessoryPort::primaryPortProperties(), &status);
    if (!port) {
        logger().error("Cannot publish the accessory port: 0x%08X", static_cast<unsigned>(status));
        return 1;
    }
    logger().notice("Publishing the primary accessory port (entry 0x%llx)",
                    static_cast<unsigned long long>(port->entryID()));
    auto connector = dr::SimulatedAccessoryManager::publish({.primaryPort = kConnectorPrimaryPort}, &status);
    if (!connector) {
        logger().error("Cannot publish the device's connector: 0x%08X", static_cast<unsigned>(status));
        return 1;
    }
    logger().notice("Publishing the device's connector (entry 0x%llx)",
                    static_cast<unsigned long long>(connector->entryID()));
    startTransportDaemon();
    platform::dispatch::RunLoop::main().run();
    connector.reset();
    port.reset();
    logger().notice("Stopped");
    return 0;
}

int attachSerial(const std::string &node, int32_t portNumber) {
    platform::Value matching = dr::IOServiceMatching(dr::kAccessoryManagerClass);
    matching.set(dr::kAccMgrPrimaryPortKey, int64_t{kConnectorPrimaryPort});
    const dr::io_service_t connector = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
    uint64_t connectorID = 0;
    if (!connector || dr::IORegistryEntryGetRegistryEntryID(connector, &connectorID) != dr::kIOReturnSuccess) {
        std::fprintf(stderr, "corvel-accportsim: the registry has no connector (is corvel-accportsim running?)\n");
        if (connector) dr::IOObjectRelease(connector);
        return 1;
    }
    dr::IOObjectRelease(connector);
    dr::IOReturn status = 0;
    auto line = dr::SimulatedSerialAccessoryPort::publish(
        {.devicePort = portNumber, .managerPrimaryPort = kConnectorPrimaryPort, .parentID = connectorID, .node = node},
        &status);
    if (!line) {
        std::fprintf(stderr, "corvel-accportsim: cannot attach a line on %s (0x%08X): it must be a terminal\n",
                     node.c_str(), static_cast<unsigned>(status));
        return 1;
    }
    std::printf("Serial accessory line on %s (port %d) below the connector; Ctrl-C unplugs it\n", node.c_str(),
                static_cast<int>(portNumber));
    std::fflush(stdout);
    platform::dispatch::RunLoop::main().run();
    line.reset();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 1 && (argc < 3 || argc > 4 || std::strcmp(argv[1], "serial") != 0)) return usage();
    int32_t portNumber = kDefaultSerialPortNumber;
    if (argc == 4) {
        char *end = nullptr;
        const long n = std::strtol(argv[3], &end, 10);
        if (!end || *end || n <= 0 || n > 0xFFFF) return usage();
        portNumber = static_cast<int32_t>(n);
    }
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);
    return argc == 1 ? simulatePort() : attachSerial(argv[2], portNumber);
}
