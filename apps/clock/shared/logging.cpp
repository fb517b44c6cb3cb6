/*
 * Hands out one log handle per category, all made together on the first call.
 */
#include "apps/clock/shared/logging.h"

#include <array>
#include <mutex>

#include "platform/base/assert.h"

namespace apps {

const platform::log::Handle &TTALogForCategory(uint32_t category) {
    // The order must match TTALoggingCategory, since the category is the index: 2 gives
    // "TikoTimer", 8 gives "Tool". A new category needs a name here, an enum value and a higher
    // count.
    static const char *const kNames[TTALoggingCategoryCount] = {
        "TikoTimeApps", "Horalink",        "TikoTimer",
        "WakeAlarmsApp", "LapTimerApp",    "CityClocksApp",
        "BellAlertSource", "ClockPlaceholderSource", "Tool",
    };
    static std::once_flag once;
    static const platform::log::Handle *handles[TTALoggingCategoryCount];
    std::call_once(once, [] {
        for (uint32_t i = 0; i < TTALoggingCategoryCount; ++i)
            handles[i] = new platform::log::Handle("com.ovrin.tikotimeapps", kNames[i]);
    });
    if (!(category < TTALoggingCategoryCount))
        platform::assertionFailed("TTALogForCategory", __FILE__, __LINE__, "category < TTALoggingCategoryCount");
    return *handles[category];
}

}  // namespace apps
