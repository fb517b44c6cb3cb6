#include "apps/clock/worldclock/app_delegate.h"

#include <cmath>

#include "apps/clock/shared/logging.h"
#include "apps/clock/worldclock/city_list_manager.h"
#include "platform/prefs/prefs.h"

namespace apps {

using platform::Value;
using platform::worldclock::WorldClockCity;

std::shared_ptr<WorldClockCity> TWCSelectedCityFromValue(const Value &value) {
    std::optional<int64_t> id = value.asInt();
    if (!id && value.isReal()) {
        double d = *value.asReal();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9) id = static_cast<int64_t>(d);
    }
    if (!id) return nullptr;
    return WorldClockCity::cityWithALCityIdentifier(*id);
}

PLATFORM_RUNTIME_REGISTER(CityClocksAppAppDelegate) {
    c.method<&CityClocksAppAppDelegate::init>("init");
    c.property<&CityClocksAppAppDelegate::selectedCity, &CityClocksAppAppDelegate::setSelectedCity>("selectedCity");
    c.method<&CityClocksAppAppDelegate::applicationDidEnterBackground>("applicationDidEnterBackground:");
}

std::shared_ptr<CityClocksAppAppDelegate> CityClocksAppAppDelegate::current() {
    auto app = platform::ui::UIApplication::sharedApplication();
    return app ? platform::runtime::cast<CityClocksAppAppDelegate>(app->delegate()) : nullptr;
}

std::shared_ptr<WorldClockCity> CityClocksAppAppDelegate::selectedCity() {
    if (!_selectedCity) {
        Value stored = platform::prefs::copyValue(kCityClocksAppDomain, kSelectedCityKey);
        if (!stored.isNull()) {
            _selectedCity = TWCSelectedCityFromValue(stored);
            if (!_selectedCity)
                TTALogForCategory(TTALoggingCategoryCityClocksApp).error("Ignoring unusable selected city %@", stored);
        }
    }
    return _selectedCity;
}

void CityClocksAppAppDelegate::setSelectedCity(const std::shared_ptr<WorldClockCity> &city) {
    if (!city) {
        platform::prefs::removeValue(kCityClocksAppDomain, kSelectedCityKey);
        _selectedCity.reset();
        return;
    }
    if (_selectedCity && _selectedCity->isEqual(*city)) return;
    _selectedCity = city;
}

void CityClocksAppAppDelegate::applicationDidEnterBackground(const platform::ui::Id &) {
    Value id = _selectedCity ? Value(_selectedCity->identifier()) : Value();
    platform::prefs::setValue(kCityClocksAppDomain, kSelectedCityKey, id);
    platform::prefs::synchronize(kCityClocksAppDomain);
}

}  // namespace apps
