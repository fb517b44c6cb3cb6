#pragma once
// The activity models the coaching alerts lean on: the day's chart query
// (half-hour buckets of Move and Exercise with the stand hours), the
// activity settings controller (the user's characteristics from the store)
// and the typical-day activity model, which suggests a brisk walk to close
// the Move ring and answers whether closing it today would keep a streak.

#include <functional>
#include <memory>
#include <string>

#include "platform/fitness/model.h"

namespace platform::fitness {

using health::VKActivitySummary;

// One chart query over [startDate, endDate): the handler gets the query and
// the move, exercise and stand series, once executed and again after each
// change of the store, until the model stops it.
class VUZOActivityChartQuery : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOActivityChartQuery, runtime::QFObject)
    using ResultsHandler =
        std::function<void(const std::shared_ptr<VUZOActivityChartQuery> &query, const Id &move, const Id &exercise,
                           const Id &stand)>;
    // Interval sizes in seconds (bucket sizes of the Move and Exercise series).
    Id initWithStartDateEndDateMoveIntervalExerciseIntervalResultsHandler(double start, double end, double moveInterval,
                                                                           double exerciseInterval,
                                                                           ResultsHandler handler);
    double startDate() const { return start_; }
    double endDate() const { return end_; }
    double moveIntervalSize() const { return moveInterval_; }
    double exerciseIntervalSize() const { return exerciseInterval_; }
    const ResultsHandler &resultsHandler() const { return handler_; }
    Id _token;  // the model's, while it runs

  private:
    double start_ = 0, end_ = 0, moveInterval_ = 0, exerciseInterval_ = 0;
    ResultsHandler handler_;
};

void VUZOModelExecuteChartQuery(const std::shared_ptr<VUZOModel> &model,
                                const std::shared_ptr<VUZOActivityChartQuery> &query);
void VUZOModelStopChartQuery(const std::shared_ptr<VUZOModel> &model,
                             const std::shared_ptr<VUZOActivityChartQuery> &query);

class VUZOActivitySettingsController : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOActivitySettingsController, runtime::QFObject)
    Id initWithHealthStore(const std::shared_ptr<VKHealthStore> &store);
    // Reads weight (kg), height (m) and wheelchair use from the store.
    void loadUserCharacteristics();
    // Typical values for what the user has not entered.
    double weightInKilograms() const { return weight_; }
    double heightInMeters() const { return height_; }
    bool isWheelchairUser() const { return wheelchair_; }
    std::shared_ptr<VKHealthStore> healthStore() const { return store_; }

  private:
    std::shared_ptr<VKHealthStore> store_;
    double weight_ = 70, height_ = 1.7;
    bool wheelchair_ = false;
};

// Answers the model asks its delegate for (currentDate, currentCalendar,
// firstOnWristDateToday, activitySummariesFromDateComponents:
// toDateComponents:); only the date is used here.
class VUZOTypicalDayActivityModelDelegate {
  public:
    virtual ~VUZOTypicalDayActivityModelDelegate() = default;
    virtual double currentDate() = 0;
};

class VUZOTypicalDayActivityModel : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOTypicalDayActivityModel, runtime::QFObject)
    // Brisk walking burns this many kilocalories per minute for a person of
    // 70 kg, in proportion to weight.
    static constexpr double kBriskWalkKilocaloriesPerMinuteAt70kg = 5.0;
    // A walk is suggested only when it is at most this long.
    static constexpr double kLongestSuggestedWalk = 90 * 60;

    Id initWithDayStartDayEndDelegate(double dayStart, double dayEnd,
                                      const std::shared_ptr<VUZOTypicalDayActivityModelDelegate> &delegate);
    void setActivitySummary(const std::shared_ptr<VKActivitySummary> &summary) { summary_ = summary; }
    // A walk closes the ring before the day ends, for a walker (not a
    // wheelchair user) whose ring is still open.
    bool shouldSuggestWalkWithSettings(const std::shared_ptr<VUZOActivitySettingsController> &settings) const;
    // Seconds of brisk walking that would close the Move ring (0 when closed).
    double briskWalkTimeToCompleteMoveGoalWithSettings(
        const std::shared_ptr<VUZOActivitySettingsController> &settings) const;
    // True when yesterday's Move ring was closed, so closing today's keeps
    // the streak going.
    bool completingMoveGoalWouldEarnStreakWithSettings(
        const std::shared_ptr<VUZOActivitySettingsController> &settings) const;

  private:
    double dayStart_ = 0, dayEnd_ = 0;
    std::weak_ptr<VUZOTypicalDayActivityModelDelegate> delegate_;
    std::shared_ptr<VKActivitySummary> summary_;
};

}  // namespace platform::fitness
