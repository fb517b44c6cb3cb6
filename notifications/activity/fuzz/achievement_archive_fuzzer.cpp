// Bytes as the archives an award or a workout travels in (request user
// info, bulletin context), read back only as their own classes, then used
// as the alerts use them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/archive/keyed_archive.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/health/achievements.h"
#include "platform/health/objects.h"

namespace health = platform::health;
using platform::archive::QFKeyedUnarchiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto a = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKAchievement>(bytes)) {
        (void)health::VKAchievementBadgeCache::badgeModelPathForAchievement(*a);
        (void)platform::fitness::VUZOCelebrationAssetLoader::movieURLForAchievementDefinitionIdentifier(
            a->definitionIdentifier());
        (void)a->description();
        (void)platform::archive::QFKeyedArchiver::archivedDataWithRootObject(a);
    }
    if (auto w = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKWorkout>(bytes)) {
        (void)w->duration();
        (void)health::VKWorkoutActivityTypeName(w->workoutActivityType());
    }
    return 0;
}
