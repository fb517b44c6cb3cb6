// Friend, day and workout records of any shape imported into the sharing
// store, then read back as the friends page reads them: every friend's
// days with goals carried forward, its rows under every display mode and
// its texts. Refused records leave nothing; nothing faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "platform/activitysharing/friends_control.h"
#include "platform/activitysharing/sharing.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace as = platform::activitysharing;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("activitysharing-records-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    // Each input starts from an empty store (no connection stays open).
    const std::string store = platform::paths::resolve(as::kDatabasePath);
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
    if (!as::importSharing(*value)) return 0;
    auto context = as::ASDisplayContext::displayContextWithName(as::kASDisplayContextQuib);
    auto manager = std::make_shared<as::ASFriendListSectionManager>();
    for (int64_t mode = -1; mode <= as::kASDisplayModeCount; ++mode) {
        auto display = std::make_shared<as::ASFriendListDisplayContext>();
        display->setDisplayMode(mode);
        for (const auto &section : manager->sectionsForDisplayContext(display))
            for (const auto &row : section->rows()) {
                auto summary = row->snapshot()->activitySummary();
                as::as_movePercentStringWithContext(summary, context);
                as::as_activeEnergyProgressStringWithContextFormattingManager(summary, context, nullptr);
                as::as_distanceStringWithContextFormattingManager(summary, context, nullptr);
                auto f = row->friendObject();
                for (const auto &[day, workouts] : f->friendWorkouts()) {
                    f->snapshotWithGoalsCarriedForwardForSnapshotIndex(day);
                    as::ASWorkoutCaloriesString(workouts, context, nullptr);
                    for (const auto &w : workouts) w->vkWorkoutFromFriendWorkout();
                }
                f->as_simpleSharingDurationString();
            }
    }
    manager->allActiveFriendsAsRecipients();
    return 0;
}
