// corvel-btd: the Bluetooth stack stand-in (platform/bluetooth/bluetooth.h
// has the protocol). There is no radio: devices are simulated.
//
//   corvel-btd [--device <address>,<name>,<services>[,connected]]... [--chip <chip>]
//                                  serves "com.ovrin.corvel-btd" with these devices,
//                                  the controller being the chip named ("CSR",
//                                  "ZELBGA", "BCM43430B1", ...; CSR when not given)
//   corvel-btd list                prints the devices the stack knows
//   corvel-btd power on|off        switches the module
//   corvel-btd connect <address> <services>
//                                  connects exactly these profiles of a device
//   corvel-btd le-list             prints the LE peripherals advertising
//   corvel-btd le-pair <name> [<passkey>]
//                                  a phone's central asks the peripheral to
//                                  pair and prints the peer; with the passkey
//                                  the peripheral shows, it also confirms
//   corvel-btd le-confirm <peer> <passkey>
//   corvel-btd le-receive <peer> <endpoint> <file>
//                                  opens the endpoint and writes what comes
//                                  down the pipe to the file, until the
//                                  peripheral closes it
//
// It also publishes the simulated controller's serial line
// "com.ovrin.uart.bluetooth" (platform/bluetooth/simulated_controller.h),
// making its power, reset and wake line nodes under the data root.
// It stops on SIGTERM or SIGINT.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/bluetooth/controller_model.h"
#include "platform/bluetooth/le_peripheral.h"
#include "platform/bluetooth/simulated_controller.h"
#include "platform/launch/daemon_frame.h"
#include "platform/paths/paths.h"

namespace bt = platform::bluetooth;

namespace {

bool parseNumber(const std::string &text, uint32_t *out) {
    const auto n = platform::parseUnsignedPrefixed(text, 0, UINT32_MAX);
    if (n) *out = static_cast<uint32_t>(*n);
    return n.has_value();
}

// A passkey as typed off the peripheral's screen: decimal digits only, so
// the six shown with their leading zeros ("012345") are read as shown.
bool parsePasskey(const std::string &text, uint32_t *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > 6) return false;
    *out = first == text.size() ? 0 : static_cast<uint32_t>(std::stoul(text.substr(first)));
    return true;
}

// "<address>,<name>,<services>[,connected]"
bool parseDevice(const std::string &text, bt::DeviceSpec *spec) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == ',') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    if (parts.size() < 3 || parts.size() > 4) return false;
    auto address = bt::addressFromString(parts[0]);
    if (!address || !parseNumber(parts[2], &spec->services)) return false;
    if (parts.size() == 4 && parts[3] != "connected") return false;
    spec->address = *address;
    spec->name = parts[1];
    spec->connected = parts.size() == 4;
    return true;
}

int fail(const platform::Error &error) {
    std::fprintf(stderr, "corvel-btd: %s\n", error.localizedDescription().c_str());
    return 1;
}

int list() {
    platform::Error error;
    auto states = bt::deviceStates(&error);
    if (!error.domain().empty()) return fail(error);
    for (const auto &s : states)
        std::printf("%s  \"%s\"  services 0x%x  connected 0x%x%s%s\n", bt::addressToString(s.address).c_str(),
                    s.name.c_str(), s.services, s.connectedServices, s.registered ? "  registered" : "",
                    s.plugged ? "  plugged" : "");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-btd");
    std::vector<bt::DeviceSpec> devices;
    std::string chip = "CSR";
    frame.setOptions("[--device <address>,<name>,<services>[,connected]]... [--chip <chip>]", [&devices, &chip](const auto &options) {
        for (size_t i = 0; i < options.size(); i += 2) {
            if (options[i] == "--chip" && i + 1 < options.size()) {
                // A misspelt chip is bad use, not a stack on another chip than it says.
                if (!bt::ControllerModel().setChip(options[i + 1])) {
                    std::fprintf(stderr, "corvel-btd: unknown controller chip %s\n", options[i + 1].c_str());
                    return false;
                }
                chip = options[i + 1];
                continue;
            }
            bt::DeviceSpec spec;
            if (options[i] != "--device" || i + 1 >= options.size() || !parseDevice(options[i + 1], &spec)) {
                std::fprintf(stderr, "corvel-btd: a device is --device <address>,<name>,<services>[,connected]\n");
                return false;
            }
            devices.push_back(spec);
        }
        return true;
    });
    frame.addVerb("list", "", 0, 0, [](const auto &) { return list(); });
    frame.addOnOffVerb("power", [](bool on) {
        platform::Error error;
        return bt::setModulePower(on, &error) ? 0 : fail(error);
    });
    frame.addVerb("connect", "<address> <services>", 2, 2, [&frame](const auto &a) {
        uint32_t services = 0;
        if (!parseNumber(a[1], &services)) return frame.usage();
        auto address = bt::addressFromString(a[0]);
        if (!address) {
            std::fprintf(stderr, "corvel-btd: not an address: %s\n", a[0].c_str());
            return 2;
        }
        platform::Error error;
        return bt::setConnectedServices(*address, services, &error) ? 0 : fail(error);
    });
    frame.addVerb("le-list", "", 0, 0, [](const auto &) {
        platform::Error error;
        auto all = bt::leAdvertisers(&error);
        if (!error.domain().empty()) return fail(error);
        for (const auto &a : all) {
            std::printf("\"%s\"", a.localName.c_str());
            for (const auto &u : a.serviceUUIDs) std::printf("  %s", u.c_str());
            std::printf("\n");
        }
        return 0;
    });
    auto confirm = [&frame](const std::string &peer, const std::string &text) {
        uint32_t passkey = 0;
        if (!parsePasskey(text, &passkey)) return frame.usage();
        platform::Error error;
        return bt::leConfirmPairing(peer, passkey, &error) ? 0 : fail(error);
    };
    frame.addVerb("le-pair", "<name> [<passkey>]", 1, 2, [confirm, &frame](const auto &a) {
        // A mistyped passkey is refused before the peripheral is asked to pair.
        uint32_t passkey = 0;
        if (a.size() == 2 && !parsePasskey(a[1], &passkey)) return frame.usage();
        platform::Error error;
        auto peer = bt::leRequestPairing(a[0], &error);
        if (!peer) return fail(error);
        std::printf("%s\n", peer->c_str());
        std::fflush(stdout);
        return a.size() == 2 ? confirm(*peer, a[1]) : 0;
    });
    frame.addVerb("le-confirm", "<peer> <passkey>", 2, 2, [confirm](const auto &a) { return confirm(a[0], a[1]); });
    frame.addVerb("le-receive", "<peer> <endpoint> <file>", 3, 3, [](const auto &a) {
        platform::Error error;
        platform::FileDescriptor pipe = bt::leOpenPipe(a[0], a[1], nullptr, &error);
        if (!pipe.valid()) return fail(error);
        const int out = open(a[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::fprintf(stderr, "corvel-btd: cannot write %s\n", a[2].c_str());
            return 1;
        }
        char buffer[8192];
        size_t total = 0;
        // What the pipe gave and the file did not take is a failure, not a short file.
        auto failed = [&](const std::string &what) {
            std::fprintf(stderr, "corvel-btd: %s after %zu bytes: %s\n", what.c_str(), total, std::strerror(errno));
            close(out);
            return 1;
        };
        for (;;) {
            const ssize_t n = read(pipe.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed("the pipe failed");
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t wrote = write(out, buffer + done, size_t(n - done));
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) return failed("cannot write " + a[2]);
                done += wrote;
                total += size_t(wrote);
            }
        }
        if (close(out) != 0) {
            std::fprintf(stderr, "corvel-btd: cannot write %s: %s\n", a[2].c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("%zu bytes\n", total);
        return 0;
    });
    return frame.serve(argc, argv, [&devices, &chip](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(bt::kServiceName, "com.ovrin.corvel-btd.stack", error);
        auto server = listener ? bt::BluetoothServer::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        for (const auto &d : devices) server->addDevice(d);
        // The controller's serial line, for RadioConsole and the tools that
        // drive the controller directly.
        std::error_code ec;
        std::filesystem::create_directories(platform::paths::resolve("/dev"), ec);
        for (const char *node : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"}) {
            const int fd = open(platform::paths::resolve(node).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd >= 0) close(fd);
        }
        std::shared_ptr<bt::SimulatedController> controller = bt::SimulatedController::create();
        if (controller && !controller->setChip(chip)) daemon.log().error("unknown controller chip %s", chip.c_str());
        if (controller)
            daemon.log().notice("Simulated controller %s on %s", chip.c_str(), bt::SimulatedController::kDefaultControl);
        daemon.log().notice("Serving with %zu device(s)", devices.size());
        daemon.atStop([server, controller]() mutable {
            server->cancel();
            controller.reset();
        });
        return true;
    });
}
