#include "accessory/features/vehicle_status.h"

#include <array>
#include <string_view>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"

namespace accessory {
namespace {

using platform::Value;

constexpr int kStatusNoFeature = 19;

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryVehicleStatus, "#blue", fmt, args...); }

struct StatusType {
    const char *key;
    bool isBool;
};
// Types 3 to 16.
constexpr std::array<StatusType, 14> kTypes = {{
    {"EAVehicleInfoRangeKey", false},
    {"EAVehicleInfoOutsideTemperatureKey", false},
    {"EAVehicleInfoInsideTemperatureKey", false},
    {"EAVehicleInfoHasLowDistanceRangeKey", true},
    {"EAVehicleInfoIsVehicleParkedKey", true},
    {"EAVehicleInfoIsColdTemperatureIndicatorOnKey", true},
    {"EAVehicleInfoRangeGasolineKey", false},
    {"EAVehicleInfoRangeDieselKey", false},
    {"EAVehicleInfoRangeElectricKey", false},
    {"EAVehicleInfoRangeCNGKey", false},
    {"EAVehicleInfoHasLowDistanceRangeGasolineKey", true},
    {"EAVehicleInfoHasLowDistanceRangeDieselKey", true},
    {"EAVehicleInfoHasLowDistanceRangeElectricKey", true},
    {"EAVehicleInfoHasLowDistanceRangeCNGKey", true},
}};

}  // namespace

const char *Acp2VehicleStatusKeyForType(uint16_t type) {
    return type >= 3 && type <= 16 ? kTypes[type - 3].key : "UnknownVehicleStatusType";
}

std::shared_ptr<Acp2MsgVehicleStatus> Acp2MsgVehicleStatus::initWithConnectionAndVehicleInfoAndVehicleStatus(
    const std::shared_ptr<Acp2Connection> &connection, const std::shared_ptr<Acp2VehicleInfo> &info,
    const std::shared_ptr<Acp2VehicleStatus> &status) {
    auto made = std::make_shared<Acp2MsgVehicleStatus>(Private{}, connection, status);
    if (info) {
        Value &d = made->_vehicleStatusDictionary;
        if (info->isVehicleInfoSupported(2)) d.set(kEAVehicleInfoEngineTypeBitmaskKey, info->engineTypeBitmask());
        if (info->isVehicleInfoSupported(3)) d.set(kEAVehicleInfoYearKey, static_cast<uint64_t>(info->year()));
        if (info->isVehicleInfoSupported(4)) d.set(kEAVehicleInfoMakeKey, info->make());
        if (info->isVehicleInfoSupported(5)) d.set(kEAVehicleInfoModelKey, info->model());
        if (info->isVehicleInfoSupported(6)) d.set(kEAVehicleInfoDisplayNameKey, info->displayName());
        if (info->isVehicleInfoSupported(8)) d.set(kEAVehicleInfoMapsDisplayNameKey, info->mapsDisplayName());
        if (info->isVehicleInfoSupported(9)) d.set(kEAVehicleInfoVeyraNameKey, info->veyraName());
    }
    return made;
}

std::shared_ptr<Acp2MsgVehicleStatus> Acp2MsgVehicleStatus::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    return initWithConnectionAndVehicleInfoAndVehicleStatus(connection, info ? info->vehicleInfo() : nullptr,
                                                            info ? info->vehicleStatus() : nullptr);
}

Acp2MsgVehicleStatus::Acp2MsgVehicleStatus(Private, std::shared_ptr<Acp2Connection> connection,
                                           std::shared_ptr<Acp2VehicleStatus> status)
    : _vehicleStatus(std::move(status)), _pAcp2Connection(std::move(connection)) {}

void Acp2MsgVehicleStatus::shuttingDown() {
    std::lock_guard lock(mutex_);
    _pAcp2Connection.reset();
}

Value Acp2MsgVehicleStatus::supportedTypesDictionary() const {
    Value d = Value::dictionary();
    for (uint16_t t = 3; t <= 16; ++t)
        if (_vehicleStatus && _vehicleStatus->isVehicleStatusSupported(t)) d.set(kTypes[t - 3].key, int64_t{1});
    return d;
}

Value Acp2MsgVehicleStatus::vehicleStatusDictionary() {
    std::lock_guard lock(mutex_);
    return _vehicleStatusDictionary;
}

bool Acp2MsgVehicleStatus::isVehicleStatusStarted() {
    std::lock_guard lock(mutex_);
    return isVehicleStatusStarted_;
}

int Acp2MsgVehicleStatus::sendStartVehicleStatusUpdates() {
    std::shared_ptr<Acp2Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = _pAcp2Connection;
    }
    auto session = connection ? connection->ControlSession() : nullptr;
    if (!session) return kStatusNoFeature;
    Acp2Message m(kAcp2MsgStartVehicleStatusUpdates);
    for (uint16_t t = 2; t <= 16; ++t)
        if (_vehicleStatus && _vehicleStatus->isVehicleStatusSupported(t)) m.createParamWithID(t);
    const int status = session->transmitAcp2Msg(&m);
    if (status != 0) {
        note("StartVehicleStatusUpdates processing error : %d\n", status);
        return status;
    }
    std::lock_guard lock(mutex_);
    isVehicleStatusStarted_ = true;
    return 0;
}

int Acp2MsgVehicleStatus::sendStopVehicleStatusUpdates() {
    std::shared_ptr<Acp2Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = _pAcp2Connection;
    }
    auto session = connection ? connection->ControlSession() : nullptr;
    if (!session) return kStatusNoFeature;
    Acp2Message m(kAcp2MsgStopVehicleStatusUpdates);
    const int status = session->transmitAcp2Msg(&m);
    if (status != 0) {
        note("StopVehicleStatusUpdates processing error : %d\n", status);
        return status;
    }
    std::lock_guard lock(mutex_);
    isVehicleStatusStarted_ = false;
    return 0;
}

int Acp2MsgVehicleStatus::handleVehicleStatusUpdate(Acp2Message &message) {
    std::shared_ptr<Acp2Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = _pAcp2Connection;
        if (connection && !isVehicleStatusStarted_) {
            note("%s: Update received when VehicleStatus not started! Ignoring...", __func__);
            return 0;
        }
    }
    if (!connection) return kStatusNoFeature;
    Value update = Value::dictionary();
    const int status = Acp2MsgForEachParam(
        &message,
        [&](Acp2Param *p, uint16_t, const uint8_t *, void *) {
            const uint16_t type = p->getGrpParamID();
            if (type < 3 || type > 16) {
                note("VehicleStatusUpdate unhandled paramID:%04X\n", type);
                return 0;
            }
            const StatusType &t = kTypes[type - 3];
            int err = 0;
            Value v;
            if (t.isBool)
                v = p->getParamDataAsBool(&err);
            else
                v = static_cast<int16_t>(p->getParamDataAsU16(&err));
            if (err) return err;
            if (_vehicleStatus && _vehicleStatus->isVehicleStatusSupported(type)) update.set(t.key, std::move(v));
            return 0;
        },
        nullptr);
    if (status != 0) {
        note("handleVehicleStatusUpdate message processing error: %d\n", status);
        return status;
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto &[key, value] : *update.asDictionary()) _vehicleStatusDictionary.set(key, value);
    }
    Acp2EAManager::sharedManager().updateVehicleStatus(connection->ConnectionID(), std::move(update));
    return 0;
}

int handleVehicleStatusUpdate(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto feature = connection ? connection->MsgVehicleStatus() : nullptr;
    if (!feature || !message) return kStatusNoFeature;
    return feature->handleVehicleStatusUpdate(*message);
}

int startMsgVehicleStatusIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool seen = false;
    if (!info || !info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2VehicleStatusMsgList, &seen) || !seen) return 0;
    auto feature = connection->MsgVehicleStatus();
    if (!feature) return kStatusNoFeature;
    feature->sendStartVehicleStatusUpdates();
    return 0;
}

}  // namespace accessory
