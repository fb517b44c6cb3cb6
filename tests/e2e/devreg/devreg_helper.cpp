// The peers of the device-registry end-to-end tests, one program with a mode
// per role. Each tells the test what happened through files it writes
// whole (a temporary file renamed into place).
//
//   publish-echo DIR     owns "E2EEchoDevice": selector 1 echoes reversed, 2
//                        fails with kIOReturnNotPermitted, 3 waits for
//                        DIR/release; DIR/published, DIR/in-slow and DIR/closed
//                        tell the test where it is. Runs until SIGTERM.
//   call-slow DIR        opens it and calls selector 3 (DIR/calling first)
//   nvram-set NAME VALUE sets an NVRAM variable; exit 0 when allowed
//   reboot               asks for a reboot; exit 0 when recorded
//   power ack|silent F   registers for system power, writes each message to
//                        F, and acknowledges them (ack) or never (silent)
//   hid-client F N       waits for a sensor HID device, reads its feature
//                        report 214, counts N input reports, writes F, exits
//   launch-probe F       takes its matching launch event, writes it to F, exits

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/devreg/devreg.h"
#include "platform/devreg/launch_events.h"
#include "platform/devreg/power.h"
#include "platform/devreg/publisher.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/hid/hid_device.h"

namespace {

using namespace platform;
using namespace platform::devreg;
using namespace std::chrono_literals;

void writeWhole(const std::string &path, const std::string &text) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    std::rename(temp.c_str(), path.c_str());
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int runUntilStopped() {
    dispatch::RunLoop::main().run();
    return 0;
}

int publishEcho(const std::string &dir) {
    PublishSpec spec;
    spec.className = "E2EEchoDevice";
    spec.superclasses = {"IOService"};
    spec.userClients[0] = {1, 2};
    std::atomic<int> closes{0};
    PublishedEntry::Handlers h;
    h.open = [](uint64_t, uint32_t, const EntryCaller &) { return kIOReturnSuccess; };
    h.close = [&closes, dir](uint64_t) { writeWhole(dir + "/closed", std::to_string(++closes)); };
    h.call = [dir](const UserClientCall &call, const EntryCaller &caller) {
        UserClientResult r;
        switch (call.selector) {
            case 1:
                r.scalars.assign(call.scalars.rbegin(), call.scalars.rend());
                r.scalars.push_back(static_cast<uint64_t>(caller.pid));
                r.scalars.resize(std::min<size_t>(r.scalars.size(), call.scalarOutputs));
                r.structure.assign(call.structure.rbegin(), call.structure.rend());
                r.structure.resize(std::min<size_t>(r.structure.size(), call.structureOutputSize));
                return r;
            case 2:
                r.status = kIOReturnNotPermitted;
                return r;
            case 3: {
                writeWhole(dir + "/in-slow", "1");
                auto deadline = std::chrono::steady_clock::now() + 30s;
                while (!exists(dir + "/release") && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(5ms);
                return r;
            }
            default:
                r.status = kIOReturnUnsupported;
                return r;
        }
    };
    IOReturn status = kIOReturnError;
    auto entry = PublishedEntry::publish(spec, h, nullptr, &status);
    if (!entry) {
        std::fprintf(stderr, "devreg_helper: publish: %s\n", ioReturnName(status));
        return 1;
    }
    writeWhole(dir + "/published", std::to_string(entry->entryID()));
    return runUntilStopped();
}

int callSlow(const std::string &dir) {
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("E2EEchoDevice"));
    io_connect_t connect = IO_OBJECT_NULL;
    if (!service || IOServiceOpen(service, 0, &connect) != kIOReturnSuccess) return 1;
    writeWhole(dir + "/calling", "1");
    IOReturn status = IOConnectCallScalarMethod(connect, 3, nullptr, 0, nullptr, nullptr);
    std::printf("%s\n", ioReturnName(status));
    return 0;
}

int nvramSet(const std::string &name, const std::string &value) {
    io_registry_entry_t options = IORegistryEntryFromPath(kIOMasterPortDefault, kIODeviceTreeOptionsPath);
    if (!options) return 2;
    IOReturn status = IORegistryEntrySetCFProperty(options, name, Value(value));
    std::printf("%s\n", ioReturnName(status));
    return status == kIOReturnSuccess ? 0 : 1;
}

int askReboot() {
    if (reboot3(kReboot3FullRestart) == 0) return 0;
    std::printf("%s\n", std::strerror(errno));
    return 1;
}

int power(bool ack, const std::string &file) {
    std::mutex mutex;
    std::string log;
    std::atomic<io_connect_t> root{IO_OBJECT_NULL};
    IONotificationPortRef port;
    io_object_t notifier = IO_OBJECT_NULL;
    io_connect_t r = IORegisterForSystemPower(
        &port,
        [&](io_service_t, uint32_t message, intptr_t argument) {
            {
                std::lock_guard lock(mutex);
                char line[32];
                std::snprintf(line, sizeof(line), "0x%08x\n", message);
                log += line;
                writeWhole(file, log);
            }
            if (ack && (message == kIOMessageCanSystemSleep || message == kIOMessageSystemWillSleep))
                IOAllowPowerChange(root.load(), argument);
        },
        &notifier);
    if (!r) return 1;
    root = r;
    IONotificationPortSetDispatchQueue(port, dispatch::Queue::createSerial("power-client"));
    {
        std::lock_guard lock(mutex);
        log = "ready\n";
        writeWhole(file, log);
    }
    return runUntilStopped();
}

int hidClient(const std::string &file, int wanted) {
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    Value matching = IOServiceMatching(kIOHIDDeviceClass);
    matching.set(hid::kIOHIDPrimaryUsagePageKey, Value(0xFF00));
    std::mutex mutex;
    std::shared_ptr<hid::HIDDevice> device;
    std::atomic<int> reports{0};
    size_t featureLength = 0;
    auto take = [&](io_iterator_t it) {
        while (io_object_t service = IOIteratorNext(it)) {
            std::lock_guard lock(mutex);
            if (!device) {
                device = hid::HIDDevice::create(service);
                if (device && device->open() == kIOReturnSuccess) {
                    uint8_t report[64];
                    size_t length = sizeof(report);
                    if (device->getReport(hid::kIOHIDReportTypeFeature, 214, report, &length) == kIOReturnSuccess)
                        featureLength = length;
                    device->registerInputReportCallback(
                        [&](IOReturn, uint32_t, const uint8_t *, size_t, uint64_t) { ++reports; });
                    writeWhole(file + ".open", "1");
                }
            }
            IOObjectRelease(service);
        }
    };
    io_iterator_t notification = IO_OBJECT_NULL;
    if (IOServiceAddMatchingNotification(port, kIOFirstMatchNotification, matching, take, &notification) !=
        kIOReturnSuccess)
        return 1;
    take(notification);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (reports < wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mutex);
    writeWhole(file, "reports " + std::to_string(reports.load()) + " feature " + std::to_string(featureLength));
    return reports >= wanted ? 0 : 2;
}

int launchProbe(const std::string &file) {
    std::atomic<bool> done{false};
    bool ok = setEventStreamHandler(kMatchingEventStream, nullptr, [&](const Value &event) {
        writeWhole(file, event.get("name")->stringValue() + " " +
                             std::to_string(event.get(kIOMatchLaunchServiceIDKey)->uintValue()));
        done = true;
    });
    if (!ok) return 1;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish-echo" && argc == 3) return publishEcho(argv[2]);
    if (mode == "call-slow" && argc == 3) return callSlow(argv[2]);
    if (mode == "nvram-set" && argc == 4) return nvramSet(argv[2], argv[3]);
    if (mode == "reboot" && argc == 2) return askReboot();
    if (mode == "power" && argc == 4) return power(std::string(argv[2]) == "ack", argv[3]);
    if (mode == "hid-client" && argc == 4) return hidClient(argv[2], std::atoi(argv[3]));
    if (mode == "launch-probe" && argc == 3) return launchProbe(argv[2]);
    std::fprintf(stderr, "devreg_helper: unknown mode\n");
    return 64;
}
