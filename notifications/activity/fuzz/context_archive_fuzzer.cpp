// Bytes as a bulletin context carries them: the keyed archives of an
// activity summary and of a ring's chart series, read back only as the
// classes the section allows, then measured.
#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/activity/activity_summary_fit_summary_feed.h"
#include "platform/archive/keyed_archive.h"

namespace health = platform::health;
using platform::archive::QFKeyedUnarchiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto summary = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKActivitySummary>(bytes);
    if (summary) {
        for (uint64_t t = 0; t <= 4; ++t) {
            (void)notifications::valueForGoalTypeUnitManager(*summary, t, nullptr);
            (void)notifications::remainingValueForGoalTypeUnitManager(*summary, t, nullptr);
            (void)notifications::percentCompleteForGoalType(*summary, t);
        }
        (void)notifications::isNoticeablyDifferentFromActivitySummaryComparingGoalTypesUnitManager(*summary, summary,
                                                                                                   std::nullopt, nullptr);
    }
    (void)QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {platform::runtime::QFArray::runtimeClass(), health::VKActivityStatisticsQuantityInfo::runtimeClass(),
         health::VKActivityStatisticsStandHourInfo::runtimeClass(), health::VKQuantity::runtimeClass()},
        bytes);
    return 0;
}
