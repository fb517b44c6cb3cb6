// Feature events the manager passes on to the apps, on the accessory
// framework's distributed notification centre.

#include "accessory/identity/ea_manager.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

// Builds notification dictionaries for feature events and posts them on one named distributed
// centre. Each update method makes or completes a dictionary and hands it to the shared helper
// with a fixed event name. No manager lock is taken and no record is looked up, so a connection ID
// is passed on even when no record has it.
void post(const char *name, const platform::Value &info) {
    platform::notify::DistributedCenter::centerNamed(platform::accessoryfw::AccessoryAppNotificationCenterName)
        .post(name, info);
}

}  // namespace

void Acp2EAManager::updateTimeSyncInfoWithNewOffset(uint32_t connectionID, platform::Value info) {
    // Anything but a dictionary is replaced by an empty one, so this event still goes out,
    // carrying the connection ID alone. The camera and vehicle updates drop such input instead.
    if (!info.isDictionary()) info = platform::Value::dictionary();
    info.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    post("TimeSyncInfoUpdatedNotification", info);
}

void Acp2EAManager::updatePointOfInterestInformationStatusForIdentifierDidSucceedParametersUsed(
    const std::string &identifier, bool didSucceed, const std::vector<std::string> &parametersUsed) {
    platform::Value::Array used;
    // The caller's order is kept; with no parameters the key is still set, to an empty array.
    for (const auto &p : parametersUsed) used.emplace_back(p);
    platform::Value info = platform::Value::dictionary();
    info.set("PointOfInterestStatusIdentifierKey", identifier);
    info.set("PointOfInterestStatusDidSucceedKey", didSucceed);
    info.set("PointOfInterestStatusParametersUsedKey", platform::Value(std::move(used)));
    post("PointOfInterestStatusUpdatedNotification", info);
}

void Acp2EAManager::updateCameraUpdate(uint32_t connectionID, platform::Value update) {
    // Checked before the ID is added, since the key can only go into a dictionary.
    if (!update.isDictionary()) return;
    update.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    post("ACPCameraInfoUpdatedNotification", update);
}

void Acp2EAManager::updateVehicleStatus(uint32_t connectionID, platform::Value status) {
    if (!status.isDictionary()) return;
    status.set("NotificationConnectionIDKey", static_cast<uint64_t>(connectionID));
    post("ACPVehicleStatusUpdatedNotification", status);
}

void Acp2EAManager::updateOOBBTPairingStatusForConnectionID(uint64_t connectionID, const platform::Bytes &macAddress,
                                                            uint8_t status) {
    platform::Value info = platform::Value::dictionary();
    // Widened to 64 bits, the width the connection ID already has here.
    info.set("OOBBTPairingStatusKey", static_cast<uint64_t>(status));
    info.set("NotificationConnectionIDKey", connectionID);
    info.set("OOBBTPairingMACAddressKey", macAddress);
    post("ACPOOBBTPairingCompletedNotification", info);
}

}  // namespace accessory
