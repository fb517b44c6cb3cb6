#pragma once
// Port power as identification, the connection and the power feature ask it
// of the platform's accessory-port manager (the port's IoService), the
// device battery as the registry's power sources report it, and the wired
// connection reset. Every change observed is posted as a power info change
// notification of the default in-process centre.

#include <chrono>
#include <cstdint>

#include "accessory/session/port.h"

namespace accessory {

// The status of a call on a service that is not attached.
constexpr uint32_t kAcp2PowerServiceNotAttached = 0xE00002D9;
// What a port power setter answers on any failure.
constexpr int kAcp2PowerSetFailed = 22;

// Power info change notifications.
inline constexpr const char *kAcp2PowerInfoChangeAvailableCurrentForDevice =
    "Acp2PowerInfoChange_AvailableCurrentForDevice";
inline constexpr const char *kAcp2PowerInfoChangeDeviceBatteryChargingState =
    "Acp2PowerInfoChange_DeviceBatteryChargingState";
inline constexpr const char *kAcp2PowerInfoChangeMaxAccPowerCurrentAvailable =
    "Acp2PowerInfoChange_MaxAccPowerCurrentAvailable";
inline constexpr const char *kAcp2PowerInfoChangeSiphoningCurrent = "Acp2PowerInfoChange_SiphoningCurrent";
inline constexpr const char *kAcp2PowerInfoChangeIsExternalChargerConnected =
    "Acp2PowerInfoChange_IsExternalChargerConnected";
inline constexpr const char *kAcp2PowerInfoChangeBatteryChargingState = "Acp2PowerInfoChange_BatteryChargingState";
inline constexpr const char *kAcp2PowerInfoChangeBatteryChargeLevel = "Acp2PowerInfoChange_BatteryChargeLevel";
inline constexpr const char *kAcp2PowerInfoChangeAccessoryChargingCurrent =
    "Acp2PowerInfoChange_AccessoryChargingCurrent";
inline constexpr const char *kAcp2PowerInfoChangeChargerPower = "Acp2PowerInfoChange_ChargerPower";
inline constexpr const char *kAcp2PowerInfoChangeReserveCurrent = "Acp2PowerInfoChange_ReserveCurrent";
inline constexpr const char *kAcp2PowerInfoChangeMinimumSiphoningCurrent =
    "Acp2PowerInfoChange_MinimumSiphoningCurrent";

// --- Port power (getters 0 or false on failure; setters 0 or 22) ---
uint16_t PowerGetAvailableCurrent(const Acp2Port &port);
int PowerSetAvailableCurrent(const Acp2Port &port, uint16_t current);
int PowerSetDeviceBatteryChargingState(const Acp2Port &port, bool charge);
// True when the battery pack mode is off.
bool PowerGetDeviceBatteryChargingState(const Acp2Port &port);
int PowerSetAccessoryChargingCurrent(const Acp2Port &port, uint16_t current);
// The current limit of the active power mode.
uint16_t PowerGetAccessoryChargingCurrent(const Acp2Port &port);
// The magnitude of the USB current limit offset.
uint16_t PowerGetReserveCurrent(const Acp2Port &port);
// Sets the offset to minus the value.
int PowerSetReserveCurrent(const Acp2Port &port, uint16_t current);
uint16_t PowerGetChargerCurrent(const Acp2Port &port);
uint16_t PowerGetChargerVoltage(const Acp2Port &port);
// mA a port offers before an accessory asks: 500 on a diagnostic UART port, else 100.
uint16_t PowerDefaultCurrentForPort(const Acp2Port &port);
// The current limit of power mode 4 (high-power charging), mA.
uint16_t PowerGetCurrentLimit(const Acp2Port &port);
// Asked once, for the first caller's service; the answer is kept.
bool PowerIsPowerDuringSleepSupported(uint32_t service);
void PowerSetPowerDuringSleep(uint32_t service, bool on);

// The accessory-port manager's service of a primary port (the caller
// releases it), or 0 when the number is 0 or no manager has it.
uint32_t PowerCopyAccessoryPortService(int32_t portNumber);
// Switches the accessory's power off for sleep unless the port keeps it
// during sleep: true when it was switched off.
bool PowerDisableAccPowerForSleep(uint32_t service);

// The interest callback of a port's accessory-port manager: posts the
// notifications its message stands for.
void __accessoryPortManagerInterest(const Acp2Port *port, uint32_t service, uint32_t messageType, intptr_t argument);

// --- Device battery ---
// First call: watches the registry's power sources (each read now and on
// every battery message); later calls post the battery and charger
// notifications once more.
void PowerStartPowerSourceNotifications();
void PowerStopPowerSourceNotifications();
// Reads one power source and posts what changed (everything while forced).
void PowerUpdateBatteryState(uint32_t service);
bool PowerIsExternalChargerConnected();
// 0 not charging, 1 charging, 2 charged.
uint8_t PowerGetBatteryChargingState();
// Percent, 0 to 100.
uint8_t PowerGetBatteryChargeLevel();

// --- System power (the server's system power callback) ---
// Always true; the sleep and wake themselves are the connection's.
bool PowerCanSystemSleep();

// Power-cycles the accessory on the device's primary port (port number 1):
// USB disconnected, accessory power off for a pause, on again, and the USB
// mode of the connect type restored.
void resetACPConnection();
void SetResetACPConnectionPauseForTesting(std::chrono::milliseconds pause);

}  // namespace accessory
