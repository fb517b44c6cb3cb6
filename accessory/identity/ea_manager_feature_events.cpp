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

}  // namespace accessory
