#pragma once
// Vehicle status: a vehicle's fixed information (make, model, year, names)
// from identification, and the status values it reports (ranges,
// temperatures, parked, low-range warnings) once asked with 0xA100, kept
// for apps and posted to them; 0xA102 stops the updates.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "accessory/identity/identification_components.h"
#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartVehicleStatusUpdates = 0xA100,
    kAcp2MsgVehicleStatusUpdate = 0xA101,
    kAcp2MsgStopVehicleStatusUpdates = 0xA102,
};

// The key of a status type 3 to 16, "UnknownVehicleStatusType" otherwise.
const char *Acp2VehicleStatusKeyForType(uint16_t type);

inline constexpr const char *kEAVehicleInfoEngineTypeBitmaskKey = "EAVehicleInfoEngineTypeBitmaskKey";
inline constexpr const char *kEAVehicleInfoYearKey = "EAVehicleInfoYearKey";
inline constexpr const char *kEAVehicleInfoMakeKey = "EAVehicleInfoMakeKey";
inline constexpr const char *kEAVehicleInfoModelKey = "EAVehicleInfoModelKey";
inline constexpr const char *kEAVehicleInfoDisplayNameKey = "EAVehicleInfoDisplayNameKey";
inline constexpr const char *kEAVehicleInfoMapsDisplayNameKey = "EAVehicleInfoMapsDisplayNameKey";
inline constexpr const char *kEAVehicleInfoVeyraNameKey = "EAVehicleInfoVeyraNameKey";

class Acp2MsgVehicleStatus {
  public:
    static std::shared_ptr<Acp2MsgVehicleStatus> initWithConnectionAndVehicleInfoAndVehicleStatus(
        const std::shared_ptr<Acp2Connection> &connection, const std::shared_ptr<Acp2VehicleInfo> &info,
        const std::shared_ptr<Acp2VehicleStatus> &status);

    // With the connection's identified vehicle information and status.
    static std::shared_ptr<Acp2MsgVehicleStatus> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);

    // 0 or the transmit status.
    int sendStartVehicleStatusUpdates();
    int sendStopVehicleStatusUpdates();
    // The 0xA101 walk: 19 without a connection, else the walk's status.
    int handleVehicleStatusUpdate(Acp2Message &message);

    // Each supported type 3 to 16's key mapped to 1.
    platform::Value supportedTypesDictionary() const;
    // A copy: the IPC queue reads it while updates merge on the link queue.
    platform::Value vehicleStatusDictionary();
    bool isVehicleStatusStarted();
    void shuttingDown();

    struct Private {};
    Acp2MsgVehicleStatus(Private, std::shared_ptr<Acp2Connection> connection, std::shared_ptr<Acp2VehicleStatus> status);

  private:
    std::mutex mutex_;
    platform::Value _vehicleStatusDictionary = platform::Value::dictionary();  // under mutex_
    const std::shared_ptr<Acp2VehicleStatus> _vehicleStatus;
    bool isVehicleStatusStarted_ = false;        // under mutex_
    std::shared_ptr<Acp2Connection> _pAcp2Connection;  // under mutex_
};

int handleVehicleStatusUpdate(Acp2Message *message, Acp2Session *session);
// Asks a vehicle that declared the three messages for its updates; 0, or 19
// without the feature object.
int startMsgVehicleStatusIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
