#pragma once
// The control service of the simulated sensors (kSensorSimControlService),
// by which tests and a person drive corvel-sensorsim, whichever generation
// it plays. One frame serves both: it checks each caller's entitlement (at
// connection and at every request), reads the request's "op" and hands it
// to the generation's handler, and answers with "ok" and what the handler
// gave. Requests both generations take:
//
//   report {bytes: data}  → reached: any input report as the sensor sends it
//
// The generations' own: simulated_ambrel_control.h and
// handleSimulatedNacrelControl below. Callers need
// kSensorSimControlEntitlement.

#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace platform::sensor {

class SimulatedNacrelSensor;

inline constexpr const char *kSensorSimControlService = "com.ovrin.sensorsim.control";
inline constexpr const char *kSensorSimControlEntitlement = "com.ovrin.sensorsim.control";

struct SimulatedSensorControl {
    // Any report; answers how many clients it reached.
    std::function<size_t(const Bytes &)> sendReport;
    // The generation's requests: fills the answer, or answers false for an
    // op it does not know.
    std::function<bool(const std::string &op, const Value &request, Value::Dictionary &answer)> handle;
};

// The answer to one request.
Value handleSimulatedSensorControl(const SimulatedSensorControl &control, const Value &request);
// Serves the requests on the listener until it is cancelled.
void serveSimulatedSensorControl(SimulatedSensorControl control, const std::shared_ptr<ipc::Listener> &listener);

// What a request holds under a key, or the fallback.
uint64_t controlUInt(const Value &request, const char *key, uint64_t fallback);
bool controlBool(const Value &request, const char *key, bool fallback);
double controlReal(const Value &request, const char *key, double fallback);

// The older sensor's requests:
//   status      → streaming, streamOp, configuration, rate, schedule,
//                 digipotSource, fixedConfiguration (data), framesSent, starts
//   heartRate {bpm}       the pulse it sends from now on (20 to 250; a
//                         request without a number in range is refused)
//   reset {reason}        a reset notice
//   skipFrames {count}    the next frames' numbers skip that many
bool handleSimulatedNacrelControl(SimulatedNacrelSensor &sensor, const std::string &op, const Value &request,
                                  Value::Dictionary &answer);

}  // namespace platform::sensor
