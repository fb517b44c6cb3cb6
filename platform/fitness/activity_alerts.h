#pragma once
// What the activity alerts take of the fitness frameworks: the daily goal
// types' names and bit fields, the activity bulletin content localizer
// (titles and bodies from one string table, the same words for the same
// inputs), the celebration asset loader (a movie per goal type) and the
// tone library's activity alert; the daily-goal-progress goal recommender.
//
// Goal types: 1 move, 2 exercise, 3 stand, 4 all three rings. In a bit
// field, goal type t is the bit 1 << (t - 1): 1 move, 2 exercise, 4 stand
// (all three rings is 7).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/health/objects.h"
#include "platform/health/units.h"

namespace platform::fitness {

// "move", "exercise", "stand", "all" (any case) to 1–4; 0 for anything else.
uint64_t VUZODailyGoalTypeForName(const std::string &name);
// The goal types of the bits set, in order (move, exercise, stand); bits
// past stand are ignored.
std::vector<uint64_t> VUZODailyGoalTypesForBitField(uint64_t bits);
// 4 counts as all three rings; unknown types add nothing.
uint64_t VUZOBitFieldForDailyGoalTypes(const std::vector<uint64_t> &types);

// The tone library's activity alert: its alert type and topics.
inline constexpr int64_t kVUZOToneAlertTypeActivity = 19;
inline constexpr const char *kVUZOToneAlertTopicActivityGoalAttained = "TLAlertTopicActivityGoalAttained";
inline constexpr const char *kVUZOToneAlertTopicActivityGoalBehind = "TLAlertTopicActivityGoalBehind";

class VUZOActivityBulletinContentLocalizer {
  public:
    // The title for completed goals; with no goal types, the general one.
    static std::string titleForCompletedGoalTypes(const std::vector<uint64_t> &goalTypes, bool wheelchairUser);
    // The body for completed goals at the date (seconds since the reference
    // date, local time of day picks the greeting); nothing when there are no
    // goal types it can name.
    static std::optional<std::string> descriptionForCompletedGoalTypes(const std::vector<uint64_t> &goalTypes,
                                                                       bool singleGoalExceeded, double date,
                                                                       const std::optional<std::string> &firstName,
                                                                       bool wheelchairUser);
    // The title of a progress alert for rings not yet closed, by its event
    // (the coaching library's progress events); percent is a fraction of 1
    // of the first ring, remaining what it still lacks (or how far behind a
    // typical day it is).
    static std::string titleForIncompleteGoalTypes(const std::vector<uint64_t> &goalTypes, double percent,
                                                   double remaining, const std::optional<std::string> &eventIdentifier);
    // Its body; nothing when there are no goal types it can name. The value
    // and remaining are in the ring's unit (energy in energyUnit); a walk of
    // walkMinutes (0: none) that would close the ring is suggested.
    struct IncompleteDescription {
        std::vector<uint64_t> goalTypes;
        double percent = 0, value = 0, remaining = 0;
        double date = 0;
        std::optional<std::string> firstName;
        std::shared_ptr<health::VKUnit> energyUnit;
        bool wheelchairUser = false;
        std::optional<std::string> eventIdentifier;
        int64_t walkMinutes = 0;
        bool hasCurrentMoveStreak = false;
    };
    static std::optional<std::string> descriptionForIncompleteGoalTypes(const IncompleteDescription &d);
    // First glances about yesterday (the coaching library's types: 0 weekly
    // summary, 1, 3, 4 awards, 5, 6, 7, 9, 10 rings, 8 a workout).
    static std::string titleForFirstGlanceType(int64_t type);
    // The rings first glance's body from yesterday's summary (which rings
    // closed); nothing without a summary.
    static std::optional<std::string> descriptionForFirstGlanceType(
        int64_t type, const std::optional<std::string> &firstName, double date,
        const std::shared_ptr<health::VKActivitySummary> &summary, bool wheelchairUser);
};

// Which one ring a progress alert should be about when the coach named
// none: the least complete ring not yet closed (Move on ties, and Move
// alone in the first hour on the wrist, before the other rings can say
// much); Move with no summary or all rings closed.
class VUZODailyGoalProgressGoalRecommender {
  public:
    static uint64_t goalTypeForActivitySummaryFirstWristOnDateCurrentDate(
        const std::shared_ptr<health::VKActivitySummary> &summary, const std::optional<double> &firstWristOnDate,
        double now);
};

class VUZOCelebrationAssetLoader {
  public:
    // The celebration movie of a goal type (1–4), as a file URL under the
    // system's fitness assets; empty for any other type.
    static std::string movieURLForGoalType(uint64_t goalType);
    // The celebration movie of an achievement definition; empty for an
    // identifier that names no file.
    static std::string movieURLForAchievementDefinitionIdentifier(const std::string &identifier);
};

}  // namespace platform::fitness
