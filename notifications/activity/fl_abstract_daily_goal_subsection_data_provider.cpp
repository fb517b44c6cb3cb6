/*
 * Runs one daily-goal alert at a time, from coaching request to returned response. A request
 * starts a summary query; once a loaded summary arrives, a single-ring alert also waits for its
 * chart, then a hook fills in the bulletin and the delegate adds or modifies it. The request's
 * state lives in current_ and is worked on in blocks on one serial queue, so callbacks hop there
 * and check that their state is still current. Every ending goes through
 * _queue_finishCurrentRequest, which stops queries and timers and sends the response back on the
 * main queue. init must run first, because it creates that queue.
 */
#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"

#include <algorithm>
#include <cmath>

#include "notifications/activity/activity_summary_fit_summary_feed.h"
#include "platform/archive/keyed_archive.h"
#include "platform/base/assert.h"
#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/timer.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/calendar.h"

namespace notifications {

// Chart bucket width, used for both the move and the exercise interval: half an hour, so a 24-hour
// day has 48 buckets.
const float kGraphBucketSizeInSeconds = 1800.0f;

namespace {

namespace health = platform::health;
namespace fitness = platform::fitness;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFCalendar;

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

Value goalTypesValue(const std::vector<uint64_t> &types) {
    Value::Array out;
    for (uint64_t t : types) out.push_back(Value(t));
    return Value(std::move(out));
}

std::string goalTypesText(const std::vector<uint64_t> &types) {
    std::string out = "(";
    for (size_t i = 0; i < types.size(); ++i) out += (i ? ", " : "") + std::to_string(types[i]);
    return out + ")";
}

// The archive of an object, or of an empty list where there is none yet.
Value archived(const Id &object) {
    Id root = object ? object : std::make_shared<platform::runtime::QFArray>();
    auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(root);
    // An object that cannot be archived is replaced by an archived empty list, and if even that
    // fails by empty bytes, so the caller gets a bytes value in each case.
    if (!bytes)
        bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
            std::make_shared<platform::runtime::QFArray>());
    return bytes ? Value(*bytes) : Value(Value::Bytes{});
}

// Takes p percent of a goal, in the given unit: a goal of 12 with p = 50 gives 6. p is not
// clamped, so 150 gives 18, past the goal.
std::shared_ptr<health::VKQuantity> share(const std::shared_ptr<health::VKQuantity> &goal,
                                          const std::shared_ptr<health::VKUnit> &unit, double p) {
    return health::VKQuantity::quantityWithUnitDoubleValue(unit, health::valueIn(goal, unit) * p / 100);
}

double loadTimeout() {
    const Value v = platform::prefs::copyValue(kFitSummaryFeedPreferencesDomain, kDailyGoalLoadTimeoutSetting);
    // The setting may be stored as a real or an integer; another kind of value gives the default.
    double s = v.asReal() ? *v.asReal() : v.asInt() ? static_cast<double>(*v.asInt()) : kDefaultDailyGoalLoadTimeout;
    // NaN, infinity, zero and negative settings would make a useless timer, so they fall back to
    // the default as well.
    if (!std::isfinite(s) || s <= 0) s = kDefaultDailyGoalLoadTimeout;
    // The cap of one day also keeps inSeconds in range: 86400 seconds is 8.64e13 nanoseconds, far
    // below the limit of a signed 64-bit integer.
    return std::min(s, 86400.0);
}

std::chrono::nanoseconds inSeconds(double s) { return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9)); }

}  // namespace

// Overwrites the summary's values with a percentage of its own goals, so the goals must already be
// in place. Parameters that are not a dictionary change nothing, and each key is optional: a
// missing or non-numeric percent leaves the rings alone, and a wheelchair entry that is not a
// boolean leaves the flag as the caller set it.
void applyTriggerParamsToActivitySummary(const Value &params, VKActivitySummary &summary, bool &isWheelchairUser) {
    if (!params.isDictionary()) return;
    if (const Value *p = params.get("percent")) {
        std::optional<double> percent = p->asReal() ? p->asReal()
                                        : p->asInt() ? std::optional<double>(static_cast<double>(*p->asInt()))
                                                     : std::nullopt;
        if (percent && std::isfinite(*percent)) {
            summary.setOvrinStandHours(share(summary.ovrinStandHoursGoal(), health::VKUnit::countUnit(), *percent));
            summary.setOvrinExerciseTime(share(summary.ovrinExerciseTimeGoal(), health::VKUnit::minuteUnit(), *percent));
            summary.setActiveEnergyBurned(
                share(summary.activeEnergyBurnedGoal(), health::VKUnit::kilojouleUnit(), *percent));
        }
    }
    if (const Value *w = params.get("wheelchair"); w && w->isBool()) isWheelchairUser = w->boolValue();
}

PLATFORM_RUNTIME_REGISTER(FLDailyGoalRequestState) {}
PLATFORM_RUNTIME_REGISTER(FLAbstractDailyGoalSubsectionDataProvider) {
    c.method<&FLAbstractDailyGoalSubsectionDataProvider::init>("init");
}

std::string FLAbstractDailyGoalSubsectionDataProvider::className() const { return objectClass()->name(); }

// Must be called on an object already owned by a shared_ptr, since shared_from_this throws
// otherwise. The queue label includes the runtime class name, which tells the queues of different
// providers apart.
Id FLAbstractDailyGoalSubsectionDataProvider::init() {
    queue_ = platform::dispatch::Queue::createSerial(
        platform::format("com.ovrin.TikoLifestyle.%@.bulletinQueue", className()));
    return shared_from_this();
}

FLAbstractDailyGoalSubsectionDataProvider::~FLAbstractDailyGoalSubsectionDataProvider() = default;

// A sync onto the serial queue from a block already running on it would deadlock, so such a caller
// runs the block inline.
void FLAbstractDailyGoalSubsectionDataProvider::onQueueSync(const platform::dispatch::Block &block) {
    if (queue_->isCurrent()) block();
    else queue_->sync(block);
}

// Only the pointer is fetched on the queue. It leads to the live state, not a snapshot, and later
// queue blocks go on changing it.
std::shared_ptr<FLDailyGoalRequestState> FLAbstractDailyGoalSubsectionDataProvider::_currentRequest() {
    std::shared_ptr<FLDailyGoalRequestState> out;
    onQueueSync([&] { out = current_; });
    return out;
}

std::deque<std::string> FLAbstractDailyGoalSubsectionDataProvider::_removedRecordIdentifiers() {
    std::deque<std::string> out;
    onQueueSync([&] { out = removed_; });
    return out;
}

double FLAbstractDailyGoalSubsectionDataProvider::currentDate() { return now(); }

// Decides which rings the alert shows, here simply those requested. The answer steers the caller:
// an empty list fails the request, one type other than 4 brings in a chart, and anything else goes
// ahead without one. The hook is asked again on each update, so its answer may change during a
// request.
std::vector<uint64_t>
FLAbstractDailyGoalSubsectionDataProvider::goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
    const std::vector<uint64_t> &requested, const std::shared_ptr<VKActivitySummary> &,
    const std::optional<Value::Date> &) {
    return requested;
}

// Fills in the bulletin and says whether it may be shown. False, the answer here, makes the caller
// mark the response failed and finish the request, which also withdraws a bulletin posted earlier.
bool FLAbstractDailyGoalSubsectionDataProvider::
    configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &, const std::shared_ptr<VKActivitySummary> &, const std::vector<uint64_t> &,
        const std::optional<Value> &, bool, const std::optional<std::string> &, const std::optional<double> &, double,
        bool) {
    return false;
}

// False means the bulletin gets no expiration timer. A version that returns true must fill in the
// expiration, leeway and service, which the caller passes straight to the timer.
bool FLAbstractDailyGoalSubsectionDataProvider::getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(
    double *, double *, std::string *) {
    return false;
}

// A forced request becomes overrideRecommendation: it shows exactly its own goal types, without
// asking the recommendation hook, and is not held back when the rings have barely moved.
void FLAbstractDailyGoalSubsectionDataProvider::showCoachingAlertRequest(const VKCoachingAlertRequest &request) {
    fitSummaryFeedLog().debug("%@ received coaching alert request %@", className(), request);
    showAlertForGoalTypesOverrideRecommendationTriggerParamsAlertRequest(request.goalTypes(), request.forced,
                                                                         std::nullopt, request);
}

void FLAbstractDailyGoalSubsectionDataProvider::showAlertForGoalTypesOverrideRecommendationTriggerParamsAlertRequest(
    const std::vector<uint64_t> &goalTypes, bool overrideRecommendation, const std::optional<Value> &triggerParams,
    const std::optional<VKCoachingAlertRequest> &request) {
    fitSummaryFeedLog().info("%@ showing alert for goal types %@", className(), goalTypesText(goalTypes));
    // The block owns a strong reference and its own copies of the arguments, so provider and
    // request data outlive the caller until the block has run.
    auto self = std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
    queue_->async([self, goalTypes, overrideRecommendation, triggerParams, request] {
        self->_queue_startRequest(goalTypes, overrideRecommendation, triggerParams, request);
    });
}

// Builds the model on first use, around store_ if there is one and a new health store otherwise,
// then keeps it for later requests. There is no lock, so call it only on the provider's queue.
std::shared_ptr<fitness::VUZOModel> FLAbstractDailyGoalSubsectionDataProvider::_bulletinQueue_model() {
    if (!model_) {
        auto store = store_;
        if (!store) {
            store = std::make_shared<health::VKHealthStore>();
            store->init();
        }
        model_ = std::make_shared<fitness::VUZOModel>();
        model_->initWithHealthStore(store);
        fitSummaryFeedLog().debug("Instantiated new model: %@", *model_);
    }
    return model_;
}

void FLAbstractDailyGoalSubsectionDataProvider::_queue_startRequest(const std::vector<uint64_t> &goalTypes,
                                                                    bool overrideRecommendation,
                                                                    const std::optional<Value> &triggerParams,
                                                                    const std::optional<VKCoachingAlertRequest> &request) {
    // Only one request is live at a time. The previous one is finished first, without the failed
    // mark, so its response still goes back to the delegate.
    if (current_) {
        fitSummaryFeedLog().info("%@ removing previous bulletin request %@", className(), current_->bulletinRequest);
        _queue_finishCurrentRequest();
    }
    auto delegate = this->delegate();
    auto state = std::make_shared<FLDailyGoalRequestState>();
    // Without a delegate the request still runs, but with no response to return and a default
    // bulletin request.
    if (delegate) {
        state->response = delegate->subsectionDataProviderPreConfiguredResponseForRequest(this, request);
        state->bulletinRequest = delegate->subsectionDataProviderPreConfiguredBulletinForAlertRequest(this, request);
    }
    state->overrideRecommendation = overrideRecommendation;
    state->specifiedGoalTypes = goalTypes;
    state->triggerParams = triggerParams;
    if (request) {
        state->isWheelchairUser = request->isWheelchairUser;
        if (const Value *d = request->userInfo.get(health::VKCoachingFirstWristOnDateKey); d && d->asDate())
            state->firstWristOnDateToday = *d->asDate();
        if (const Value *e = request->userInfo.get(health::VKCoachingProgressEventIdentifierKey); e && e->asString())
            state->progressEventIdentifier = *e->asString();
        // The typical value may come as a real or an integer; with neither, the field stays as it
        // was.
        if (const Value *t = request->userInfo.get(health::VKCoachingTypicalValueKey)) {
            if (auto r = t->asReal()) state->progressAverageCalorieBurnedSoFar = *r;
            else if (auto i = t->asInt()) state->progressAverageCalorieBurnedSoFar = static_cast<double>(*i);
        }
    }
    current_ = state;

    // A summary or chart that never loads must not keep the coach waiting.
    std::weak_ptr<FLAbstractDailyGoalSubsectionDataProvider> weak =
        std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
    // The state owns this timer and the timer owns its block, so a strong capture of the state
    // would form a cycle and keep both alive.
    std::weak_ptr<FLDailyGoalRequestState> weakState = state;
    state->loadTimer = platform::dispatch::TimerSource::create(queue_, [weak, weakState] {
        auto self = weak.lock();
        auto s = weakState.lock();
        // The firing counts only while this request is current and has posted nothing; a firing
        // already queued when the timer was cancelled stops here.
        if (!self || !s || self->current_ != s || s->havePostedBulletinRequest) return;
        fitSummaryFeedLog().error("%@ gave up waiting for the activity data of record %@", self->className(),
                       s->bulletinRequest.recordID());
        self->_queue_markFailedAndFinish();
    });
    state->loadTimer->schedule(inSeconds(loadTimeout()));
    state->loadTimer->resume();

    // The handler only enqueues work, so even an immediate answer is processed after this block
    // has stored bulletinToken.
    state->bulletinToken = _bulletinQueue_model()->startCurrentActivitySummaryQueryWithHandler([weak, weakState](
                                                                                                  const Id &summary) {
        auto s = std::dynamic_pointer_cast<VKActivitySummary>(summary);
        // A null, foreign or half-loaded summary is ignored and the request keeps waiting for a
        // later call; until the first post, loadTimer bounds that wait.
        if (!s || s->_isDataLoading()) {
            fitSummaryFeedLog().debug("Progress initially got an activity summary, but it isn't fully loaded");
            return;
        }
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, weakState, s] {
            auto me = weak.lock();
            auto state = weakState.lock();
            if (me && state) me->_queue_summaryArrived(state, s);
        });
    });
}

void FLAbstractDailyGoalSubsectionDataProvider::_queue_summaryArrived(const std::shared_ptr<FLDailyGoalRequestState> &state,
                                                                      const std::shared_ptr<VKActivitySummary> &incoming) {
    // An answer for a request that has been replaced or finished since it was queued is dropped.
    if (state != current_) return;
    // Works on a copy because the trigger parameters overwrite ring values, which must not reach
    // the object the query handed out. The parameters are applied again to each new summary, and
    // the archive below is made afterwards, so it carries the altered values.
    auto summary = std::dynamic_pointer_cast<VKActivitySummary>(incoming->copy());
    if (!summary) return;
    if (state->triggerParams) applyTriggerParamsToActivitySummary(*state->triggerParams, *summary, state->isWheelchairUser);
    state->activitySummary = summary;
    state->bulletinRequest.setContextValueForKey(archived(summary), health::VKCoachingActivitySummaryDataContextKey);
    state->activitySummaryDataLoaded = true;
    _queue_addOrUpdateBulletinWhenReadyForRequestState(state);
}

// The gate that both arrivals pass through, run again on each. For goal types {1}, the summary's
// arrival requests the chart and returns, and the chart's arrival comes back here and gets through
// to posting. For {1, 2, 3} or {4} no chart is needed, so the summary alone is enough.
void FLAbstractDailyGoalSubsectionDataProvider::_queue_addOrUpdateBulletinWhenReadyForRequestState(
    const std::shared_ptr<FLDailyGoalRequestState> &state) {
    if (state != current_ || !state->activitySummaryDataLoaded) return;
    const auto goalTypes =
        state->overrideRecommendation
            ? state->specifiedGoalTypes
            : goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
                  state->specifiedGoalTypes, state->activitySummary, state->firstWristOnDateToday);
    // Only a single concrete ring has a chart: {2} needs one, while {4} and {1, 2} do not.
    const bool graphNeeded = goalTypes.size() == 1 && goalTypes[0] != 4;
    // Measured against the goal types last recorded, with or without a chart. Going from {1} to
    // {1, 2} and back to {1} therefore counts as a change and replaces the chart query.
    const bool changed = state->lastShownGoalTypes && *state->lastShownGoalTypes != goalTypes;
    const double t = now();
    const double startOfToday = QFCalendar::startOfDay(t);
    // Tomorrow comes from the calendar rather than from adding 86400 seconds, since a day with a
    // clock change is shorter or longer.
    const double startOfTomorrow = QFCalendar::startOfDayByAddingDays(1, t);

    if (goalTypes.empty()) {
        fitSummaryFeedLog().notice("%@ No goals to show, removing bulletin", className());
        _queue_markFailedAndFinish();
        return;
    }
    if (graphNeeded && (!state->graphDataQuery || changed)) {
        fitSummaryFeedLog().info("%@ Data loaded/changed; %@ graph and goal types %@ at %@. ", className(),
                      state->graphDataQuery ? "replacing" : "requesting", goalTypesText(goalTypes),
                      platform::format("%.0f", t));
        // The old query is stopped, the loaded flag lowered and the old series emptied, so the
        // bulletin cannot pair the new ring with the previous ring's chart.
        if (state->graphDataQuery) fitness::VUZOModelStopChartQuery(_bulletinQueue_model(), state->graphDataQuery);
        state->graphDataLoaded = false;
        state->bulletinRequest.setContextValueForKey(archived(nullptr), health::VKCoachingGraphDataContextKey);
        // Recorded already here so that the next pass sees no change. Otherwise, after a switch
        // from {1} to {2}, each chart arrival would look like another change and restart the query
        // without ever posting.
        state->lastShownGoalTypes = goalTypes;
        state->bulletinRequest.setContextValueForKey(goalTypesValue(goalTypes), health::VKCoachingGoalTypesKey);
        if (state->response) state->response->userInfo.set(health::VKCoachingResponseGoalTypesKey, goalTypesValue(goalTypes));
        // Lets the pass that follows the chart's arrival get past the difference check below, even
        // when the ring values have not moved.
        state->goalTypeChangedSinceLastBulletinNotification = true;
        state->graphDataQuery =
            _queue_observeGraphDataForGoalTypeStartOfTodayStartOfTomorrow(state, goalTypes[0], startOfToday, startOfTomorrow);
        return;
    }
    // Summaries that arrive during this wait still replace state->activitySummary, so the chart's
    // arrival continues with the latest one.
    if (graphNeeded && !state->graphDataLoaded) return;

    if (state->lastSeenActivitySummary) {
        std::set<uint64_t> compared(goalTypes.begin(), goalTypes.end());
        const bool different = isNoticeablyDifferentFromActivitySummaryComparingGoalTypesUnitManager(
            *state->lastSeenActivitySummary, state->activitySummary, compared,
            formattingManager() ? formattingManager()->unitManager() : nullptr);
        // Holds back an update nobody would notice: with {1}, a move from 250.2 to 250.9 floors to
        // 250 twice and stops here. A refreshed chart with unchanged rings stops here too, but its
        // series is already in the bulletin request and goes out with the next update. Before the
        // first showing there is nothing to compare, so the check is skipped.
        if (!different && !state->goalTypeChangedSinceLastBulletinNotification && !state->overrideRecommendation) return;
    }

    // A walk that would close the Move ring, and whether that keeps a streak.
    auto model = _bulletinQueue_model();
    // Kept in the state so that the user characteristics are loaded once per request, not on each
    // update.
    if (!state->settings) {
        state->settings = std::make_shared<fitness::VUZOActivitySettingsController>();
        state->settings->initWithHealthStore(model->healthStore());
        state->settings->loadUserCharacteristics();
    }
    const auto &settings = state->settings;
    auto typical = std::make_shared<fitness::VUZOTypicalDayActivityModel>();
    typical->initWithDayStartDayEndDelegate(
        startOfToday, startOfTomorrow,
        std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this()));
    typical->setActivitySummary(state->activitySummary);
    double walkMinutes = 0;
    if (typical->shouldSuggestWalkWithSettings(settings)) {
        // For example, 601 seconds is about 10.02 minutes and becomes 11, while 600.00003 seconds
        // is 10.0000005 minutes and stays 10.
        const double seconds = typical->briskWalkTimeToCompleteMoveGoalWithSettings(settings);
        // Nonsense from the model is no walk at all; a hair over a whole
        // minute from unit conversion is that minute.
        walkMinutes = std::isfinite(seconds) && seconds > 0 ? std::ceil(seconds / 60 - 1e-6) : 0;
    }
    // Asked once per request. The first answer stands, so the streak wording does not depend on
    // progress made while the bulletin is up.
    if (!state->streakAnswer) state->streakAnswer = typical->completingMoveGoalWouldEarnStreakWithSettings(settings);
    state->hasCurrentMoveStreak = *state->streakAnswer;

    // From here on this summary is the baseline for the difference check, and the pending
    // goal-type change counts as handled. An update that returned early above leaves the baseline
    // alone, so small steps add up until a whole unit is crossed.
    state->lastSeenActivitySummary = state->activitySummary;
    state->lastShownGoalTypes = goalTypes;
    state->goalTypeChangedSinceLastBulletinNotification = false;
    if (state->response) state->response->userInfo.set(health::VKCoachingResponseGoalTypesKey, goalTypesValue(goalTypes));
    state->bulletinRequest.setContextValueForKey(goalTypesValue(goalTypes), health::VKCoachingGoalTypesKey);

    if (configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
            state->bulletinRequest, state->activitySummary, goalTypes, state->triggerParams, state->isWheelchairUser,
            state->progressEventIdentifier, state->progressAverageCalorieBurnedSoFar, walkMinutes,
            state->hasCurrentMoveStreak)) {
        willShowBulletinRequestWithActivitySummaryGoalTypes(state->bulletinRequest, state->activitySummary, goalTypes);
        _queue_addOrUpdateCurrentBulletin();
    } else {
        _queue_markFailedAndFinish();
    }
}

// Starts a chart query for today that reports all three series, of which the handler keeps the one
// for goalType. The caller stores the returned query in the state; since the handler only
// enqueues, that happens before an answer is compared with it.
std::shared_ptr<fitness::VUZOActivityChartQuery>
FLAbstractDailyGoalSubsectionDataProvider::_queue_observeGraphDataForGoalTypeStartOfTodayStartOfTomorrow(
    const std::shared_ptr<FLDailyGoalRequestState> &state, uint64_t goalType, double startOfToday,
    double startOfTomorrow) {
    std::weak_ptr<FLAbstractDailyGoalSubsectionDataProvider> weak =
        std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
    // The state holds the query and the query holds this handler, so a weak reference avoids a
    // cycle.
    std::weak_ptr<FLDailyGoalRequestState> weakState = state;
    auto query = std::make_shared<fitness::VUZOActivityChartQuery>();
    query->initWithStartDateEndDateMoveIntervalExerciseIntervalResultsHandler(
        startOfToday, startOfTomorrow, kGraphBucketSizeInSeconds, kGraphBucketSizeInSeconds,
        [weak, weakState, goalType](const std::shared_ptr<fitness::VUZOActivityChartQuery> &q, const Id &move,
                                    const Id &exercise, const Id &stand) {
            Id series = goalType == 1 ? move : goalType == 2 ? exercise : goalType == 3 ? stand : nullptr;
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, weakState, q, series] {
                auto me = weak.lock();
                auto s = weakState.lock();
                if (me && s) me->_queue_graphArrived(s, q, series);
            });
        });
    fitness::VUZOModelExecuteChartQuery(_bulletinQueue_model(), query);
    return query;
}

void FLAbstractDailyGoalSubsectionDataProvider::_queue_graphArrived(
    const std::shared_ptr<FLDailyGoalRequestState> &state, const std::shared_ptr<fitness::VUZOActivityChartQuery> &query,
    const Id &series) {
    // A replaced query's late answer changes nothing.
    if (state != current_ || query != state->graphDataQuery) return;
    // A null series is archived as an empty list and still counts as loaded, so a day without
    // chart data does not block the bulletin.
    state->bulletinRequest.setContextValueForKey(archived(series), health::VKCoachingGraphDataContextKey);
    state->graphDataLoaded = true;
    _queue_addOrUpdateBulletinWhenReadyForRequestState(state);
}

// The first call for a request adds the bulletin and later calls modify it, with
// havePostedBulletinRequest telling them apart.
void FLAbstractDailyGoalSubsectionDataProvider::_queue_addOrUpdateCurrentBulletin() {
    auto state = current_;
    if (!state) return;
    const std::string recordID = state->bulletinRequest.recordID();
    // A record ID that was already withdrawn is refused, so a removed bulletin does not come back
    // under the same ID.
    if (std::find(removed_.begin(), removed_.end(), recordID) != removed_.end()) {
        fitSummaryFeedLog().error("Trying to re-add bulletin %@ that we already removed! PLEASE FILE A RADIX.", recordID);
        return;
    }
    auto delegate = this->delegate();
    if (!state->havePostedBulletinRequest) {
        fitSummaryFeedLog().info("%@ adding new bulletin with recordID %@", className(), recordID);
        // Set before the delegate is called. From now on the request is listed as a current
        // bulletin, can be cleared, and must be withdrawn when it finishes. Its load timer has
        // done its job and is cancelled.
        state->havePostedBulletinRequest = true;
        if (state->loadTimer) {
            state->loadTimer->cancel();
            state->loadTimer.reset();
        }
        double expiration = 0, leeway = 0;
        std::string service;
        if (getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(&expiration, &leeway, &service)) {
            fitSummaryFeedLog().notice("%@ setting an alert timeout for %@", className(), platform::format("%.0f", now() + expiration));
            std::weak_ptr<FLAbstractDailyGoalSubsectionDataProvider> weak =
                std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
            std::weak_ptr<FLDailyGoalRequestState> weakState = state;
            // Created only on the first post, so later modifications do not extend the bulletin's
            // life.
            state->timer = platform::shell::WHLSPowerEfficientTimer::create(expiration, leeway, service, queue_, [weak,
                                                                                                                weakState] {
                auto self = weak.lock();
                auto s = weakState.lock();
                if (!self || !s) return;
                fitSummaryFeedLog().notice("%@ alert timed out for recordID %@", self->className(), s->bulletinRequest.recordID());
                // The identity check keeps an old timer from ending a newer request.
                if (self->current_ == s) self->_queue_finishCurrentRequest();
            });
            state->timer->schedule();
        }
        if (delegate) delegate->subsectionDataProviderAddBulletin(this, state->bulletinRequest);
        return;
    }
    // A bulletin whose changes are suppressed is left alone on screen, but the updated content
    // stays in state->bulletinRequest.
    if (bb::BBActivityBulletinContext::sharedContext().modificationsSuppressedForRecordID(recordID)) {
        fitSummaryFeedLog().notice("%@ not modifying pre-existing bulletin with recordID %@ because it's currently visible",
                        className(), recordID);
        return;
    }
    fitSummaryFeedLog().notice("%@ modifying pre-existing bulletin with recordID %@", className(), recordID);
    if (delegate) delegate->subsectionDataProviderModifyBulletin(this, state->bulletinRequest);
}

void FLAbstractDailyGoalSubsectionDataProvider::_queue_markFailedAndFinish() {
    // The flag must be set before finishing, because finishing takes a copy of the response and
    // drops the original.
    if (current_ && current_->response) current_->response->failed = true;
    _queue_finishCurrentRequest();
}

// Tears down the current request, and does nothing without one, so a second call is harmless. The
// local pointer keeps the state alive throughout, even when one of its own timers made the call.
// Each resource is released only if it was acquired, so a request that never posted is ended
// without a removal.
void FLAbstractDailyGoalSubsectionDataProvider::_queue_finishCurrentRequest() {
    auto state = current_;
    if (!state) return;
    const std::string recordID = state->bulletinRequest.recordID();
    fitSummaryFeedLog().info("%@ removing bulletin with recordID %@", className(), recordID);
    // A token exists only if startCurrentActivitySummaryQueryWithHandler returned one, by which
    // time model_ was set, so the log line may dereference it.
    if (state->bulletinToken) {
        fitSummaryFeedLog().debug("%@ stopping query for token %@ in model %@", className(), *state->bulletinToken, *model_);
        _bulletinQueue_model()->stopCurrentActivitySummaryQueryForClientToken(state->bulletinToken);
        state->bulletinToken = nullptr;
        state->lastSeenActivitySummary = nullptr;
        state->lastShownGoalTypes.reset();
    }
    if (state->graphDataQuery) {
        fitSummaryFeedLog().debug("%@ stopping graph data query %@ in model %@", className(), *state->graphDataQuery, *model_);
        fitness::VUZOModelStopChartQuery(_bulletinQueue_model(), state->graphDataQuery);
        state->graphDataQuery = nullptr;
    }
    auto delegate = this->delegate();
    if (state->havePostedBulletinRequest) {
        if (delegate) delegate->subsectionDataProviderRemoveBulletin(this, state->bulletinRequest);
        // Remembered for the re-add check. The list is bounded and drops its oldest entry first,
        // so a very old ID is eventually forgotten.
        removed_.push_back(recordID);
        if (removed_.size() > kRemovedRecordIdentifiersLimit) removed_.pop_front();
    }
    if (state->timer) {
        state->timer->cancel();
        state->timer = nullptr;
    }
    if (state->loadTimer) {
        state->loadTimer->cancel();
        state->loadTimer = nullptr;
    }
    if (state->response) {
        auto response = *state->response;
        // Dropped from the state as soon as it is copied, so the response is returned once and
        // later actions cannot change it.
        state->response.reset();
        std::weak_ptr<FLActivitySubsectionDataProviderDelegate> weakDelegate = delegate;
        const std::string name = className();
        auto self = std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
        // The delegate is called on the main queue. The strong self keeps the raw pointer passed
        // to it valid for the call, while the delegate is held weakly and may be gone by then. The
        // end date is taken when this block runs, not when it is queued.
        platform::dispatch::Queue::main()->async([self, weakDelegate, response, name, recordID]() mutable {
            fitSummaryFeedLog().debug("%@ Returning response for recordID %@", name, recordID);
            response.endDate = platform::Value::Date{now()};
            if (auto d = weakDelegate.lock()) d->subsectionDataProviderReturnCoachingAlertResponse(self.get(), response);
        });
    } else {
        fitSummaryFeedLog().debug("%@ No response found for bulletin with recordID %@", className(), recordID);
    }
    // Cleared last; blocks still queued for this request then fail their comparison with current_
    // and do nothing.
    current_ = nullptr;
}

// Returns at most one bulletin, the current one if it was posted, and blocks the caller until the
// queue has answered.
std::vector<bb::BBBulletinRequest> FLAbstractDailyGoalSubsectionDataProvider::bulletinsWithRequestParametersLastCleared(
    const bb::BBDataProviderRequestParameters &, const std::optional<Value> &) {
    std::vector<bb::BBBulletinRequest> out;
    onQueueSync([&] {
        if (current_ && current_->havePostedBulletinRequest) out.push_back(current_->bulletinRequest);
    });
    return out;
}

std::optional<Value> FLAbstractDailyGoalSubsectionDataProvider::clearedInfoForBulletinsLastClearedInfo(
    const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<Value> &) {
    auto self = std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
    queue_->async([self, bulletins] {
        auto state = self->current_;
        if (!state || !state->havePostedBulletinRequest) return;
        // Matched by record ID, so clearing an older bulletin does not end the request that
        // replaced it. Finishing on a match also withdraws the bulletin and sends back the
        // response.
        for (const auto &b : bulletins)
            if (b.recordID() == state->bulletinRequest.recordID()) {
                self->_queue_finishCurrentRequest();
                return;
            }
    });
    return std::nullopt;
}

// Adds the action to the response with the same identifier and ignores it otherwise. The action
// must be queued before the request finishes, since no response is left in the state after that.
void FLAbstractDailyGoalSubsectionDataProvider::coachingAlertDismissedWithAction(
    const VKCoachingAlertDismissAction &action) {
    auto self = std::static_pointer_cast<FLAbstractDailyGoalSubsectionDataProvider>(shared_from_this());
    queue_->async([self, action] {
        auto state = self->current_;
        if (state && state->response && state->response->UUID == action.recordIdentifier)
            state->response->addAction(action);
    });
}

}  // namespace notifications
