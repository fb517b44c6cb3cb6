#pragma once
// Port power as identification and the connection ask it of the platform's
// accessory-port manager, and the wired connection reset. This device has no
// accessory-port manager: every port answers as one whose manager is not
// attached (the getters 0 or false, logged at info level), and the reset
// ends at its first step.

#include <cstdint>

#include "accessory/session/port.h"

namespace accessory {

// The status of a call on a service that is not attached.
constexpr uint32_t kAcp2PowerServiceNotAttached = 0xE00002D9;

// mA a port offers before an accessory asks: 500 on a diagnostic UART port, else 100.
uint16_t PowerDefaultCurrentForPort(const Acp2Port &port);
// The current limit of power mode 4 (high-power charging), mA.
uint16_t PowerGetCurrentLimit(const Acp2Port &port);
// Asked once, for the first caller's service; the answer is kept.
bool PowerIsPowerDuringSleepSupported(uint32_t service);
void PowerSetPowerDuringSleep(uint32_t service, bool on);
// An external charger feeds the device (the battery state of the process).
bool PowerIsExternalChargerConnected();

// Power-cycles the accessory on the device's primary port (port number 1).
void resetACPConnection();

}  // namespace accessory
