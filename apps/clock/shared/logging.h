#pragma once
// The clock deliverables' log handles, one per category, in the subsystem
// "com.ovrin.tikotimeapps".

#include <cstdint>

#include "platform/log/log.h"

namespace apps {

inline constexpr uint32_t TTALoggingCategoryCount = 9;

enum TTALoggingCategory : uint32_t {
    TTALoggingCategoryShared = 0,
    TTALoggingCategoryHoralink = 1,
    TTALoggingCategoryTimer = 2,
    TTALoggingCategoryWakeAlarmsApp = 3,
    TTALoggingCategoryLapTimerApp = 4,
    TTALoggingCategoryCityClocksApp = 5,
    TTALoggingCategoryBellAlertSource = 6,
    TTALoggingCategoryClockPlaceholderSource = 7,
    TTALoggingCategoryTool = 8,
};

// The category's handle, made with all the others on first use and never
// freed. A category of TTALoggingCategoryCount or more is a programming
// error (the assertion stops the process).
const platform::log::Handle &TTALogForCategory(uint32_t category);

}  // namespace apps
