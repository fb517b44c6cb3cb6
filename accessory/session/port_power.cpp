#include "accessory/session/port_power.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "accessory/session/logging.h"

namespace accessory {
namespace {

using platform::log::Level;

// A failed call on the accessory-port manager: a service that is not
// attached is an info line, anything else an error.
void logPowerFailure(const char *function, int line, const char *operation, uint32_t status) {
    Acp2DefaultLog().write(status == kAcp2PowerServiceNotAttached ? Level::Info : Level::Error,
                           platform::format("%s:%s:%d %s failed: 0x%08X", "Acp2PortPower.cpp", function, line,
                                            operation, status));
}

std::once_flag gSleepSupportOnce;
std::atomic<bool> gSleepSupported{false};

}  // namespace

uint16_t PowerDefaultCurrentForPort(const Acp2Port &port) {
    return port.PortType() == kAcp2PortTypeStellanUART ? 500 : 100;
}

uint16_t PowerGetCurrentLimit(const Acp2Port &port) {
    (void)port;
    logPowerFailure(__func__, __LINE__, "read the current limit of power mode 4", kAcp2PowerServiceNotAttached);
    return 0;
}

bool PowerIsPowerDuringSleepSupported(uint32_t service) {
    std::call_once(gSleepSupportOnce, [service] {
        (void)service;
        logPowerFailure(__func__, __LINE__, "read power during sleep support", kAcp2PowerServiceNotAttached);
        gSleepSupported = false;
    });
    return gSleepSupported.load();
}

void PowerSetPowerDuringSleep(uint32_t service, bool on) {
    (void)service;
    logPowerFailure(__func__, __LINE__, on ? "switch power during sleep on" : "switch power during sleep off",
                    kAcp2PowerServiceNotAttached);
}

// No battery monitor feeds the process's battery state yet.
bool PowerIsExternalChargerConnected() { return false; }

void resetACPConnection() {
    Acp2DefaultLog().write(Level::Fault,
                           platform::format("Could not get the accessory port manager service for port 1 "
                                            "(%s:%s:%d): 0x%08X",
                                            "Acp2Connection.m", __func__, __LINE__, kAcp2PowerServiceNotAttached));
}

}  // namespace accessory
