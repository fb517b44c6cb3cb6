#pragma once
// What the activity alerts take of the fitness frameworks: the daily goal
// types' names and bit fields, the activity bulletin content localizer
// (titles and bodies from one string table, the same words for the same
// inputs), the celebration asset loader (a movie per goal type) and the
// tone library's activity alert.
//
// Goal types: 1 move, 2 exercise, 3 stand, 4 all three rings. In a bit
// field, goal type t is the bit 1 << (t - 1): 1 move, 2 exercise, 4 stand
// (all three rings is 7).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

class VUZOCelebrationAssetLoader {
  public:
    // The celebration movie of a goal type (1–4), as a file URL under the
    // system's fitness assets; empty for any other type.
    static std::string movieURLForGoalType(uint64_t goalType);
};

}  // namespace platform::fitness
