#pragma once
// What camera-adapter USB hubs need fed through the accessory (the
// siphoning requirement) and the overcurrent state. The hub readings are
// process-wide and kept on "com.ovrin.accylinkd.snapdockHubQ".

#include <cstdint>

namespace accessory {

class Acp2Port;

// What the hub drivers report, in mA (0 for a kind without a hub).
struct Acp2SnapdockHubReadings {
    bool usb20Hub = false;
    bool usb30Hub = false;
    uint16_t usb20Allocation = 0;
    uint16_t usb20FailedRequest = 0;
    uint16_t usb30Allocation = 0;
    uint16_t usb30FailedRequest = 0;
    uint16_t extraRequest = 0;  // USB 2.0 only
};

// Starts following the hubs (the registry watches are not built yet: the
// readings are those last stored).
void InitSnapdockHubNotifications();
// Stores new readings from the hub drivers and marks the requirement dirty.
void UpdateSiphoningValuesFromReadings(const Acp2SnapdockHubReadings &readings);

uint16_t GetUSBHubSiphoningCurrentRequirement(const Acp2Port *port);
uint16_t GetUSBHubRealRequiredCurrent();
uint16_t GetUSBHubUnitLoad();
bool PowerIsOvercurrent();
void SetOvercurrentSiphoning();
void ResetOvercurrentSiphoning();

}  // namespace accessory
