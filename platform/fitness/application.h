#pragma once
// The fitness UI framework's process-wide objects: its application class,
// the shared fitness application with the health store it was given, the
// unit and formatting managers, and the framework's functions over the
// user's fitness settings (tracking on or off, the ring explanation) and
// activity names.

#include <memory>
#include <string>

#include "platform/health/objects.h"
#include "platform/ui/ui.h"

namespace platform::fitness {

using health::VKHealthStore;
using health::VKQuantity;
using health::VKUnit;
using ui::Id;

// Posted in process (the default notification centre, no object) when a unit
// the user prefers changes.
inline constexpr const char *kVUZOFitnessUnitPreferencesDidChangeNotification =
    "kVUZOFitnessUnitPreferencesDidChangeNotification";
// The activity type of the user activity an app offers while showing the day.
inline constexpr const char *VUZOActivityContinuityKey = "com.ovrin.fitness.activity";

// The application class of fitness apps.
class VUZOZidizApplication : public ui::KUICApplication {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOZidizApplication, ui::KUICApplication)
};

class VUZOUnitManager : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOUnitManager, runtime::QFObject)
    // Kilocalories unless the user chose kilojoules (the store's setting).
    std::shared_ptr<VKUnit> userActiveEnergyBurnedUnit() const;
    // Kilometres unless the user chose miles.
    std::shared_ptr<VKUnit> userDistanceUnit() const;
    // Saves the choice and tells the process.
    void setUserActiveEnergyBurnedUnit(const std::shared_ptr<VKUnit> &unit);
    void setUserDistanceUnit(const std::shared_ptr<VKUnit> &unit);
    // The units are read once and again after the store changes.
    void _invalidate();

  private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<VKUnit> energy_, distance_;
};

class VUZOFormattingManager : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOFormattingManager, runtime::QFObject)
    // The unit manager its energy texts follow (the user's units by default).
    Id initWithUnitManager(const std::shared_ptr<VUZOUnitManager> &unitManager);
    std::shared_ptr<VUZOUnitManager> unitManager() const;
    // The base key with the user's energy unit: "<base>_KCAL" or "<base>_KJ".
    std::string localizationKeyForEnergyBaseKey(const std::string &baseKey) const;
    // "272 CAL" (unit style 1: the unit's short form), "272 CALORIES" (3:
    // its long form), "272" (0 and 2: the number alone).
    std::string localizedStringWithActiveEnergy(const std::shared_ptr<VKQuantity> &energy) const;
    std::string localizedStringWithActiveEnergyUnitStyle(const std::shared_ptr<VKQuantity> &energy, int64_t style) const;
    std::string localizedLongActiveEnergyUnitString() const;
    // Kilocalories in the user's energy unit, as localizedStringWithActiveEnergy:unitStyle:
    // writes them (the energy type is accepted and not told apart).
    std::string localizedStringWithEnergyInCaloriesEnergyTypeUnitStyle(double kilocalories, int64_t energyType,
                                                                       int64_t unitStyle) const;
    // Kilocalories converted into the user's energy unit; 0 for a value that is not finite.
    double energyBurnedInUserUnitForCalories(double kilocalories) const;
    // "km", "mi", "m", "yd", "ft" for a length unit; empty for any other.
    std::string localizedShortUnitStringForDistanceUnit(const std::shared_ptr<VKUnit> &unit) const;
    // A person's height as the locale writes it: feet and inches where the
    // locale is not metric (style 1: 5' 4", else 5 ft 4 in), else "162 cm".
    std::string localizedStringWithPersonHeightUnitStyle(const std::shared_ptr<VKQuantity> &height, int64_t style) const;
    // At most `precision` decimals, grouped as the locale groups.
    static std::string stringWithNumberDecimalPrecision(const Id &number, int64_t precision);
    // 1.0 is "100%".
    static std::string percentStringWithNumber(const Id &number);
    // "8.12 km": the user's distance unit, two decimals below ten and one
    // from there. The unit that was used goes to *usedUnit when asked for.
    std::string localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(
        double meters, int64_t distanceType, int64_t unitStyle, std::shared_ptr<VKUnit> *usedUnit) const;
    // What a workout achieved against its goal ("5.02KM", "0:32:00",
    // "96CAL"), and in *value the part that is the achieved number.
    std::string localizedGoalDescriptionForWorkoutWithValueAppendActivityType(const Id &workout, std::string *value,
                                                                            bool appendActivityType) const;

  private:
    std::shared_ptr<VUZOUnitManager> unitManager_;
};

class VUZOSharedApplication : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOSharedApplication, runtime::QFObject)
    static std::shared_ptr<VUZOSharedApplication> sharedApplication();
    std::shared_ptr<VKHealthStore> healthStore() const;
    void setHealthStore(const std::shared_ptr<VKHealthStore> &store);
    std::shared_ptr<VUZOUnitManager> unitManager() const { return units_; }
    std::shared_ptr<VUZOFormattingManager> formattingManager() const { return formatting_; }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<VKHealthStore> store_;
    uint64_t storeObserver_ = 0;
    std::shared_ptr<VUZOUnitManager> units_ = std::make_shared<VUZOUnitManager>();
    std::shared_ptr<VUZOFormattingManager> formatting_ = std::make_shared<VUZOFormattingManager>();
};

// The wheelchair-use characteristic's value 2 means a wheelchair user.
bool VUZOIsWheelchairUserForWheelchairUse(int64_t wheelchairUse);

// The user's fitness-tracking switch (the store's setting; on by default).
bool VUZOIsFitnessTrackingEnabled();
// Whether this device explains the rings to a new user at all.
bool VUZONeedsActivityRingExplanation();
bool VUZOHasPresentedRingExplanation();
void VUZOSetHasPresentedRingExplanation();

// "Outdoor Run", "Indoor Walk", "Pool Swim", … for a workout activity type.
std::string VUZOLocalizedNameForActivityType(int64_t activityType, int64_t swimmingLocation, bool indoor);
int64_t vuzo_swimmingLocationType(const Id &workout);

}  // namespace platform::fitness
