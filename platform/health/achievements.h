#pragma once
// Achievements: the awards the activity coach grants (a definition, when
// it was earned, its value, the workout kind it was earned with), the
// definitions they come from and the badge model each is shown with.
//
// Definitions: a few built in, and those corvel-healthctl adds, kept in a
// property list under the data root ({"definitions": [{"identifier",
// "title", "workout"?, "availableEndDate"?}]}). An available end date is
// stored as the wall-clock time of the challenge's end on the Gregorian
// calendar in UTC; VKDateShiftedFromUTCToLocal turns it into the moment it
// means here.
//
// Badges: one model file per definition, "<identifier>.badge" in the badge
// folder, put there by whoever fetched the assets (corvel-healthctl
// add-badge). Identifiers are outside input: only [A-Za-z0-9._-], not
// starting with a dot, up to 200 characters, ever name a file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::health {

inline constexpr const char *kAchievementDefinitionsPath = "/var/mobile/Library/Health/Achievements/Definitions.plist";
inline constexpr const char *kAchievementBadgesFolder = "/var/mobile/Library/Health/Achievements/Badges";
inline constexpr size_t kAchievementIdentifierMax = 200;

inline constexpr const char *VKAchievementTypePerfectWeekAll = "VKAchievementTypeDailyGoalCompleteWeek_VKDailyGoalTypeAll";
inline constexpr const char *VKAchievementTypeLifetimeMilestone = "VKAchievementTypeDailyGoalLifetimeMilestone";
inline constexpr const char *VKAchievementTypeFirstSessionOfType = "VKAchievementTypeFirstSessionOfType";
inline constexpr const char *VKAchievementTypeBestSessionCalories = "VKAchievementTypeBestSessionCalories";

// Workout activity types by name ("running", "walking", …, "other"); 0 for
// a name it does not know. 3000 is "other": no particular kind.
inline constexpr int64_t VKWorkoutActivityTypeOther = 3000;
int64_t VKWorkoutActivityTypeForName(const std::string &name);
std::string VKWorkoutActivityTypeName(int64_t type);
bool VKWorkoutActivityTypeIsValid(int64_t type);

// The wall-clock time a UTC date names, as that time in the local zone;
// nothing when it is not a date of the calendar's range (years 1–9999).
std::optional<double> VKDateShiftedFromUTCToLocal(double utcDate);

struct VKAchievementDefinition {
    std::string identifier;
    std::string title;
    // Earned with one kind of workout: an achievement needs its type.
    bool workout = false;
    std::optional<double> availableEndDate;  // seconds since the reference date, UTC wall clock
};

bool VKAchievementIdentifierIsSafe(const std::string &identifier);

class VKAchievementDefinitionLoader {
  public:
    static VKAchievementDefinitionLoader &sharedInstance();
    // Built-in first, then the stored ones (a stored one replaces a built-in
    // of its identifier). Malformed entries are skipped.
    std::optional<VKAchievementDefinition> definitionForIdentifier(const std::string &identifier) const;
    std::vector<VKAchievementDefinition> allDefinitions() const;
    // Adds or replaces a stored definition (written atomically).
    bool addDefinition(const VKAchievementDefinition &definition, Error *error = nullptr);
};

class VKAchievement : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VKAchievement, runtime::QFObject)
    // The title is the definition's, when the loader has one.
    static std::shared_ptr<VKAchievement> achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
        const std::string &identifier, std::optional<double> completedDate, std::optional<double> value,
        int64_t workoutActivityType);
    const std::string &definitionIdentifier() const { return identifier_; }
    std::optional<double> completedDate() const { return completed_; }
    std::optional<double> value() const { return value_; }
    int64_t workoutActivityType() const { return workoutType_; }
    const std::string &localizedTitle() const { return title_; }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    // Only the definition shows: when and how much stay private.
    std::string description() const override;

  private:
    std::string identifier_, title_;
    std::optional<double> completed_, value_;
    int64_t workoutType_ = 0;
};

class VKAchievementBadgeCache {
  public:
    // Where the badge model of the achievement's definition lives (resolved
    // under the data root); nothing for an identifier that names no file.
    static std::optional<std::string> badgeModelPathForAchievement(const VKAchievement &achievement);
    static std::optional<std::string> badgeModelPathForDefinitionIdentifier(const std::string &identifier);
    // Puts a model file in place (atomically).
    static bool addBadgeModelForDefinitionIdentifier(const std::string &identifier, std::span<const uint8_t> model,
                                                     Error *error = nullptr);
};

}  // namespace platform::health
