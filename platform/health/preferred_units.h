#pragma once
// What the health store keeps of the user's choices besides the samples:
// the preferred unit per quantity type, and the address the achievement
// assets are fetched from. Both are set on a queue of the store's own; the
// completion runs there with the outcome.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/health/units.h"
#include "platform/value/error.h"

namespace platform::health {

inline constexpr const char *VKQuantityTypeIdentifierDistanceCycling = "VKQuantityTypeIdentifierDistanceCycling";

using StoreCompletion = std::function<void(bool success, const Error &error)>;

void setPreferredUnitForQuantityType(const std::shared_ptr<VKUnit> &unit, const std::string &type,
                                     StoreCompletion completion);
// None when the user chose none (or it cannot be read).
std::shared_ptr<VKUnit> preferredUnitForQuantityType(const std::string &type);

void setAchievementAssetsServerURL(const std::string &url, StoreCompletion completion);
std::optional<std::string> achievementAssetsServerURL();

// The health framework's behaviour: an internal install of the system
// (device fact "ovrin-internal-install").
bool isInternalInstall();

// Tests: holds every completion of the calls above this long first.
void setCompletionDelayForTesting(std::chrono::milliseconds delay);

}  // namespace platform::health
