/*
 * Holds an editable copy of the user's personal settings and derives age and a few display texts
 * from such values. populateExistingCharacteristics replaces the copy with what the store has, the
 * setters change it in memory, and commmitWithError sends the whole of it back through the record
 * reader. Until that commit succeeds the store knows nothing of the edits. Populate before
 * editing, since it overwrites what was set.
 */
#include "platform/fitness/settings.h"

#include <algorithm>
#include <cstdlib>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/health/records.h"
#include "platform/locale/locale.h"
#include "platform/runtime/calendar.h"

namespace platform::fitness {

PLATFORM_RUNTIME_REGISTER(FIActivitySettingsController) {
    c.method<&FIActivitySettingsController::initWithHealthStore>("initWithHealthStore:");
    c.method<&FIActivitySettingsController::populateExistingCharacteristics>("populateExistingCharacteristics");
    c.property<&FIActivitySettingsController::biologicalSex, &FIActivitySettingsController::setBiologicalSex>("biologicalSex");
    c.property<&FIActivitySettingsController::dateOfBirth, &FIActivitySettingsController::setDateOfBirth>("dateOfBirth");
    c.property<&FIActivitySettingsController::height, &FIActivitySettingsController::setHeight>("height");
    c.property<&FIActivitySettingsController::weight, &FIActivitySettingsController::setWeight>("weight");
    c.property<&FIActivitySettingsController::leanBodyMass, &FIActivitySettingsController::setLeanBodyMass>("leanBodyMass");
    c.property<&FIActivitySettingsController::wheelchairUse, &FIActivitySettingsController::setWheelchairUse>("wheelchairUse");
}

Id FIActivitySettingsController::initWithHealthStore(const std::shared_ptr<VKHealthStore> &store) {
    store_ = store;
    return shared_from_this();
}

void FIActivitySettingsController::populateExistingCharacteristics() {
    auto quantity = [](const char *key, const std::shared_ptr<VKUnit> &unit) -> std::shared_ptr<VKQuantity> {
        // A characteristic that is missing or not a number yields null, which is how an unset
        // quantity is told from a zero one.
        platform::Value v = health::characteristic(key);
        return v.isNumber() ? VKQuantity::quantityWithUnitDoubleValue(unit, v.realValue()) : nullptr;
    };
    sex_ = health::characteristic(health::kCharacteristicBiologicalSex).intValue(0);
    wheelchair_ = health::characteristic(health::kCharacteristicWheelchairUse).intValue(0);
    height_ = quantity(health::kCharacteristicHeight, VKUnit::meterUnit());
    weight_ = quantity(health::kCharacteristicWeight, VKUnit::kilogramUnit());
    lean_ = quantity(health::kCharacteristicLeanBodyMass, VKUnit::kilogramUnit());
    // Cleared first, so a date from an earlier fill does not survive when the store has none or
    // its text does not parse.
    birth_ = nullptr;
    platform::Value birth = health::characteristic(health::kCharacteristicDateOfBirth);
    int y = 0, m = 0, d = 0;
    // All three numbers must be read: "1990-04-02" gives 1990, 4 and 2, while "1990-04" leaves the
    // date unset.
    if (birth.asString() && std::sscanf(birth.asString()->c_str(), "%d-%d-%d", &y, &m, &d) == 3) {
        auto c = std::make_shared<runtime::QFDateComponents>();
        c->setYear(y);
        c->setMonth(m);
        c->setDay(d);
        birth_ = c;
    }
}

bool FIActivitySettingsController::commmitWithError(Error *error) {
    // Through the record reader: the same checks as anything else the store takes.
    platform::Value::Dictionary c;
    c[health::kCharacteristicBiologicalSex] = sex_;
    c[health::kCharacteristicWheelchairUse] = wheelchair_;
    // Quantities may have been set in any length or mass unit and are converted here, so 180 cm
    // goes out as 1.8. Unset ones are left out of the dictionary, while sex and wheelchair use go
    // out even when 0.
    if (height_) c[health::kCharacteristicHeight] = height_->doubleValueForUnit(VKUnit::meterUnit());
    if (weight_) c[health::kCharacteristicWeight] = weight_->doubleValueForUnit(VKUnit::kilogramUnit());
    if (lean_) c[health::kCharacteristicLeanBodyMass] = lean_->doubleValueForUnit(VKUnit::kilogramUnit());
    // Padded to the form populateExistingCharacteristics parses: 1990, 4, 2 becomes "1990-04-02".
    if (auto b = runtime::cast<runtime::QFDateComponents>(birth_))
        c[health::kCharacteristicDateOfBirth] =
            platform::format("%04lld-%02lld-%02lld", (long long)b->year(), (long long)b->month(), (long long)b->day());
    auto records = health::recordsFromValue(platform::Value::Dictionary{{"characteristics", platform::Value(c)}}, error);
    // The import is reached only when the reader accepted the whole set, so one bad value keeps
    // the good ones from being written too.
    return records && health::importRecords(std::move(*records), error);
}

int64_t FIAgeInYearsForDateOfBirth(const Id &dateOfBirth) {
    auto calendar = runtime::QFCalendar::currentCalendar();
    auto birth = runtime::cast<runtime::QFDateComponents>(dateOfBirth);
    if (!birth && runtime::cast<runtime::QFDate>(dateOfBirth)) birth = calendar->componentsFromDate(dateOfBirth);
    auto today = calendar->componentsFromDate(std::make_shared<runtime::QFDate>(dispatch::currentDateSinceReferenceDate()));
    constexpr int64_t unset = runtime::QFDateComponents::kUndefinedComponent;
    // The bounds on the year also keep the subtraction below from overflowing.
    if (!birth || !today || birth->year() == unset || birth->year() < -100000 || birth->year() > 100000) return 0;
    int64_t age = today->year() - birth->year();
    // A missing month or day counts as the first, so a bare year is taken as 1 January.
    int64_t month = birth->month() == unset ? 1 : birth->month(), day = birth->day() == unset ? 1 : birth->day();
    // One year less until the birthday has come: born 20 August 1990, on 14 June 2025 the age is
    // 35 - 1 = 34.
    if (today->month() < month || (today->month() == month && today->day() < day)) --age;
    return std::max<int64_t>(age, 0);
}

bool VUZOCurrentLocaleUsesMetricSystem() { return locale::usesMetricSystem(locale::currentLocaleIdentifier()); }

std::string VUZOWheelchairUseDisplayString(int64_t wheelchairUse) {
    switch (wheelchairUse) {
        case 1: return "No";
        case 2: return "Yes";
        default: return "";
    }
}

std::string vuzo_localizationStringSuffixForWheelchairUser(bool wheelchairUser) { return wheelchairUser ? "_WHEELCHAIR" : ""; }

}  // namespace platform::fitness
