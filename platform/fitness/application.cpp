/*
 * Gives fitness code one shared application object, from which the rest of the process gets its
 * health store, its units and its formatter. The energy and distance texts ask that object's unit
 * manager for the user's unit, convert the value and pass the number through one decimal
 * formatter. The unit manager reads a setting when first asked and keeps the answer until a setter
 * replaces it or a store change clears it. Swapping the health store moves the change observer
 * from the old store to the new one. Unusable numbers are mostly turned into 0 before they reach a
 * text.
 */
#include "platform/fitness/application.h"

#include <cmath>

#include "platform/base/format.h"
#include "platform/locale/locale.h"

namespace platform::fitness {

using namespace runtime::literals;

namespace {

// Reads a unit setting, taking the fallback when the value is absent, is not text or does not
// parse. The kind must match too: "km" kept under the energy key would otherwise reach the energy
// conversions, so it yields kilocalories instead.
std::shared_ptr<VKUnit> unitSetting(const char *key, const std::shared_ptr<VKUnit> &fallback) {
    platform::Value v = health::setting(key);
    auto unit = v.asString() ? VKUnit::unitFromString(*v.asString()) : nullptr;
    return unit && unit->kind() == fallback->kind() ? unit : fallback;
}

// The notification goes out even when saving fails, because the setters have already put the unit
// in their cache and readers in this process see it at once. The failure itself is only logged.
void saveUnit(const char *key, const std::shared_ptr<VKUnit> &unit) {
    if (!unit) return;
    platform::Error error;
    if (!health::setSetting(key, unit->unitString(), &error))
        health::VKLogActivity().error("Cannot keep the unit %s: %@", unit->unitString(), error);
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(kVUZOFitnessUnitPreferencesDidChangeNotification,
                                                                          nullptr);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(VUZOZidizApplication) {}

PLATFORM_RUNTIME_REGISTER(VUZOUnitManager) {
    c.property<&VUZOUnitManager::userActiveEnergyBurnedUnit, &VUZOUnitManager::setUserActiveEnergyBurnedUnit>(
        "userActiveEnergyBurnedUnit");
    c.property<&VUZOUnitManager::userDistanceUnit, &VUZOUnitManager::setUserDistanceUnit>("userDistanceUnit");
}

std::shared_ptr<VKUnit> VUZOUnitManager::userActiveEnergyBurnedUnit() const {
    std::lock_guard lock(mutex_);
    // Filling the cache under the lock means that threads asking first at the same moment cause
    // one read of the setting. A later call returns the kept unit without reading it.
    if (!energy_) energy_ = unitSetting(health::kSettingActiveEnergyUnit, VKUnit::kilocalorieUnit());
    return energy_;
}

std::shared_ptr<VKUnit> VUZOUnitManager::userDistanceUnit() const {
    std::lock_guard lock(mutex_);
    if (!distance_) distance_ = unitSetting(health::kSettingDistanceUnit, VKUnit::kilometerUnit());
    return distance_;
}

// Clears both units so that the next getter reads the settings anew. It posts no notification.
// setHealthStore calls it while holding the application's own mutex, so nothing that holds this
// mutex may go on to take the application's.
void VUZOUnitManager::_invalidate() {
    std::lock_guard lock(mutex_);
    energy_ = distance_ = nullptr;
}

void VUZOUnitManager::setUserActiveEnergyBurnedUnit(const std::shared_ptr<VKUnit> &unit) {
    // A null unit or one of another kind changes nothing: no cache entry, no saved setting, no
    // notification.
    if (!unit || unit->kind() != VKUnit::Kind::Energy) return;
    {
        // The lock ends before saveUnit, which posts a notification synchronously. An observer
        // that answers by asking for the unit takes this same mutex and would deadlock if it were
        // still held. Setting the cache first also means that such an observer gets the new unit.
        std::lock_guard lock(mutex_);
        energy_ = unit;
    }
    saveUnit(health::kSettingActiveEnergyUnit, unit);
}

void VUZOUnitManager::setUserDistanceUnit(const std::shared_ptr<VKUnit> &unit) {
    // The same guard as for energy: only a length unit may become the distance unit, since
    // distances are later divided by its base factor.
    if (!unit || unit->kind() != VKUnit::Kind::Length) return;
    {
        std::lock_guard lock(mutex_);
        distance_ = unit;
    }
    saveUnit(health::kSettingDistanceUnit, unit);
}

Id VUZOFormattingManager::initWithUnitManager(const std::shared_ptr<VUZOUnitManager> &unitManager) {
    unitManager_ = unitManager;
    // Needs the object to be owned by a shared_ptr already; one built on the stack cannot be
    // initialised this way.
    return shared_from_this();
}

std::shared_ptr<VUZOUnitManager> VUZOFormattingManager::unitManager() const {
    return unitManager_ ? unitManager_ : std::make_shared<VUZOUnitManager>();
}

PLATFORM_RUNTIME_REGISTER(VUZOFormattingManager) {
    c.method<&VUZOFormattingManager::initWithUnitManager>("initWithUnitManager:");
    c.method<&VUZOFormattingManager::localizationKeyForEnergyBaseKey>("localizationKeyForEnergyBaseKey:");
    c.method<&VUZOFormattingManager::localizedStringWithActiveEnergy>("localizedStringWithActiveEnergy:");
    c.method<&VUZOFormattingManager::localizedStringWithActiveEnergyUnitStyle>("localizedStringWithActiveEnergy:unitStyle:");
    c.method<&VUZOFormattingManager::localizedLongActiveEnergyUnitString>("localizedLongActiveEnergyUnitString");
    c.method<&VUZOFormattingManager::localizedStringWithPersonHeightUnitStyle>("localizedStringWithPersonHeight:unitStyle:");
    c.classMethod<&VUZOFormattingManager::stringWithNumberDecimalPrecision>("stringWithNumber:decimalPrecision:");
    c.classMethod<&VUZOFormattingManager::percentStringWithNumber>("percentStringWithNumber:");
    c.method<&VUZOFormattingManager::localizedStringWithEnergyInCaloriesEnergyTypeUnitStyle>(
        "localizedStringWithEnergyInCalories:energyType:unitStyle:");
    c.method<&VUZOFormattingManager::energyBurnedInUserUnitForCalories>("energyBurnedInUserUnitForCalories:");
    c.method<&VUZOFormattingManager::localizedShortUnitStringForDistanceUnit>("localizedShortUnitStringForDistanceUnit:");
}

namespace {
// Only the unit string "kJ" counts as kilojoules; any other energy unit takes the calorie texts
// and keys.
bool userUsesKilojoules() {
    return VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit()->unitString() == "kJ";
}
std::shared_ptr<runtime::QFNumber> num(double v) { return std::make_shared<runtime::QFNumber>(v); }
}  // namespace

std::string VUZOFormattingManager::localizationKeyForEnergyBaseKey(const std::string &baseKey) const {
    return baseKey + (userUsesKilojoules() ? "_KJ" : "_KCAL");
}

std::string VUZOFormattingManager::localizedStringWithActiveEnergy(const std::shared_ptr<VKQuantity> &energy) const {
    return localizedStringWithActiveEnergyUnitStyle(energy, 1);
}

// Rounds down, so a unit of energy shows only once it is complete: 272.9 kcal reads "272 CAL" in
// style 1. The number is formatted with no decimals, and a value that is not finite reads as 0.
// Styles other than 1 and 3 fall through to the bare number.
std::string VUZOFormattingManager::localizedStringWithActiveEnergyUnitStyle(const std::shared_ptr<VKQuantity> &energy,
                                                                            int64_t style) const {
    auto unit = VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit();
    double v = health::valueIn(energy, unit);
    std::string number = stringWithNumberDecimalPrecision(num(std::isfinite(v) ? std::floor(v) : 0), 0);
    bool kj = unit->unitString() == "kJ";
    if (style == 1) return number + (kj ? " KJ" : " CAL");
    if (style == 3) return number + " " + (kj ? "KILOJOULES" : "CALORIES");
    return number;
}

std::string VUZOFormattingManager::localizedStringWithPersonHeightUnitStyle(const std::shared_ptr<VKQuantity> &height,
                                                                            int64_t style) const {
    double cm = health::valueIn(height, VKUnit::centimeterUnit(), NAN);
    // Missing, negative and absurdly large heights all become 0. The upper bound also keeps the
    // value within what llround can return as an integer further down.
    if (!std::isfinite(cm) || cm < 0 || cm > 1e6) cm = 0;
    if (locale::usesMetricSystem(locale::currentLocaleIdentifier()))
        return stringWithNumberDecimalPrecision(num(std::round(cm)), 0) + " cm";
    // Rounds to whole inches before splitting into feet, so the remainder stays between 0 and 11.
    // For example 182.6 cm is 71.89 inches, which rounds to 72 and gives 6 ft 0 in; rounding the
    // remainder after the split would give 5 ft 12 in.
    auto inches = static_cast<int64_t>(std::llround(cm / 2.54));
    std::string feet = std::to_string(inches / 12), rest = std::to_string(inches % 12);
    return style == 1 ? feet + "' " + rest + "\"" : feet + " ft " + rest + " in";
}

std::string VUZOFormattingManager::localizedStringWithEnergyInCaloriesEnergyTypeUnitStyle(double kilocalories, int64_t,
                                                                                         int64_t unitStyle) const {
    // Wraps the number in a quantity so that conversion, rounding down and suffix are those of the
    // other energy texts. A value that is not finite is replaced by 0 before the quantity is made.
    return localizedStringWithActiveEnergyUnitStyle(
        VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), std::isfinite(kilocalories) ? kilocalories : 0), unitStyle);
}

double VUZOFormattingManager::energyBurnedInUserUnitForCalories(double kilocalories) const {
    if (!std::isfinite(kilocalories)) return 0;
    auto unit = VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit();
    // Unlike the texts, the result keeps its fraction, so a caller that sums or compares values
    // loses nothing to rounding.
    double v = health::valueIn(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), kilocalories), unit, 0);
    return std::isfinite(v) ? v : 0;
}

std::string VUZOFormattingManager::localizedShortUnitStringForDistanceUnit(const std::shared_ptr<VKUnit> &unit) const {
    if (!unit) return "";
    std::string s = unit->unitString();
    // Works as a list of accepted unit strings, so an energy unit such as "kJ" gives an empty text
    // rather than its own name.
    for (const char *known : {"km", "mi", "m", "yd", "ft"})
        if (s == known) return s;
    return "";
}

std::string VUZOFormattingManager::localizedLongActiveEnergyUnitString() const {
    return userUsesKilojoules() ? "KILOJOULES" : "CALORIES";
}

std::string VUZOFormattingManager::stringWithNumberDecimalPrecision(const Id &number, int64_t precision) {
    ui::QFNumberFormatter f;
    f.setNumberStyle(ui::QFNumberFormatterDecimalStyle);
    // Keeps the number of decimals between 0 and 6 whatever the caller passes, so a negative
    // precision acts as 0.
    f.setMaximumFractionDigits(std::clamp<int64_t>(precision, 0, 6));
    return f.stringFromNumber(number);
}

std::string VUZOFormattingManager::percentStringWithNumber(const Id &number) {
    auto n = runtime::cast<runtime::QFNumber>(number);
    // Null or an object that is not a number counts as 0 and reads "0%". The rounding comes after
    // the scaling: 0.256 becomes 25.6 and then "26%".
    double v = n ? n->doubleValue() : 0;
    if (!std::isfinite(v)) v = 0;
    return stringWithNumberDecimalPrecision(num(std::round(v * 100)), 0) + "%";
}

std::string VUZOFormattingManager::localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(
    double meters, int64_t, int64_t unitStyle, std::shared_ptr<VKUnit> *usedUnit) const {
    auto unit = VUZOSharedApplication::sharedApplication()->unitManager()->userDistanceUnit();
    if (usedUnit) *usedUnit = unit;
    // toBase is the unit's length in metres, so 8120 m with kilometres is 8120 / 1000 = 8.12. The
    // number of decimals is chosen by size, ignoring the sign: 12345 m becomes 12.345 and prints
    // with one decimal as "12.3 km".
    double v = std::isfinite(meters) ? meters / unit->toBase() : 0;
    std::string number = stringWithNumberDecimalPrecision(num(v), std::fabs(v) < 10 ? 2 : 1);
    if (unitStyle == 0) return number;
    return number + " " + unit->unitString();
}

std::string VUZOFormattingManager::localizedGoalDescriptionForWorkoutWithValueAppendActivityType(
    const Id &workout, std::string *value, bool appendActivityType) const {
    auto w = runtime::cast<health::VKWorkout>(workout);
    // Anything that is not a workout gives two empty texts; *value is still written, so the caller
    // never reads a stale one.
    if (!w) {
        if (value) *value = "";
        return "";
    }
    std::string achieved, description;
    // Each case fills `achieved` with the bare number and `description` with the text to show, its
    // unit joined without a space. Time has no unit, so there both are equal. The default case
    // serves energy goals and open ones alike.
    switch (w->_goalType()) {
        case 1: {
            auto unit = VUZOSharedApplication::sharedApplication()->unitManager()->userDistanceUnit();
            achieved = stringWithNumberDecimalPrecision(num(w->record().distance / unit->toBase()), 2);
            description = achieved + (unit->unitString() == "mi" ? "MI" : "KM");
            break;
        }
        case 2: {
            // Held to a century, so a span past any clock never overflows.
            constexpr double kLongest = 100 * 365.25 * 86400;
            const double d = w->duration();
            // A negative or NaN duration fails the test d > 0 and becomes 0. Otherwise whole
            // seconds are split up: 1920 s is 0 hours, 1920 / 60 % 60 = 32 minutes and 0 seconds,
            // giving "0:32:00". Hours are not wrapped at 24.
            auto s = static_cast<int64_t>(d > 0 ? std::floor(std::min(d, kLongest)) : 0.0);
            achieved = platform::format("%lld:%02lld:%02lld", (long long)(s / 3600), (long long)(s / 60 % 60), (long long)(s % 60));
            description = achieved;
            break;
        }
        default: {
            achieved = localizedStringWithActiveEnergyUnitStyle(w->totalEnergyBurned(), 2);
            description = achieved + (userUsesKilojoules() ? "KJ" : "CAL");
            break;
        }
    }
    // Added to the description alone, after the switch, so *value stays the plain achievement.
    if (appendActivityType)
        description += " " + VUZOLocalizedNameForActivityType(w->workoutActivityType(), w->_swimmingLocationType(),
                                                              w->record().indoor);
    if (value) *value = achieved;
    return description;
}

PLATFORM_RUNTIME_REGISTER(VUZOSharedApplication) {
    c.classMethod<&VUZOSharedApplication::sharedApplication>("sharedApplication");
    c.property<&VUZOSharedApplication::healthStore, &VUZOSharedApplication::setHealthStore>("healthStore");
    c.property<&VUZOSharedApplication::unitManager>("unitManager");
    c.property<&VUZOSharedApplication::formattingManager>("formattingManager");
}

std::shared_ptr<VUZOSharedApplication> VUZOSharedApplication::sharedApplication() {
    // The pointer is allocated once and never freed, so the shared object outlives static
    // destructors that may still use it at exit. The language makes the first initialisation
    // thread-safe.
    static auto *app = new std::shared_ptr<VUZOSharedApplication>(std::make_shared<VUZOSharedApplication>());
    return *app;
}

std::shared_ptr<VKHealthStore> VUZOSharedApplication::healthStore() const {
    // Returns a copy of the shared pointer made under the lock, so the caller's store stays alive
    // even if another thread replaces it.
    std::lock_guard lock(mutex_);
    return store_;
}

void VUZOSharedApplication::setHealthStore(const std::shared_ptr<VKHealthStore> &store) {
    std::lock_guard lock(mutex_);
    // Setting the same store again keeps the existing observer and the cached units.
    if (store_ == store) return;
    // The observer's number belongs to the store that issued it, so it must be removed before
    // store_ is overwritten. Zero stands for no observer, which is also the state left by a null
    // store.
    if (store_ && storeObserver_) store_->removeStoreChangeObserver(storeObserver_);
    store_ = store;
    storeObserver_ = 0;
    // The cached units may have come from the previous store's settings, so they are dropped at
    // once rather than at the new store's first change.
    units_->_invalidate();
    // The callback holds the manager weakly: the store does not keep it alive, and a late call
    // finds nothing to do.
    std::weak_ptr<VUZOUnitManager> units = units_;
    if (store_)
        storeObserver_ = store_->addStoreChangeObserver([units] {
            if (auto u = units.lock()) u->_invalidate();
        });
}

bool VUZOIsWheelchairUserForWheelchairUse(int64_t wheelchairUse) { return wheelchairUse == 2; }

bool VUZOIsFitnessTrackingEnabled() { return health::setting(health::kSettingFitnessTrackingEnabled).boolValue(true); }

bool VUZONeedsActivityRingExplanation() { return true; }

bool VUZOHasPresentedRingExplanation() {
    // A setting that was never written counts as not yet presented.
    return health::setting(health::kSettingHasPresentedRingExplanation).boolValue(false);
}

void VUZOSetHasPresentedRingExplanation() {
    platform::Error error;
    if (!health::setSetting(health::kSettingHasPresentedRingExplanation, true, &error))
        health::VKLogActivity().error("Cannot record that the rings were explained: %@", error);
}

// `indoor` matters only for running, walking and cycling, and the swimming location only for type
// 46, where values other than 1 and 2 give plain "Swim". Types without a case share the name
// "Other".
std::string VUZOLocalizedNameForActivityType(int64_t type, int64_t swimmingLocation, bool indoor) {
    switch (type) {
        case 37: return indoor ? "Indoor Run" : "Outdoor Run";
        case 52: return indoor ? "Indoor Walk" : "Outdoor Walk";
        case 13: return indoor ? "Indoor Cycle" : "Outdoor Cycle";
        case 46: return swimmingLocation == 1 ? "Pool Swim" : (swimmingLocation == 2 ? "Open Water Swim" : "Swim");
        case 16: return "Elliptical";
        case 35: return "Rower";
        case 44: return "Stair Stepper";
        case 57: return "Yoga";
        case 63: return "High Intensity Interval Training";
        default: return "Other";
    }
}

int64_t vuzo_swimmingLocationType(const Id &workout) {
    auto w = runtime::cast<health::VKWorkout>(workout);
    // An object that is not a workout gives 0, which the naming function above treats as an
    // unspecified swimming place.
    return w ? w->_swimmingLocationType() : 0;
}

}  // namespace platform::fitness
