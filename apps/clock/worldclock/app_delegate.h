#pragma once
// The world clock's application delegate, as far as the screens need it:
// the city the user last looked at, remembered across launches under
// "SelectedCity" of the app's standard defaults (its almanac identifier),
// written when the app enters the background.

#include <memory>

#include "platform/ui/ui.h"
#include "platform/value/value.h"
#include "platform/worldclock/worldclock.h"

namespace apps {

inline constexpr const char *kSelectedCityKey = "SelectedCity";

// The city a stored "SelectedCity" names: an integer of an almanac city;
// null for anything else.
std::shared_ptr<platform::worldclock::WorldClockCity> TWCSelectedCityFromValue(const platform::Value &value);

class CityClocksAppAppDelegate : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(CityClocksAppAppDelegate, platform::ui::UIResponder)
    // The application's delegate, when it is one of these.
    static std::shared_ptr<CityClocksAppAppDelegate> current();
    platform::ui::Id init() { return shared_from_this(); }

    std::shared_ptr<platform::worldclock::WorldClockCity> selectedCity();
    void setSelectedCity(const std::shared_ptr<platform::worldclock::WorldClockCity> &city);
    void applicationDidEnterBackground(const platform::ui::Id &application);

  private:
    std::shared_ptr<platform::worldclock::WorldClockCity> _selectedCity;
};

}  // namespace apps
