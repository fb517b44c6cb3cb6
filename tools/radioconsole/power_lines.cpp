#include "tools/radioconsole/power_lines.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/devreg/devreg.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/transport.h"

namespace tools {
namespace {

namespace dr = platform::devreg;

int gPowerFd = -1;
int gResetFd = -1;
int gWakeFd = -1;
dr::io_connect_t gMgmt = dr::IO_OBJECT_NULL;
bool gMgmtMissing = false;

std::string node_path(const char *node) { return platform::paths::resolve(node); }

bool hold(int *fd, const char *node, const char *what) {
    if (*fd >= 0) return true;
    *fd = open(node_path(node).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (*fd < 0) {
        tool_log().error("radioconsole: %s failed: error %d", what, errno);
        return false;
    }
    return true;
}

void release(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool power_node_exists() {
    struct stat st;
    return lstat(node_path("/dev/btpoweroff").c_str(), &st) == 0;
}

bool registry_transport() { return transport_kind() == kTransportKindRegistry; }

// The pulse's hold: ms less the 10 ms the line takes to settle.
void pulse_wait(long ms) {
    // Counted in milliseconds: a pulse of any length held, none overflowing.
    if (ms > 10) std::this_thread::sleep_for(std::chrono::milliseconds(ms - 10));
}

int mgmt_call(uint32_t method, const char *caller, const char *calling, const char *done) {
    const int connected = ovrinbt_mgmt_connect();
    if (connected != 0) {
        mgmt_log().error("%s: ovrinbt_mgmt_connect returned 0x%08X\n", caller, connected);
        return connected;
    }
    mgmt_log().notice("%s: Calling method %s!\n", caller, calling);
    const dr::IOReturn result = dr::IOConnectCallScalarMethod(gMgmt, method, nullptr, 0, nullptr, nullptr);
    if (result != dr::kIOReturnSuccess) {
        mgmt_log().error("%s: IOConnectCallMethod returned 0x%08X\n", caller, static_cast<unsigned>(result));
        return result;
    }
    mgmt_log().notice("%s: %s\n", caller, done);
    return 0;
}

}  // namespace

int ovrinbt_mgmt_connect() {
    if (gMgmt != dr::IO_OBJECT_NULL) return 0;
    if (gMgmtMissing) return 5;
    const dr::io_service_t service =
        dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceNameMatching("OvrinBTMgmt"));
    if (service == dr::IO_OBJECT_NULL) {
        gMgmtMissing = true;
        return 5;
    }
    const dr::IOReturn result = dr::IOServiceOpen(service, 0, &gMgmt);
    dr::IOObjectRelease(service);
    if (result != dr::kIOReturnSuccess) {
        gMgmt = dr::IO_OBJECT_NULL;
        mgmt_log().error("ovrinbt_mgmt_connect: IOServiceOpen returned 0x%08X\n", static_cast<unsigned>(result));
        return 5;
    }
    mgmt_log().notice("ovrinbt_mgmt_connect: Service %s connected!\n", "OvrinBTMgmt");
    return 0;
}

int ovrinbt_power_on() {
    return mgmt_call(0, "ovrinbt_power_on", "kOvrinBTMgmtPowerOn", "BT device powered on/reset!");
}

int ovrinbt_power_off() {
    return mgmt_call(1, "ovrinbt_power_off", "kOvrinBTMgmtPowerOff", "BT device powered off!");
}

void power_line_off() {
    if (registry_transport()) {
        if (const int result = ovrinbt_power_off(); result != 0)
            tool_log().error("radioconsole: power off failed: error 0x%08X", static_cast<unsigned>(result));
        return;
    }
    hold(&gPowerFd, "/dev/btpoweroff", "reg on");
}

void power_line_on() {
    if (registry_transport()) {
        if (const int result = ovrinbt_power_on(); result != 0)
            tool_log().error("radioconsole: power on failed: error 0x%08X", static_cast<unsigned>(result));
        return;
    }
    release(&gPowerFd);
}

void reset_power_lines() {
    release(&gPowerFd);
    release(&gResetFd);
    release(&gWakeFd);
    if (gMgmt != dr::IO_OBJECT_NULL) dr::IOServiceClose(gMgmt);
    gMgmt = dr::IO_OBJECT_NULL;
    gMgmtMissing = false;
}

bool hold_reset_line() { return hold(&gResetFd, "/dev/btreset", "reset"); }
void release_reset_line() { release(&gResetFd); }
bool hold_wake_line() { return hold(&gWakeFd, "/dev/btwake", "wake"); }
void release_wake_line() { release(&gWakeFd); }

int radioconsole_command_power(int argc, char **argv, std::string *) {
    const bool on = argc > 1 && strcmp(argv[1], "on") == 0;
    const bool off = argc > 1 && strcmp(argv[1], "off") == 0;
    if (!on && !off) {
        tool_log().error("usage: power [on|off]");
        return 1;
    }
    if (registry_transport() || power_node_exists()) on ? power_line_on() : power_line_off();
    tool_log().notice("bluetooth power is now %s", on ? "ON" : "OFF");
    return 0;
}

int radioconsole_command_reset(int argc, char **argv, std::string *) {
    const char *word = argc > 1 ? argv[1] : "";
    if (strcmp(word, "on") == 0) {
        if (power_node_exists()) power_line_off();
        tool_log().notice("bluetooth reset is now ON");
        return 0;
    }
    if (strcmp(word, "off") == 0) {
        if (power_node_exists()) power_line_on();
        tool_log().notice("bluetooth reset is now OFF");
        return 0;
    }
    if (strcmp(word, "pulse") == 0) {
        if (argc < 3) return 0;
        const long ms = strtol(argv[2], nullptr, 0);
        if (power_node_exists()) {
            power_line_off();
            pulse_wait(ms);
            power_line_on();
            tool_log().notice("bluetooth reset was pulsed %d ms", static_cast<int>(ms < 10 ? 10 : ms));
        }
        return 0;
    }
    tool_log().info("usage: reset [on|off|pulse ms]");
    return strcmp(word, "-h") == 0 ? 0 : 1;
}

int radioconsole_command_wake(int argc, char **argv, std::string *) {
    const char *word = argc > 1 ? argv[1] : "";
    if (strcmp(word, "on") == 0) {
        hold_wake_line();
        return 0;
    }
    if (strcmp(word, "off") == 0) {
        release_wake_line();
        return 0;
    }
    if (strcmp(word, "pulse") == 0) {
        if (argc < 3) return 0;
        const long ms = strtol(argv[2], nullptr, 0);
        release_wake_line();
        hold_wake_line();
        pulse_wait(ms);
        release_wake_line();
        tool_log().notice("bluetooth wake was pulsed %d ms", static_cast<int>(ms < 10 ? 10 : ms));
        return 0;
    }
    tool_log().info("usage: wake [on|off|pulse ms]");
    return strcmp(word, "-h") == 0 ? 0 : 1;
}

}  // namespace tools
