#pragma once
// What camera-adapter USB hubs need fed through the accessory (the
// siphoning requirement) and the overcurrent state. The hubs are watched in
// the device registry; what they report is process-wide and kept on
// "com.ovrin.accylinkd.snapdockHubQ".

#include <chrono>
#include <cstdint>

namespace accessory {

class Acp2Port;

// The hub drivers' registry classes and the properties read below them.
inline constexpr const char *kAcp2USB20SnapdockHubClass = "OvrinUSB20SnapdockHub";
inline constexpr const char *kAcp2USB30SnapdockHubClass = "OvrinUSB30SnapdockHub";
inline constexpr const char *kAcp2USBBusCurrentAllocation = "kUSBBusCurrentAllocation";
inline constexpr const char *kAcp2USBFailedRequestedPower = "kUSBFailedRequestedPower";
inline constexpr const char *kAcp2USBDesiredChargingCurrent = "kUSBDesiredChargingCurrent";
// Interest messages of a hub and of its port.
inline constexpr uint32_t kAcp2SnapdockMessageOvercurrent = 0xE0004013;
inline constexpr uint32_t kAcp2SnapdockMessageTotalCurrentChanged = 0xE3FF8102;
inline constexpr uint32_t kAcp2SnapdockMessageClientOpening = 0xE0000101;

// Starts watching both hub kinds (once; later calls do nothing).
void InitSnapdockHubNotifications();
// Ends the watches and forgets the hubs and their readings, so the next
// Init starts over (a test's registry is its own).
void ResetSnapdockHubNotifications();
// How long after a hub appears its port is looked for, and again after a
// failed look while the hub stays.
void SetSnapdockPortSetupDelayForTesting(std::chrono::milliseconds delay);
// Port set-ups waiting to run.
int SnapdockPortSetupsPendingForTesting();

uint16_t GetUSBHubSiphoningCurrentRequirement(const Acp2Port *port);
uint16_t GetUSBHubRealRequiredCurrent();
uint16_t GetUSBHubUnitLoad();
bool PowerIsOvercurrent();
void SetOvercurrentSiphoning();
void ResetOvercurrentSiphoning();

}  // namespace accessory
