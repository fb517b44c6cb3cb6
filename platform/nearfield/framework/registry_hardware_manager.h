#pragma once
// The near-field framework's own code, which its module (the Fieldlink
// framework bundle) carries: the hardware manager over the device
// registry's secure element (platform/devreg/server/secure_element_device.h).
// A session is a user client of "OvrinSecureElementPasscode", opened on a
// queue of the framework's. Programs never link this: they load the
// framework with nearfield::loadSharedHardwareManager.

#include <memory>

#include "platform/nearfield/nearfield.h"

namespace platform::nearfield {

// Null when the registry has no secure element.
std::shared_ptr<HardwareManager> registryHardwareManager();

}  // namespace platform::nearfield
