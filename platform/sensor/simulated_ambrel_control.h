#pragma once
// The simulated newer sensor's control service (kSensorSimControlService),
// by which tests and a person drive corvel-sensorsim. Requests are
// dictionaries with "op"; every answer holds "ok":
//
//   heartRate {index, type, bpm, confidenceFlag, error}
//                     → index, rtpTimestamp of the reading it sent
//   halPackets {count, seed}   → sent: the next packets of the random walk,
//                                and startTicks, the sensor time it began at
//   setFALStats {counts: [4]}  → the kernel-use counts it answers
//   status            → settings {"0x71": data, …}, falResets,
//                       heartRatesSent, halPacketsSent
//
// Callers need kSensorSimControlEntitlement.

#include <memory>

#include "platform/ipc/listener.h"
#include "platform/sensor/simulated_ambrel_sensor.h"

namespace platform::sensor {

inline constexpr const char *kSensorSimControlService = "com.ovrin.sensorsim.control";
inline constexpr const char *kSensorSimControlEntitlement = "com.ovrin.sensorsim.control";

// The answer to one request.
Value handleSimulatedAmbrelControl(SimulatedAmbrelSensor &sensor, const Value &request);
// Serves the requests on the listener until it is cancelled.
void serveSimulatedAmbrelControl(SimulatedAmbrelSensor *sensor, const std::shared_ptr<ipc::Listener> &listener);

}  // namespace platform::sensor
