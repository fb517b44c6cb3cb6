// "SelectedCity" is read back from the app's defaults: a value of any type
// gives an almanac city or nothing.
#include <cstdlib>

#include "apps/clock/worldclock/app_delegate.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse({data, size});
    if (!value) return 0;
    auto city = apps::TWCSelectedCityFromValue(*value);
    if (city && !platform::worldclock::almanacEntry(city->identifier())) std::abort();
    return 0;
}
