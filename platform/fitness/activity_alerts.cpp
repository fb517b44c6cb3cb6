#include "platform/fitness/activity_alerts.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace platform::fitness {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string ringName(uint64_t type) {
    switch (type) {
        case 1: return "Move";
        case 2: return "Exercise";
        case 3: return "Stand";
        default: return {};
    }
}

std::vector<uint64_t> rings(const std::vector<uint64_t> &types) {
    std::vector<uint64_t> out;
    for (uint64_t t : types) {
        if (t == 4) return {1, 2, 3};
        if (t >= 1 && t <= 3 && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

std::string joined(const std::vector<uint64_t> &types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        if (i) out += i + 1 == types.size() ? " and " : ", ";
        out += ringName(types[i]);
    }
    return out;
}

std::string greeting(double date) {
    const time_t unix = static_cast<time_t>(date + 978307200.0);
    struct tm local {};
    localtime_r(&unix, &local);
    if (local.tm_hour < 12) return "this morning";
    if (local.tm_hour < 18) return "this afternoon";
    return "tonight";
}

}  // namespace

uint64_t VUZODailyGoalTypeForName(const std::string &name) {
    const std::string n = lower(name);
    if (n == "move") return 1;
    if (n == "exercise") return 2;
    if (n == "stand") return 3;
    if (n == "all") return 4;
    return 0;
}

std::vector<uint64_t> VUZODailyGoalTypesForBitField(uint64_t bits) {
    std::vector<uint64_t> out;
    for (uint64_t t = 1; t <= 3; ++t)
        if (bits & (uint64_t{1} << (t - 1))) out.push_back(t);
    return out;
}

uint64_t VUZOBitFieldForDailyGoalTypes(const std::vector<uint64_t> &types) {
    uint64_t bits = 0;
    for (uint64_t t : rings(types)) bits |= uint64_t{1} << (t - 1);
    return bits;
}

std::string VUZOActivityBulletinContentLocalizer::titleForCompletedGoalTypes(const std::vector<uint64_t> &goalTypes,
                                                                             bool wheelchairUser) {
    const auto r = rings(goalTypes);
    if (r.empty()) return "Activity Goal Reached";
    if (r.size() == 3) return "All Rings Closed";
    (void)wheelchairUser;  // the same title for everyone
    return joined(r) + (r.size() == 1 ? " Goal Completed" : " Goals Completed");
}

std::optional<std::string> VUZOActivityBulletinContentLocalizer::descriptionForCompletedGoalTypes(
    const std::vector<uint64_t> &goalTypes, bool singleGoalExceeded, double date,
    const std::optional<std::string> &firstName, bool wheelchairUser) {
    const auto r = rings(goalTypes);
    if (r.empty()) return std::nullopt;
    const std::string who = firstName && !firstName->empty() ? ", " + *firstName : std::string();
    const std::string cheer = wheelchairUser ? " Keep going!" : " Keep it up!";
    if (r.size() == 1 && singleGoalExceeded)
        return "You went past your " + ringName(r[0]) + " goal " + greeting(date) + who + "." + cheer;
    if (r.size() == 3) return "You closed all three rings " + greeting(date) + who + "." + cheer;
    return "You closed your " + joined(r) + (r.size() == 1 ? " ring " : " rings ") + greeting(date) + who + "." + cheer;
}

std::string VUZOCelebrationAssetLoader::movieURLForGoalType(uint64_t goalType) {
    static const char *names[] = {nullptr, "MoveGoalCelebration", "ExerciseGoalCelebration", "StandGoalCelebration",
                                  "AllGoalsCelebration"};
    if (goalType < 1 || goalType > 4) return {};
    return std::string("file:///System/Library/Fitness/Celebrations/") + names[goalType] + ".mov";
}

}  // namespace platform::fitness
