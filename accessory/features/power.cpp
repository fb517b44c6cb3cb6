#include "accessory/features/power.h"

#include <mutex>

#include "accessory/features/siphoning.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "accessory/session/port_power.h"
#include "platform/base/assert.h"
#include "platform/dispatch/clock.h"

namespace accessory {
namespace {

using platform::dispatch::Queue;
using Clock = std::chrono::steady_clock;

constexpr int kStatusNoFeature = 19;

std::mutex gTimingsMutex;
Acp2PowerTimings gTimings;

Acp2PowerTimings timings() {
    std::lock_guard lock(gTimingsMutex);
    return gTimings;
}

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryPower, "#green", fmt, args...); }

// The data each type travels with in 0xAE01.
enum class Width { Bool, U8, U16 };
Width widthOf(uint16_t type) {
    switch (type) {
        case IsDeviceBatteryCharging:
        case IsExternalChargerConnected: return Width::Bool;
        case MaxAccPowerCurrentAvailable:
        case BatteryChargingState: return Width::U8;
        default: return Width::U16;
    }
}

void addParam(Acp2Message &message, uint16_t type, uint16_t value) {
    switch (widthOf(type)) {
        case Width::Bool: message.createParamWithIDAndDataBool(type, value != 0); break;
        case Width::U8: message.createParamWithIDAndDataU8(type, static_cast<uint8_t>(value)); break;
        case Width::U16: message.createParamWithIDAndDataU16(type, value); break;
    }
}

// The notification that drives each type; 8 and 9 share one.
const char *notificationOf(uint16_t type) {
    switch (type) {
        case MaxCurrentDrawnFromAcc: return kAcp2PowerInfoChangeAvailableCurrentForDevice;
        case IsDeviceBatteryCharging: return kAcp2PowerInfoChangeDeviceBatteryChargingState;
        case MaxAccPowerCurrentAvailable: return kAcp2PowerInfoChangeMaxAccPowerCurrentAvailable;
        case AvailableSiphoningCurrent: return kAcp2PowerInfoChangeSiphoningCurrent;
        case IsExternalChargerConnected: return kAcp2PowerInfoChangeIsExternalChargerConnected;
        case BatteryChargingState: return kAcp2PowerInfoChangeBatteryChargingState;
        case BatteryChargeLevel: return kAcp2PowerInfoChangeBatteryChargeLevel;
        case AccessoryChargingCurrent: return kAcp2PowerInfoChangeAccessoryChargingCurrent;
        case ChargerCurrent:
        case ChargerVoltage: return kAcp2PowerInfoChangeChargerPower;
        case ReserveCurrent: return kAcp2PowerInfoChangeReserveCurrent;
        case MinimumSiphoningCurrent: return kAcp2PowerInfoChangeMinimumSiphoningCurrent;
        default: return nullptr;
    }
}

std::shared_ptr<Acp2Connection> connectionOf(Acp2Session *session) {
    return session ? session->getAcp2Connection() : nullptr;
}

}  // namespace

const char *Acp2PowerUpdateTypeName(uint16_t type) {
    static const char *const kNames[] = {"MaxCurrentDrawnFromAcc",     "IsDeviceBatteryCharging",
                                         "MaxAccPowerCurrentAvailable", "AvailableSiphoningCurrent",
                                         "IsExternalChargerConnected",  "BatteryChargingState",
                                         "BatteryChargeLevel",          "AccessoryChargingCurrent",
                                         "ChargerCurrent",              "ChargerVoltage",
                                         "ReserveCurrent",              "MinimumSiphoningCurrent",
                                         "MaxNonSiphoningCurrent"};
    return type < kAcp2PowerUpdateTypeCount ? kNames[type] : "Invalid";
}

// --- Acp2PowerUpdates ---

void Acp2PowerUpdates::setTimingsForTesting(Acp2PowerTimings t) {
    std::lock_guard lock(gTimingsMutex);
    gTimings = t;
}

std::shared_ptr<Acp2PowerUpdates> Acp2PowerUpdates::initWithConnection(std::shared_ptr<Acp2Connection> connection) {
    return std::make_shared<Acp2PowerUpdates>(Private{}, std::move(connection));
}

Acp2PowerUpdates::Acp2PowerUpdates(Private, std::shared_ptr<Acp2Connection> connection)
    : queue_(Queue::createSerial("com.ovrin.accylinkd.powerUpdatesQ")), _connection(std::move(connection)) {}

Acp2PowerUpdates::~Acp2PowerUpdates() {
    auto &center = platform::notify::Center::defaultCenter();
    for (auto token : observers_) center.removeObserver(token);
    // A copy never observed or armed anything and owns no overcurrent state.
    if (!isCopy_) ResetOvercurrentSiphoning();
}

std::shared_ptr<Acp2PowerUpdates> Acp2PowerUpdates::copy() const {
    auto c = std::make_shared<Acp2PowerUpdates>(Private{}, nullptr);
    c->isCopy_ = true;
    c->updateTypesBitmask_ = updateTypesBitmask_.load();
    return c;
}

void Acp2PowerUpdates::enableUpdateType(uint16_t type) {
    if (type < kAcp2PowerUpdateTypeCount) updateTypesBitmask_ |= uint64_t{1} << type;
}

bool Acp2PowerUpdates::isUpdateTypeEnabled(uint16_t type) const {
    return type < kAcp2PowerUpdateTypeCount && (updateTypesBitmask_.load() >> type) & 1;
}

void Acp2PowerUpdates::setUpdateTypesBitmask(uint64_t mask) {
    updateTypesBitmask_ = mask & ((uint64_t{1} << kAcp2PowerUpdateTypeCount) - 1);
}

void Acp2PowerUpdates::incrementParamCount(uint16_t paramID) {
    if (paramID < kAcp2PowerUpdateTypeCount) ++paramCountArr[paramID];
}

uint32_t Acp2PowerUpdates::paramCount(uint16_t paramID) const {
    return paramID < kAcp2PowerUpdateTypeCount ? paramCountArr[paramID].load() : 0;
}

void Acp2PowerUpdates::clearUpdateTypes(const std::shared_ptr<Acp2Connection> &connection) {
    queue_->sync([this] {
        ++timerGeneration_;  // disarms the debounce
        _siphoningDebounceTimerTime.reset();
        auto &center = platform::notify::Center::defaultCenter();
        for (auto token : observers_) center.removeObserver(token);
        observers_.clear();
        updateTypesBitmask_ = 0;
    });
    if (connection)
        if (auto port = connection->port()) PowerSetReserveCurrent(*port, 0);
}

void Acp2PowerUpdates::registerForEnabledTypes() {
    std::weak_ptr<Acp2PowerUpdates> weak = weak_from_this();
    queue_->sync([this, weak] {
        auto &center = platform::notify::Center::defaultCenter();
        bool charger = false;
        for (uint16_t type : {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7}) {
            if (!isUpdateTypeEnabled(type)) continue;
            if (type == ChargerCurrent || type == ChargerVoltage) {
                if (charger) continue;
                charger = true;
            }
            const std::string name = notificationOf(type);
            observers_.push_back(center.addObserver(
                name, nullptr, queue_,
                [weak, name](const platform::notify::Notification &) {
                    if (auto self = weak.lock()) self->processOnQueue(name);
                },
                this));
        }
    });
}

void Acp2PowerUpdates::shuttingDown() {
    queue_->sync([this] {
        ++timerGeneration_;
        _siphoningDebounceTimerTime.reset();
        _connection.reset();
    });
}

void Acp2PowerUpdates::processPowerInfoChangeNotification(const std::string &name) {
    queue_->sync([&] { processOnQueue(name); });
}

std::optional<uint16_t> Acp2PowerUpdates::availableCurrent() {
    std::optional<uint16_t> v;
    queue_->sync([&] {
        if (_availableCurrent.valid) v = _availableCurrent.value;
    });
    return v;
}

std::optional<uint16_t> Acp2PowerUpdates::siphoningCurrent() {
    std::optional<uint16_t> v;
    queue_->sync([&] {
        if (_siphoningCurrent.valid) v = _siphoningCurrent.value;
    });
    return v;
}

bool Acp2PowerUpdates::usbAccessoryDetected() {
    bool v = false;
    queue_->sync([&] { v = _usbAccessoryDetected; });
    return v;
}

bool Acp2PowerUpdates::usbAccessorySiphoningNotRequired() {
    bool v = false;
    queue_->sync([&] { v = _usbAccessorySiphoningNotRequired; });
    return v;
}

uint16_t Acp2PowerUpdates::calculateSiphoningCurrent(uint16_t required) {
    uint16_t v = 0;
    queue_->sync([&] { v = calculateOnQueue(required); });
    return v;
}

uint16_t Acp2PowerUpdates::calculateOnQueue(uint16_t required) const {
    const uint32_t current = _chargerCurrent.value, voltage = _chargerVoltage.value;
    uint16_t offer = 0;
    if (current >= (Acp2Platform::IsSlatrel() ? 2000u : 1000u)) {
        const uint32_t availableAt5V = current * voltage / 5000;
        if (voltage != 0 && required < availableAt5V) offer = required;
    }
    // The USB device behind the hub works without being fed.
    if (_usbAccessoryDetected && _usbAccessorySiphoningNotRequired) offer = 0;
    return offer;
}

template <class T>
void Acp2PowerUpdates::sendIfChanged(Sent<T> &sent, T value, uint16_t type) {
    if (sent.valid && sent.value == value) return;
    sent.value = value;
    sent.valid = true;
    sendPowerUpdate(_connection, this, type, static_cast<uint16_t>(value), kAcp2PowerUpdateTypeNone, 0);
}

// On queue_.
void Acp2PowerUpdates::processOnQueue(const std::string &name) {
    const std::shared_ptr<Acp2Connection> connection = _connection;
    if (!connection || connection->ShuttingDown()) return;
    const std::shared_ptr<Acp2Port> port = connection->port();
    if (!port) return;
    if (name == kAcp2PowerInfoChangeAvailableCurrentForDevice) {
        sendIfChanged(_availableCurrent, PowerGetAvailableCurrent(*port), MaxCurrentDrawnFromAcc);
    } else if (name == kAcp2PowerInfoChangeDeviceBatteryChargingState) {
        sendIfChanged(_isDeviceBatteryCharging, PowerGetDeviceBatteryChargingState(*port), IsDeviceBatteryCharging);
    } else if (name == kAcp2PowerInfoChangeMaxAccPowerCurrentAvailable) {
        // The mode is sent by the accessory power mode.
    } else if (name == kAcp2PowerInfoChangeSiphoningCurrent) {
        armSiphoningTimer(Clock::time_point(platform::dispatch::monotonicNow()) + timings().siphoningDebounce);
    } else if (name == kAcp2PowerInfoChangeChargerPower) {
        const uint16_t current = PowerGetChargerCurrent(*port), voltage = PowerGetChargerVoltage(*port);
        const bool changed = !_chargerCurrent.valid || !_chargerVoltage.valid || _chargerCurrent.value != current ||
                             _chargerVoltage.value != voltage;
        _chargerCurrent = {current, true};
        _chargerVoltage = {voltage, true};
        if (changed) {
            sendPowerUpdate(connection, this, ChargerCurrent, current, ChargerVoltage, voltage);
            _sendMaxNonSiphoningCurrent();
        }
    } else if (name == kAcp2PowerInfoChangeReserveCurrent) {
        sendIfChanged(_reserveCurrent, PowerGetReserveCurrent(*port), ReserveCurrent);
    } else if (name == kAcp2PowerInfoChangeMinimumSiphoningCurrent) {
        const uint16_t minimum = PowerIsOvercurrent() && _siphoningCurrent.value != 0 ? 20 : 0;
        sendIfChanged(_minSiphoningCurrent, minimum, MinimumSiphoningCurrent);
    } else if (name == kAcp2PowerInfoChangeIsExternalChargerConnected) {
        sendIfChanged(_isExternalChargerConnected, PowerIsExternalChargerConnected(), IsExternalChargerConnected);
    } else if (name == kAcp2PowerInfoChangeBatteryChargingState) {
        sendIfChanged(_batteryChargingState, uint32_t{PowerGetBatteryChargingState()}, BatteryChargingState);
    } else if (name == kAcp2PowerInfoChangeBatteryChargeLevel) {
        sendIfChanged(_batteryChargeLevel, PowerGetBatteryChargeLevel(), BatteryChargeLevel);
    } else if (name == kAcp2PowerInfoChangeAccessoryChargingCurrent) {
        sendIfChanged(_accessoryChargingCurrent, PowerGetAccessoryChargingCurrent(*port), AccessoryChargingCurrent);
    } else {
        Acp2LogError(kAcp2LogCategoryPower, "#red",
                     "PowerInfoChangeNotifications: Unknown notification received: %s\n", name);
    }
}

// On queue_. A pending later deadline is never brought forward.
void Acp2PowerUpdates::armSiphoningTimer(Clock::time_point deadline) {
    if (_siphoningDebounceTimerTime && *_siphoningDebounceTimerTime >= deadline) return;
    _siphoningDebounceTimerTime = deadline;
    const uint64_t generation = ++timerGeneration_;
    std::weak_ptr<Acp2PowerUpdates> weak = weak_from_this();
    const auto now = Clock::time_point(platform::dispatch::monotonicNow());
    queue_->after(deadline > now ? deadline - now : Clock::duration::zero(), [weak, generation] {
        if (auto self = weak.lock()) self->_processPowerInfoChangeTimeout(generation);
    });
}

// On queue_.
void Acp2PowerUpdates::_processPowerInfoChangeTimeout(uint64_t generation) {
    if (generation != timerGeneration_) return;
    _siphoningDebounceTimerTime.reset();
    const std::shared_ptr<Acp2Connection> connection = _connection;
    if (!connection || connection->ShuttingDown()) return;
    const auto port = connection->port();
    const uint16_t requirement = GetUSBHubSiphoningCurrentRequirement(port.get());
    const uint16_t raw = GetUSBHubRealRequiredCurrent();
    const uint16_t unitLoad = GetUSBHubUnitLoad();
    if (raw != 0) {
        _usbAccessoryDetected = true;
        if (unitLoad < raw) _usbAccessorySiphoningNotRequired = false;
    } else {
        _usbAccessoryDetected = false;
        _usbAccessorySiphoningNotRequired = true;
    }
    const uint16_t offer = calculateOnQueue(requirement);
    const uint16_t old = _siphoningCurrent.value;
    _siphoningCurrent.value = offer;
    if (offer < old) {
        // A lower offer goes out only once it has held.
        _siphoningCurrent.valid = false;
        armSiphoningTimer(Clock::time_point(platform::dispatch::monotonicNow()) + timings().lowerOfferHold);
        return;
    }
    if (offer != old || !_siphoningCurrent.valid) {
        _siphoningCurrent.valid = true;
        sendPowerUpdate(connection, this, AvailableSiphoningCurrent, offer, kAcp2PowerUpdateTypeNone, 0);
        _sendMaxNonSiphoningCurrent();
    }
}

// On queue_.
void Acp2PowerUpdates::_sendMaxNonSiphoningCurrent() {
    const bool charger = _chargerCurrent.value != 0 && _chargerVoltage.value != 0;
    sendPowerUpdate(_connection, this, MaxNonSiphoningCurrent,
                    charger && _siphoningCurrent.value == 0 ? 20 : 0xFFFF, kAcp2PowerUpdateTypeNone, 0);
}

// --- Sending ---

int sendPowerUpdate(const std::shared_ptr<Acp2Connection> &connection, Acp2PowerUpdates *updates, uint16_t type,
                    uint16_t value, uint16_t secondType, uint16_t secondValue) {
    if (!updates || !updates->isUpdateTypeEnabled(type)) return 0;
    auto session = connection ? connection->ControlSession() : nullptr;
    if (!session) return kStatusNoFeature;
    Acp2Message message(kAcp2MsgPowerUpdate);
    addParam(message, type, value);
    if ((type == ChargerCurrent || type == ChargerVoltage) && secondType <= MaxNonSiphoningCurrent)
        addParam(message, secondType, secondValue);
    const int result = session->transmitAcp2Msg(&message);
    if (result != 0) Acp2LogError(kAcp2LogCategoryPower, "#red", "PowerUpdate processing error : %d\n", result);
    return result;
}

int PowerSetAccessoryPowerNeed(const std::shared_ptr<Acp2Connection> &connection, int index, bool need) {
    PLATFORM_ASSERT(index == 0 || index == 1 || index == 3);
    auto manager = connection ? connection->accessoryPowerManager() : nullptr;
    if (!manager) return 0;
    int result = 0;
    manager->queue->sync([&] {
        if (index == 0 || index == 1) manager->needs[static_cast<size_t>(index)] = need;
        const bool combined = manager->needs[0] || manager->needs[1];
        if (combined != manager->current || index == 3) {
            manager->current = combined;
            auto updates = connection->PowerUpdates();
            result = sendPowerUpdate(connection, updates.get(), MaxAccPowerCurrentAvailable, combined ? 2 : 1,
                                     kAcp2PowerUpdateTypeNone, 0);
        }
    });
    return result;
}

int PowerSetAccessoryPowerMode(const std::shared_ptr<Acp2Connection> &connection,
                               const std::shared_ptr<Acp2PowerUpdates> &updates, bool on) {
    auto manager = connection ? connection->accessoryPowerManager() : nullptr;
    if (!manager) return 0;
    int result = 0;
    manager->queue->sync([&] {
        if (on == manager->current) return;
        manager->current = on;
        result = sendPowerUpdate(connection, updates.get(), MaxAccPowerCurrentAvailable, on ? 2 : 1,
                                 kAcp2PowerUpdateTypeNone, 0);
    });
    return result;
}

int startPowerUpdatesIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto port = connection ? connection->port() : nullptr;
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!port || !info || port->IsWireless() || info->powerSourceType() != 0) return 0;
    return PowerSetAvailableCurrent(*port, 0);
}

// --- Handlers ---

int handleStartPowerUpdates(Acp2Message *message, Acp2Session *session) {
    auto connection = connectionOf(session);
    auto updates = connection ? connection->PowerUpdates() : nullptr;
    if (!message || !updates) return kStatusNoFeature;
    const auto old = updates->copy();
    updates->clearUpdateTypes();
    int result = Acp2MsgForEachParam(
        message,
        [&](Acp2Param *param, uint16_t, const uint8_t *, void *) {
            const uint16_t id = param->getGrpParamID();
            updates->incrementParamCount(id);
            if (id >= kAcp2PowerUpdateTypeCount) {
                note("StartPowerUpdates unhandled paramID:%04X\n", id);
                return 0;
            }
            int err = 0;
            param->getParamDataAsNone(&err);
            if (err != 0) return err;
            updates->enableUpdateType(id);
            return 0;
        },
        nullptr);
    if (result != 0) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "handleStartPowerUpdates message processing error: %d\n", result);
        return result;
    }
    updates->registerForEnabledTypes();
    if (updates->isUpdateTypeEnabled(MaxAccPowerCurrentAvailable)) {
        // The accessory hears the current mode at once.
        const int r = PowerSetAccessoryPowerNeed(connection, 3, false);
        if (r != 0) {
            Acp2LogWarning(kAcp2LogCategoryPower, "#yellow", "accessory power mode not sent: %d\n", r);
            result = r;
        }
    } else if (old->isUpdateTypeEnabled(MaxAccPowerCurrentAvailable)) {
        note("Accessory is disabling AccPower updates. Turning back to low power");
        PowerSetAccessoryPowerMode(connection, old, false);
    }
    if (updates->isUpdateTypeEnabled(AccessoryChargingCurrent))
        platform::notify::Center::defaultCenter().post(kAcp2PowerInfoChangeAccessoryChargingCurrent);
    // Each sends only what its type asks for.
    for (const char *name : {kAcp2PowerInfoChangeChargerPower, kAcp2PowerInfoChangeReserveCurrent,
                             kAcp2PowerInfoChangeSiphoningCurrent})
        updates->processPowerInfoChangeNotification(name);
    if (updates->isUpdateTypeEnabled(IsExternalChargerConnected) || updates->isUpdateTypeEnabled(BatteryChargingState) ||
        updates->isUpdateTypeEnabled(BatteryChargeLevel))
        PowerStartPowerSourceNotifications();
    if (updates->isUpdateTypeEnabled(AvailableSiphoningCurrent)) InitSnapdockHubNotifications();
    old->shuttingDown();
    return result;
}

int handleStopPowerUpdates(Acp2Message *, Acp2Session *session) {
    auto connection = connectionOf(session);
    auto updates = connection ? connection->PowerUpdates() : nullptr;
    if (!updates) return kStatusNoFeature;
    if (updates->isUpdateTypeEnabled(MaxAccPowerCurrentAvailable)) {
        note("Accessory is stopping power updates. Turning back to low power");
        PowerSetAccessoryPowerMode(connection, updates, false);
    }
    updates->clearUpdateTypes();
    return 0;
}

int Acp2PowerSourceInfo::processPowerSourceUpdate(const std::shared_ptr<Acp2Connection> &connection) {
    auto port = connection ? connection->port() : nullptr;
    if (!port) return kStatusNoFeature;
    int result = 0;
    if (isValidAvailableCurrentForDevice) result = PowerSetAvailableCurrent(*port, availableCurrentForDevice);
    if (isValidShouldChargeDeviceBattery) result = PowerSetDeviceBatteryChargingState(*port, shouldChargeDeviceBattery);
    if (isValidSiphoningCurrent) note("PowerSourceUpdate siphoning current %u mA\n", siphoningCurrent);
    if (isValidReserveCurrent) {
        if (reserveCurrent == 0 && PowerIsOvercurrent()) ResetOvercurrentSiphoning();
        if (auto updates = connection->PowerUpdates())
            updates->processPowerInfoChangeNotification(kAcp2PowerInfoChangeMinimumSiphoningCurrent);
        result = PowerSetReserveCurrent(*port, reserveCurrent);
    }
    if (maxNonSiphoningCurrentExceeded) SetOvercurrentSiphoning();
    return result;
}

int handlePowerSourceUpdate(Acp2Message *message, Acp2Session *session) {
    auto connection = connectionOf(session);
    if (!message || !connection) return kStatusNoFeature;
    Acp2PowerSourceInfo info;
    const int result = Acp2MsgForEachParam(
        message,
        [&](Acp2Param *param, uint16_t, const uint8_t *, void *) {
            const uint16_t id = param->getGrpParamID();
            if (id < info.paramCountArr.size()) ++info.paramCountArr[id];
            int err = 0;
            switch (id) {
                case 0:
                    info.availableCurrentForDevice = param->getParamDataAsU16(&err);
                    info.isValidAvailableCurrentForDevice = err == 0;
                    break;
                case 1:
                    info.shouldChargeDeviceBattery = param->getParamDataAsBool(&err);
                    info.isValidShouldChargeDeviceBattery = err == 0;
                    break;
                case 3:
                    info.siphoningCurrent = param->getParamDataAsU16(&err);
                    info.isValidSiphoningCurrent = err == 0;
                    break;
                case 4:
                    info.reserveCurrent = param->getParamDataAsU16(&err);
                    info.isValidReserveCurrent = err == 0;
                    break;
                case 5:
                    param->getParamDataAsNone(&err);
                    if (err == 0) info.maxNonSiphoningCurrentExceeded = true;
                    break;
                default: note("Acp2MsgPowerSourceUpdate unhandled paramID:%04X\n", id); break;
            }
            return err;
        },
        nullptr);
    if (result != 0) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "PowerSourceUpdate message processing error: %d\n", result);
        return result;
    }
    return info.processPowerSourceUpdate(connection);
}

int handleAccessoryPowerUpdate(Acp2Message *message, Acp2Session *session) {
    auto connection = connectionOf(session);
    if (!message || !connection) return kStatusNoFeature;
    uint16_t value = 0xFFFF;
    const int result = Acp2MsgForEachParam(
        message,
        [&](Acp2Param *param, uint16_t, const uint8_t *, void *) {
            if (param->getGrpParamID() != 0) {
                note("AccessoryPowerUpdate unhandled paramID:%04X\n", param->getGrpParamID());
                return 0;
            }
            int err = 0;
            value = param->getParamDataAsU16(&err);
            return err;
        },
        nullptr);
    if (result != 0) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "handleAccessoryPowerUpdate message processing error: %d\n",
                     result);
        return result;
    }
    if (static_cast<int16_t>(value) < 0) return 0;
    auto port = connection->port();
    return port ? PowerSetAccessoryChargingCurrent(*port, value) : kStatusNoFeature;
}

}  // namespace accessory
