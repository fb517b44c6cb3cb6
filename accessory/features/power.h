#pragma once
// The accessory power feature: which power updates an accessory asked for
// (0xAE00/0xAE02) and the 0xAE01 updates that follow the device's power
// info change notifications; what the accessory tells of its own power
// (0xAE03, 0xAE05); and the accessory power mode that location and
// app-protocol sessions share on a connection.

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory {

enum Acp2PowerUpdateType_t : uint16_t {
    MaxCurrentDrawnFromAcc = 0,
    IsDeviceBatteryCharging = 1,
    MaxAccPowerCurrentAvailable = 2,
    AvailableSiphoningCurrent = 3,
    IsExternalChargerConnected = 4,
    BatteryChargingState = 5,
    BatteryChargeLevel = 6,
    AccessoryChargingCurrent = 7,
    ChargerCurrent = 8,
    ChargerVoltage = 9,
    ReserveCurrent = 10,
    MinimumSiphoningCurrent = 11,
    MaxNonSiphoningCurrent = 12,
};
constexpr uint16_t kAcp2PowerUpdateTypeCount = 13;
// As sendPowerUpdate's second type: no second parameter.
constexpr uint16_t kAcp2PowerUpdateTypeNone = 13;

enum : uint16_t {
    kAcp2MsgStartPowerUpdates = 0xAE00,
    kAcp2MsgPowerUpdate = 0xAE01,
    kAcp2MsgStopPowerUpdates = 0xAE02,
    kAcp2MsgPowerSourceUpdate = 0xAE03,
    kAcp2MsgAccessoryPowerUpdate = 0xAE05,
};

// The type's name in log lines ("Invalid" past 12).
const char *Acp2PowerUpdateTypeName(uint16_t type);

// How long siphoning notifications in a row push the evaluation back, and
// how long a lower offer must hold before it is sent.
struct Acp2PowerTimings {
    std::chrono::milliseconds siphoningDebounce{200};
    std::chrono::milliseconds lowerOfferHold{5000};
};

class Acp2PowerUpdates : public std::enable_shared_from_this<Acp2PowerUpdates> {
  public:
    // Every value is confined to the object's own serial queue: the
    // notifications arrive there and the handlers' calls run there
    // synchronously, whatever thread posts.
    static std::shared_ptr<Acp2PowerUpdates> initWithConnection(std::shared_ptr<Acp2Connection> connection);
    ~Acp2PowerUpdates();

    void enableUpdateType(uint16_t type);
    bool isUpdateTypeEnabled(uint16_t type) const;
    void setUpdateTypesBitmask(uint64_t mask);
    uint64_t updateTypesBitmask() const { return updateTypesBitmask_.load(); }
    // Stops observing and clears the requested types; with a connection,
    // also sets its port's reserve current to 0.
    void clearUpdateTypes(const std::shared_ptr<Acp2Connection> &connection = nullptr);
    void processPowerInfoChangeNotification(const std::string &name);
    uint16_t calculateSiphoningCurrent(uint16_t required);
    // Registers the observers of the enabled types (0xAE00's step 3 order).
    void registerForEnabledTypes();
    void shuttingDown();
    // A copy carrying only the bitmask, for the old set of a new 0xAE00.
    std::shared_ptr<Acp2PowerUpdates> copy() const;

    void incrementParamCount(uint16_t paramID);
    uint32_t paramCount(uint16_t paramID) const;

    // --- Read-only values (taken on the object's queue) ---
    std::optional<uint16_t> availableCurrent();
    std::optional<uint16_t> siphoningCurrent();
    bool usbAccessoryDetected();
    bool usbAccessorySiphoningNotRequired();

    std::shared_ptr<platform::dispatch::Queue> queue() const { return queue_; }
    static void setTimingsForTesting(Acp2PowerTimings timings);

    struct Private {};
    Acp2PowerUpdates(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    friend int sendPowerUpdate(const std::shared_ptr<Acp2Connection> &, Acp2PowerUpdates *, uint16_t, uint16_t,
                               uint16_t, uint16_t);
    void processOnQueue(const std::string &name);
    uint16_t calculateOnQueue(uint16_t required) const;
    void armSiphoningTimer(std::chrono::steady_clock::time_point deadline);
    void _processPowerInfoChangeTimeout(uint64_t generation);
    void _sendMaxNonSiphoningCurrent();
    std::shared_ptr<Acp2Connection> connectionOnQueue();

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::atomic<uint64_t> updateTypesBitmask_{0};
    std::array<std::atomic<uint32_t>, kAcp2PowerUpdateTypeCount> paramCountArr{};
    std::vector<platform::notify::Center::Token> observers_;  // on queue_

    // On queue_.
    std::shared_ptr<Acp2Connection> _connection;
    template <class T>
    struct Sent {
        T value{};
        bool valid = false;
    };
    Sent<uint16_t> _availableCurrent, _siphoningCurrent, _chargerCurrent, _chargerVoltage, _reserveCurrent,
        _minSiphoningCurrent, _accessoryChargingCurrent;
    Sent<bool> _isDeviceBatteryCharging, _isExternalChargerConnected;
    Sent<uint32_t> _batteryChargingState;
    Sent<uint8_t> _batteryChargeLevel;
    template <class T>
    void sendIfChanged(Sent<T> &sent, T value, uint16_t type);
    bool isCopy_ = false;
    bool _usbAccessoryDetected = false;
    bool _usbAccessorySiphoningNotRequired = true;
    std::optional<std::chrono::steady_clock::time_point> _siphoningDebounceTimerTime;
    uint64_t timerGeneration_ = 0;
};

class Acp2PowerSourceInfo {
  public:
    uint16_t availableCurrentForDevice = 0;
    bool shouldChargeDeviceBattery = false;
    uint16_t siphoningCurrent = 0;
    uint16_t reserveCurrent = 0;
    bool maxNonSiphoningCurrentExceeded = false;
    bool isValidAvailableCurrentForDevice = false;
    bool isValidShouldChargeDeviceBattery = false;
    bool isValidSiphoningCurrent = false;
    bool isValidReserveCurrent = false;
    std::array<uint32_t, 6> paramCountArr{};

    int processPowerSourceUpdate(const std::shared_ptr<Acp2Connection> &connection);
};

// One per connection: which users need the accessory powered, and the mode
// last sent. needs and current are touched only on queue.
struct Acp2AccessoryPowerManager {
    std::array<bool, 2> needs{};  // 0 location, 1 app-protocol session
    bool current = false;
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.powerModeQ");
};

// --- Handlers ---
int handleStartPowerUpdates(Acp2Message *message, Acp2Session *session);
int handleStopPowerUpdates(Acp2Message *message, Acp2Session *session);
int handlePowerSourceUpdate(Acp2Message *message, Acp2Session *session);
int handleAccessoryPowerUpdate(Acp2Message *message, Acp2Session *session);

// 0 without doing anything unless updates exists and asked for type.
int sendPowerUpdate(const std::shared_ptr<Acp2Connection> &connection, Acp2PowerUpdates *updates, uint16_t type,
                    uint16_t value, uint16_t secondType, uint16_t secondValue);
// index 0 location, 1 app-protocol session, 3 recompute and send.
int PowerSetAccessoryPowerNeed(const std::shared_ptr<Acp2Connection> &connection, int index, bool need);
int PowerSetAccessoryPowerMode(const std::shared_ptr<Acp2Connection> &connection,
                               const std::shared_ptr<Acp2PowerUpdates> &updates, bool on);
// The identification end: a wired accessory that powers nothing is offered no current.
int startPowerUpdatesIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
