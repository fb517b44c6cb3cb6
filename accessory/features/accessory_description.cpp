#include "accessory/features/accessory_description.h"

#include <mutex>

#include "accessory/features/camera.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"

namespace accessory {

void Acp2AddFeaturesToAccessoryDescription(const std::shared_ptr<Acp2Connection> &connection,
                                           platform::Value &description) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!info) return;
    if (info->vehicleInfo() || info->vehicleStatus())
        if (auto vehicle = connection->MsgVehicleStatus()) {
            if (info->vehicleInfo())
                description.set(kACPAccessoryVehicleInitialDataKey, vehicle->vehicleStatusDictionary());
            if (info->vehicleStatus())
                description.set(kACPAccessoryVehicleSupportedTypesKey, vehicle->supportedTypesDictionary());
        }
    if (info->cameraComponents() && !info->cameraComponents()->empty())
        if (auto camera = connection->MsgCamera())
            description.set(kACPAccessoryCameraComponentsKey, camera->cameraComponents());
}

void Acp2InstallAccessoryDescriptionAdditions() {
    static std::once_flag once;
    std::call_once(once, [] {
        Acp2EAManager::sharedManager().setAccessoryDescriptionAddition(Acp2AddFeaturesToAccessoryDescription);
    });
}

}  // namespace accessory
