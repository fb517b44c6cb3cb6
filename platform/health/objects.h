#pragma once
// The health framework's objects over the store (store.h): the health store
// object frameworks read through, the day's activity summary, the chart
// statistics of a day, workouts, the wheelchair-use characteristic with its
// observers, the framework's log handles and notification names.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/health/store.h"
#include "platform/health/types.h"
#include "platform/health/units.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace platform::health {

// Posted system-wide when the user's health privacy settings change.
inline constexpr const char *kVKTikoLifestylePrivacyPreferencesChangedNotification =
    "com.ovrin.tikolifestyle.privacy-preferences-changed";
// In-process, around a snapshot of views that draw health data.
inline constexpr const char *VKGLViewSnapshottingWillBeginNotification = "VKGLViewSnapshottingWillBeginNotification";
inline constexpr const char *VKGLViewSnapshottingDidEndNotification = "VKGLViewSnapshottingDidEndNotification";
// Workout metadata: a boolean.
inline constexpr const char *VKMetadataKeyIndoorWorkout = "VKIndoorWorkout";
// Coaching-event sample metadata: the alert's dismiss reason (an integer)
// and how long it was on screen (seconds).
inline constexpr const char *VKMetadataKeyCoachingEventDismissReason = "VKCoachingEventDismissReason";
inline constexpr const char *VKMetadataKeyCoachingEventDwellTime = "VKCoachingEventDwellTime";

// The framework's log handles; initializeLogging makes them all.
void initializeLogging();
const log::Handle &VKLogActivity();
const log::Handle &VKLogLegacy();
const log::Handle &VKLogCoaching();

class VKActivitySummary;
class VKWorkout;

// A category sample with its metadata, to save through the health store.
class VKCategorySample : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKCategorySample, runtime::QFObject)
    static std::shared_ptr<VKCategorySample> categorySampleWithTypeValueStartDateEndDateMetadata(
        const std::string &type, int64_t value, double start, double end, const Value &metadata);
    const Sample &record() const { return record_; }
    const Value &metadata() const { return metadata_; }
    std::string description() const override;

  private:
    Sample record_;
    Value metadata_;
};

class VKHealthStore : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKHealthStore, runtime::QFObject)
    VKHealthStore();
    ~VKHealthStore() override;
    Id init();

    // Reads and their observers run on this serial queue.
    std::shared_ptr<dispatch::Queue> queue() const { return queue_; }
    // Called on the store's queue after any process changes the store.
    uint64_t addStoreChangeObserver(std::function<void()> observer);
    void removeStoreChangeObserver(uint64_t token);
    // Writes the sample on the store's queue; the completion runs there.
    void saveObjectWithCompletion(const std::shared_ptr<VKCategorySample> &sample,
                                  std::function<void(bool success, const Error &error)> completion);

    // Whether the user asked for demo data (the store setting
    // kSettingShouldGenerateDemoData); the completion runs on the store's queue.
    void _shouldGenerateDemoDataPreferenceIsSet(std::function<void(bool)> completion);
    // The summary of the calendar day the date is in, read now.
    std::shared_ptr<VKActivitySummary> _activitySummaryForDate(double date) const;
    // Workouts starting in [from, to), oldest first.
    std::vector<std::shared_ptr<VKWorkout>> _workoutsFromTo(double from, double to) const;
    // The day's Move and Exercise statistics (one item per half hour with
    // any activity) and its stand hours.
    Id _moveStatisticsForDay(double dayStart) const;
    Id _exerciseStatisticsForDay(double dayStart) const;
    Id _standHoursForDay(double dayStart) const;

  private:
    void changed();
    std::shared_ptr<dispatch::Queue> queue_;
    int notifyToken_ = -1;
    std::mutex mutex_;
    uint64_t nextObserver_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> observers_;
};

class VKActivitySummary : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VKActivitySummary, runtime::QFObject)
    VKActivitySummary();
    // Keyed archives carry summaries between processes (coding.cpp).
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

    std::shared_ptr<VKQuantity> activeEnergyBurned() const { return energy_; }
    void setActiveEnergyBurned(const std::shared_ptr<VKQuantity> &q) { energy_ = q; }
    std::shared_ptr<VKQuantity> activeEnergyBurnedGoal() const { return energyGoal_; }
    void setActiveEnergyBurnedGoal(const std::shared_ptr<VKQuantity> &q) { energyGoal_ = q; }
    std::shared_ptr<VKQuantity> ovrinExerciseTime() const { return exercise_; }
    void setOvrinExerciseTime(const std::shared_ptr<VKQuantity> &q) { exercise_ = q; }
    std::shared_ptr<VKQuantity> ovrinExerciseTimeGoal() const { return exerciseGoal_; }
    void setOvrinExerciseTimeGoal(const std::shared_ptr<VKQuantity> &q) { exerciseGoal_ = q; }
    std::shared_ptr<VKQuantity> ovrinStandHours() const { return stand_; }
    void setOvrinStandHours(const std::shared_ptr<VKQuantity> &q) { stand_ = q; }
    std::shared_ptr<VKQuantity> ovrinStandHoursGoal() const { return standGoal_; }
    void setOvrinStandHoursGoal(const std::shared_ptr<VKQuantity> &q) { standGoal_ = q; }
    std::shared_ptr<VKQuantity> stepCount() const { return steps_; }
    void setStepCount(const std::shared_ptr<VKQuantity> &q) { steps_ = q; }
    std::shared_ptr<VKQuantity> distanceWalkingRunning() const { return distance_; }
    void setDistanceWalkingRunning(const std::shared_ptr<VKQuantity> &q) { distance_ = q; }
    std::shared_ptr<VKQuantity> _pushCount() const { return pushes_; }
    void _setPushCount(const std::shared_ptr<VKQuantity> &q) { pushes_ = q; }
    std::shared_ptr<VKQuantity> _flightsClimbed() const { return flights_; }
    void _setFlightsClimbed(const std::shared_ptr<VKQuantity> &q) { flights_ = q; }
    std::shared_ptr<VKQuantity> _deepBreathingDuration() const { return breathing_; }
    void _setDeepBreathingDuration(const std::shared_ptr<VKQuantity> &q) { breathing_ = q; }

    // Value over goal; 0 when the goal is zero or missing.
    double _activeEnergyCompletionPercentage() const;
    double _exerciseTimeCompletionPercentage() const;
    double _standHoursCompletionPercentage() const;

    int64_t _activitySummaryIndex() const { return index_; }
    void _setActivitySummaryIndex(int64_t i) { index_ = i; }
    bool _isDataLoading() const { return loading_; }
    void _setDataLoading(bool l) { loading_ = l; }
    // The start of the summary's day, seconds since the reference date.
    double _dayStart() const { return dayStart_; }
    void _setDayStart(double s) { dayStart_ = s; }
    // Era, year, month and day of the summary's day.
    Id dateComponentsForCalendar(const Id &calendar) const;

    Id copy() const;
    // Health values stay out of logs: only the day and the flags show.
    std::string description() const override;

  private:
    std::shared_ptr<VKQuantity> energy_, energyGoal_, exercise_, exerciseGoal_, stand_, standGoal_, steps_, distance_,
        pushes_, flights_, breathing_;
    int64_t index_ = 0;
    bool loading_ = false;
    double dayStart_ = 0;
};

// What the activity cache answers with the day's charts.
class VKActivityCache : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VKActivityCache, runtime::QFObject)
    int64_t _activitySummaryIndex() const { return index_; }
    double _dayStart() const { return dayStart_; }
    void _setDay(int64_t index, double start) {
        index_ = index;
        dayStart_ = start;
    }
    std::string description() const override;

  private:
    int64_t index_ = 0;
    double dayStart_ = 0;
};

// One chart statistic: a quantity over [startDate, endDate).
class VKActivityStatisticsQuantityInfo : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    PLATFORM_RUNTIME_CLASS_NAMED(VKActivityStatisticsQuantityInfo, runtime::QFObject, "_VKActivityStatisticsQuantityInfo")
    VKActivityStatisticsQuantityInfo() = default;
    VKActivityStatisticsQuantityInfo(double start, double end, std::shared_ptr<VKQuantity> q)
        : start_(start), end_(end), quantity_(std::move(q)) {}
    Id startDate() const { return std::make_shared<runtime::QFDate>(start_); }
    Id endDate() const { return std::make_shared<runtime::QFDate>(end_); }
    std::shared_ptr<VKQuantity> quantityValue() const { return quantity_; }

  private:
    double start_ = 0, end_ = 0;
    std::shared_ptr<VKQuantity> quantity_;
};

// One recorded stand hour: its start (seconds since the reference date) and
// its state (0 stood; anything else did not).
class VKActivityStatisticsStandHourInfo : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    PLATFORM_RUNTIME_CLASS_NAMED(VKActivityStatisticsStandHourInfo, runtime::QFObject, "_VKActivityStatisticsStandHourInfo")
    Id initWithTimeStampState(double timeStamp, int64_t state);
    double timeStamp() const { return timeStamp_; }
    int64_t state() const { return state_; }

  private:
    double timeStamp_ = 0;
    int64_t state_ = 0;
};

class VKWorkout : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VKWorkout, runtime::QFObject)
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    static std::shared_ptr<VKWorkout> workoutWithRecord(const Workout &record);
    int64_t workoutActivityType() const { return record_.activityType; }
    Id startDate() const { return std::make_shared<runtime::QFDate>(record_.start); }
    Id endDate() const { return std::make_shared<runtime::QFDate>(record_.end); }
    double duration() const { return record_.end - record_.start; }
    std::shared_ptr<VKQuantity> totalEnergyBurned() const;
    std::shared_ptr<VKQuantity> totalDistance() const;
    Id metadata() const;
    // 0 open, 1 distance, 2 time, 3 energy; and the goal in its unit.
    int64_t _goalType() const { return record_.goalType; }
    std::shared_ptr<VKQuantity> _goal() const;
    int64_t _swimmingLocationType() const { return record_.swimmingLocation; }
    const Workout &record() const { return record_; }
    std::string description() const override;

  private:
    Workout record_;
};

// Whether the user uses a wheelchair, kept up to date from the store. Its
// observers (held weakly) get wheelchairUseCharacteristicCache:
// wheelchairUsageDidChange: on the store's queue.
class VKWheelchairUseCharacteristicCache : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS_NAMED(VKWheelchairUseCharacteristicCache, runtime::QFObject,
                                 "_VKWheelchairUseCharacteristicCache")
    ~VKWheelchairUseCharacteristicCache() override;
    Id initWithHealthStore(const std::shared_ptr<VKHealthStore> &store);
    bool isWheelchairUser() const { return wheelchair_.load(); }
    void addObserver(const Id &observer);
    void removeObserver(const Id &observer);

  private:
    void reread();
    std::shared_ptr<VKHealthStore> store_;
    uint64_t token_ = 0;
    std::atomic<bool> wheelchair_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<runtime::QFObject>> observers_;
};

}  // namespace platform::health
