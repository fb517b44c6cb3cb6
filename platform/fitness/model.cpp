/*
 * Answers activity queries, reads and writes the Move goal, keeps a window of workouts in memory
 * and turns body measurements into proposed goals. A started query goes into a map under the mutex
 * and is answered by a block on the store's queue; a store change walks the same map and answers
 * again until the query is stopped by its token. The workout provider fetches on that queue too
 * and swaps its result in under its own mutex. Handlers are copied out and called with the mutex
 * released, so they may call back in.
 */
#include "platform/fitness/model.h"

#include <cmath>

#include "platform/archive/error_object.h"
#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/health/fitness_week.h"
#include "platform/runtime/calendar.h"

namespace platform::fitness {

using runtime::QFCalendar;
using ui::arrayOf;

namespace {

double now() { return dispatch::currentDateSinceReferenceDate(); }

double secondsOf(const Id &date, double fallback) {
    auto d = runtime::cast<runtime::QFDate>(date);
    return d ? d->timeIntervalSinceReferenceDate() : fallback;
}

Id storeGone() {
    return std::make_shared<archive::QFError>(Error::make(health::kErrorDomain, health::kErrorStore, "no health store"));
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(VUZOClientToken) { c.property<&VUZOClientToken::identifier>("identifier"); }

std::string VUZOClientToken::description() const {
    return platform::format("<VUZOClientToken %llu>", (unsigned long long)identifier_);
}

PLATFORM_RUNTIME_REGISTER(VUZOWeeklyGoalModel) {
    c.method<&VUZOWeeklyGoalModel::fetchMostRecentWeeklyGoalWithCompletion>("fetchMostRecentWeeklyGoalWithCompletion:");
}

void VUZOWeeklyGoalModel::fetchMostRecentWeeklyGoalWithCompletion(const Completion &completion) {
    auto store = store_.lock();
    if (!store) {
        if (completion) completion(nullptr, storeGone());
        return;
    }
    // The block captures the completion and not the model, so the answer still comes if the model
    // is released meanwhile.
    store->queue()->async([completion] {
        int64_t day = QFCalendar::dayIndex(now());
        auto goal = health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, day);
        if (!completion) return;
        if (!goal) {
            completion(nullptr, std::make_shared<archive::QFError>(
                                    Error::make(health::kErrorDomain, health::kErrorStore, "no Move goal set")));
            return;
        }
        completion(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), *goal), nullptr);
    });
}

bool VUZOWeeklyGoalModel::saveNewWeeklyGoalForDate(const std::shared_ptr<VKQuantity> &goal, const Id &date, Error *error) {
    auto kcal = VKUnit::kilocalorieUnit();
    // A missing goal and one in another kind of unit both become NaN, so the single check below
    // turns them away together with infinities, zero and negatives.
    double value = goal && goal->isCompatibleWithUnit(kcal) ? goal->doubleValueForUnit(kcal) : NAN;
    if (!std::isfinite(value) || value <= 0) {
        if (error) *error = Error::make(health::kErrorDomain, health::kErrorInvalidRecord, "a Move goal must be a positive energy");
        return false;
    }
    health::Goal g{health::VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(secondsOf(date, now())), value};
    return health::setGoal(g, error);
}

PLATFORM_RUNTIME_REGISTER(VUZOModel) {
    c.method<&VUZOModel::initWithHealthStore>("initWithHealthStore:");
    c.property<&VUZOModel::healthStore>("healthStore");
    c.method<&VUZOModel::addObserver>("addObserver:");
    c.method<&VUZOModel::removeObserver>("removeObserver:");
    c.property<&VUZOModel::currentActivitySummaryQueryCollectionIntervalOverrides,
               &VUZOModel::setCurrentActivitySummaryQueryCollectionIntervalOverrides>(
        "currentActivitySummaryQueryCollectionIntervalOverrides");
    c.method<&VUZOModel::startCurrentActivitySummaryQueryWithHandler>("startCurrentActivitySummaryQueryWithHandler:");
    c.method<&VUZOModel::stopCurrentActivitySummaryQueryForClientToken>("stopCurrentActivitySummaryQueryForClientToken:");
    c.method<&VUZOModel::startCurrentActivityCacheWithChartsQueryWithHandler>(
        "startCurrentActivityCacheWithChartsQueryWithHandler:");
    c.method<&VUZOModel::stopCurrentActivityCacheWithGraphsQueryForClientToken>(
        "stopCurrentActivityCacheWithGraphsQueryForClientToken:");
    c.method<&VUZOModel::weeklySummaryInfoForDateWithCompletion>("weeklySummaryInfoForDate:withCompletion:");
    c.property<&VUZOModel::weeklyGoalModel>("weeklyGoalModel");
}

VUZOModel::~VUZOModel() {
    if (store_ && storeObserver_) store_->removeStoreChangeObserver(storeObserver_);
}

Id VUZOModel::initWithHealthStore(const std::shared_ptr<VKHealthStore> &store) {
    store_ = store;
    weekly_->store_ = store;
    if (store_) {
        // The store keeps this callback and the model keeps the store, so a strong reference here
        // would form a cycle and the destructor that unregisters the observer would never run. It
        // also means the model must already be held by a shared_ptr when it is initialised.
        std::weak_ptr<VUZOModel> weak = std::static_pointer_cast<VUZOModel>(shared_from_this());
        storeObserver_ = store_->addStoreChangeObserver([weak] {
            if (auto self = weak.lock()) self->storeChanged();
        });
    }
    return shared_from_this();
}

void VUZOModel::addObserver(const Id &observer) {
    std::lock_guard lock(mutex_);
    if (observer) observers_.push_back(observer);
}

void VUZOModel::removeObserver(const Id &observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const auto &w) {
        auto o = w.lock();
        return !o || o == observer;
    });
}

void VUZOModel::setCurrentActivitySummaryQueryCollectionIntervalOverrides(const Id &overrides) {
    std::lock_guard lock(mutex_);
    overrides_ = overrides;
}

Id VUZOModel::currentActivitySummaryQueryCollectionIntervalOverrides() const {
    std::lock_guard lock(mutex_);
    return overrides_;
}

size_t VUZOModel::_runningQueries() const {
    std::lock_guard lock(mutex_);
    return queries_.size();
}

Id VUZOModel::startCurrentActivitySummaryQueryWithHandler(const SummaryHandler &handler) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextQuery_++;
        // The entry goes in before the block is queued, since answer looks the handler up by id.
        // Ids start at 1, so a default token, whose identifier is 0, matches no query.
        queries_[id] = Query{handler, nullptr};
    }
    std::weak_ptr<VUZOModel> weak = std::static_pointer_cast<VUZOModel>(shared_from_this());
    // The block carries the id and not the handler, so a query stopped before the block runs gets
    // no answer. Without a store the query is registered and counted but stays unanswered.
    if (store_)
        store_->queue()->async([weak, id] {
            if (auto self = weak.lock()) self->answer(id, true);
        });
    return std::make_shared<VUZOClientToken>(id);
}

void VUZOModel::stopCurrentActivitySummaryQueryForClientToken(const Id &token) {
    auto t = runtime::cast<VUZOClientToken>(token);
    if (!t) return;
    // Both kinds of query share one map and one run of ids, which is why the cache query's stop
    // can forward here. Erasing an id that is already gone does nothing, so stopping twice is
    // harmless.
    std::lock_guard lock(mutex_);
    queries_.erase(t->identifier());
}

Id VUZOModel::startCurrentActivityCacheWithChartsQueryWithHandler(const CacheHandler &handler) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextQuery_++;
        queries_[id] = Query{nullptr, handler};
    }
    std::weak_ptr<VUZOModel> weak = std::static_pointer_cast<VUZOModel>(shared_from_this());
    if (store_)
        store_->queue()->async([weak, id] {
            if (auto self = weak.lock()) self->answer(id, true);
        });
    return std::make_shared<VUZOClientToken>(id);
}

void VUZOModel::stopCurrentActivityCacheWithGraphsQueryForClientToken(const Id &token) {
    stopCurrentActivitySummaryQueryForClientToken(token);
}

// On the store's queue.
void VUZOModel::answer(uint64_t id, bool first) {
    Query q;
    {
        std::lock_guard lock(mutex_);
        auto it = queries_.find(id);
        // A first answer needs a query not yet answered, a later one a query already answered.
        // With first and answered both false the test reads false != true, so a store change that
        // comes before the first answer is passed over; the first answer will read that change
        // anyway.
        if (it == queries_.end() || it->second.answered != !first) return;
        it->second.answered = true;
        // Copied so that the handler runs with the mutex released: it may stop its own query or
        // start another, and either would deadlock on a std::mutex held here.
        q = it->second;
    }
    // Read once, so the loading summary, the assembled one and the charts belong to the same day
    // even if midnight passes in between.
    double date = now();
    if (q.summary) {
        if (first) {
            // What a query says while the day is still being read.
            auto loading = std::make_shared<health::VKActivitySummary>();
            loading->_setDataLoading(true);
            loading->_setActivitySummaryIndex(QFCalendar::dayIndex(date));
            loading->_setDayStart(QFCalendar::startOfDay(date));
            q.summary(loading);
        }
        q.summary(store_->_activitySummaryForDate(date));
    }
    if (q.cache) {
        double day = QFCalendar::startOfDay(date);
        auto cache = std::make_shared<health::VKActivityCache>();
        cache->_setDay(QFCalendar::dayIndex(date), day);
        q.cache(cache, store_->_moveStatisticsForDay(day), store_->_exerciseStatisticsForDay(day),
                store_->_standHoursForDay(day));
    }
}

void VUZOModel::storeChanged() {
    // The ids are gathered first and the lock let go, because answer takes the mutex itself. A
    // query stopped in between is no longer found and is skipped; one started in between is left
    // to its own first answer.
    std::vector<uint64_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (auto &[id, q] : queries_) ids.push_back(id);
    }
    for (uint64_t id : ids) answer(id, false);
}

void VUZOModel::weeklySummaryInfoForDateWithCompletion(const Id &date, const WeeklySummaryCompletion &completion) {
    if (!store_) {
        if (completion) completion(nullptr, storeGone());
        return;
    }
    // Resolved before the hop, so a missing date means the moment of the call and not the moment
    // the queue gets to it.
    double when = secondsOf(date, now());
    store_->queue()->async([when, completion] {
        if (completion) completion(health::VKWeeklySummaryInfoForDate(when), nullptr);
    });
}

// ---- workouts ----

PLATFORM_RUNTIME_REGISTER(VUZOWorkoutDataProvider) {
    c.method<&VUZOWorkoutDataProvider::initWithHealthStore>("initWithHealthStore:");
    c.method<&VUZOWorkoutDataProvider::addUpdateHandler>("addUpdateHandler:");
    c.method<&VUZOWorkoutDataProvider::startFetchingFromDate>("startFetchingFromDate:");
    c.method<&VUZOWorkoutDataProvider::workoutsForDay>("workoutsForDay:");
}

VUZOWorkoutDataProvider::~VUZOWorkoutDataProvider() {
    if (store_ && storeObserver_) store_->removeStoreChangeObserver(storeObserver_);
}

Id VUZOWorkoutDataProvider::initWithHealthStore(const std::shared_ptr<VKHealthStore> &store) {
    store_ = store;
    return shared_from_this();
}

void VUZOWorkoutDataProvider::addUpdateHandler(const std::function<void()> &handler) {
    std::lock_guard lock(mutex_);
    if (handler) handlers_.push_back(handler);
}

void VUZOWorkoutDataProvider::startFetchingFromDate(const Id &date) {
    if (!store_) return;
    std::weak_ptr<VUZOWorkoutDataProvider> weak = std::static_pointer_cast<VUZOWorkoutDataProvider>(shared_from_this());
    {
        std::lock_guard lock(mutex_);
        from_ = secondsOf(date, now());
        // The observer is added once, however often this is called. A second registration would
        // fetch twice per change and overwrite the first id, which the destructor needs.
        if (!fetching_) {
            fetching_ = true;
            storeObserver_ = store_->addStoreChangeObserver([weak] {
                if (auto self = weak.lock()) self->fetch();
            });
        }
    }
    store_->queue()->async([weak] {
        if (auto self = weak.lock()) self->fetch();
    });
}

// On the store's queue.
void VUZOWorkoutDataProvider::fetch() {
    double from;
    {
        std::lock_guard lock(mutex_);
        from = from_;
    }
    // The window runs 400 days on from the start date and does not stop at today, so workouts
    // added later are found without moving it.
    auto found = store_->_workoutsFromTo(from, from + 400 * 86400.0);
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        // If the date moved from A to B while A was being read, this result is stale.
        // startFetchingFromDate sets from_ before it queues its own fetch, so the one for B is
        // still to come.
        if (from != from_) return;  // a newer fetch follows
        workouts_ = std::move(found);
        handlers = handlers_;
    }
    // Called without the lock, because a handler may well ask workoutsForDay, which takes the same
    // mutex.
    for (auto &h : handlers) h();
}

Id VUZOWorkoutDataProvider::workoutsForDay(const Id &dayComponents) const {
    auto c = runtime::cast<runtime::QFDateComponents>(dayComponents);
    auto date = c ? runtime::cast<runtime::QFDate>(QFCalendar::currentCalendar()->dateFromComponents(c)) : nullptr;
    std::vector<Id> out;
    if (!date) return arrayOf(std::move(out));
    double start = QFCalendar::startOfDay(date->timeIntervalSinceReferenceDate());
    // The end is asked of the calendar because a day with a clock change is not 86400 seconds
    // long. The range is half open, so a workout starting exactly at midnight belongs to the new
    // day alone.
    double end = QFCalendar::startOfDayByAddingDays(1, start);
    std::lock_guard lock(mutex_);
    for (auto &w : workouts_)
        if (w->record().start >= start && w->record().start < end) out.push_back(w);
    return arrayOf(std::move(out));
}

// ---- activity levels ----

PLATFORM_RUNTIME_REGISTER(VUZOActivityLevel) {
    c.property<&VUZOActivityLevel::title>("title");
    c.property<&VUZOActivityLevel::moveGoal>("moveGoal");
}

double VUZOCalculateBMR(int64_t biologicalSex, const std::shared_ptr<VKQuantity> &weight,
                        const std::shared_ptr<VKQuantity> &leanBodyMass, const std::shared_ptr<VKQuantity> &height,
                        const Id &dateOfBirth, int64_t wheelchairUse) {
    // A value out of range takes the typical value, not the nearest limit: 600 kg counts as 70,
    // not 500.
    auto usable = [](double v, double lo, double hi, double fallback) { return std::isfinite(v) && v >= lo && v <= hi ? v : fallback; };
    double kg = usable(health::valueIn(weight, VKUnit::kilogramUnit(), 70), 10, 500, 70);
    double cm = usable(health::valueIn(height, VKUnit::centimeterUnit(), 170), 30, 300, 170);
    double age = 35;
    if (auto birth = runtime::cast<runtime::QFDateComponents>(dateOfBirth);
        birth && birth->year() != runtime::QFDateComponents::kUndefinedComponent) {
        auto today = QFCalendar::currentCalendar()->componentsFromDate(std::make_shared<runtime::QFDate>(now()));
        // In doubles: a year from far out of any calendar cannot overflow.
        if (today) age = usable(double(today->year()) - double(birth->year()), 1, 130, 35);
    }
    // Without lean mass, 72 kg, 175 cm, age 35 and sex 1 give 720 + 1093.75 - 175 - 161 = 1477.75.
    // The -78 for a sex not set or other lies midway between 5 and -161.
    double bmr;
    // Lean mass has to be below the weight settled above, so with no weight given it counts only
    // under 70 kg. With 55 kg of it the rate is 370 + 21.6 * 55 = 1558.
    if (auto lean = health::valueIn(leanBodyMass, VKUnit::kilogramUnit(), NAN); std::isfinite(lean) && lean > 0 && lean < kg)
        bmr = 370 + 21.6 * lean;  // from lean mass, when it is known
    else
        bmr = 10 * kg + 6.25 * cm - 5 * age + (biologicalSex == 2 ? 5 : (biologicalSex == 1 ? -161 : -78));
    // Pushing burns less at rest than walking does.
    if (wheelchairUse == 2) bmr *= 0.95;
    // The lowest weight and height accepted, at age 130 and sex 1, give 100 + 187.5 - 650 - 161,
    // which is below zero; hence the floor.
    return std::max(bmr, 500.0);
}

Id VUZOActivityLevelsForBMR(double bmr, const std::shared_ptr<VUZOFormattingManager> &) {
    if (!std::isfinite(bmr) || bmr <= 0) bmr = 1500;
    std::vector<Id> out;
    for (auto [title, share] : {std::pair{"Light", 0.15}, std::pair{"Moderate", 0.25}, std::pair{"High", 0.35}}) {
        // Dividing by ten before rounding and multiplying after gives whole tens: a rate of
        // 1477.75 proposes 220, 370 and 520. A tiny rate rounds to 0 and is lifted to 10.
        double goal = std::clamp(std::round(bmr * share / 10) * 10, 10.0, 9999.0);
        out.push_back(std::make_shared<VUZOActivityLevel>(title, goal));
    }
    return arrayOf(std::move(out));
}

}  // namespace platform::fitness
