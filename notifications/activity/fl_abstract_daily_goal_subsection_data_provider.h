#pragma once
// The daily-goal request life cycle shared by the progress and completion
// alerts: one request at a time per provider waits for the day's activity
// summary (and, for one ring, that ring's chart), is posted, follows the
// rings while it stays, and ends by time-out, clearing, a newer request or
// nothing left to show, returning its response to the coach once.
//
// Subclasses fill the bulletin (configure…) and may set a time-out
// (getBulletinExpiration…). Every piece of request state lives on the
// provider's serial bulletin queue.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "notifications/activity/fl_activity_subsection_data_provider.h"
#include "platform/dispatch/queue.h"
#include "platform/fitness/model.h"
#include "platform/fitness/typical_day.h"
#include "platform/health/objects.h"
#include "platform/shell/complication_service.h"

namespace notifications {

using platform::health::VKActivitySummary;

// Seconds per chart bucket of the shown ring.
extern const float kGraphBucketSizeInSeconds;
// How many withdrawn record identifiers a provider remembers.
inline constexpr size_t kRemovedRecordIdentifiersLimit = 50;
// How long a request may wait for its summary and chart before it ends
// failed (the coach would otherwise never hear of it); the setting
// "FLDailyGoalLoadTimeout" in seconds overrides it.
inline constexpr double kDefaultDailyGoalLoadTimeout = 600;
inline constexpr const char *kDailyGoalLoadTimeoutSetting = "FLDailyGoalLoadTimeout";

// A UI trigger's parameters applied to a summary: "percent" p puts every
// ring at p % of its goal (finite numbers only), "wheelchair" (a boolean)
// sets the flag. Parameters of any shape are taken.
void applyTriggerParamsToActivitySummary(const platform::Value &params, VKActivitySummary &summary,
                                         bool &isWheelchairUser);

class FLDailyGoalRequestState : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLDailyGoalRequestState, platform::runtime::QFObject)
    std::vector<uint64_t> specifiedGoalTypes;
    std::optional<platform::Value> triggerParams;
    bb::BBBulletinRequest bulletinRequest;
    bool havePostedBulletinRequest = false;
    std::optional<VKCoachingAlertResponse> response;
    platform::runtime::Id bulletinToken;
    std::shared_ptr<platform::fitness::VUZOActivityChartQuery> graphDataQuery;
    std::optional<std::vector<uint64_t>> lastShownGoalTypes;
    std::shared_ptr<VKActivitySummary> activitySummary;
    std::shared_ptr<VKActivitySummary> lastSeenActivitySummary;
    std::shared_ptr<platform::shell::WHLSPowerEfficientTimer> timer;
    bool activitySummaryDataLoaded = false;
    bool graphDataLoaded = false;
    bool overrideRecommendation = false;
    bool isWheelchairUser = false;
    std::optional<platform::Value::Date> firstWristOnDateToday;
    std::optional<std::string> progressEventIdentifier;
    std::optional<double> progressAverageCalorieBurnedSoFar;
    bool goalTypeChangedSinceLastBulletinNotification = false;
    bool hasCurrentMoveStreak = false;
    // The bound on waiting to load, while armed.
    std::shared_ptr<platform::dispatch::TimerSource> loadTimer;
    // The user's characteristics and yesterday's ring, read from the store
    // at the request's first evaluation and kept for its later updates.
    std::shared_ptr<platform::fitness::VUZOActivitySettingsController> settings;
    std::optional<bool> streakAnswer;
};

class FLAbstractDailyGoalSubsectionDataProvider : public platform::runtime::QFObject,
                                                  public FLActivitySubsectionDataProvider,
                                                  public platform::fitness::VUZOTypicalDayActivityModelDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(FLAbstractDailyGoalSubsectionDataProvider, platform::runtime::QFObject)
    platform::runtime::Id init();
    ~FLAbstractDailyGoalSubsectionDataProvider() override;

    static std::set<std::string> alertProviderTriggerNames() { return {}; }

    // Subclasses.
    virtual std::vector<uint64_t> goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
        const std::vector<uint64_t> &requested, const std::shared_ptr<VKActivitySummary> &summary,
        const std::optional<platform::Value::Date> &firstWristOnDate);
    virtual bool configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<VKActivitySummary> &summary,
        const std::vector<uint64_t> &goalTypes, const std::optional<platform::Value> &triggerParams,
        bool isWheelchairUser, const std::optional<std::string> &eventIdentifier,
        const std::optional<double> &typicalValueForNow, double minutesToWalkToCompleteMoveRing,
        bool hasCurrentMoveStreak);
    virtual bool getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(double *expirationInterval,
                                                                              double *leewayInterval,
                                                                              std::string *serviceIdentifier);
    virtual void willShowBulletinRequestWithActivitySummaryGoalTypes(const bb::BBBulletinRequest &,
                                                                     const std::shared_ptr<VKActivitySummary> &,
                                                                     const std::vector<uint64_t> &) {}
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &) override {}

    // Entry points (any thread).
    bool respondsToShowCoachingAlertRequest() const override { return true; }
    void showCoachingAlertRequest(const VKCoachingAlertRequest &request) override;
    bool respondsToCoachingAlertDismissedWithAction() const override { return true; }
    void coachingAlertDismissedWithAction(const VKCoachingAlertDismissAction &action) override;
    void showAlertForGoalTypesOverrideRecommendationTriggerParamsAlertRequest(
        const std::vector<uint64_t> &goalTypes, bool overrideRecommendation,
        const std::optional<platform::Value> &triggerParams, const std::optional<VKCoachingAlertRequest> &request);
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &parameters, const std::optional<platform::Value> &lastCleared) override;
    std::optional<platform::Value> clearedInfoForBulletinsLastClearedInfo(
        const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<platform::Value> &lastClearedInfo) override;

    // The typical-day model's delegate.
    double currentDate() override;

    // Tests: the queue, what is in flight, what was withdrawn, and the
    // model's health store.
    const std::shared_ptr<platform::dispatch::Queue> &bulletinQueue() const { return queue_; }
    std::shared_ptr<FLDailyGoalRequestState> _currentRequest();
    std::deque<std::string> _removedRecordIdentifiers();
    void _setHealthStore(const std::shared_ptr<platform::health::VKHealthStore> &store) { store_ = store; }

  protected:
    // Subclass hooks run on the bulletin queue.
    std::shared_ptr<platform::fitness::VUZOModel> _bulletinQueue_model();
    void _queue_startRequest(const std::vector<uint64_t> &goalTypes, bool overrideRecommendation,
                             const std::optional<platform::Value> &triggerParams,
                             const std::optional<VKCoachingAlertRequest> &request);
    void _queue_summaryArrived(const std::shared_ptr<FLDailyGoalRequestState> &state,
                               const std::shared_ptr<VKActivitySummary> &summary);
    void _queue_addOrUpdateBulletinWhenReadyForRequestState(const std::shared_ptr<FLDailyGoalRequestState> &state);
    std::shared_ptr<platform::fitness::VUZOActivityChartQuery>
    _queue_observeGraphDataForGoalTypeStartOfTodayStartOfTomorrow(
        const std::shared_ptr<FLDailyGoalRequestState> &state, uint64_t goalType, double startOfToday,
        double startOfTomorrow);
    void _queue_graphArrived(const std::shared_ptr<FLDailyGoalRequestState> &state,
                             const std::shared_ptr<platform::fitness::VUZOActivityChartQuery> &query,
                             const platform::runtime::Id &series);
    void _queue_addOrUpdateCurrentBulletin();
    void _queue_finishCurrentRequest();
    void _queue_markFailedAndFinish();
    // Runs the block on the bulletin queue and waits; in place when already
    // on it, so that a server call from inside an add or modify cannot
    // deadlock.
    void onQueueSync(const platform::dispatch::Block &block);

  private:
    std::string className() const;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::fitness::VUZOModel> model_;
    std::shared_ptr<platform::health::VKHealthStore> store_;
    std::shared_ptr<FLDailyGoalRequestState> current_;
    std::deque<std::string> removed_;
};

}  // namespace notifications
