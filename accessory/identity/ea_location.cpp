// The app-protocol manager's location device: which app has location on,
// and the accessory whose flow that starts and stops.
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"
#include "platform/ipc/connection.h"

namespace accessory {

void Acp2EAManager::setLocationUpdateHandlers(LocationUpdate start, LocationUpdate stop) {
    std::lock_guard lock(_clientLock);
    locationStart_ = std::move(start);
    locationStop_ = std::move(stop);
}

void Acp2EAManager::setLocationDeviceEnabledForClientID(bool enabled, uint32_t clientID) {
    LocationUpdate update;
    {
        std::lock_guard lock(_clientLock);
        if (enabled == _bLocationDeviceEnabled.load() && clientID == ACPEAClient::clientIDForLocationClient()) return;
        std::shared_ptr<ACPEAClient> client;
        if (_clients)
            if (auto it = _clients->find(stringForClientID(clientID)); it != _clients->end()) client = it->second;
        if (!client) {
            Acp2CoreLog(platform::log::Level::Error, "ERROR - %s:%s - %d client 0x%x isn't registered", "Acp2EAManager",
                        __func__, __LINE__, clientID);
            return;
        }
        client->setLocationSupportedByClient(enabled);
        _bLocationDeviceEnabled = enabled;
        update = enabled ? locationStart_ : locationStop_;
    }
    std::shared_ptr<Acp2Connection> location;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        for (auto &[id, record] : records_) {
            auto info = record.connection ? record.connection->IdentificationInfo() : nullptr;
            bool seen = false;
            if (info && info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2LocationMsgList, &seen) && seen) {
                location = record.connection;
                break;
            }
        }
    }
    // Outside the locks: the flow's start sends to the accessory.
    if (location && update) update(location);
}

void Acp2EAManager::locationDeviceNMEAAvailable() {
    if (!_bLocationDeviceEnabled.load()) return;
    std::lock_guard lock(_clientLock);
    if (!_clients) return;
    for (auto &[key, client] : *_clients) {
        if (!client->locationSupportedByClient() || !client->nbxConnection()) continue;
        platform::Value m = platform::Value::dictionary();
        m.set("requestType", "LocationDidReceiveNMEASentenceNotification");
        client->nbxConnection()->send(m);
    }
}

}  // namespace accessory
