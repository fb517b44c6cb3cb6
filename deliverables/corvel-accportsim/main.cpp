// corvel-accportsim: the device's primary accessory port, simulated. It
// publishes in the device registry the port's power hardware, its
// accessory-port manager (platform/devreg/simulated_accessory_port.h), so
// the ports accessories arrive on reach their port power, USB role and
// accessory power, and the device's connector, the accessory manager of
// primary port 1 (platform/devreg/simulated_accessory_manager.h), which
// the transport daemon takes at its start. SIGTERM or SIGINT stops it. One
// started while the registry has the primary port already ends at once.
//
// `corvel-accportsim serial <node> [<port number>]` attaches an accessory
// by hand: a serial line on the terminal <node> (one end of a pty pair
// whose other end the accessory speaks on), below the connector, until it
// is stopped. A port number another line takes (3 by default) is refused,
// and so is a node that has a line already.
// The line goes with the connector when the running corvel-accportsim
// ends: the command then says so and ends with status 1.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/accessory_port.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/devreg/simulated_accessory_port.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"

namespace {

namespace dr = platform::devreg;

constexpr const char *kTransportService = "com.ovrin.accycarrierd.nbx";
constexpr int32_t kConnectorPrimaryPort = 1;
constexpr int32_t kDefaultSerialPortNumber = 3;

// The attached line went with its connector.
std::atomic<bool> gLineTaken{false};

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.corvel-accportsim", "main");
    return h;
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

// The primary port in the registry is what shows another copy runs: one
// started beside it would publish a second port and connector, and the
// transport daemon or a serial line could take the one that goes with it.
bool primaryPortPublished() {
    platform::Value matching = dr::IOServiceMatching(dr::kAccessoryPortManagerClass);
    matching.set(dr::kAccPortPortNumber, dr::SimulatedAccessoryPort::primaryPortProperties().at(dr::kAccPortPortNumber));
    const dr::io_service_t port = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
    if (port) dr::IOObjectRelease(port);
    return port != 0;
}

bool simulatePort(platform::launch::DaemonFrame &daemon, platform::Error *error) {
    if (primaryPortPublished()) {
        *error = platform::Error::make("com.ovrin.corvel-accportsim", 1,
                                       "the registry has the primary accessory port already (another "
                                       "corvel-accportsim runs)");
        return false;
    }
    dr::IOReturn status = 0;
    auto port = dr::SimulatedAccessoryPort::publish(dr::SimulatedAccessoryPort::primaryPortProperties(), &status);
    if (!port) {
        *error = platform::Error::make("com.ovrin.corvel-accportsim", status,
                                       platform::format("cannot publish the accessory port: 0x%08X",
                                                        static_cast<unsigned>(status)));
        return false;
    }
    logger().notice("Publishing the primary accessory port (entry 0x%llx)",
                    static_cast<unsigned long long>(port->entryID()));
    auto connector = dr::SimulatedAccessoryManager::publish({.primaryPort = kConnectorPrimaryPort}, &status);
    if (!connector) {
        *error = platform::Error::make("com.ovrin.corvel-accportsim", status,
                                       platform::format("cannot publish the device's connector: 0x%08X",
                                                        static_cast<unsigned>(status)));
        return false;
    }
    logger().notice("Publishing the device's connector (entry 0x%llx)",
                    static_cast<unsigned long long>(connector->entryID()));
    startTransportDaemon();
    std::shared_ptr<dr::SimulatedAccessoryPort> keptPort = std::move(port);
    std::shared_ptr<dr::SimulatedAccessoryManager> keptConnector = std::move(connector);
    daemon.atStop([keptPort, keptConnector]() mutable {
        keptConnector.reset();
        keptPort.reset();
    });
    return true;
}

// A serial line already on that port number: the transport daemon takes a
// second line there for the first one coming back, lets the first go and
// serves neither.
bool serialLineOnPort(int32_t portNumber) {
    platform::Value matching = dr::IOServiceMatching(dr::kAccessoryPortClass);
    matching.set(dr::kAccPortDevicePortKey, int64_t{portNumber});
    dr::io_iterator_t lines = 0;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, matching, &lines) != dr::kIOReturnSuccess)
        return false;
    bool found = false;
    while (dr::io_service_t line = dr::IOIteratorNext(lines)) {
        // The wired bus's byte stream has no node and is no serial line.
        if (dr::IORegistryEntryCreateCFProperty(line, dr::kAccPortSerialNodeKey).asString()) found = true;
        dr::IOObjectRelease(line);
    }
    dr::IOObjectRelease(lines);
    return found;
}

// The port number of a serial line already on the terminal, however its
// path is written: two lines there would have two ports each read part of
// the accessory's bytes.
std::optional<int64_t> serialLineOnNode(const std::string &node) {
    struct stat wanted {};
    if (::stat(node.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return std::nullopt;
    dr::io_iterator_t lines = 0;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, dr::IOServiceMatching(dr::kAccessoryPortClass),
                                         &lines) != dr::kIOReturnSuccess)
        return std::nullopt;
    std::optional<int64_t> found;
    while (dr::io_service_t line = dr::IOIteratorNext(lines)) {
        const platform::Value path = dr::IORegistryEntryCreateCFProperty(line, dr::kAccPortSerialNodeKey);
        struct stat other {};
        if (!found && path.asString() && ::stat(path.asString()->c_str(), &other) == 0 && S_ISCHR(other.st_mode) &&
            other.st_rdev == wanted.st_rdev)
            found = dr::IORegistryEntryCreateCFProperty(line, dr::kAccPortDevicePortKey).intValue(-1);
        dr::IOObjectRelease(line);
    }
    dr::IOObjectRelease(lines);
    return found;
}

bool attachSerial(platform::launch::DaemonFrame &daemon, const std::string &node, int32_t portNumber,
                  platform::Error *error) {
    platform::Value matching = dr::IOServiceMatching(dr::kAccessoryManagerClass);
    matching.set(dr::kAccMgrPrimaryPortKey, int64_t{kConnectorPrimaryPort});
    const dr::io_service_t connector = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
    uint64_t connectorID = 0;
    if (!connector || dr::IORegistryEntryGetRegistryEntryID(connector, &connectorID) != dr::kIOReturnSuccess) {
        if (connector) dr::IOObjectRelease(connector);
        *error = platform::Error::make("com.ovrin.corvel-accportsim", 1,
                                       "the registry has no connector (is corvel-accportsim running?)");
        return false;
    }
    dr::IOObjectRelease(connector);
    if (serialLineOnPort(portNumber)) {
        *error = platform::Error::make("com.ovrin.corvel-accportsim", 1,
                                       platform::format("port %d has a serial line already: give another port number",
                                                        static_cast<int>(portNumber)));
        return false;
    }
    if (const auto taken = serialLineOnNode(node)) {
        *error = platform::Error::make("com.ovrin.corvel-accportsim", 1,
                                       platform::format("%s has a serial line already (port %lld)", node,
                                                        static_cast<long long>(*taken)));
        return false;
    }
    dr::IOReturn status = 0;
    std::shared_ptr<dr::SimulatedSerialAccessoryPort> line = dr::SimulatedSerialAccessoryPort::publish(
        {.devicePort = portNumber, .managerPrimaryPort = kConnectorPrimaryPort, .parentID = connectorID, .node = node},
        &status);
    if (!line) {
        const char *why = status == dr::kIOReturnBadArgument     ? ": it must be a terminal"
                          : status == dr::kIOReturnNotPrivileged ? ": this program may not publish in the registry"
                                                                 : "";
        *error = platform::Error::make("com.ovrin.corvel-accportsim", status,
                                       platform::format("cannot attach a line on %s (0x%08X)%s", node,
                                                        static_cast<unsigned>(status), why));
        return false;
    }
    std::printf("Serial accessory line on %s (port %d) below the connector; Ctrl-C unplugs it\n", node.c_str(),
                static_cast<int>(portNumber));
    std::fflush(stdout);
    daemon.atStop([line]() mutable { line.reset(); });
    // The registry takes the line with the connector above it (the port
    // simulator ended): the accessory is unplugged then, and the command
    // ends and says so rather than go on as if it were attached.
    auto taken = [node] {
        std::fprintf(stderr, "corvel-accportsim: the connector went away, and the line on %s is unplugged\n",
                     node.c_str());
        gLineTaken = true;
        platform::dispatch::RunLoop::main().stop();
    };
    auto watch = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    dr::IONotificationPortSetDispatchQueue(watch,
                                           platform::dispatch::Queue::createSerial("com.ovrin.corvel-accportsim.line"));
    const dr::io_service_t own = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault,
                                                                 dr::IORegistryEntryIDMatching(line->entryID()));
    dr::io_object_t interest = 0;
    if (own) {
        dr::IOServiceAddInterestNotification(
            watch, own, dr::kIOGeneralInterest,
            [taken](dr::io_service_t, uint32_t message, intptr_t) {
                if (message == dr::kIOMessageServiceIsTerminated) taken();
            },
            &interest);
        dr::IOObjectRelease(own);
    } else {
        taken();  // gone before it could be watched
    }
    // Before the line's own end at a stop, which is no loss.
    daemon.atStop([watch, interest] {
        dr::IONotificationPortDestroy(watch);
        if (interest) dr::IOObjectRelease(interest);
    });
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-accportsim");
    std::string node;
    int32_t portNumber = kDefaultSerialPortNumber;
    frame.addServingVerb(
        "serial", "<node> [<port number>]", 1, 2,
        [&](const auto &a) {
            node = a[0];
            if (a.size() < 2) return true;
            const auto n = platform::parseInteger(a[1], 1, 0xFFFF);
            if (!n) return false;
            portNumber = static_cast<int32_t>(*n);
            return true;
        },
        [&](platform::launch::DaemonFrame &daemon, platform::Error *error) {
            return attachSerial(daemon, node, portNumber, error);
        });
    const int status = frame.serve(argc, argv, simulatePort);
    return gLineTaken ? 1 : status;
}
