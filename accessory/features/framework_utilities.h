#pragma once
// Small questions of the accessory framework that identification's user
// authorization asks (the localized framework strings are post_alert.h's).

namespace accessory {

// True only when the device facts say the release type is "Internal".
bool isInternalBuild();

}  // namespace accessory
