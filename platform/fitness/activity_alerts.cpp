/*
 * Builds the English titles and bodies of the activity alerts, picks the ring an alert should be
 * about, and makes the paths of the celebration movies. Goal types from a caller pass through
 * rings() first, so the wording code works on distinct values from 1 to 3 and can take a count of
 * three to mean every ring. The ring names then come from ringName() and joined(), and the numbers
 * from whole() and amount(). Nothing is kept between calls; apart from the arguments, only the
 * local time zone can change the time-of-day words.
 */
#include "platform/fitness/activity_alerts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "platform/health/achievements.h"
#include "platform/health/coaching.h"

namespace platform::fitness {
namespace {

// tolower is undefined for negative values, so each char is taken as unsigned before the call.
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

// Cleans a caller's list: unknown types and repeats are dropped and the caller's order is kept, so
// {2, 9, 2, 1} gives {2, 1}.
std::vector<uint64_t> rings(const std::vector<uint64_t> &types) {
    std::vector<uint64_t> out;
    for (uint64_t t : types) {
        // A 4 anywhere replaces what was gathered so far, so {3, 4} gives {1, 2, 3} and not Stand
        // first.
        if (t == 4) return {1, 2, 3};
        if (t >= 1 && t <= 3 && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

// Puts " and " before the last name and commas before the others: {1, 2} reads "Move and
// Exercise", {1, 2, 3} reads "Move, Exercise and Stand".
std::string joined(const std::vector<uint64_t> &types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        if (i) out += i + 1 == types.size() ? " and " : ", ";
        out += ringName(types[i]);
    }
    return out;
}

// Shifts the date from the reference date to the Unix epoch that localtime_r counts from, then
// chooses by local hour: 0 to 11 is morning, 12 to 17 afternoon, 18 to 23 tonight. One o'clock at
// night therefore reads "this morning".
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

// The reverse of VUZOBitFieldForDailyGoalTypes: bits 5 (binary 101) give {1, 3}.
std::vector<uint64_t> VUZODailyGoalTypesForBitField(uint64_t bits) {
    std::vector<uint64_t> out;
    for (uint64_t t = 1; t <= 3; ++t)
        if (bits & (uint64_t{1} << (t - 1))) out.push_back(t);
    return out;
}

uint64_t VUZOBitFieldForDailyGoalTypes(const std::vector<uint64_t> &types) {
    uint64_t bits = 0;
    // Going through rings() keeps the shift between 0 and 2; a raw type 0 would shift by a huge
    // amount. {4} becomes 1 | 2 | 4 = 7.
    for (uint64_t t : rings(types)) bits |= uint64_t{1} << (t - 1);
    return bits;
}

std::string VUZOActivityBulletinContentLocalizer::titleForCompletedGoalTypes(const std::vector<uint64_t> &goalTypes,
                                                                             bool wheelchairUser) {
    const auto r = rings(goalTypes);
    if (r.empty()) return "Activity Goal Reached";
    // The list holds no repeats, so three entries can only be all three rings.
    if (r.size() == 3) return "All Rings Closed";
    (void)wheelchairUser;  // the same title for everyone
    return joined(r) + (r.size() == 1 ? " Goal Completed" : " Goals Completed");
}

std::optional<std::string> VUZOActivityBulletinContentLocalizer::descriptionForCompletedGoalTypes(
    const std::vector<uint64_t> &goalTypes, bool singleGoalExceeded, double date,
    const std::optional<std::string> &firstName, bool wheelchairUser) {
    const auto r = rings(goalTypes);
    if (r.empty()) return std::nullopt;
    // The comma belongs to the name, so a missing or empty name leaves no stray punctuation in the
    // sentence.
    const std::string who = firstName && !firstName->empty() ? ", " + *firstName : std::string();
    const std::string cheer = wheelchairUser ? " Keep going!" : " Keep it up!";
    // The exceeded wording is for one ring alone; with two or three rings the flag has no effect.
    if (r.size() == 1 && singleGoalExceeded)
        return "You went past your " + ringName(r[0]) + " goal " + greeting(date) + who + "." + cheer;
    if (r.size() == 3) return "You closed all three rings " + greeting(date) + who + "." + cheer;
    // One or two rings are left here. {1, 2} at three in the afternoon with no name gives "You
    // closed your Move and Exercise rings this afternoon. Keep it up!"
    return "You closed your " + joined(r) + (r.size() == 1 ? " ring " : " rings ") + greeting(date) + who + "." + cheer;
}

namespace {

// Rounds to a whole number, 249.6 to "250". NaN and infinity become "0", and the clamp keeps
// llround within the range of its result type.
std::string whole(double v) {
    if (!std::isfinite(v)) return "0";
    return std::to_string(static_cast<long long>(std::llround(std::clamp(v, -1e9, 1e9))));
}

// Adds the unit label without converting, so v must already be in energyUnit. The unit is compared
// by pointer: only the object kilojouleUnit() returns reads as KJ, anything else as CAL.
std::string amount(uint64_t type, double v, const std::shared_ptr<health::VKUnit> &energyUnit) {
    switch (type) {
        case 1: return whole(v) + (energyUnit == health::VKUnit::kilojouleUnit() ? " KJ" : " CAL");
        case 2: return whole(v) + " MIN";
        case 3: return whole(v) + " HR";
        default: return whole(v);
    }
}

bool isEvent(const std::optional<std::string> &event, const char *which) { return event && *event == which; }

}  // namespace

// The event decides first, and the goal types count only when it is none of the three known ones.
// The percentage is not used for the title.
std::string VUZOActivityBulletinContentLocalizer::titleForIncompleteGoalTypes(
    const std::vector<uint64_t> &goalTypes, double, double remaining, const std::optional<std::string> &event) {
    if (isEvent(event, health::VKCoachingProgressEventAlmostThere)) return "Almost There";
    if (isEvent(event, health::VKCoachingProgressEventMorningUpdate)) return "Good Morning";
    if (isEvent(event, health::VKCoachingProgressEventEveningUpdate))
        return remaining > 0 ? "Time to Catch Up" : "Evening Update";
    const auto r = rings(goalTypes);
    return r.size() == 1 ? ringName(r[0]) + " Update" : "Activity Update";
}

std::optional<std::string> VUZOActivityBulletinContentLocalizer::descriptionForIncompleteGoalTypes(
    const IncompleteDescription &d) {
    const auto r = rings(d.goalTypes);
    if (r.empty()) return std::nullopt;
    // The first ring is the subject: value, percent and remaining all describe it, and the other
    // rings are merely named further down.
    const uint64_t first = r[0];
    const std::string who = d.firstName && !d.firstName->empty() ? ", " + *d.firstName : std::string();
    // The fraction is not capped, so 0.456 reads "46%" and 1.2 reads "120%".
    const std::string percent = whole(d.percent * 100) + "%";
    std::string out;
    if (isEvent(d.eventIdentifier, health::VKCoachingProgressEventAlmostThere))
        out = "You're almost there" + who + ": " + percent + " of your " + ringName(first) + " goal.";
    else
        out = "You're at " + amount(first, d.value, d.energyUnit) + ", " + percent + " of your " + ringName(first) +
              " goal " + greeting(d.date) + who + ".";
    // The first ring is left out of this list, so two rings in all means one waiting, hence the
    // singular. {1, 2, 3} adds "Your Exercise and Stand rings are waiting too."
    if (r.size() > 1)
        out += " Your " + joined(std::vector<uint64_t>(r.begin() + 1, r.end())) +
               (r.size() == 2 ? " ring is waiting too." : " rings are waiting too.");
    if (d.remaining > 0) out += " " + amount(first, d.remaining, d.energyUnit) + " to go.";
    else if (isEvent(d.eventIdentifier, health::VKCoachingProgressEventEveningUpdate)) out += " You're ahead of a typical day.";
    if (d.walkMinutes >= 1)
        out += " A brisk " + std::to_string(d.walkMinutes) + (d.wheelchairUser ? "-minute push" : "-minute walk") +
               " would close it.";
    // The streak belongs to Move, so it is mentioned only when Move is the subject.
    if (d.hasCurrentMoveStreak && first == 1) out += " Close it to keep your streak going.";
    return out;
}

// The ring titles do not follow the count of rings: 5 is two rings, 6 all of them and 7 one. Type
// 2 shares the general title with unknown types.
std::string VUZOActivityBulletinContentLocalizer::titleForFirstGlanceType(int64_t type) {
    switch (type) {
        case 0: return "Your Weekly Summary";
        case 1: return "You Earned an Award";
        case 3: return "A Perfect Week";
        case 4: return "A New Record";
        case 5: return "Two Rings Closed Yesterday";
        case 6: return "All Rings Closed Yesterday";
        case 7: return "One Ring Closed Yesterday";
        case 8: return "Yesterday's Workout";
        case 9: return "So Close Yesterday";
        case 10: return "A Fresh Start";
        default: return "Yesterday";
    }
}

std::optional<std::string> VUZOActivityBulletinContentLocalizer::descriptionForFirstGlanceType(
    int64_t, const std::optional<std::string> &firstName, double, const std::shared_ptr<health::VKActivitySummary> &summary,
    bool wheelchairUser) {
    if (!summary) return std::nullopt;
    const double done[] = {summary->_activeEnergyCompletionPercentage(), summary->_exerciseTimeCompletionPercentage(),
                           summary->_standHoursCompletionPercentage()};
    std::vector<uint64_t> closed;
    for (uint64_t t = 1; t <= 3; ++t)
        if (std::isfinite(done[t - 1]) && done[t - 1] >= 1) closed.push_back(t);
    const std::string who = firstName && !firstName->empty() ? ", " + *firstName : std::string();
    const std::string today = wheelchairUser ? " Roll on today!" : " Keep moving today!";
    if (closed.empty()) return "Yesterday is done" + who + ". Today is a new chance to close your rings.";
    if (closed.size() == 3) return "You closed all three rings yesterday" + who + "." + today;
    return "Yesterday you closed your " + joined(closed) + (closed.size() == 1 ? " ring" : " rings") + who + "." + today;
}

uint64_t VUZODailyGoalProgressGoalRecommender::goalTypeForActivitySummaryFirstWristOnDateCurrentDate(
    const std::shared_ptr<health::VKActivitySummary> &summary, const std::optional<double> &firstWristOnDate,
    double now) {
    if (!summary) return 1;
    // Both times are in seconds on the same clock. A wrist-on time later than now gives a negative
    // difference and also counts as the first hour.
    if (firstWristOnDate && std::isfinite(*firstWristOnDate) && now - *firstWristOnDate < 3600) return 1;
    double done[] = {summary->_activeEnergyCompletionPercentage(), summary->_exerciseTimeCompletionPercentage(),
                     summary->_standHoursCompletionPercentage()};
    uint64_t best = 0;
    for (uint64_t t = 1; t <= 3; ++t) {
        // A reference, so that a completion that is not finite is stored as 0 and later rings are
        // compared with that 0.
        double &p = done[t - 1];
        if (!std::isfinite(p)) p = 0;
        if (p >= 1) continue;
        // A zero best means no open ring yet, and testing it first avoids reading before the
        // array. The strict comparison keeps the earlier ring on a tie: 0.5, 0.2, 0.2 picks
        // Exercise.
        if (!best || p < done[best - 1]) best = t;
    }
    return best ? best : 1;
}

std::string VUZOCelebrationAssetLoader::movieURLForGoalType(uint64_t goalType) {
    static const char *names[] = {nullptr, "MoveGoalCelebration", "ExerciseGoalCelebration", "StandGoalCelebration",
                                  "AllGoalsCelebration"};
    // The range is checked before the lookup. The null at index 0 only lets the goal type serve as
    // the index.
    if (goalType < 1 || goalType > 4) return {};
    return std::string("file:///System/Library/Fitness/Celebrations/") + names[goalType] + ".mov";
}

std::string VUZOCelebrationAssetLoader::movieURLForAchievementDefinitionIdentifier(const std::string &identifier) {
    // The identifier becomes part of a path, so one that fails the check gives an empty string
    // before any URL is built. Whether the movie exists is not looked at.
    if (!health::VKAchievementIdentifierIsSafe(identifier)) return {};
    return "file:///System/Library/Fitness/Celebrations/Achievements/" + identifier + ".mov";
}

}  // namespace platform::fitness
