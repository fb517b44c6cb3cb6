#pragma once
// The near-field framework's hardware manager over the registry's secure
// element (server/secure_element_device.h): a session is a user client of
// "OvrinSecureElementPasscode", opened on a queue of the framework's.

#include <memory>

#include "platform/nearfield/nearfield.h"

namespace platform::devreg {

// Null when the registry has no secure element.
std::shared_ptr<nearfield::HardwareManager> secureElementHardwareManager();

}  // namespace platform::devreg
