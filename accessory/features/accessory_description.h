#pragma once
// What the camera and vehicle status features add to an accessory's
// description for apps: the vehicle's status when it declared vehicle
// information, its supported types when it declared vehicle status, and the
// camera components.

#include <memory>

#include "accessory/session/connection.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kACPAccessoryVehicleInitialDataKey = "ACPAccessoryVehicleInitialData";
inline constexpr const char *kACPAccessoryVehicleSupportedTypesKey = "ACPAccessoryVehicleSupportedTypes";
inline constexpr const char *kACPAccessoryCameraComponentsKey = "ACPAccessoryCameraComponents";

void Acp2AddFeaturesToAccessoryDescription(const std::shared_ptr<Acp2Connection> &connection,
                                           platform::Value &description);
// Gives the app-protocol manager the addition above (once per process).
void Acp2InstallAccessoryDescriptionAdditions();

}  // namespace accessory
