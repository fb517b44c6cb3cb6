// Feature events the manager passes on to the apps, on the accessory
// framework's distributed notification centre.

#include "accessory/identity/ea_manager.h"
#include "platform/notify/distributed.h"

namespace accessory {

void Acp2EAManager::updateTimeSyncInfoWithNewOffset(uint32_t connectionID, platform::Value info) {
    if (!info.isDictionary()) info = platform::Value::dictionary();
    info.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    platform::notify::DistributedCenter::defaultCenter().post("TimeSyncInfoUpdatedNotification", info);
}

void Acp2EAManager::updatePointOfInterestInformationStatusForIdentifierDidSucceedParametersUsed(
    const std::string &identifier, bool didSucceed, const std::vector<std::string> &parametersUsed) {
    platform::Value::Array used;
    for (const auto &p : parametersUsed) used.emplace_back(p);
    platform::Value info = platform::Value::dictionary();
    info.set("PointOfInterestStatusIdentifierKey", identifier);
    info.set("PointOfInterestStatusDidSucceedKey", didSucceed);
    info.set("PointOfInterestStatusParametersUsedKey", platform::Value(std::move(used)));
    platform::notify::DistributedCenter::defaultCenter().post("PointOfInterestStatusUpdatedNotification", info);
}

void Acp2EAManager::updateValueFromAcp(platform::Value value, const std::string &port, const std::string &property,
                                       uint32_t connectionID) {
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        if (auto it = records_.find(connectionID); it != records_.end()) {
            platform::Value &ports = it->second.plist["ACPAccessoryPortProperties"];
            if (!ports.isDictionary()) ports = platform::Value::dictionary();
            platform::Value &entry = ports[port];
            if (!entry.isDictionary()) entry = platform::Value::dictionary();
            entry.set(property, value);
        }
    }
    platform::Value info = platform::Value::dictionary();
    info.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    info.set("ACPAccessoryPortKey", port);
    info.set("ACPAccessoryPortPropertyKey", property);
    info.set("ACPAccessoryPortPropertyValueKey", std::move(value));
    platform::notify::DistributedCenter::defaultCenter().post("ACPAccessoryPortPropertyUpdatedNotification", info);
}

void Acp2EAManager::updateCameraUpdate(uint32_t connectionID, platform::Value update) {
    if (!update.isDictionary()) return;
    update.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    platform::notify::DistributedCenter::defaultCenter().post("ACPCameraInfoUpdatedNotification", update);
}

void Acp2EAManager::updateVehicleStatus(uint32_t connectionID, platform::Value status) {
    if (!status.isDictionary()) return;
    status.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    platform::notify::DistributedCenter::defaultCenter().post("ACPVehicleStatusUpdatedNotification", status);
}

void Acp2EAManager::updateOOBBTPairingStatusForConnectionID(uint64_t connectionID, const platform::Bytes &macAddress,
                                                            uint8_t status) {
    platform::Value info = platform::Value::dictionary();
    info.set("OOBBTPairingStatusKey", static_cast<uint64_t>(status));
    info.set("NotificationConnectionIDKey", connectionID);
    info.set("OOBBTPairingMACAddressKey", macAddress);
    platform::notify::DistributedCenter::defaultCenter().post("ACPOOBBTPairingCompletedNotification", info);
}

}  // namespace accessory
