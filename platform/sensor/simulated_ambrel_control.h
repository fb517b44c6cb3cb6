#pragma once
// The simulated newer sensor's requests on the simulators' control service
// (simulated_sensor_control.h, which serves them and checks the callers'
// entitlement). Every answer holds "ok":
//
//   heartRate {index, type, bpm, confidenceFlag, error}
//                     → index, rtpTimestamp of the reading it sent
//   halPackets {count, seed}   → sent: the next packets of the random walk,
//                                and startTicks, the sensor time it began at
//   beats {count, bpm, jitterMs, invalidEvery, restart, seed}
//                     → sent: beats, each with its statistics report
//   escalation {reason}        → rtpTimestamp: the firmware escalates to green
//   deescalation {reason, seconds}   and ends it after that many seconds
//   bgTachReset                the firmware gave up waiting for a chance
//   walkingLog {endTimestamp, sessionTimestamp, hrGapSec, walkSec, stepCount,
//               remainingDailySec, remainingHourlySec}
//   modeSwitch {mode, algorithm}
//   quorlite {lastTimestamp, threshold, readings: [k …]}
//                     a high or low heart-rate confirmation naming the
//                     readings k places before lastTimestamp's (k < 120)
//   quorliteLog {isAlert, threshold, hcsEvents, events, lowEvents, highRsc: [4]}
//   setFALStats {counts: [4]}  → the kernel-use counts it answers
//   bgTachBudgetReadable {readable}
//   status            → settings {"0x71": data, …}, writes [{id, bytes}],
//                       falResets, heartRatesSent, halPacketsSent, beatsSent

#include <memory>

#include "platform/ipc/listener.h"
#include "platform/sensor/simulated_ambrel_sensor.h"
#include "platform/sensor/simulated_sensor_control.h"

namespace platform::sensor {

bool handleSimulatedAmbrelControl(SimulatedAmbrelSensor &sensor, const std::string &op, const Value &request,
                                  Value::Dictionary &answer);
// The answer to one request (the frame's, with the newer sensor's requests).
Value handleSimulatedAmbrelControl(SimulatedAmbrelSensor &sensor, const Value &request);
// Serves the requests on the listener until it is cancelled.
void serveSimulatedAmbrelControl(SimulatedAmbrelSensor *sensor, const std::shared_ptr<ipc::Listener> &listener);

}  // namespace platform::sensor
