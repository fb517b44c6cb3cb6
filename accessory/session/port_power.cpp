#include "accessory/session/port_power.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "accessory/session/logging.h"
#include "platform/devreg/accessory_port.h"
#include "platform/devreg/devreg.h"
#include "platform/notify/center.h"

namespace accessory {
namespace {

using platform::Value;
using platform::log::Level;
namespace devreg = platform::devreg;

// A failed call on the accessory-port manager: a service that is not
// attached is an info line, anything else an error.
void logPowerFailure(const char *function, int line, const char *operation, uint32_t status) {
    Acp2DefaultLog().write(status == kAcp2PowerServiceNotAttached ? Level::Info : Level::Error,
                           platform::format("%s:%s:%d %s failed: 0x%08X", "Acp2PortPower.cpp", function, line,
                                            operation, status));
}

// A registry entry that has gone (or never was) answers as not attached.
uint32_t normalised(devreg::IOReturn status) {
    return status == devreg::kIOReturnNoDevice || status == devreg::kIOReturnNotFound ? kAcp2PowerServiceNotAttached
                                                                                      : static_cast<uint32_t>(status);
}

// One property of the port's manager, or nothing (logged) when it cannot be read.
std::optional<Value> readProperty(uint32_t service, const char *key, const char *function, int line,
                                  const char *operation) {
    if (service == 0) {
        logPowerFailure(function, line, operation, kAcp2PowerServiceNotAttached);
        return std::nullopt;
    }
    Value properties;
    const devreg::IOReturn status = devreg::IORegistryEntryCreateCFProperties(service, &properties);
    if (status != devreg::kIOReturnSuccess) {
        logPowerFailure(function, line, operation, normalised(status));
        return std::nullopt;
    }
    const Value *value = properties.get(key);
    if (!value) {
        logPowerFailure(function, line, operation, static_cast<uint32_t>(devreg::kIOReturnUnsupported));
        return std::nullopt;
    }
    return *value;
}

uint16_t readMilliamps(uint32_t service, const char *key, const char *function, int line, const char *operation) {
    auto value = readProperty(service, key, function, line, operation);
    if (!value) return 0;
    const int64_t n = value->intValue(0);
    return n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

// Opens the manager for the set and closes it afterwards: 0 or 22.
int writeProperty(uint32_t service, const char *key, Value value, const char *function, int line,
                  const char *operation) {
    if (service == 0) {
        logPowerFailure(function, line, operation, kAcp2PowerServiceNotAttached);
        return kAcp2PowerSetFailed;
    }
    devreg::io_connect_t connect = 0;
    devreg::IOReturn status = devreg::IOServiceOpen(service, 0, &connect);
    if (status != devreg::kIOReturnSuccess) {
        logPowerFailure(function, line, operation, normalised(status));
        return kAcp2PowerSetFailed;
    }
    status = devreg::IORegistryEntrySetCFProperty(service, key, value);
    devreg::IOServiceClose(connect);
    if (status != devreg::kIOReturnSuccess) {
        logPowerFailure(function, line, operation, normalised(status));
        return kAcp2PowerSetFailed;
    }
    return 0;
}

uint16_t currentLimitOfMode(uint32_t service, int64_t mode, const char *function, int line) {
    auto limits = readProperty(service, devreg::kAccPortPowerModeCurrentLimits, function, line,
                               "read the power mode current limits");
    if (!limits) return 0;
    const Value *limit = limits->isArray() && mode >= 0 ? limits->at(static_cast<size_t>(mode)) : nullptr;
    if (!limit) {
        logPowerFailure(function, line, "read the power mode current limit", devreg::kIOReturnBadArgument);
        return 0;
    }
    const int64_t n = limit->intValue(0);
    return n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

std::once_flag gSleepSupportOnce;
std::atomic<bool> gSleepSupported{false};

void post(const char *name) { platform::notify::Center::defaultCenter().post(name); }

// The battery state of the process: written on the battery queue only,
// read from anywhere.
struct BatteryState {
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.batteryQ");
    std::atomic<int64_t> currentCapacity{0}, maxCapacity{0};
    std::atomic<bool> external{false}, charging{false};
    std::atomic<uint8_t> level{0};
    bool force = false;       // on queue
    bool registered = false;  // on queue
    devreg::IONotificationPortRef port;
    devreg::io_iterator_t matching = 0;
    std::vector<devreg::io_object_t> watched;
};

BatteryState &battery() {
    static auto *state = new BatteryState;  // reached by registry callbacks until exit
    return *state;
}

uint8_t chargeLevel(int64_t current, int64_t maximum) {
    // A capacity above the maximum (or below zero) would give a level past
    // 100 or one wrapped by the 8-bit cut; one near the top of the range
    // overflows 64 bits on its way to a percentage, so it is widened.
    if (maximum <= 0 || current <= 0) return 0;
    if (current >= maximum) return 100;
    return static_cast<uint8_t>(static_cast<__int128>(current) * 100 / maximum);
}

void updateBatteryStateOnQueue(uint32_t service) {
    BatteryState &b = battery();
    Value properties;
    if (devreg::IORegistryEntryCreateCFProperties(service, &properties) != devreg::kIOReturnSuccess) return;
    const int64_t current = properties.get("CurrentCapacity") ? properties.get("CurrentCapacity")->intValue(0) : 0;
    const int64_t maximum = properties.get("MaxCapacity") ? properties.get("MaxCapacity")->intValue(0) : 0;
    const bool external = properties.get("ExternalConnected") && properties.get("ExternalConnected")->boolValue();
    bool charging = properties.get("IsCharging") && properties.get("IsCharging")->boolValue();
    // A full battery on its charger is charged, not charging.
    if (external && charging && current == maximum) charging = false;
    const uint8_t level = chargeLevel(current, maximum);

    const bool externalChanged = b.external.exchange(external) != external;
    const bool chargingChanged = b.charging.exchange(charging) != charging;
    const bool levelChanged = b.level.exchange(level) != level;
    b.currentCapacity = current;
    b.maxCapacity = maximum;
    if (externalChanged || b.force) post(kAcp2PowerInfoChangeIsExternalChargerConnected);
    if (chargingChanged || b.force) post(kAcp2PowerInfoChangeBatteryChargingState);
    if (levelChanged || b.force) post(kAcp2PowerInfoChangeBatteryChargeLevel);
    b.force = false;
}

void powerSourcesMatched(devreg::io_iterator_t iterator) {
    BatteryState &b = battery();
    while (devreg::io_object_t service = devreg::IOIteratorNext(iterator)) {
        updateBatteryStateOnQueue(service);
        devreg::io_object_t interest = 0;
        const devreg::IOReturn status = devreg::IOServiceAddInterestNotification(
            b.port, service, devreg::kIOGeneralInterest,
            [](devreg::io_service_t source, uint32_t message, intptr_t) {
                if (message == devreg::kIOPMMessageBatteryStatusHasChanged) updateBatteryStateOnQueue(source);
            },
            &interest);
        if (status == devreg::kIOReturnSuccess) b.watched.push_back(interest);
        else
            logPowerFailure(__func__, __LINE__, "watch the power source", static_cast<uint32_t>(status));
        b.watched.push_back(service);
    }
}

}  // namespace

uint16_t PowerGetAvailableCurrent(const Acp2Port &port) {
    return readMilliamps(port.IoService(), devreg::kAccPortUSBCurrentLimit, __func__, __LINE__,
                         "read the USB current limit");
}

int PowerSetAvailableCurrent(const Acp2Port &port, uint16_t current) {
    return writeProperty(port.IoService(), devreg::kAccPortUSBCurrentLimitBase, Value(int64_t{current}), __func__,
                         __LINE__, "set the USB current limit base");
}

int PowerSetDeviceBatteryChargingState(const Acp2Port &port, bool charge) {
    return writeProperty(port.IoService(), devreg::kAccPortBatteryPackMode, Value(!charge), __func__, __LINE__,
                         "set the battery pack mode");
}

bool PowerGetDeviceBatteryChargingState(const Acp2Port &port) {
    auto mode = readProperty(port.IoService(), devreg::kAccPortBatteryPackMode, __func__, __LINE__,
                             "read the battery pack mode");
    return mode && !mode->boolValue(false);
}

int PowerSetAccessoryChargingCurrent(const Acp2Port &port, uint16_t current) {
    return writeProperty(port.IoService(), devreg::kAccPortAccessoryUsedCurrent, Value(int64_t{current}), __func__,
                         __LINE__, "set the accessory used current");
}

uint16_t PowerGetAccessoryChargingCurrent(const Acp2Port &port) {
    auto mode = readProperty(port.IoService(), devreg::kAccPortActivePowerMode, __func__, __LINE__,
                             "read the active power mode");
    if (!mode) return 0;
    return currentLimitOfMode(port.IoService(), mode->intValue(-1), __func__, __LINE__);
}

uint16_t PowerGetReserveCurrent(const Acp2Port &port) {
    auto offset = readProperty(port.IoService(), devreg::kAccPortUSBCurrentOffset, __func__, __LINE__,
                               "read the USB current limit offset");
    if (!offset) return 0;
    const int64_t n = offset->intValue(0);
    // Compared before negating: the most negative value has no positive twin.
    if (n < -0xFFFF || n > 0xFFFF) return 0xFFFF;
    return static_cast<uint16_t>(n < 0 ? -n : n);
}

int PowerSetReserveCurrent(const Acp2Port &port, uint16_t current) {
    return writeProperty(port.IoService(), devreg::kAccPortUSBCurrentOffset, Value(-int64_t{current}), __func__,
                         __LINE__, "set the USB current offset");
}

uint16_t PowerGetChargerCurrent(const Acp2Port &port) {
    return readMilliamps(port.IoService(), devreg::kAccPortUSBCurrentLimitBase, __func__, __LINE__,
                         "read the USB current limit base");
}

uint16_t PowerGetChargerVoltage(const Acp2Port &port) {
    return readMilliamps(port.IoService(), devreg::kAccPortUSBChargingVoltage, __func__, __LINE__,
                         "read the USB charging voltage");
}

uint16_t PowerDefaultCurrentForPort(const Acp2Port &port) {
    return port.PortType() == kAcp2PortTypeStellanUART ? 500 : 100;
}

uint16_t PowerGetCurrentLimit(const Acp2Port &port) { return currentLimitOfMode(port.IoService(), 4, __func__, __LINE__); }

bool PowerIsPowerDuringSleepSupported(uint32_t service) {
    std::call_once(gSleepSupportOnce, [service] {
        auto supported = readProperty(service, devreg::kAccPortSupportsPowerDuringSleep, __func__, __LINE__,
                                      "read power during sleep support");
        gSleepSupported = supported && supported->boolValue(false);
    });
    return gSleepSupported.load();
}

void PowerSetPowerDuringSleep(uint32_t service, bool on) {
    writeProperty(service, devreg::kAccPortPowerDuringSleep, Value(on), __func__, __LINE__,
                  on ? "switch power during sleep on" : "switch power during sleep off");
}

uint32_t PowerCopyAccessoryPortService(int32_t portNumber) {
    if (portNumber == 0) return 0;
    Value matching = devreg::IOServiceMatching(devreg::kAccessoryPortManagerClass);
    matching.set(devreg::kAccPortPortNumber, Value(int64_t{portNumber}));
    return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
}

bool PowerDisableAccPowerForSleep(uint32_t service) {
    if (service == 0) return false;
    devreg::io_connect_t connect = 0;
    devreg::IOReturn status = devreg::IOServiceOpen(service, 0, &connect);
    if (status != devreg::kIOReturnSuccess) {
        logPowerFailure(__func__, __LINE__, "open the port for sleep", normalised(status));
        return false;
    }
    bool off = false;
    const Value keeps = devreg::IORegistryEntryCreateCFProperty(service, devreg::kAccPortPowerDuringSleep);
    if (!keeps.boolValue(false)) {
        status = devreg::IORegistryEntrySetCFProperty(service, devreg::kAccPortAccessoryPowerMode, Value(1));
        if (status == devreg::kIOReturnSuccess) off = true;
        else
            logPowerFailure(__func__, __LINE__, "switch accessory power off for sleep", normalised(status));
    }
    devreg::IOServiceClose(connect);
    return off;
}

void __accessoryPortManagerInterest(const Acp2Port *port, uint32_t service, uint32_t messageType, intptr_t) {
    if (!port) {
        Acp2DefaultLog().write(Level::Error, platform::format("ERROR - %s:%s - %d Invalid port in callback\n",
                                                              "Acp2PortPower.cpp", __func__, __LINE__));
        return;
    }
    if (service == 0) {
        Acp2DefaultLog().write(Level::Error, platform::format("ERROR - %s:%s - %d Invalid service in callback\n",
                                                              "Acp2PortPower.cpp", __func__, __LINE__));
        return;
    }
    switch (messageType) {
        case devreg::kAccPortMessageAccessoryPowerChanged:
            post(kAcp2PowerInfoChangeAccessoryChargingCurrent);
            break;
        case devreg::kAccPortMessageUSBCurrentChanged:
            post(kAcp2PowerInfoChangeChargerPower);
            post(kAcp2PowerInfoChangeReserveCurrent);
            post(kAcp2PowerInfoChangeSiphoningCurrent);
            post(kAcp2PowerInfoChangeAvailableCurrentForDevice);
            break;
        case devreg::kAccPortMessageBatteryPackModeChanged:
            post(kAcp2PowerInfoChangeDeviceBatteryChargingState);
            break;
        default: break;
    }
}

void PowerStartPowerSourceNotifications() {
    BatteryState &b = battery();
    b.queue->sync([&b] {
        b.force = true;
        if (!b.registered) {
            b.port = devreg::IONotificationPortCreate(0);
            if (!b.port) return;
            devreg::IONotificationPortSetDispatchQueue(b.port, b.queue);
            const devreg::IOReturn status = devreg::IOServiceAddMatchingNotification(
                b.port, devreg::kIOFirstMatchNotification, devreg::IOServiceMatching(devreg::kIOPMPowerSourceClass),
                powerSourcesMatched, &b.matching);
            if (status != devreg::kIOReturnSuccess) {
                logPowerFailure(__func__, __LINE__, "watch the power sources", static_cast<uint32_t>(status));
                devreg::IONotificationPortDestroy(b.port);
                b.port.reset();
                return;
            }
            // The sources there now; later ones arrive on the port.
            powerSourcesMatched(b.matching);
            b.registered = true;
            return;
        }
        for (const char *name : {kAcp2PowerInfoChangeIsExternalChargerConnected,
                                 kAcp2PowerInfoChangeBatteryChargingState, kAcp2PowerInfoChangeBatteryChargeLevel,
                                 kAcp2PowerInfoChangeChargerPower, kAcp2PowerInfoChangeReserveCurrent,
                                 kAcp2PowerInfoChangeSiphoningCurrent})
            post(name);
        b.force = false;
    });
}

void PowerStopPowerSourceNotifications() {
    BatteryState &b = battery();
    b.queue->sync([&b] {
        if (!b.registered) return;
        devreg::IONotificationPortDestroy(b.port);
        b.port.reset();
        for (devreg::io_object_t o : b.watched) devreg::IOObjectRelease(o);
        b.watched.clear();
        if (b.matching) devreg::IOObjectRelease(b.matching);
        b.matching = 0;
        b.registered = false;
    });
}

void PowerUpdateBatteryState(uint32_t service) {
    battery().queue->sync([service] { updateBatteryStateOnQueue(service); });
}

bool PowerIsExternalChargerConnected() { return battery().external.load(); }

uint8_t PowerGetBatteryChargingState() {
    BatteryState &b = battery();
    if (b.charging.load()) return 1;
    if (!b.external.load()) return 0;
    return b.currentCapacity.load() == b.maxCapacity.load() ? 2 : 0;
}

uint8_t PowerGetBatteryChargeLevel() { return battery().level.load(); }

bool PowerCanSystemSleep() { return true; }

namespace {
std::atomic<int64_t> gResetPauseMs{1250};
}  // namespace

void SetResetACPConnectionPauseForTesting(std::chrono::milliseconds pause) { gResetPauseMs = pause.count(); }

void resetACPConnection() {
    auto fault = [](const char *step, const char *function, int line, uint32_t status) {
        Acp2DefaultLog().write(Level::Fault, platform::format("%s (%s:%s:%d): 0x%08X", step, "Acp2Connection.m",
                                                              function, line, status));
    };
    Value matching = devreg::IOServiceMatching(devreg::kAccessoryPortManagerClass);
    matching.set(devreg::kAccPortPortNumber, Value(1));
    const devreg::io_service_t service = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
    if (!service) {
        fault("Could not get the accessory port manager service for port 1", __func__, __LINE__,
              kAcp2PowerServiceNotAttached);
        return;
    }
    devreg::io_connect_t connect = 0;
    devreg::IOReturn status = devreg::IOServiceOpen(service, 0, &connect);
    if (status != devreg::kIOReturnSuccess) {
        fault("Could not open the accessory port manager", __func__, __LINE__, static_cast<uint32_t>(status));
        devreg::IOObjectRelease(service);
        return;
    }
    auto set = [&](const char *key, int64_t value) {
        return devreg::IORegistryEntrySetCFProperty(service, key, Value(value));
    };
    [&] {
        const Value type = devreg::IORegistryEntryCreateCFProperty(service, devreg::kAccPortUSBConnectType);
        const Value active = devreg::IORegistryEntryCreateCFProperty(service, devreg::kAccPortUSBConnectActive);
        if (!type.isNumber()) {
            fault("Could not get USB connect type", __func__, __LINE__, static_cast<uint32_t>(devreg::kIOReturnNotFound));
            return;
        }
        const int64_t connectType = type.intValue(-1);
        Acp2CoreLog(Level::Default, "Current USB Connection Type: %d", static_cast<int>(connectType));
        Acp2CoreLog(Level::Default, "Current USB Connection Active: %d", active.boolValue(false) ? 1 : 0);
        Acp2CoreLog(Level::Default, "Toggling USB connection for %lldms...",
                    static_cast<long long>(gResetPauseMs.load()));
        if ((status = set(devreg::kAccPortUSBMode, 4)) != devreg::kIOReturnSuccess)
            return fault("Could not configure USB mode", __func__, __LINE__, static_cast<uint32_t>(status));
        if ((status = set(devreg::kAccPortAccessoryPowerMode, 1)) != devreg::kIOReturnSuccess)
            return fault("Could not disable ACC power", __func__, __LINE__, static_cast<uint32_t>(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(gResetPauseMs.load()));
        if ((status = set(devreg::kAccPortAccessoryPowerMode, 3)) != devreg::kIOReturnSuccess)
            return fault("Could not enable ACC power", __func__, __LINE__, static_cast<uint32_t>(status));
        const int64_t mode = connectType == 2 ? 0 : connectType == 3 ? 1 : connectType == 4 ? 3 : 4;
        Acp2CoreLog(Level::Default, "USB mode: %d", static_cast<int>(mode));
        if ((status = set(devreg::kAccPortUSBMode, mode)) != devreg::kIOReturnSuccess)
            return fault("Could not configure USB mode", __func__, __LINE__, static_cast<uint32_t>(status));
    }();
    devreg::IOServiceClose(connect);
    devreg::IOObjectRelease(service);
}

}  // namespace accessory
