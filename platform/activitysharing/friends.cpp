/*
 * Keeps an activity-sharing list in an SQLite store and turns it into what a friend list shows.
 * readFriends loads friends with their days and workouts into ASFriend objects, whose snapshots
 * become health summaries that the as_ and ASWorkout functions format as styled text.
 * ASFriendListSectionManager reads the store anew on each call for sections and reposts changes of
 * the sharing and health stores as one in-process notification. The control functions at the end
 * write friends, days, workouts and the account flag, and tell the change after the write has
 * succeeded. An import is checked in full before the store is opened, then written as a unit.
 */
#include "platform/activitysharing/friends.h"

#include <algorithm>
#include <cmath>

#include "platform/activitysharing/friends_control.h"
#include "platform/activitysharing/sharing.h"
#include "platform/activitysharing/store_internal.h"
#include "platform/dispatch/clock.h"
#include "platform/health/records.h"
#include "platform/health/store.h"
#include "platform/health/units.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/runtime/calendar.h"
#include "platform/shell/app_states.h"
#include "platform/sqlite/savepoint.h"
#include "platform/ui/date_formatter.h"
#include "platform/ui/foundation.h"

namespace platform::activitysharing {

namespace {

using sqlite::bindText;
using sqlite::Db;
using sqlite::Statement;
using ui::QFAttributedString;
using ui::UIColor;

const log::Handle &logger() { return ASLogDefault(); }

// Counts days in the same way as the day column and snapshotIndex, so the result can be compared
// with stored days directly.
int64_t today() { return runtime::QFCalendar::dayIndex(dispatch::currentDateSinceReferenceDate()); }

std::string text(sqlite3_stmt *s, int column) {
    // SQLite returns a null pointer for a NULL column, and std::string must not be built from one,
    // so NULL reads as the empty string.
    const unsigned char *t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// With onlyUUID it reads that one friend, otherwise the whole list with the user's own row first
// and the rest by name. An empty result means either no match or a failed read; a caller that must
// tell them apart has to pass error.
std::vector<std::shared_ptr<ASFriend>> readFriends(const std::string *onlyUUID, Error *error) {
    std::vector<std::shared_ptr<ASFriend>> out;
    Db h;
    if (!detail::openStore(h, error)) return out;
    Statement f(h.db, onlyUUID ? "SELECT id, name, is_me, address, sharing_since FROM friends WHERE is_test = 0 AND id = ?1"
                               : "SELECT id, name, is_me, address, sharing_since FROM friends WHERE is_test = 0"
                                 " ORDER BY is_me DESC, name, id");
    // The day and workout statements are prepared once and run again for each friend, inside the
    // loop over the friends statement.
    Statement d(h.db, "SELECT day, energy, energy_goal, brisk, brisk_goal, hours, hours_goal, steps, pushes, distance,"
                      " wheelchair FROM friend_days WHERE friend = ?1 ORDER BY day");
    Statement w(h.db, "SELECT day, activity_type, start, end, energy, distance FROM friend_workouts WHERE friend = ?1"
                      " ORDER BY start, rowid");
    if (!f || !d || !w) {
        detail::storeFailed(error, "cannot read", h.db);
        return out;
    }
    if (onlyUUID) bindText(f.stmt, 1, *onlyUUID);
    // What was read before a step failed is no answer: the friends, days
    // and workouts after it would count as none.
    auto failed = [&] {
        detail::storeFailed(error, "cannot read", h.db);
        out.clear();
        return out;
    };
    int rc;
    while ((rc = sqlite3_step(f.stmt)) == SQLITE_ROW) {
        ASFriend::Record r{text(f.stmt, 0), text(f.stmt, 1), sqlite3_column_int(f.stmt, 2) != 0, text(f.stmt, 3),
                           sqlite3_column_double(f.stmt, 4)};
        std::vector<ASFriendActivitySnapshot::Values> days;
        // The statement still stands at the end of the previous friend's rows. SQLite refuses a
        // new binding until it is reset, so the reset has to come before bindText; on the first
        // pass it does nothing.
        sqlite3_reset(d.stmt);
        bindText(d.stmt, 1, r.uuid);
        int dayRc;
        while ((dayRc = sqlite3_step(d.stmt)) == SQLITE_ROW) {
            ASFriendActivitySnapshot::Values v;
            v.snapshotIndex = sqlite3_column_int64(d.stmt, 0);
            v.energyBurned = sqlite3_column_double(d.stmt, 1);
            v.energyBurnedGoal = sqlite3_column_double(d.stmt, 2);
            v.briskMinutes = sqlite3_column_double(d.stmt, 3);
            v.briskMinutesGoal = sqlite3_column_double(d.stmt, 4);
            v.activeHours = sqlite3_column_double(d.stmt, 5);
            v.activeHoursGoal = sqlite3_column_double(d.stmt, 6);
            v.stepCount = sqlite3_column_double(d.stmt, 7);
            v.pushCount = sqlite3_column_double(d.stmt, 8);
            v.walkingAndRunningDistance = sqlite3_column_double(d.stmt, 9);
            v.wheelchairUse = sqlite3_column_int64(d.stmt, 10);
            days.push_back(v);
        }
        // A step loop also ends on an error, so the last code decides: SQLITE_DONE means the rows
        // were exhausted, and anything else discards the whole result.
        if (dayRc != SQLITE_DONE) return failed();
        ASFriend::Workouts workouts;
        sqlite3_reset(w.stmt);
        bindText(w.stmt, 1, r.uuid);
        int workoutRc;
        while ((workoutRc = sqlite3_step(w.stmt)) == SQLITE_ROW) {
            health::Workout rec;
            rec.activityType = sqlite3_column_int64(w.stmt, 1);
            rec.start = sqlite3_column_double(w.stmt, 2);
            rec.end = sqlite3_column_double(w.stmt, 3);
            rec.energyBurned = sqlite3_column_double(w.stmt, 4);
            rec.distance = sqlite3_column_double(w.stmt, 5);
            // Workouts are grouped under the stored day, not under a day worked out from their
            // start time. Within a day they keep the query's order, by start and then by
            // insertion.
            workouts[sqlite3_column_int64(w.stmt, 0)].push_back(ASFriendWorkout::workoutWithRecord(rec));
        }
        if (workoutRc != SQLITE_DONE) return failed();
        out.push_back(ASFriend::friendWithRecord(std::move(r), std::move(days), std::move(workouts)));
    }
    if (rc != SQLITE_DONE) return failed();
    return out;
}

// Without a context the text has a null font and no colour attribute. The mode affects the colour
// alone.
std::shared_ptr<QFAttributedString> styled(const std::string &value, const Context &context, int64_t mode) {
    std::map<std::string, Id> attributes{{ui::QFFontAttributeName, context ? context->valueFont() : nullptr}};
    if (context) attributes[ui::QFForegroundColorAttributeName] = context->keyColorForDisplayMode(mode);
    return std::make_shared<QFAttributedString>(value, attributes);
}

// Cuts off the fraction instead of rounding, so 449.9 reads as 449 and a goal of 450 does not look
// reached too early. NaN and infinity read as 0.
std::string decimal(double n) {
    ui::QFNumberFormatter f;
    f.setNumberStyle(ui::QFNumberFormatterDecimalStyle);
    f.setMaximumFractionDigits(0);
    return f.stringFromNumber(std::make_shared<runtime::QFNumber>(std::isfinite(n) ? std::floor(n) : 0.0));
}

// Brings a quantity to a plain number fit for display. A null summary or quantity, a unit that
// does not convert, a negative value and a non-finite one all come out as 0.
double in(const Summary &s, const std::shared_ptr<health::VKQuantity> &q, const std::shared_ptr<health::VKUnit> &unit) {
    if (!s || !q || !q->isCompatibleWithUnit(unit)) return 0;
    double v = q->doubleValueForUnit(unit);
    return std::isfinite(v) && v > 0 ? v : 0;
}

// Without a formatting manager the energy is shown in whole kilocalories with a fixed unit, so
// 320.7 gives "320 CAL".
std::string energyText(const Formatting &f, double kcal) {
    return f ? f->localizedStringWithEnergyInCaloriesEnergyTypeUnitStyle(kcal, 0, 1) : decimal(kcal) + " CAL";
}

// Rounds to a whole percentage, so 1.234 gives 123. The cap on the fraction limits the result to
// 100000000 and keeps llround within the range of its integer type.
int64_t percent(double fraction) { return std::isfinite(fraction) && fraction > 0 ? std::llround(std::min(fraction, 1e6) * 100) : 0; }

// The friend's value a mode sorts by.
double sortKey(const ASFriend &f, const ASFriendActivitySnapshot &s, int64_t mode) {
    switch (mode) {
        case ASDisplayModeMovePercent: return s.energyBurnedGoalPercentage();
        case ASDisplayModeCalories: return s.energyBurned();
        case ASDisplayModeExercise: return s.briskMinutes();
        case ASDisplayModeSteps: return s.stepCount();
        case ASDisplayModeWorkouts: return static_cast<double>(f.workoutsForSnapshotIndex(s.snapshotIndex()).size());
        case ASDisplayModePushes: return s.pushCount();
        // An unknown mode gives equal keys, and the stable sort in sectionsForDisplayContext then
        // leaves the friends in name order.
        default: return 0;
    }
}

}  // namespace

const log::Handle &ASLogDefault() {
    // Built on the first call, so other static objects can log during start-up without depending
    // on the order in which source files are initialised.
    static const log::Handle h("com.ovrin.activitysharing", "default");
    return h;
}

// ---- a friend's day ----

PLATFORM_RUNTIME_REGISTER(ASFriendActivitySnapshot) {
    c.method<&ASFriendActivitySnapshot::snapshotIndex>("snapshotIndex");
    c.method<&ASFriendActivitySnapshot::energyBurned>("energyBurned");
    c.method<&ASFriendActivitySnapshot::energyBurnedGoal>("energyBurnedGoal");
    c.method<&ASFriendActivitySnapshot::energyBurnedGoalPercentage>("energyBurnedGoalPercentage");
    c.method<&ASFriendActivitySnapshot::briskMinutes>("briskMinutes");
    c.method<&ASFriendActivitySnapshot::briskMinutesGoal>("briskMinutesGoal");
    c.method<&ASFriendActivitySnapshot::briskMinutesGoalPercentage>("briskMinutesGoalPercentage");
    c.method<&ASFriendActivitySnapshot::activeHours>("activeHours");
    c.method<&ASFriendActivitySnapshot::activeHoursGoal>("activeHoursGoal");
    c.method<&ASFriendActivitySnapshot::activeHoursGoalPercentage>("activeHoursGoalPercentage");
    c.method<&ASFriendActivitySnapshot::stepCount>("stepCount");
    c.method<&ASFriendActivitySnapshot::pushCount>("pushCount");
    c.method<&ASFriendActivitySnapshot::walkingAndRunningDistance>("walkingAndRunningDistance");
    c.method<&ASFriendActivitySnapshot::wheelchairUse>("wheelchairUse");
    c.method<&ASFriendActivitySnapshot::hasCarriedForwardGoals>("hasCarriedForwardGoals");
}

std::shared_ptr<ASFriendActivitySnapshot> ASFriendActivitySnapshot::snapshotWithValues(const Values &values) {
    auto s = std::make_shared<ASFriendActivitySnapshot>();
    s->v_ = values;
    return s;
}

// An empty snapshot has no summary, even when goals were carried into it, and the text functions
// show that null as zero. The units here have to agree with those that currentSnapshot and the
// text functions read back. Wheelchair use and the carried-goals mark are not passed on.
std::shared_ptr<health::VKActivitySummary> ASFriendActivitySnapshot::activitySummary() const {
    if (v_.empty) return nullptr;
    using health::VKQuantity;
    using health::VKUnit;
    auto q = [](const std::shared_ptr<VKUnit> &u, double v) { return VKQuantity::quantityWithUnitDoubleValue(u, v); };
    auto s = std::make_shared<health::VKActivitySummary>();
    s->setActiveEnergyBurned(q(VKUnit::kilocalorieUnit(), v_.energyBurned));
    s->setActiveEnergyBurnedGoal(q(VKUnit::kilocalorieUnit(), v_.energyBurnedGoal));
    s->setOvrinExerciseTime(q(VKUnit::minuteUnit(), v_.briskMinutes));
    s->setOvrinExerciseTimeGoal(q(VKUnit::minuteUnit(), v_.briskMinutesGoal));
    s->setOvrinStandHours(q(VKUnit::countUnit(), v_.activeHours));
    s->setOvrinStandHoursGoal(q(VKUnit::countUnit(), v_.activeHoursGoal));
    s->setStepCount(q(VKUnit::countUnit(), v_.stepCount));
    s->_setPushCount(q(VKUnit::countUnit(), v_.pushCount));
    s->setDistanceWalkingRunning(q(VKUnit::meterUnit(), v_.walkingAndRunningDistance));
    s->_setActivitySummaryIndex(v_.snapshotIndex);
    return s;
}

// ---- workouts ----

PLATFORM_RUNTIME_REGISTER(ASFriendWorkout) {
    c.method<&ASFriendWorkout::vkWorkoutFromFriendWorkout>("vkWorkoutFromFriendWorkout");
}

std::shared_ptr<ASFriendWorkout> ASFriendWorkout::workoutWithRecord(const health::Workout &record) {
    auto w = std::make_shared<ASFriendWorkout>();
    w->record_ = record;
    return w;
}

std::shared_ptr<health::VKWorkout> ASFriendWorkout::vkWorkoutFromFriendWorkout() const {
    return health::VKWorkout::workoutWithRecord(record_);
}

PLATFORM_RUNTIME_REGISTER(ASContact) {}

// ---- friends ----

PLATFORM_RUNTIME_REGISTER(ASFriend) {
    c.method<&ASFriend::UUID>("UUID");
    c.method<&ASFriend::displayName>("displayName");
    c.method<&ASFriend::isMe>("isMe");
    c.method<&ASFriend::contact>("contact");
}

std::shared_ptr<ASFriend> ASFriend::friendWithRecord(Record record, std::vector<ASFriendActivitySnapshot::Values> days,
                                                     Workouts workouts) {
    auto f = std::make_shared<ASFriend>();
    f->r_ = std::move(record);
    // snapshotWithGoalsCarriedForwardForSnapshotIndex stops at the first day past the one it
    // wants, so it depends on ascending order. Sorting here keeps that true for callers that pass
    // days in another order.
    std::sort(days.begin(), days.end(), [](const auto &a, const auto &b) { return a.snapshotIndex < b.snapshotIndex; });
    f->days_ = std::move(days);
    f->workouts_ = std::move(workouts);
    return f;
}

std::vector<std::shared_ptr<ASFriendWorkout>> ASFriend::workoutsForSnapshotIndex(int64_t index) const {
    auto it = workouts_.find(index);
    return it == workouts_.end() ? std::vector<std::shared_ptr<ASFriendWorkout>>{} : it->second;
}

std::optional<std::string> ASFriend::as_simpleSharingDurationString() const {
    // The negated comparison also catches NaN, which would slip through a test for "<= 0". A start
    // of 0 counts as not set and gives no text.
    if (!(r_.sharingSince > 0) || !std::isfinite(r_.sharingSince)) return std::nullopt;
    ui::QFDateFormatter f;
    f.setDateStyle(ui::QFDateFormatterMediumStyle);
    return "Sharing since " + f.stringFromDate(std::make_shared<runtime::QFDate>(r_.sharingSince));
}

// Gives the snapshot of one day and fills in missing goals from the latest earlier day that had an
// energy goal. With 450 on day 10 and a row without goals on day 11, asking for 11 keeps that
// day's own energy and shows it against 450. Asking for 12, which has no row, gives 450 too, but
// the snapshot stays marked empty.
std::shared_ptr<ASFriendActivitySnapshot> ASFriend::snapshotWithGoalsCarriedForwardForSnapshotIndex(int64_t index) const {
    ASFriendActivitySnapshot::Values v;
    v.snapshotIndex = index;
    v.empty = true;
    const ASFriendActivitySnapshot::Values *earlierWithGoals = nullptr;
    for (const auto &d : days_) {
        // Later days must not lend their goals backwards, and since the days are sorted nothing
        // after this one can matter.
        if (d.snapshotIndex > index) break;
        if (d.snapshotIndex == index) {
            v = d;
            v.empty = false;
        }
        // The pointer refers to an element of days_, which this const method does not change, so
        // it stays valid until the goals are copied below. Overwriting it on each pass leaves the
        // nearest earlier day.
        if (d.energyBurnedGoal > 0 && d.snapshotIndex < index) earlierWithGoals = &d;
    }
    // The energy goal decides for all three: when it is missing, the exercise and hours goals come
    // from the same earlier day as well, so goals of different days are not mixed. Wheelchair use
    // is borrowed only when the day has no row of its own.
    if (!(v.energyBurnedGoal > 0) && earlierWithGoals) {
        v.energyBurnedGoal = earlierWithGoals->energyBurnedGoal;
        v.briskMinutesGoal = earlierWithGoals->briskMinutesGoal;
        v.activeHoursGoal = earlierWithGoals->activeHoursGoal;
        if (v.empty) v.wheelchairUse = earlierWithGoals->wheelchairUse;
        v.hasCarriedForwardGoals = true;
    }
    return ASFriendActivitySnapshot::snapshotWithValues(v);
}

std::shared_ptr<ASFriendActivitySnapshot> ASFriend::currentSnapshot() const {
    if (!isMe()) return snapshotWithGoalsCarriedForwardForSnapshotIndex(today());
    // The user's row is the user's day as the health store has it, the rings
    // the activity page shows: the sharing store holds only the days the
    // phone sent, which never follow today as it goes on.
    ASFriendActivitySnapshot::Values v = snapshotWithGoalsCarriedForwardForSnapshotIndex(today())->values();
    using health::VKUnit;
    auto s = std::make_shared<health::VKHealthStore>()->_activitySummaryForDate(dispatch::currentDateSinceReferenceDate());
    // The index comes from the summary itself, because midnight may pass between the clock read
    // above and the one that chose the summary. Index and measures then name the same day, and
    // sorting by workouts looks under that day.
    v.snapshotIndex = s->_activitySummaryIndex();
    v.energyBurned = health::valueIn(s->activeEnergyBurned(), VKUnit::kilocalorieUnit());
    v.energyBurnedGoal = health::valueIn(s->activeEnergyBurnedGoal(), VKUnit::kilocalorieUnit());
    v.briskMinutes = health::valueIn(s->ovrinExerciseTime(), VKUnit::minuteUnit());
    v.briskMinutesGoal = health::valueIn(s->ovrinExerciseTimeGoal(), VKUnit::minuteUnit());
    v.activeHours = health::valueIn(s->ovrinStandHours(), VKUnit::countUnit());
    v.activeHoursGoal = health::valueIn(s->ovrinStandHoursGoal(), VKUnit::countUnit());
    v.stepCount = health::valueIn(s->stepCount(), VKUnit::countUnit());
    v.pushCount = health::valueIn(s->_pushCount(), VKUnit::countUnit());
    v.walkingAndRunningDistance = health::valueIn(s->distanceWalkingRunning(), VKUnit::meterUnit());
    // Goals found by the carry-forward step were just replaced by the health store's own, so the
    // mark would be wrong. Clearing empty lets activitySummary give a summary even when the
    // sharing store has no row for today.
    v.hasCarriedForwardGoals = false;
    v.empty = false;
    return ASFriendActivitySnapshot::snapshotWithValues(v);
}

// Returns an empty list on failure as well, so only the error tells an unreadable store from one
// without friends.
std::vector<std::shared_ptr<ASFriend>> allFriends(Error *error) { return readFriends(nullptr, error); }

// ---- display ----

PLATFORM_RUNTIME_REGISTER(ASFriendListDisplayContext) {
    c.property<&ASFriendListDisplayContext::displayFilter, &ASFriendListDisplayContext::setDisplayFilter>("displayFilter");
    c.property<&ASFriendListDisplayContext::displayMode, &ASFriendListDisplayContext::setDisplayMode>("displayMode");
}

PLATFORM_RUNTIME_REGISTER(ASDisplayContext) {
    // The registered name ends in a colon for its one argument, in contrast to nameFont below,
    // which takes none.
    c.method<&ASDisplayContext::titleColorForDisplayMode>("titleColorForDisplayMode:");
    c.method<&ASDisplayContext::keyColorForDisplayMode>("keyColorForDisplayMode:");
    c.method<&ASDisplayContext::nameFont>("nameFont");
}

std::shared_ptr<ASDisplayContext> ASDisplayContext::displayContextWithName(const std::string &name) {
    auto c = std::make_shared<ASDisplayContext>();
    c->name_ = name;
    return c;
}

// Components are given out of 255 and scaled to the 0 to 1 range. The two energy modes share a
// colour, as do steps and pushes, which are alternative counts of movement.
std::shared_ptr<UIColor> ASDisplayContext::keyColorForDisplayMode(int64_t mode) const {
    switch (mode) {
        case ASDisplayModeMovePercent:
        case ASDisplayModeCalories: return UIColor::colorWithRedGreenBlueAlpha(250 / 255.0f, 17 / 255.0f, 79 / 255.0f, 1);
        case ASDisplayModeExercise: return UIColor::colorWithRedGreenBlueAlpha(146 / 255.0f, 232 / 255.0f, 42 / 255.0f, 1);
        case ASDisplayModeSteps:
        case ASDisplayModePushes: return UIColor::colorWithRedGreenBlueAlpha(30 / 255.0f, 234 / 255.0f, 236 / 255.0f, 1);
        case ASDisplayModeWorkouts: return UIColor::colorWithRedGreenBlueAlpha(255 / 255.0f, 230 / 255.0f, 32 / 255.0f, 1);
        default: return UIColor::whiteColor();
    }
}

std::shared_ptr<UIColor> ASDisplayContext::titleColorForDisplayMode(int64_t mode) const { return keyColorForDisplayMode(mode); }

std::shared_ptr<ui::UIFont> ASDisplayContext::nameFont() const { return ui::UIFont::systemFontOfSizeWeight(15, ui::UIFontWeightMedium); }
std::shared_ptr<ui::UIFont> ASDisplayContext::valueFont() const { return ui::UIFont::systemFontOfSize(14); }

std::string ASDisplayModeToString(int64_t mode) {
    // The mode is the index, so this order must follow the values of the mode constants. If the
    // count grows without a name being added here, the new entry is a null pointer, from which no
    // string can be built.
    static const char *const names[kASDisplayModeCount] = {"Move", "Calories", "Exercise", "Steps", "Workouts", "Pushes"};
    return mode >= 0 && mode < kASDisplayModeCount ? names[mode] : "";
}

// A null summary gives "0%" and not an empty text, so a friend without a row for the day still has
// a value to show. percent has already rounded to a whole number, so the floor in decimal takes
// nothing more off.
Text as_movePercentStringWithContext(const Summary &s, const Context &c) {
    return styled(decimal(static_cast<double>(percent(s ? s->_activeEnergyCompletionPercentage() : 0))) + "%", c,
                  ASDisplayModeMovePercent);
}

Text as_activeEnergyStringWithContextFormattingManager(const Summary &s, const Context &c, const Formatting &f) {
    return styled(energyText(f, in(s, s ? s->activeEnergyBurned() : nullptr, health::VKUnit::kilocalorieUnit())), c,
                  ASDisplayModeCalories);
}

Text as_activeEnergyProgressStringWithContextFormattingManager(const Summary &s, const Context &c, const Formatting &f) {
    double value = in(s, s ? s->activeEnergyBurned() : nullptr, health::VKUnit::kilocalorieUnit());
    double goal = in(s, s ? s->activeEnergyBurnedGoal() : nullptr, health::VKUnit::kilocalorieUnit());
    // energyText converts the goal and adds the unit, so the value before the slash has to be
    // converted separately or the two halves would be in different units. Without a manager both
    // stay in kilocalories: 320.7 of 450 reads "320/450 CAL".
    double unitValue = f ? f->energyBurnedInUserUnitForCalories(value) : value;
    return styled(decimal(unitValue) + "/" + energyText(f, goal), c, ASDisplayModeCalories);
}

Text as_exerciseProgressStringWithContext(const Summary &s, const Context &c) {
    return styled(decimal(static_cast<double>(percent(s ? s->_exerciseTimeCompletionPercentage() : 0))) + "%", c,
                  ASDisplayModeExercise);
}

Text as_exerciseDurationStringWithContext(const Summary &s, const Context &c) {
    // Minutes are cut, not rounded, so 23.8 reads "23 MIN".
    return styled(decimal(in(s, s ? s->ovrinExerciseTime() : nullptr, health::VKUnit::minuteUnit())) + " MIN", c,
                  ASDisplayModeExercise);
}

Text as_stepsStringWithContext(const Summary &s, const Context &c) {
    return styled(decimal(in(s, s ? s->stepCount() : nullptr, health::VKUnit::countUnit())) + " STEPS", c, ASDisplayModeSteps);
}

Text as_distanceStringWithContextFormattingManager(const Summary &s, const Context &c, const Formatting &f) {
    double metres = in(s, s ? s->distanceWalkingRunning() : nullptr, health::VKUnit::meterUnit());
    // The manager chooses a scale suited to the distance; without one the text stays in whole
    // metres, so 980.6 reads "980 m". It takes the colour of the steps mode, as distance has no
    // mode of its own.
    std::string text = f ? f->localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(metres, 0, 1, nullptr)
                         : decimal(metres) + " m";
    return styled(text, c, ASDisplayModeSteps);
}

Text as_pushesStringWithContext(const Summary &s, const Context &c) {
    return styled(decimal(in(s, s ? s->_pushCount() : nullptr, health::VKUnit::countUnit())) + " PUSHES", c, ASDisplayModePushes);
}

Text ASWorkoutCountString(const std::vector<std::shared_ptr<ASFriendWorkout>> &workouts, const Context &c) {
    size_t n = workouts.size();
    // Zero has a wording of its own and one takes the singular: "NO WORKOUTS", "1 WORKOUT", "2
    // WORKOUTS".
    return styled(n == 0 ? "NO WORKOUTS" : decimal(static_cast<double>(n)) + (n == 1 ? " WORKOUT" : " WORKOUTS"), c,
                  ASDisplayModeWorkouts);
}

Text ASWorkoutCaloriesString(const std::vector<std::shared_ptr<ASFriendWorkout>> &workouts, const Context &c,
                             const Formatting &f) {
    // Null workouts and energies that are not finite and positive are left out of the sum, since a
    // single NaN would turn the total into NaN, which is then shown as 0.
    double kcal = 0;
    for (const auto &w : workouts)
        if (w && std::isfinite(w->record().energyBurned) && w->record().energyBurned > 0) kcal += w->record().energyBurned;
    return styled(energyText(f, kcal), c, ASDisplayModeWorkouts);
}

// ---- the list ----

PLATFORM_RUNTIME_REGISTER(ASFriendListRow) {
    c.method<&ASFriendListRow::friendObject>("friend");
    c.method<&ASFriendListRow::snapshot>("snapshot");
}

PLATFORM_RUNTIME_REGISTER(ASFriendListSection) {}

PLATFORM_RUNTIME_REGISTER(ASFriendListSectionManager) {
    c.method<&ASFriendListSectionManager::initWithModelAndWorkoutDataProvider>("initWithModel:andWorkoutDataProvider:");
    c.method<&ASFriendListSectionManager::hasAnyFriendsSetup>("hasAnyFriendsSetup");
}

// A negative token means that no registration is held. The callback captures nothing, so one
// already queued when the manager goes away does not touch the destroyed object.
ASFriendListSectionManager::~ASFriendListSectionManager() {
    if (storeToken_ >= 0) notify::cancel(storeToken_);
    if (healthToken_ >= 0) notify::cancel(healthToken_);
}

// May be called again: the model and provider are replaced, while a registration already held is
// kept and not doubled. The object must be owned by a shared_ptr, because shared_from_this throws
// otherwise.
Id ASFriendListSectionManager::initWithModelAndWorkoutDataProvider(const Id &model, const Id &provider) {
    model_ = model;
    provider_ = provider;
    // A change by any process is told in this one as the friend list's.
    static const auto queue = dispatch::Queue::createSerial("com.ovrin.activitysharing.friend-list");
    // The block posts a notification without reading the store, so listeners are the ones to ask
    // for the sections again. The serial queue is shared by the managers of this process, and the
    // blocks for both stores run on it one at a time.
    const auto tell = [](int) {
        ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(kASFriendListChangedNotificationKey, nullptr);
    };
    if (storeToken_ < 0 &&
        notify::registerDispatch(kASSharingStoreChangedNotification, &storeToken_, queue, tell) != notify::kStatusOK) {
        // Put back to -1 so that the destructor does not cancel a registration that was not made
        // and a later call can try again. The manager remains usable but is not told of changes of
        // this store.
        storeToken_ = -1;
        logger().error("Cannot follow changes of the sharing store");
    }
    // The user's row is the health store's day: the user's activity changes the list.
    if (healthToken_ < 0 &&
        notify::registerDispatch(health::kStoreChangedNotification, &healthToken_, queue, tell) != notify::kStatusOK) {
        healthToken_ = -1;
        logger().error("Cannot follow changes of the health store");
    }
    return shared_from_this();
}

// The user's own row does not count as a friend. No error is asked for, so a store that cannot be
// read gives false.
bool ASFriendListSectionManager::hasAnyFriendsSetup() const {
    for (const auto &f : allFriends())
        if (!f->isMe()) return true;
    return false;
}

// Builds up to two sections, the user's row first and the friends after it, and leaves out an
// empty one. A null context sorts by mode 0.
std::vector<std::shared_ptr<ASFriendListSection>> ASFriendListSectionManager::sectionsForDisplayContext(
    const std::shared_ptr<ASFriendListDisplayContext> &context) const {
    int64_t mode = context ? context->displayMode() : 0;
    std::vector<std::shared_ptr<ASFriendListRow>> me, others;
    // The snapshot is taken once per friend and kept in the row, so the sort and the display work
    // from the same numbers even if the store changes meanwhile.
    for (const auto &f : allFriends()) (f->isMe() ? me : others).push_back(std::make_shared<ASFriendListRow>(f, f->currentSnapshot()));
    // Largest value first. The sort is stable, so friends with equal values stay in the name order
    // of the query: with 7000, 9500 and 9500 steps, the two at 9500 come first, ordered by name.
    std::stable_sort(others.begin(), others.end(), [mode](const auto &a, const auto &b) {
        double ka = sortKey(*a->friendObject(), *a->snapshot(), mode), kb = sortKey(*b->friendObject(), *b->snapshot(), mode);
        return ka > kb;
    });
    std::vector<std::shared_ptr<ASFriendListSection>> out;
    if (!me.empty()) out.push_back(std::make_shared<ASFriendListSection>(std::move(me)));
    if (!others.empty()) out.push_back(std::make_shared<ASFriendListSection>(std::move(others)));
    return out;
}

void ASFriendListSectionManager::enumerateValidDisplayModesForFilterUsingBlock(
    int64_t filter, const std::function<void(int64_t)> &block) const {
    // Other filters offer no modes. The empty block is tested as well, because calling an empty
    // std::function throws.
    if (filter != kASDisplayFilterAllActive || !block) return;
    for (int64_t mode = 0; mode < kASDisplayModeCount; ++mode) block(mode);
}

// Null stands for an unknown uuid, a row marked as a test friend, and a store that cannot be read.
std::shared_ptr<ASFriend> ASFriendListSectionManager::friendWithUUID(const std::string &uuid) const {
    auto found = readFriends(&uuid, nullptr);
    return found.empty() ? nullptr : found.front();
}

// Collects one destination per friend and skips the user as well as friends whose contact has
// none. No recipients gives nullopt, not an empty list, so the caller can test the result itself.
std::optional<std::vector<std::string>> ASFriendListSectionManager::allActiveFriendsAsRecipients() const {
    std::vector<std::string> out;
    for (const auto &f : allFriends())
        if (auto to = f->contact()->primaryDestinationForMessaging(); to && !f->isMe()) out.push_back(*to);
    if (out.empty()) return std::nullopt;
    return out;
}

// ---- the messages app ----

void ASLaunchToMessagesWithRecipients(const std::vector<std::string> &recipients) {
    Value::Array to;
    for (const auto &r : recipients) {
        // A recipient that is empty, longer than 256 bytes or holds a control character is dropped
        // whole, not trimmed. The cast matters where char is signed: a UTF-8 byte such as 0xC3
        // would be negative, compare below 0x20 and get accented names refused.
        bool clean = !r.empty() && r.size() <= 256 &&
                     std::none_of(r.begin(), r.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
        if (clean) to.emplace_back(r);
    }
    // With no usable recipient left the app is not opened at all.
    if (to.empty()) return;
    shell::OpenOptions options;
    options.payloadAnnotation = Value(Value::Dictionary{{kASMessagesRecipientsKey, Value(std::move(to))}});
    // The handler also runs on success, with an error whose domain is empty.
    shell::openApplication(kASMessagesBundleIdentifier, options, [](const Error &error) {
        if (!error.domain().empty()) logger().error("Cannot open the messages app: %s", error.description().c_str());
    });
}

// ---- the control side ----

namespace {

// The rows of each change, on a store the caller opened; the caller tells
// the change.
bool step(Db &h, sqlite3_stmt *s, Error *error) {
    // These writes return no rows, so SQLITE_DONE is the one good result. The error is taken at
    // once, before another call on the same connection can replace its message.
    return sqlite3_step(s) == SQLITE_DONE || detail::storeFailed(error, "cannot write", h.db);
}

// Updates in place when the id exists, where INSERT OR REPLACE would delete the row and insert it
// anew. is_test is set to 0 on insertion only, so an update leaves the stored mark as it is.
bool writeFriend(Db &h, const ASFriend::Record &r, Error *error) {
    Statement s(h.db, "INSERT INTO friends (id, name, is_test, is_me, address, sharing_since) VALUES (?1, ?2, 0, ?3, ?4, ?5)"
                      " ON CONFLICT(id) DO UPDATE SET name = ?2, is_me = ?3, address = ?4, sharing_since = ?5");
    if (!s) return detail::storeFailed(error, "cannot write", h.db);
    bindText(s.stmt, 1, r.uuid);
    bindText(s.stmt, 2, r.displayName);
    sqlite3_bind_int(s.stmt, 3, r.isMe ? 1 : 0);
    bindText(s.stmt, 4, r.address);
    sqlite3_bind_double(s.stmt, 5, r.sharingSince);
    return step(h, s.stmt, error);
}

// Runs three separate statements, so the caller has to hold a savepoint if a failure between them
// must not leave a friend without its days. An unknown uuid matches no rows and still succeeds.
bool deleteFriend(Db &h, const std::string &uuid, Error *error) {
    for (const char *sql : {"DELETE FROM friend_days WHERE friend = ?1", "DELETE FROM friend_workouts WHERE friend = ?1",
                            "DELETE FROM friends WHERE id = ?1"}) {
        Statement s(h.db, sql);
        if (!s) return detail::storeFailed(error, "cannot write", h.db);
        bindText(s.stmt, 1, uuid);
        if (!step(h, s.stmt, error)) return false;
    }
    return true;
}

// The row is replaced whole, not merged: a field left at 0 in v overwrites what was stored for
// that day.
bool writeDay(Db &h, const std::string &uuid, const ASFriendActivitySnapshot::Values &v, Error *error) {
    Statement s(h.db, "INSERT OR REPLACE INTO friend_days (friend, day, energy, energy_goal, brisk, brisk_goal, hours, hours_goal,"
                      " steps, pushes, distance, wheelchair) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!s) return detail::storeFailed(error, "cannot write", h.db);
    bindText(s.stmt, 1, uuid);
    sqlite3_bind_int64(s.stmt, 2, v.snapshotIndex);
    int i = 3;
    // Nine values fill parameters 3 to 11, which leaves 12 for the wheelchair use bound below. The
    // order of this list must follow the column list of the statement, as a swap would store
    // figures under the wrong heading without an error.
    for (double d : {v.energyBurned, v.energyBurnedGoal, v.briskMinutes, v.briskMinutesGoal, v.activeHours, v.activeHoursGoal,
                     v.stepCount, v.pushCount, v.walkingAndRunningDistance})
        sqlite3_bind_double(s.stmt, i++, d);
    sqlite3_bind_int64(s.stmt, 12, v.wheelchairUse);
    return step(h, s.stmt, error);
}

// A plain insert that does not look for an equal workout. importSharing therefore removes the
// friend's old workouts first, so that importing the same data again does not double them.
bool writeWorkout(Db &h, const std::string &uuid, int64_t day, const health::Workout &w, Error *error) {
    Statement s(h.db, "INSERT INTO friend_workouts (friend, day, activity_type, start, end, energy, distance)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s) return detail::storeFailed(error, "cannot write", h.db);
    bindText(s.stmt, 1, uuid);
    sqlite3_bind_int64(s.stmt, 2, day);
    sqlite3_bind_int64(s.stmt, 3, w.activityType);
    sqlite3_bind_double(s.stmt, 4, w.start);
    sqlite3_bind_double(s.stmt, 5, w.end);
    sqlite3_bind_double(s.stmt, 6, w.energyBurned);
    sqlite3_bind_double(s.stmt, 7, w.distance);
    return step(h, s.stmt, error);
}

bool writeAccount(Db &h, bool active, Error *error) {
    // The fixed id 0 keeps the account to a single row, the one accountActive reads.
    Statement s(h.db, "INSERT OR REPLACE INTO account (id, active) VALUES (0, ?1)");
    if (!s) return detail::storeFailed(error, "cannot write", h.db);
    sqlite3_bind_int(s.stmt, 1, active ? 1 : 0);
    return step(h, s.stmt, error);
}

}  // namespace

// The change is told after the write, so a listener that reads the store at once finds the new
// row. A failed write tells nothing.
bool setSharingFriend(const ASFriend::Record &r, Error *error) {
    Db h;
    if (!detail::openStore(h, error) || !writeFriend(h, r, error)) return false;
    detail::postStoreChanged();
    return true;
}

bool removeSharingFriend(const std::string &uuid, Error *error) {
    Db h;
    if (!detail::openStore(h, error)) return false;
    // A friend goes with its days and workouts, or stays with them.
    sqlite::Savepoint together(h.db, "remove_friend");
    if (!together.isOpen()) return detail::storeFailed(error, "cannot write", h.db);
    // Returning without release leaves the savepoint to undo the deletes already made. It is
    // declared after the store handle and so is destroyed first, while the database is still open.
    if (!deleteFriend(h, uuid, error)) return false;
    if (!together.release()) return detail::storeFailed(error, "cannot write", h.db);
    detail::postStoreChanged();
    return true;
}

// The uuid is not looked up among the friends here. readFriends starts from the friends table, so
// a day stored for an unknown uuid does not show until that friend exists.
bool setFriendDay(const std::string &uuid, const ASFriendActivitySnapshot::Values &v, Error *error) {
    Db h;
    if (!detail::openStore(h, error) || !writeDay(h, uuid, v, error)) return false;
    detail::postStoreChanged();
    return true;
}

// The day is the caller's to choose and is not derived from the workout's start; it decides under
// which snapshot the workout is counted.
bool addFriendWorkout(const std::string &uuid, int64_t day, const health::Workout &w, Error *error) {
    Db h;
    if (!detail::openStore(h, error) || !writeWorkout(h, uuid, day, w, error)) return false;
    detail::postStoreChanged();
    return true;
}

bool setAccountActive(bool active, Error *error) {
    Db h;
    if (!detail::openStore(h, error) || !writeAccount(h, active, error)) return false;
    detail::postStoreChanged();
    // The account has its own notification besides the store's, for listeners that follow the
    // status and not the friends.
    notify::post(kASSkykitAccountStatusChangedNotificationKey);
    return true;
}

// Has three answers: true or false for a known state, and nullopt when the store cannot be opened
// or read. Callers should test for a value before using it, since treating nullopt as false would
// report an unreadable account as inactive.
std::optional<bool> accountActive(Error *error) {
    Db h;
    if (!detail::openStore(h, error)) return std::nullopt;
    Statement s(h.db, "SELECT active FROM account WHERE id = 0");
    if (!s) {
        detail::storeFailed(error, "cannot read", h.db);
        return std::nullopt;
    }
    const int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) return sqlite3_column_int(s.stmt, 0) != 0;
    // No row is no account; a row that does not read is not known to be inactive.
    if (rc != SQLITE_DONE) {
        detail::storeFailed(error, "cannot read", h.db);
        return std::nullopt;
    }
    return false;
}

namespace {

// Returns false so that a check can refuse and leave its function in one statement.
bool refuse(Error *error, const std::string &why) {
    setError(error, Error::make(kErrorDomain, kErrorStore, "cannot import: " + why));
    return false;
}

// Accepts a day as text, parsed by the health code, or as a day index strictly between -200000 and
// 200000. A missing value or another type gives nullopt, which readFriend turns into a refusal.
std::optional<int64_t> dayOf(const Value *v) {
    if (!v) return std::nullopt;
    if (v->asString()) return health::parseDay(*v->asString());
    if (auto n = v->asInt(); n && *n > -200000 && *n < 200000) return n;
    return std::nullopt;
}

// A finite value from 0 to max; a missing one is 0.
bool amount(const Value &d, const char *key, double max, double *out) {
    const Value *v = d.get(key);
    // The target is left untouched, so a missing key keeps the default the struct started with.
    if (!v) return true;
    auto r = v->asReal();
    // The finite test is needed beside the range: NaN is neither below 0 nor above max and would
    // pass both comparisons.
    if (!r || !std::isfinite(*r) || *r < 0 || *r > max) return false;
    *out = *r;
    return true;
}

// One friend of an import, fully parsed but not yet written. Holding the whole list in this form
// lets a bad entry near the end refuse the import before the store is touched.
struct Imported {
    ASFriend::Record record;
    std::vector<ASFriendActivitySnapshot::Values> days;
    std::vector<std::pair<int64_t, health::Workout>> workouts;
};

// Checks one friend and copies it into out. On a refusal out may be partly filled, so the caller
// has to discard it. Lengths are counted in bytes, and the name may be empty while the uuid may
// not.
bool readFriend(const Value &v, Imported *out, Error *error) {
    if (!v.isDictionary()) return refuse(error, "a friend is not a dictionary");
    const Value *uuid = v.get("uuid"), *name = v.get("name");
    if (!uuid || !uuid->asString() || uuid->asString()->empty() || uuid->asString()->size() > 128)
        return refuse(error, "a friend without a usable uuid");
    if (!name || !name->asString() || name->asString()->size() > 256) return refuse(error, "a friend without a usable name");
    out->record.uuid = *uuid->asString();
    out->record.displayName = *name->asString();
    if (const Value *me = v.get("isMe")) out->record.isMe = me->boolValue();
    if (const Value *a = v.get("address")) {
        if (!a->asString() || a->asString()->size() > 256) return refuse(error, "a friend's address is not usable");
        out->record.address = *a->asString();
    }
    if (const Value *since = v.get("sharingSince")) {
        auto date = since->asDate();
        // Accepts a date or a number of seconds since the reference date. A value of another kind
        // falls back to NaN, so the one finite test below refuses it together with real non-finite
        // numbers.
        double t = date ? date->secondsSinceReference : since->realValue(NAN);
        if (!std::isfinite(t) || std::fabs(t) > health::kMaxRecordDate) return refuse(error, "a friend's sharing start is not a date");
        out->record.sharingSince = t;
    }
    if (const Value *days = v.get("days")) {
        if (!days->asArray()) return refuse(error, "a friend's days are not an array");
        for (const Value &d : *days->asArray()) {
            ASFriendActivitySnapshot::Values day;
            auto index = dayOf(d.get("day"));
            if (!index) return refuse(error, "a friend's day without a usable day");
            day.snapshotIndex = *index;
            // The limits are those of one day where the unit sets them, 1440 minutes and 24 hours.
            // The chain stops at the first bad value, and the day is then not added.
            bool ok = amount(d, "energy", 1e5, &day.energyBurned) && amount(d, "energyGoal", 1e5, &day.energyBurnedGoal) &&
                      amount(d, "brisk", 1440, &day.briskMinutes) && amount(d, "briskGoal", 1440, &day.briskMinutesGoal) &&
                      amount(d, "hours", 24, &day.activeHours) && amount(d, "hoursGoal", 24, &day.activeHoursGoal) &&
                      amount(d, "steps", 1e7, &day.stepCount) && amount(d, "pushes", 1e7, &day.pushCount) &&
                      amount(d, "distance", 1e7, &day.walkingAndRunningDistance);
            if (!ok) return refuse(error, "a friend's day with a value out of range");
            if (const Value *w = d.get("wheelchair")) {
                auto n = w->asInt();
                if (!n || *n < 0 || *n > 2) return refuse(error, "a friend's wheelchair use out of range");
                day.wheelchairUse = *n;
            }
            out->days.push_back(day);
        }
    }
    if (const Value *workouts = v.get("workouts")) {
        if (!workouts->asArray()) return refuse(error, "a friend's workouts are not an array");
        for (const Value &w : *workouts->asArray()) {
            if (!w.isDictionary()) return refuse(error, "a friend's workout is not a dictionary");
            auto index = dayOf(w.get("day"));
            if (!index) return refuse(error, "a friend's workout without a usable day");
            // Works on a copy, because the day is not part of a health record and the energy has
            // another key there. After both are adjusted, the health code's own parser can check
            // the workout.
            Value record = w;
            record.remove("day");
            if (const Value *e = record.get("energy")) {
                // Copied before the removal: e points into record, and remove would leave it
                // dangling.
                Value energy = *e;
                record.remove("energy");
                record.set("energyBurned", energy);
            }
            // The parser takes a set of records, so the single workout is wrapped in an array
            // under "workouts". Exactly one must come back, since the day found above belongs to
            // that one.
            auto parsed = health::recordsFromValue(Value(Value::Dictionary{{"workouts", Value(Value::Array{record})}}), error);
            if (!parsed || parsed->workouts.size() != 1) return false;
            out->workouts.emplace_back(*index, parsed->workouts.front());
        }
    }
    return true;
}

}  // namespace

// Replaces each friend named in records, together with its days and workouts, and leaves other
// friends alone. If the same uuid is listed twice, the later entry wins, because writing it first
// deletes the earlier one.
bool importSharing(const Value &records, Error *error) {
    if (!records.isDictionary()) return refuse(error, "not a dictionary");
    std::vector<Imported> friends;
    if (const Value *list = records.get("friends")) {
        if (!list->asArray() || list->asArray()->size() > 10000) return refuse(error, "the friends are not a usable array");
        for (const Value &f : *list->asArray()) {
            Imported one;
            if (!readFriend(f, &one, error)) return false;
            friends.push_back(std::move(one));
        }
    }
    // Optional so that a missing key, which leaves the account as it is, differs from an explicit
    // false, which makes it inactive.
    std::optional<bool> active;
    if (const Value *a = records.get("accountActive")) {
        if (!a->asBool()) return refuse(error, "accountActive is not a boolean");
        active = *a->asBool();
    }
    // With nothing to write, the store is not opened and no change is told.
    if (friends.empty() && !active) return true;
    // Written whole or not at all: a write that fails midway leaves every
    // friend as it was, not one removed and written in part.
    Db h;
    if (!detail::openStore(h, error)) return false;
    {
        sqlite::Savepoint together(h.db, "import_sharing");
        if (!together.isOpen()) return detail::storeFailed(error, "cannot write", h.db);
        for (const Imported &f : friends) {
            // Deleting first clears days and workouts the import no longer contains; writeFriend
            // alone would update the friend's row and leave them in place.
            if (!deleteFriend(h, f.record.uuid, error) || !writeFriend(h, f.record, error)) return false;
            for (const auto &d : f.days)
                if (!writeDay(h, f.record.uuid, d, error)) return false;
            for (const auto &[day, w] : f.workouts)
                if (!writeWorkout(h, f.record.uuid, day, w, error)) return false;
        }
        if (active && !writeAccount(h, *active, error)) return false;
        if (!together.release()) return detail::storeFailed(error, "cannot write", h.db);
    }
    detail::postStoreChanged();
    if (active) notify::post(kASSkykitAccountStatusChangedNotificationKey);
    return true;
}

// Writes two sample friends and the user's own row, with days counted back from today. With
// ifEmpty it leaves a store that already has a friend untouched and reports success.
bool seedSampleFriends(int64_t today, bool ifEmpty, Error *error) {
    if (ifEmpty) {
        // A failed read also gives an empty list. Without this error it would pass for an empty
        // store, and the samples would be written beside friends that merely could not be read.
        Error readError;
        auto known = allFriends(&readError);
        if (!readError.domain().empty()) return setError(error, readError), false;
        if (std::any_of(known.begin(), known.end(), [](const auto &f) { return !f->isMe(); })) return true;
    }
    // Builds a day in the form importSharing reads. A goal of 0 switches off the other two goals
    // as well, and distance allows 0.75 metres a step, so 6000 steps make 4500 metres.
    auto day = [](int64_t index, double energy, double goal, double brisk, double hours, double steps) {
        return Value(Value::Dictionary{{"day", Value(index)},       {"energy", Value(energy)},  {"energyGoal", Value(goal)},
                                       {"brisk", Value(brisk)},     {"briskGoal", Value(goal > 0 ? 30.0 : 0.0)},
                                       {"hours", Value(hours)},     {"hoursGoal", Value(goal > 0 ? 12.0 : 0.0)},
                                       {"steps", Value(steps)},     {"distance", Value(steps * 0.75)}});
    };
    Value::Array ana, ben;
    for (int64_t back = 6; back >= 0; --back) {
        // Runs from 1 for the oldest of the seven days to 7 for today, so the figures rise over
        // the week. The first friend's energy goes from 330 to 510 and the steps from 6500 to
        // 9500.
        double k = static_cast<double>(7 - back);
        ana.push_back(day(today - back, 300 + 30 * k, 450, 20 + k, 8 + (back % 3), 6000 + 500 * k));
        // Today's row has no goals on purpose of the data: the snapshot then carries 350, 30 and
        // 12 forward from yesterday and shows today's energy of 340 against them.
        ben.push_back(day(today - back, 200 + 20 * k, back == 0 ? 0 : 350, 10 + k, 6, 4000 + 300 * k));
    }
    // Turns the day index back into a time: today is added, in days, to the start of the day
    // holding second 43200, and 12 hours more lead to midday.
    double noon = runtime::QFCalendar::startOfDayByAddingDays(today, runtime::QFCalendar::startOfDay(12 * 3600)) + 12 * 3600;
    // The start is given in seconds from midday and the length in minutes, so -4 * 3600 and 32
    // make a workout from four hours before midday that ends 32 minutes later.
    auto workout = [&](int64_t type, double from, double minutes, double kcal) {
        return Value(Value::Dictionary{{"day", Value(today)},           {"activityType", Value(type)},
                                       {"start", Value(noon + from)},   {"end", Value(noon + from + minutes * 60)},
                                       {"energy", Value(kcal)}});
    };
    // The first friend has shared for 400 days of 86400 seconds and the second, who starts 90 days
    // later, for 310.
    double since = noon - 400 * 86400.0;
    Value::Dictionary a{{"uuid", Value("sample-friend-ana")},
                        {"name", Value("Ana")},
                        {"address", Value("ana@example.com")},
                        {"sharingSince", Value(since)},
                        {"days", Value(std::move(ana))},
                        {"workouts", Value(Value::Array{workout(37, -4 * 3600.0, 32, 280), workout(52, -2 * 3600.0, 45, 190)})}};
    Value::Dictionary b{{"uuid", Value("sample-friend-ben")},
                        {"name", Value("Ben")},
                        {"address", Value("ben@example.com")},
                        {"sharingSince", Value(since + 90 * 86400.0)},
                        {"days", Value(std::move(ben))}};
    // The user's row needs no days, as currentSnapshot takes its figures from the health store.
    Value::Dictionary me{{"uuid", Value("sample-friend-me")}, {"name", Value("Me")}, {"isMe", Value(true)}};
    // Going through importSharing puts the samples under the same checks and the same
    // all-or-nothing write as other data. The uuids are fixed, so seeding again replaces these
    // friends and does not add more. It also marks the account active.
    return importSharing(Value(Value::Dictionary{{"friends", Value(Value::Array{Value(me), Value(a), Value(b)})},
                                                 {"accountActive", Value(true)}}),
                         error);
}

}  // namespace platform::activitysharing
