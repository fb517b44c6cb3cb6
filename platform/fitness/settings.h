#pragma once
// The fitness framework's collector of the user's personal settings: birth
// date, sex, height, weight, lean body mass and wheelchair use, started from
// what the health store holds and written back on commit.

#include <memory>
#include <string>

#include "platform/fitness/application.h"
#include "platform/value/error.h"

namespace platform::fitness {

class FIActivitySettingsController : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FIActivitySettingsController, runtime::QFObject)
    Id initWithHealthStore(const std::shared_ptr<VKHealthStore> &store);
    // Fills every setting from the store (those it lacks are left unset).
    void populateExistingCharacteristics();
    // Checks every setting, then writes them all; false with the error, and
    // nothing written, when one is out of range or the store fails.
    bool commmitWithError(Error *error);

    // 0 not set, 1 female, 2 male, 3 other.
    int64_t biologicalSex() const { return sex_; }
    void setBiologicalSex(int64_t s) { sex_ = s; }
    Id dateOfBirth() const { return birth_; }
    void setDateOfBirth(const Id &c) { birth_ = c; }
    std::shared_ptr<VKQuantity> height() const { return height_; }
    void setHeight(const std::shared_ptr<VKQuantity> &q) { height_ = q; }
    std::shared_ptr<VKQuantity> weight() const { return weight_; }
    void setWeight(const std::shared_ptr<VKQuantity> &q) { weight_ = q; }
    std::shared_ptr<VKQuantity> leanBodyMass() const { return lean_; }
    void setLeanBodyMass(const std::shared_ptr<VKQuantity> &q) { lean_ = q; }
    // 0 not set, 1 no, 2 yes.
    int64_t wheelchairUse() const { return wheelchair_; }
    void setWheelchairUse(int64_t w) { wheelchair_ = w; }

  private:
    std::shared_ptr<VKHealthStore> store_;
    int64_t sex_ = 0, wheelchair_ = 0;
    Id birth_;
    std::shared_ptr<VKQuantity> height_, weight_, lean_;
};

// Whole years from the date of birth (date components or a date) to now;
// 0 for none or one in the future.
int64_t FIAgeInYearsForDateOfBirth(const Id &dateOfBirth);
// Whether the current locale measures in the metric system.
bool VUZOCurrentLocaleUsesMetricSystem();
// "No" (1), "Yes" (2); empty for not set and unknown codes.
std::string VUZOWheelchairUseDisplayString(int64_t wheelchairUse);
// The suffix of the texts that differ for a wheelchair user: "_WHEELCHAIR"
// or none.
std::string vuzo_localizationStringSuffixForWheelchairUser(bool wheelchairUser);

}  // namespace platform::fitness
