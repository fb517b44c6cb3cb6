#pragma once
// The machine description: what corvel-devregd builds its tree from, the
// property list at kMachineDescriptionFile under the data root (written
// from the default when absent; the default is used, and the file left
// alone, when it cannot be read). A dictionary:
//
//   Classes      { class: superclass } for the entries below
//   DeviceTree   [ {"Name", "Properties", "Children": [ … ]} ]: nodes under
//                "IODeviceTree:/" ("options" is the NVRAM's own)
//   Services     [ {"Class", "Name", "Properties", "Children": [ … ]} ]: plain
//                services under the root of the service plane (a network
//                controller with its interface below it)
//   Devices      { "NVRAM", "EffaceableStorage", "PMU", "Backlight", "SecureElement",
//                  "Storage" (on unless false: server/storage_device.h),
//                  "Buttons" (on unless false: builtin_devices.h),
//                  "BluetoothHci" (server/bluetooth_hci_device.h): true |
//                  false, "PowerSource": true | false | its initial
//                  properties }: which built-in devices there are
//   PowerAcknowledgementTimeout   seconds a process has to answer a power
//                message (default 30)
//
// The default is a wrist device with every built-in device and the
// device-tree node "defaults" holding "content-protect" (so the device has
// content protection and effaceable storage).

#include "platform/value/value.h"

namespace platform::devreg::server {

inline constexpr const char *kMachineDescriptionFile = "/etc/corvel/machine.plist";

Value defaultMachineDescription();
Value loadMachineDescription();

}  // namespace platform::devreg::server
