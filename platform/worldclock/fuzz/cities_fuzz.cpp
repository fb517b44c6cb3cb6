// The stored city list comes from the phone: a property list of any shape
// is read without crashing, and what is taken keeps within its bounds.
#include <cstdlib>

#include "platform/value/plist.h"
#include "platform/worldclock/worldclock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    auto value = plist::parse({data, size});
    if (!value) return 0;
    Value list = value->isArray() ? *value : Value(Value::Array{*value});
    auto cities = worldclock::readCities(list);
    if (cities.size() > worldclock::kMaxCities) std::abort();
    for (const auto &c : cities) {
        if (!c || !worldclock::almanacEntry(c->identifier())) std::abort();
        if (c->name().size() > 4 * worldclock::kMaxNameLength + 256) std::abort();
        if (!worldclock::WorldClockCity::cityFromValue(c->toValue())) std::abort();
    }
    return 0;
}
