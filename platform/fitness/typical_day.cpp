/*
 * Starts and stops chart queries on the activity model and works out whether a brisk walk could
 * still close today's Move ring. A query runs while it holds the model's token, so starting and
 * stopping both turn on that token. The walk estimate scales with the weight held by the settings
 * controller, which stays at its typical value until loadUserCharacteristics has run. The
 * suggestion builds on the estimate and then checks it against the end of the day.
 */
#include "platform/fitness/typical_day.h"

#include <cmath>

#include "platform/dispatch/clock.h"
#include "platform/health/store.h"
#include "platform/runtime/calendar.h"

namespace platform::fitness {

using runtime::QFCalendar;

PLATFORM_RUNTIME_REGISTER(VUZOActivityChartQuery) {}
PLATFORM_RUNTIME_REGISTER(VUZOActivitySettingsController) {
    c.method<&VUZOActivitySettingsController::loadUserCharacteristics>("loadUserCharacteristics");
}
PLATFORM_RUNTIME_REGISTER(VUZOTypicalDayActivityModel) {}

Id VUZOActivityChartQuery::initWithStartDateEndDateMoveIntervalExerciseIntervalResultsHandler(
    double start, double end, double moveInterval, double exerciseInterval, ResultsHandler handler) {
    start_ = start;
    end_ = end;
    moveInterval_ = moveInterval;
    exerciseInterval_ = exerciseInterval;
    handler_ = std::move(handler);
    return shared_from_this();
}

void VUZOModelExecuteChartQuery(const std::shared_ptr<VUZOModel> &model,
                                const std::shared_ptr<VUZOActivityChartQuery> &query) {
    // A query that already has a token is left alone: a second start would overwrite the token,
    // and the first run could then no longer be stopped.
    if (!model || !query || query->_token) return;
    // The handler given to the model holds the query weakly, so it does not keep a released query
    // alive; updates arriving after that are dropped.
    std::weak_ptr<VUZOActivityChartQuery> weak = query;
    query->_token = model->startCurrentActivityCacheWithChartsQueryWithHandler(
        [weak](const Id &, const Id &move, const Id &exercise, const Id &stand) {
            auto q = weak.lock();
            if (q && q->resultsHandler()) q->resultsHandler()(q, move, exercise, stand);
        });
}

void VUZOModelStopChartQuery(const std::shared_ptr<VUZOModel> &model,
                             const std::shared_ptr<VUZOActivityChartQuery> &query) {
    if (!model || !query || !query->_token) return;
    model->stopCurrentActivityCacheWithGraphsQueryForClientToken(query->_token);
    // Clearing the token lets the same query be executed again.
    query->_token = nullptr;
}

Id VUZOActivitySettingsController::initWithHealthStore(const std::shared_ptr<VKHealthStore> &store) {
    store_ = store;
    return shared_from_this();
}

void VUZOActivitySettingsController::loadUserCharacteristics() {
    // Takes a positive finite real, else a positive integer, else the fallback, so a missing, zero
    // or negative entry never reaches the walk estimate.
    auto real = [](const Value &v, double fallback) {
        if (auto d = v.asReal(); d && std::isfinite(*d) && *d > 0) return *d;
        if (auto i = v.asInt(); i && *i > 0) return static_cast<double>(*i);
        return fallback;
    };
    weight_ = real(health::characteristic(health::kCharacteristicWeight), 70);
    height_ = real(health::characteristic(health::kCharacteristicHeight), 1.7);
    wheelchair_ = health::characteristic(health::kCharacteristicWheelchairUse).intValue() == 2;
}

Id VUZOTypicalDayActivityModel::initWithDayStartDayEndDelegate(
    double dayStart, double dayEnd, const std::shared_ptr<VUZOTypicalDayActivityModelDelegate> &delegate) {
    dayStart_ = dayStart;
    dayEnd_ = dayEnd;
    delegate_ = delegate;
    return shared_from_this();
}

// With a goal of 500 kcal, 350 burned and a weight of 84 kg, 150 remain at 5 * 84 / 70 = 6 per
// minute: 25 minutes, returned as 1500 seconds.
double VUZOTypicalDayActivityModel::briskWalkTimeToCompleteMoveGoalWithSettings(
    const std::shared_ptr<VUZOActivitySettingsController> &settings) const {
    if (!summary_) return 0;
    const double value = health::valueIn(summary_->activeEnergyBurned(), VKUnit::kilocalorieUnit());
    const double goal = health::valueIn(summary_->activeEnergyBurnedGoal(), VKUnit::kilocalorieUnit());
    const double remaining = goal - value;
    if (!std::isfinite(remaining) || remaining <= 0) return 0;
    const double weight = settings ? settings->weightInKilograms() : 70;
    const double perMinute = kBriskWalkKilocaloriesPerMinuteAt70kg * weight / 70;
    if (!std::isfinite(perMinute) || perMinute <= 0) return 0;
    return remaining / perMinute * 60;
}

bool VUZOTypicalDayActivityModel::shouldSuggestWalkWithSettings(
    const std::shared_ptr<VUZOActivitySettingsController> &settings) const {
    if (settings && settings->isWheelchairUser()) return false;
    const double walk = briskWalkTimeToCompleteMoveGoalWithSettings(settings);
    // Zero means there is nothing to suggest: no summary, a closed ring or unusable numbers.
    if (walk <= 0 || walk > kLongestSuggestedWalk) return false;
    // The delegate is held weakly; once it is gone the system clock stands in. Both must count
    // seconds on the same base as dayEnd_.
    auto delegate = delegate_.lock();
    const double now = delegate ? delegate->currentDate() : dispatch::currentDateSinceReferenceDate();
    return now + walk <= dayEnd_;
}

bool VUZOTypicalDayActivityModel::completingMoveGoalWouldEarnStreakWithSettings(
    const std::shared_ptr<VUZOActivitySettingsController> &settings) const {
    if (!settings || !settings->healthStore()) return false;
    auto yesterday = settings->healthStore()->_activitySummaryForDate(QFCalendar::startOfDayByAddingDays(-1, dayStart_));
    return yesterday && yesterday->_activeEnergyCompletionPercentage() >= 1.0;
}

}  // namespace platform::fitness
