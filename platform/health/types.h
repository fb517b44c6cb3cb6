#pragma once
// The kinds of samples the store keeps, by identifier, each with the unit
// its values are stored in.

#include <memory>
#include <string>

#include "platform/health/units.h"

namespace platform::health {

inline constexpr const char *VKQuantityTypeIdentifierActiveEnergyBurned = "VKQuantityTypeIdentifierActiveEnergyBurned";
inline constexpr const char *VKQuantityTypeIdentifierOvrinExerciseTime = "VKQuantityTypeIdentifierOvrinExerciseTime";
inline constexpr const char *VKQuantityTypeIdentifierStepCount = "VKQuantityTypeIdentifierStepCount";
inline constexpr const char *VKQuantityTypeIdentifierPushCount = "VKQuantityTypeIdentifierPushCount";
inline constexpr const char *VKQuantityTypeIdentifierFlightsClimbed = "VKQuantityTypeIdentifierFlightsClimbed";
inline constexpr const char *VKQuantityTypeIdentifierDistanceWalkingRunning = "VKQuantityTypeIdentifierDistanceWalkingRunning";
inline constexpr const char *VKQuantityTypeIdentifierDeepBreathingDuration = "VKQuantityTypeIdentifierDeepBreathingDuration";
// One sample per hour: value 0 the user stood in that hour, 1 did not.
inline constexpr const char *VKCategoryTypeIdentifierOvrinStandHour = "VKCategoryTypeIdentifierOvrinStandHour";
inline constexpr double kStandHourStood = 0;
inline constexpr double kStandHourIdle = 1;
// One sample per coaching alert shown on an internal build: the alert's
// coaching event value, with its dismiss reason and dwell time as metadata.
inline constexpr const char *VKCategoryTypeIdentifierCoachingEvent = "VKCategoryTypeIdentifierCoachingEvent";

// The unit a type's values are stored in; null for an unknown identifier.
std::shared_ptr<VKUnit> unitForType(const std::string &identifier);
bool isKnownType(const std::string &identifier);
// The identifier for a short name the control tool takes ("energy",
// "exercise", "stand", "steps", "pushes", "flights", "distance",
// "breathing"), or the identifier itself; empty when neither.
std::string typeForName(const std::string &name);
// Those short names, for a person told of a name that is none of them.
std::string typeShortNames();

class VKObjectType : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKObjectType, runtime::QFObject)
    VKObjectType() = default;
    explicit VKObjectType(std::string identifier) : identifier_(std::move(identifier)) {}
    // One object per known identifier; null for others.
    static std::shared_ptr<VKObjectType> quantityTypeForIdentifier(const std::string &identifier);
    std::string identifier() const { return identifier_; }
    std::string description() const override { return identifier_; }
    bool isEqual(const QFObject &other) const override;

  private:
    std::string identifier_;
};

}  // namespace platform::health
