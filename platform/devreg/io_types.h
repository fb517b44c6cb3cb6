#pragma once
// The device registry's vocabulary, namespace platform::devreg: return
// codes, message codes, the names of planes, classes, matching keys and
// notification types, and the entitlements corvel-devregd checks.

#include <cstdint>

namespace platform::devreg {

// Return codes of every registry call: 0 for success, else one of these.
using IOReturn = int32_t;
using kern_return_t = IOReturn;

constexpr IOReturn ioReturn(uint32_t code) { return static_cast<IOReturn>(0xE0000000u | code); }

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn KERN_SUCCESS = 0;
inline constexpr IOReturn KERN_FAILURE = 5;
inline constexpr IOReturn kIOReturnError = ioReturn(0x2BC);           // general error
inline constexpr IOReturn kIOReturnNoMemory = ioReturn(0x2BD);        // cannot allocate
inline constexpr IOReturn kIOReturnNoResources = ioReturn(0x2BE);     // out of resources
inline constexpr IOReturn kIOReturnNoDevice = ioReturn(0x2C0);        // no such device (or it went away)
inline constexpr IOReturn kIOReturnNotPrivileged = ioReturn(0x2C1);   // the caller lacks the entitlement
inline constexpr IOReturn kIOReturnBadArgument = ioReturn(0x2C2);     // invalid argument
inline constexpr IOReturn kIOReturnExclusiveAccess = ioReturn(0x2C5); // held exclusively by another
inline constexpr IOReturn kIOReturnUnsupported = ioReturn(0x2C7);     // not supported
inline constexpr IOReturn kIOReturnIOError = ioReturn(0x2CA);         // general I/O error
inline constexpr IOReturn kIOReturnNotOpen = ioReturn(0x2CD);         // not open
inline constexpr IOReturn kIOReturnNotReadable = ioReturn(0x2CE);     // read not supported
inline constexpr IOReturn kIOReturnNotWritable = ioReturn(0x2CF);     // write not supported
inline constexpr IOReturn kIOReturnBusy = ioReturn(0x2D5);            // busy (a transition is running)
inline constexpr IOReturn kIOReturnTimeout = ioReturn(0x2D6);         // no answer in time
inline constexpr IOReturn kIOReturnOffline = ioReturn(0x2D7);         // device offline
inline constexpr IOReturn kIOReturnNotReady = ioReturn(0x2D8);        // not ready
inline constexpr IOReturn kIOReturnNoSpace = ioReturn(0x2DB);         // no room left
inline constexpr IOReturn kIOReturnMessageTooLarge = ioReturn(0x2E1); // over the size limits
inline constexpr IOReturn kIOReturnNotPermitted = ioReturn(0x2E2);    // not permitted now
inline constexpr IOReturn kIOReturnUnderrun = ioReturn(0x2E7);       // nothing to take (a data queue empty)
inline constexpr IOReturn kIOReturnDeviceError = ioReturn(0x2E9);     // the device failed
inline constexpr IOReturn kIOReturnAborted = ioReturn(0x2EB);         // the owner went away during the call
inline constexpr IOReturn kIOReturnNotResponding = ioReturn(0x2ED);   // the registry cannot be reached
inline constexpr IOReturn kIOReturnNotFound = ioReturn(0x2F0);        // no such item

// The name of a code, for logs ("kIOReturnNotFound"); "UNKNOWN" for others.
const char *ioReturnName(IOReturn code);

// Interest and power messages (messageType of an interest callback).
inline constexpr uint32_t kIOMessageServiceIsTerminated = 0xE0000010;
inline constexpr uint32_t kIOMessageServicePropertyChange = 0xE0000230;
inline constexpr uint32_t kIOMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kIOMessageSystemWillNotSleep = 0xE0000290;
inline constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr uint32_t kIOMessageSystemWillPowerOn = 0xE0000320;
// A power source's level, charging or external power changed.
inline constexpr uint32_t kIOPMMessageBatteryStatusHasChanged = 0xE0024100;
// A HID event service reports a keyboard event (a button going down or up):
// the argument is packIOHIDKeyboardEvent's.
inline constexpr uint32_t kIOHIDEventServiceKeyboardMessage = 0xE0005003;

// Planes: the service plane holds every service; the device-tree plane the
// machine's fixed nodes ("IODeviceTree:/options", "IODeviceTree:/defaults").
inline constexpr const char *kIOServicePlane = "IOService";
inline constexpr const char *kIODeviceTreePlane = "IODeviceTree";

// Classes every registry has.
inline constexpr const char *kIORegistryEntryClass = "IORegistryEntry";
inline constexpr const char *kIOServiceClass = "IOService";
inline constexpr const char *kIOResourcesClass = "IOResources";
inline constexpr const char *kIOPMPowerSourceClass = "IOPMPowerSource";
inline constexpr const char *kIOHIDDeviceClass = "IOHIDDevice";
inline constexpr const char *kOvrinEffaceableStorageClass = "OvrinEffaceableStorage";
inline constexpr const char *kOvrinNVRAMClass = "OvrinNVRAM";
inline constexpr const char *kOvrinPowerManagerClass = "OvrinPowerManager";
inline constexpr const char *kOvrinPMUClass = "OvrinPMU";
inline constexpr const char *kOvrinBacklightClass = "OvrinBacklight";
// A source of HID events, the device's buttons among them ("buttons", a
// built-in entry of corvel-devregd): each event is an interest message.
inline constexpr const char *kIOHIDEventServiceClass = "IOHIDEventService";

// A keyboard event in one message argument: the usage page in bits 32-47,
// the usage in bits 16-31, whether the key is down in bit 0.
constexpr uint64_t packIOHIDKeyboardEvent(uint32_t usagePage, uint32_t usage, bool down) {
    return (uint64_t{usagePage & 0xFFFF} << 32) | (uint64_t{usage & 0xFFFF} << 16) | (down ? 1u : 0u);
}
constexpr uint32_t keyboardEventUsagePage(uint64_t packed) { return static_cast<uint32_t>((packed >> 32) & 0xFFFF); }
constexpr uint32_t keyboardEventUsage(uint64_t packed) { return static_cast<uint32_t>((packed >> 16) & 0xFFFF); }
constexpr bool keyboardEventDown(uint64_t packed) { return (packed & 1) != 0; }

// Matching dictionary keys. Every other key of a matching dictionary must
// equal the entry's property of that name.
inline constexpr const char *kIOProviderClassKey = "IOProviderClass";  // the entry conforms to the class
inline constexpr const char *kIONameMatchKey = "IONameMatch";          // name equals (a string or an array)
inline constexpr const char *kIOPropertyMatchKey = "IOPropertyMatch";  // a dictionary (or an array of them) of equal properties
inline constexpr const char *kIOResourceMatchKey = "IOResourceMatch";  // the resources entry has the named resource
inline constexpr const char *kIORegistryEntryIDKey = "IORegistryEntryID";  // the entry's ID

// Matching notification types.
inline constexpr const char *kIOPublishNotification = "IOServicePublish";
inline constexpr const char *kIOFirstPublishNotification = "IOServiceFirstPublish";
inline constexpr const char *kIOMatchedNotification = "IOServiceMatched";
inline constexpr const char *kIOFirstMatchNotification = "IOServiceFirstMatch";
inline constexpr const char *kIOTerminatedNotification = "IOServiceTerminate";
// Interest type: every message an entry's owner sends, and its termination.
inline constexpr const char *kIOGeneralInterest = "IOGeneralInterest";

// Registry options.
inline constexpr uint32_t kIORegistryIterateRecursively = 0x1;
inline constexpr uint32_t kIORegistryIterateParents = 0x2;

// NVRAM: the options entry and its command properties.
inline constexpr const char *kIODeviceTreeOptionsPath = "IODeviceTree:/options";
inline constexpr const char *kIONVRAMDeletePropertyKey = "IONVRAM-DELETE-PROPERTY";
inline constexpr const char *kIONVRAMSyncNowPropertyKey = "IONVRAM-SYNCNOW-PROPERTY";
inline constexpr const char *kIONVRAMForceSyncNowPropertyKey = "IONVRAM-FORCESYNCNOW-PROPERTY";
// The resource the NVRAM publishes once its store is loaded.
inline constexpr const char *kIONVRAMResource = "IONVRAM";

// The matching launch event: a launch description holding this key (a
// dictionary of event name → matching dictionary) is sent the event when a
// matching service appears; see launch_events.h.
inline constexpr const char *kMatchingEventStream = "com.ovrin.devreg.matching";
inline constexpr const char *kIOMatchLaunchServiceIDKey = "IOMatchLaunchServiceID";

// Entitlements (booleans) corvel-devregd checks.
// Setting, deleting or syncing NVRAM variables.
inline constexpr const char *kNVRAMWriteEntitlement = "com.ovrin.devreg.nvram-write";
// Setting properties of an entry, and calling a user-client selector that
// its owner has not declared read-only.
inline constexpr const char *kModifyEntitlement = "com.ovrin.devreg.modify";
// Asking for a reboot.
inline constexpr const char *kRebootEntitlement = "com.ovrin.devreg.reboot";
// Publishing entries and serving their user clients (simulated devices).
inline constexpr const char *kPublishEntitlement = "com.ovrin.devreg.publish";
// Driving the simulated hardware: sleep, wake, battery, buttons.
inline constexpr const char *kControlEntitlement = "com.ovrin.devreg.control";

// Size limits: a property set or a published entry's properties encode to
// at most kMaxPropertiesSize bytes; structure inputs and outputs of a
// user-client call are at most kMaxStructureSize bytes; a call carries at
// most kMaxScalarCount scalars each way; names and classes are at most
// kMaxNameLength bytes, registry paths kMaxPathLength.
inline constexpr size_t kMaxPropertiesSize = 256 * 1024;
inline constexpr size_t kMaxStructureSize = 1024 * 1024;
inline constexpr uint32_t kMaxScalarCount = 16;
inline constexpr size_t kMaxNameLength = 127;
inline constexpr size_t kMaxPathLength = 1023;

}  // namespace platform::devreg
