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

}  // namespace accessory
