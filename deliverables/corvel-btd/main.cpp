// corvel-btd: the Bluetooth stack stand-in (platform/bluetooth/bluetooth.h
// has the protocol). There is no radio: devices are simulated.
//
//   corvel-btd [--device <address>,<name>,<services>[,connected]]...
//                                  serves "com.ovrin.corvel-btd" with these devices
//   corvel-btd list                prints the devices the stack knows
//   corvel-btd power on|off        switches the module
//   corvel-btd connect <address> <services>
//                                  connects exactly these profiles of a device
//
// It stops on SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"

namespace bt = platform::bluetooth;

namespace {

bool parseNumber(const std::string &text, uint32_t *out) {
    char *end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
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

int control(int argc, char **argv) {
    const std::string command = argv[1];
    platform::Error error;
    if (command == "list" && argc == 2) {
        auto states = bt::deviceStates(&error);
        if (!error.domain().empty()) return fail(error);
        for (const auto &s : states)
            std::printf("%s  \"%s\"  services 0x%x  connected 0x%x%s%s\n", bt::addressToString(s.address).c_str(),
                        s.name.c_str(), s.services, s.connectedServices, s.registered ? "  registered" : "",
                        s.plugged ? "  plugged" : "");
        return 0;
    }
    if (command == "power" && argc == 3 && (std::string(argv[2]) == "on" || std::string(argv[2]) == "off"))
        return bt::setModulePower(std::string(argv[2]) == "on", &error) ? 0 : fail(error);
    uint32_t services = 0;
    if (command == "connect" && argc == 4 && parseNumber(argv[3], &services)) {
        auto address = bt::addressFromString(argv[2]);
        if (!address) {
            std::fprintf(stderr, "corvel-btd: not an address: %s\n", argv[2]);
            return 2;
        }
        return bt::setConnectedServices(*address, services, &error) ? 0 : fail(error);
    }
    std::fprintf(stderr, "usage: corvel-btd [--device <address>,<name>,<services>[,connected]]... | list | "
                         "power on|off | connect <address> <services>\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<bt::DeviceSpec> devices;
    if (argc > 1 && std::string(argv[1]) != "--device") return control(argc, argv);
    for (int i = 1; i < argc; i += 2) {
        bt::DeviceSpec spec;
        if (std::string(argv[i]) != "--device" || i + 1 >= argc || !parseDevice(argv[i + 1], &spec)) {
            std::fprintf(stderr, "corvel-btd: a device is --device <address>,<name>,<services>[,connected]\n");
            return 2;
        }
        devices.push_back(spec);
    }

    platform::log::Handle log("com.ovrin.corvel-btd", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    platform::Error error;
    auto listener = platform::launch::ServiceListener::create(
        bt::kServiceName, platform::dispatch::Queue::createSerial("com.ovrin.corvel-btd.stack"), &error);
    auto server = listener ? bt::BluetoothServer::createWithListener(listener->listener()) : nullptr;
    if (!server) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    for (const auto &d : devices) server->addDevice(d);
    log.notice("Serving with %zu device(s)", devices.size());
    platform::dispatch::RunLoop::main().run();
    server->cancel();
    log.notice("Stopped");
    return 0;
}
