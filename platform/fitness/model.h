#pragma once
// The fitness model: the day's activity queries over the health store
// (the current summary; the activity cache with the day's charts), the
// weekly figures, the day's workouts, and the functions that turn personal
// settings into a basal metabolic rate and the activity levels offered.
//
// A query answers at once (first with a summary still loading, then the
// assembled one) and again whenever any process changes the store, always
// for the day that is current then (the dispatch library's date, so a test
// clock moves it). Handlers run on the store's queue, never the main
// thread; callers hop to the main queue themselves.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fitness/application.h"

namespace platform::fitness {

class VUZOClientToken : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOClientToken, runtime::QFObject)
    VUZOClientToken() = default;
    explicit VUZOClientToken(uint64_t identifier) : identifier_(identifier) {}
    uint64_t identifier() const { return identifier_; }
    std::string description() const override;

  private:
    uint64_t identifier_ = 0;
};

class VUZOWeeklyGoalModel : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOWeeklyGoalModel, runtime::QFObject)
    using Completion = std::function<void(const Id &goal, const Id &error)>;
    // The Move goal in force today (an amount per day, in kilocalories), on
    // the store's queue; an error when none was ever set.
    void fetchMostRecentWeeklyGoalWithCompletion(const Completion &completion);
    // Writes the Move goal (an amount of energy per day) from the date's
    // day on; false with the error when the goal is not a finite positive
    // energy or the store cannot take it.
    bool saveNewWeeklyGoalForDate(const std::shared_ptr<VKQuantity> &goal, const Id &date, Error *error = nullptr);
    std::weak_ptr<VKHealthStore> store_;
};

class VUZOModel : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOModel, runtime::QFObject)
    using SummaryHandler = std::function<void(const Id &summary)>;
    using CacheHandler = std::function<void(const Id &cache, const Id &move, const Id &exercise, const Id &stand)>;
    using WeeklySummaryCompletion = std::function<void(const Id &info, const Id &error)>;

    ~VUZOModel() override;
    Id initWithHealthStore(const std::shared_ptr<VKHealthStore> &store);
    std::shared_ptr<VKHealthStore> healthStore() const { return store_; }
    // Observers are kept weakly; the model tells them nothing yet.
    void addObserver(const Id &observer);
    void removeObserver(const Id &observer);
    // Keyed by quantity type identifier: seconds per collection interval.
    void setCurrentActivitySummaryQueryCollectionIntervalOverrides(const Id &overrides);
    Id currentActivitySummaryQueryCollectionIntervalOverrides() const;

    Id startCurrentActivitySummaryQueryWithHandler(const SummaryHandler &handler);
    void stopCurrentActivitySummaryQueryForClientToken(const Id &token);
    Id startCurrentActivityCacheWithChartsQueryWithHandler(const CacheHandler &handler);
    void stopCurrentActivityCacheWithGraphsQueryForClientToken(const Id &token);
    // The weekly summary of the date (platform/health/fitness_week.h).
    void weeklySummaryInfoForDateWithCompletion(const Id &date, const WeeklySummaryCompletion &completion);
    std::shared_ptr<VUZOWeeklyGoalModel> weeklyGoalModel() const { return weekly_; }

    size_t _runningQueries() const;

  private:
    struct Query {
        SummaryHandler summary;
        CacheHandler cache;
        bool answered = false;  // changes are told only after the first answer
    };
    void answer(uint64_t id, bool first);
    void storeChanged();
    std::shared_ptr<VKHealthStore> store_;
    std::shared_ptr<VUZOWeeklyGoalModel> weekly_ = std::make_shared<VUZOWeeklyGoalModel>();
    uint64_t storeObserver_ = 0;
    mutable std::mutex mutex_;
    uint64_t nextQuery_ = 1;
    std::map<uint64_t, Query> queries_;
    Id overrides_;
    std::vector<std::weak_ptr<runtime::QFObject>> observers_;
};

// The day's workouts from a start date on, kept up to date; its update
// handlers run on the store's queue after each fetch.
class VUZOWorkoutDataProvider : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOWorkoutDataProvider, runtime::QFObject)
    ~VUZOWorkoutDataProvider() override;
    Id initWithHealthStore(const std::shared_ptr<VKHealthStore> &store);
    void addUpdateHandler(const std::function<void()> &handler);
    void startFetchingFromDate(const Id &date);
    // The workouts that started on that day (date components), oldest first.
    Id workoutsForDay(const Id &dayComponents) const;

  private:
    void fetch();
    std::shared_ptr<VKHealthStore> store_;
    uint64_t storeObserver_ = 0;
    mutable std::mutex mutex_;
    double from_ = 0;
    bool fetching_ = false;
    std::vector<std::shared_ptr<health::VKWorkout>> workouts_;
    std::vector<std::function<void()>> handlers_;
};

// One activity level the user may choose, with the Move goal it proposes.
class VUZOActivityLevel : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOActivityLevel, runtime::QFObject)
    VUZOActivityLevel() = default;
    VUZOActivityLevel(std::string title, double goal) : title_(std::move(title)), goal_(goal) {}
    std::string title() const { return title_; }
    // Kilocalories a day.
    double moveGoal() const { return goal_; }

  private:
    std::string title_;
    double goal_ = 0;
};

// Kilocalories a day at rest, from sex (0 not set, 1 female, 2 male, 3
// other), weight and lean body mass (kg), height, date of birth (date
// components) and wheelchair use; what is missing takes a typical value.
double VUZOCalculateBMR(int64_t biologicalSex, const std::shared_ptr<VKQuantity> &weight,
                        const std::shared_ptr<VKQuantity> &leanBodyMass, const std::shared_ptr<VKQuantity> &height,
                        const Id &dateOfBirth, int64_t wheelchairUse);
// Light, moderate and high activity, each with its Move goal: a share of the
// rate rounded to tens, within the Move-goal limits.
Id VUZOActivityLevelsForBMR(double bmr, const std::shared_ptr<VUZOFormattingManager> &formattingManager);

}  // namespace platform::fitness
