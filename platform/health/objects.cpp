/*
 * Turns the store's raw samples, goals, workouts and settings into objects that other frameworks
 * can read by registered name. VKHealthStore is the hub: its const reads query the store on the
 * caller's thread, while saves, the demo-data question and change callbacks pass through its
 * serial queue. A store notification reaches changed(), which calls the registered observers, and
 * the wheelchair cache is one such observer that rereads its value and messages its own observers.
 * Objects that hand out themselves or a weak reference to themselves must already be owned by a
 * shared_ptr.
 */
#include "platform/health/objects.h"

#include <cmath>
#include <map>

#include "platform/base/format.h"
#include "platform/notify/named.h"
#include "platform/runtime/calendar.h"

namespace platform::health {

using namespace runtime::literals;

namespace {

constexpr double kHalfHour = 1800;

std::shared_ptr<VKQuantity> q(const std::shared_ptr<VKUnit> &unit, double value) {
    return VKQuantity::quantityWithUnitDoubleValue(unit, value);
}

// Both sides are read in the same unit, and the result is a plain ratio without an upper limit:
// 150 of 600 gives 0.25, and 900 of 600 gives 1.5.
double fraction(const std::shared_ptr<VKQuantity> &value, const std::shared_ptr<VKQuantity> &goal,
                const std::shared_ptr<VKUnit> &unit) {
    // Writing the goal test as !(g > 0) also catches NaN, which g <= 0 would let through to the
    // division.
    double v = valueIn(value, unit), g = valueIn(goal, unit);
    // A day without a goal (or a zero one) has nothing to fill.
    if (!(g > 0) || !std::isfinite(g) || !std::isfinite(v)) return 0;
    return v / g;
}

// Sums a day's samples into half-hour buckets counted from dayStart. The ordered map returns the
// items oldest first, and a half hour without samples has no item, so a chart must place each one
// by its dates and not by its position.
Id halfHourStatistics(const std::string &type, double dayStart, const std::shared_ptr<VKUnit> &unit) {
    double dayEnd = runtime::QFCalendar::startOfDayByAddingDays(1, dayStart);
    std::map<int64_t, double> buckets;
    // A sample's whole value goes to the bucket its start falls in, even if it ends in a later
    // one. A start 5400 seconds into the day gives bucket 3. Because of floor, a start 100 seconds
    // before dayStart would give -1 and not mix with bucket 0.
    for (const Sample &s : samples(type, dayStart, dayEnd))
        buckets[static_cast<int64_t>(std::floor((s.start - dayStart) / kHalfHour))] += s.value;
    std::vector<Id> out;
    for (auto [bucket, sum] : buckets) {
        // Reverses the division above: bucket 3 becomes 5400 to 7200 seconds after dayStart.
        double start = dayStart + static_cast<double>(bucket) * kHalfHour;
        out.push_back(std::make_shared<VKActivityStatisticsQuantityInfo>(start, start + kHalfHour, q(unit, sum)));
    }
    return std::make_shared<runtime::QFArray>(std::move(out));
}

}  // namespace

// Each handle is a function-local static built on first use, so calling the three accessors here
// builds them up front.
void initializeLogging() {
    VKLogActivity();
    VKLogLegacy();
    VKLogCoaching();
}

const log::Handle &VKLogActivity() {
    static const log::Handle h("com.ovrin.health", "activity");
    return h;
}
const log::Handle &VKLogLegacy() {
    static const log::Handle h("com.ovrin.health", "legacy");
    return h;
}
const log::Handle &VKLogCoaching() {
    static const log::Handle h("com.ovrin.health", "coaching");
    return h;
}

// ---- the store object ----

PLATFORM_RUNTIME_REGISTER(VKHealthStore) { c.method<&VKHealthStore::init>("init"); }
PLATFORM_RUNTIME_REGISTER(VKCategorySample) {}

VKHealthStore::VKHealthStore() : queue_(dispatch::Queue::createSerial("com.ovrin.health.store")) {}

VKHealthStore::~VKHealthStore() {
    // The token stays at -1 until a registration succeeds, so a store that nobody observed has
    // nothing to cancel.
    if (notifyToken_ >= 0) notify::cancel(notifyToken_);
}

Id VKHealthStore::init() { return shared_from_this(); }

// The system notification is registered with the first observer, not in the constructor, where
// shared_from_this() cannot be used yet. If registration fails, the observer is still kept and the
// token stays at -1, so the next call tries again.
uint64_t VKHealthStore::addStoreChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    if (notifyToken_ < 0) {
        // The handler holds the store weakly. A strong reference would keep the store alive
        // through its own registration, and the destructor that cancels it would not run.
        std::weak_ptr<VKHealthStore> weak = std::static_pointer_cast<VKHealthStore>(shared_from_this());
        int token = -1;
        if (notify::registerDispatch(kStoreChangedNotification, &token, queue_, [weak](int) {
                if (auto self = weak.lock()) self->changed();
            }) == notify::kStatusOK)
            notifyToken_ = token;
        else
            VKLogActivity().error("Cannot follow changes of the health store");
    }
    // Tokens start at 1 and are not reused after a removal, so a caller can keep 0 to mean "not
    // observing", as the wheelchair cache does.
    uint64_t t = nextObserver_++;
    observers_.emplace_back(t, std::move(observer));
    return t;
}

// An unknown token removes nothing. If changed() has already copied its list, the removed observer
// can still be called once after this returns, so callbacks must tolerate that.
void VKHealthStore::removeStoreChangeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [&](const auto &o) { return o.first == token; });
}

void VKHealthStore::saveObjectWithCompletion(const std::shared_ptr<VKCategorySample> &sample,
                                             std::function<void(bool success, const Error &error)> completion) {
    // The block captures the sample and the completion but not this store, so it does not rely on
    // the store object still existing when it runs.
    queue_->async([sample, completion = std::move(completion)] {
        Error error;
        bool saved = false;
        if (sample) saved = addSample(sample->record(), sample->metadata(), &error);
        else error = Error::make(kErrorDomain, kErrorInvalidRecord, "no sample to save");
        if (completion) completion(saved, error);
    });
}

std::shared_ptr<VKCategorySample> VKCategorySample::categorySampleWithTypeValueStartDateEndDateMetadata(
    const std::string &type, int64_t value, double start, double end, const Value &metadata) {
    auto s = std::make_shared<VKCategorySample>();
    // The record keeps values as double, which holds integers exactly up to 2^53, so small
    // category codes still compare equal after the conversion. The order of start and end is not
    // checked here.
    s->record_ = Sample{type, start, end, static_cast<double>(value)};
    s->metadata_ = metadata;
    return s;
}

std::string VKCategorySample::description() const {
    return platform::format("<VKCategorySample %s value %g, %.3f to %.3f, metadata %s>", record_.type, record_.value,
                            record_.start, record_.end, metadata_.description());
}

void VKHealthStore::_shouldGenerateDemoDataPreferenceIsSet(std::function<void(bool)> completion) {
    queue_->async([completion = std::move(completion)] {
        bool set = setting(kSettingShouldGenerateDemoData).boolValue();
        if (completion) completion(set);
    });
}

// Copies the callbacks under the lock and calls them after releasing it. An observer may therefore
// add or remove observers from inside its callback; with the lock held, that would deadlock on the
// non-recursive mutex. Calls follow the order of registration.
void VKHealthStore::changed() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        for (auto &[t, f] : observers_) calls.push_back(f);
    }
    for (auto &f : calls) f();
}

// Builds a new summary on each call from separate store reads. Totals are taken between the day's
// bounds, while goals are looked up by day index, so all three values must come from the same
// date.
std::shared_ptr<VKActivitySummary> VKHealthStore::_activitySummaryForDate(double date) const {
    double start = runtime::QFCalendar::startOfDay(date);
    // The end comes from the calendar and not from start + 86400, because a day with a clock
    // change is shorter or longer than that.
    double end = runtime::QFCalendar::startOfDayByAddingDays(1, date);
    int64_t day = runtime::QFCalendar::dayIndex(date);
    auto s = std::make_shared<VKActivitySummary>();
    s->_setDayStart(start);
    s->_setActivitySummaryIndex(day);
    s->setActiveEnergyBurned(q(VKUnit::kilocalorieUnit(), sumOfSamples(VKQuantityTypeIdentifierActiveEnergyBurned, start, end)));
    s->setOvrinExerciseTime(q(VKUnit::minuteUnit(), sumOfSamples(VKQuantityTypeIdentifierOvrinExerciseTime, start, end)));
    double stood = 0;
    // Counts matching samples instead of summing them: the stood state is stored as 0, so a sum
    // would miss exactly the hours wanted. The states stood, idle, stood give 2.
    for (const Sample &h : samples(VKCategoryTypeIdentifierOvrinStandHour, start, end)) stood += h.value == kStandHourStood;
    s->setOvrinStandHours(q(VKUnit::countUnit(), stood));
    s->setStepCount(q(VKUnit::countUnit(), sumOfSamples(VKQuantityTypeIdentifierStepCount, start, end)));
    s->_setPushCount(q(VKUnit::countUnit(), sumOfSamples(VKQuantityTypeIdentifierPushCount, start, end)));
    s->_setFlightsClimbed(q(VKUnit::countUnit(), sumOfSamples(VKQuantityTypeIdentifierFlightsClimbed, start, end)));
    s->setDistanceWalkingRunning(
        q(VKUnit::meterUnit(), sumOfSamples(VKQuantityTypeIdentifierDistanceWalkingRunning, start, end)));
    s->_setDeepBreathingDuration(
        q(VKUnit::secondUnit(), sumOfSamples(VKQuantityTypeIdentifierDeepBreathingDuration, start, end)));
    // Without a stored energy goal this is 0, which makes the completion 0. Exercise and stand
    // fall back to 30 minutes and 12 hours instead, so 15 minutes of exercise without a stored
    // goal reads as 0.5.
    s->setActiveEnergyBurnedGoal(
        q(VKUnit::kilocalorieUnit(), goal(VKQuantityTypeIdentifierActiveEnergyBurned, day).value_or(0)));
    s->setOvrinExerciseTimeGoal(q(VKUnit::minuteUnit(), goal(VKQuantityTypeIdentifierOvrinExerciseTime, day).value_or(30)));
    s->setOvrinStandHoursGoal(q(VKUnit::countUnit(), goal(VKCategoryTypeIdentifierOvrinStandHour, day).value_or(12)));
    return s;
}

std::vector<std::shared_ptr<VKWorkout>> VKHealthStore::_workoutsFromTo(double from, double to) const {
    std::vector<std::shared_ptr<VKWorkout>> out;
    for (const Workout &w : workouts(from, to)) out.push_back(VKWorkout::workoutWithRecord(w));
    return out;
}

Id VKHealthStore::_moveStatisticsForDay(double dayStart) const {
    return halfHourStatistics(VKQuantityTypeIdentifierActiveEnergyBurned, dayStart, VKUnit::kilocalorieUnit());
}

Id VKHealthStore::_exerciseStatisticsForDay(double dayStart) const {
    return halfHourStatistics(VKQuantityTypeIdentifierOvrinExerciseTime, dayStart, VKUnit::minuteUnit());
}

// Gives one item per stored sample, without the merging done for the half-hour charts. An hour
// with no sample has no item, which differs from an idle one.
Id VKHealthStore::_standHoursForDay(double dayStart) const {
    double dayEnd = runtime::QFCalendar::startOfDayByAddingDays(1, dayStart);
    std::vector<Id> out;
    for (const Sample &h : samples(VKCategoryTypeIdentifierOvrinStandHour, dayStart, dayEnd)) {
        auto info = std::make_shared<VKActivityStatisticsStandHourInfo>();
        // Stood is 0 exactly, as the summary counts it; any other stored
        // value (the database is every process's to write) is an idle hour.
        info->initWithTimeStampState(runtime::QFCalendar::startOfHour(h.start),
                                     h.value == kStandHourStood ? 0 : static_cast<int64_t>(kStandHourIdle));
        out.push_back(info);
    }
    return std::make_shared<runtime::QFArray>(std::move(out));
}

// ---- the summary ----

PLATFORM_RUNTIME_REGISTER(VKActivitySummary) {
    c.property<&VKActivitySummary::activeEnergyBurned, &VKActivitySummary::setActiveEnergyBurned>("activeEnergyBurned");
    c.property<&VKActivitySummary::activeEnergyBurnedGoal, &VKActivitySummary::setActiveEnergyBurnedGoal>(
        "activeEnergyBurnedGoal");
    c.property<&VKActivitySummary::ovrinExerciseTime, &VKActivitySummary::setOvrinExerciseTime>("ovrinExerciseTime");
    c.property<&VKActivitySummary::ovrinExerciseTimeGoal, &VKActivitySummary::setOvrinExerciseTimeGoal>(
        "ovrinExerciseTimeGoal");
    c.property<&VKActivitySummary::ovrinStandHours, &VKActivitySummary::setOvrinStandHours>("ovrinStandHours");
    c.property<&VKActivitySummary::ovrinStandHoursGoal, &VKActivitySummary::setOvrinStandHoursGoal>("ovrinStandHoursGoal");
    c.property<&VKActivitySummary::stepCount, &VKActivitySummary::setStepCount>("stepCount");
    c.property<&VKActivitySummary::distanceWalkingRunning, &VKActivitySummary::setDistanceWalkingRunning>(
        "distanceWalkingRunning");
    c.method<&VKActivitySummary::_pushCount>("_pushCount");
    c.method<&VKActivitySummary::_setPushCount>("_setPushCount:");
    c.method<&VKActivitySummary::_flightsClimbed>("_flightsClimbed");
    c.method<&VKActivitySummary::_setFlightsClimbed>("_setFlightsClimbed:");
    c.method<&VKActivitySummary::_deepBreathingDuration>("_deepBreathingDuration");
    c.method<&VKActivitySummary::_setDeepBreathingDuration>("_setDeepBreathingDuration:");
    c.method<&VKActivitySummary::_activeEnergyCompletionPercentage>("_activeEnergyCompletionPercentage");
    c.method<&VKActivitySummary::_exerciseTimeCompletionPercentage>("_exerciseTimeCompletionPercentage");
    c.method<&VKActivitySummary::_standHoursCompletionPercentage>("_standHoursCompletionPercentage");
    // The index and the loading flag are registered for reading only; their setters are called
    // from C++.
    c.method<&VKActivitySummary::_activitySummaryIndex>("_activitySummaryIndex");
    c.method<&VKActivitySummary::_isDataLoading>("_isDataLoading");
    c.method<&VKActivitySummary::dateComponentsForCalendar>("dateComponentsForCalendar:");
    c.method<&VKActivitySummary::copy>("copy");
    c.conformsTo(archive::kSecureCodingProtocol);
}

// Gives every quantity a zero in its own unit, so the getters of a new summary return an object
// and not null before anything is set.
VKActivitySummary::VKActivitySummary() {
    energy_ = q(VKUnit::kilocalorieUnit(), 0);
    energyGoal_ = q(VKUnit::kilocalorieUnit(), 0);
    exercise_ = q(VKUnit::minuteUnit(), 0);
    exerciseGoal_ = q(VKUnit::minuteUnit(), 0);
    stand_ = q(VKUnit::countUnit(), 0);
    standGoal_ = q(VKUnit::countUnit(), 0);
    steps_ = q(VKUnit::countUnit(), 0);
    distance_ = q(VKUnit::meterUnit(), 0);
    pushes_ = q(VKUnit::countUnit(), 0);
    flights_ = q(VKUnit::countUnit(), 0);
    breathing_ = q(VKUnit::secondUnit(), 0);
}

// Despite the name, this and the two below return a ratio: 300 of 600 kilocalories gives 0.5, not
// 50.
double VKActivitySummary::_activeEnergyCompletionPercentage() const {
    return fraction(energy_, energyGoal_, VKUnit::kilocalorieUnit());
}
double VKActivitySummary::_exerciseTimeCompletionPercentage() const {
    return fraction(exercise_, exerciseGoal_, VKUnit::minuteUnit());
}
double VKActivitySummary::_standHoursCompletionPercentage() const {
    return fraction(stand_, standGoal_, VKUnit::countUnit());
}

Id VKActivitySummary::dateComponentsForCalendar(const Id &calendar) const {
    auto cal = runtime::cast<runtime::QFCalendar>(calendar);
    // A null calendar, or an object that is not a calendar, falls back to the current one.
    if (!cal) cal = runtime::QFCalendar::currentCalendar();
    auto all = cal->componentsFromDate(std::make_shared<runtime::QFDate>(dayStart_));
    if (!all) return nullptr;
    // Only the date fields are copied into a new object, so the time of day that the calendar also
    // worked out does not reach the caller.
    auto day = std::make_shared<runtime::QFDateComponents>();
    day->setEra(all->era());
    day->setYear(all->year());
    day->setMonth(all->month());
    day->setDay(all->day());
    return day;
}

// Copies the members, so both summaries point to the same quantity objects. Setting a quantity on
// one replaces only its own pointer and leaves the other as it was.
Id VKActivitySummary::copy() const { return std::make_shared<VKActivitySummary>(*this); }

std::string VKActivitySummary::description() const {
    return platform::format("<VKActivitySummary day %lld%s, values <private>>", (long long)index_,
                            loading_ ? ", loading" : "");
}

PLATFORM_RUNTIME_REGISTER(VKActivityCache) { c.method<&VKActivityCache::_activitySummaryIndex>("_activitySummaryIndex"); }

std::string VKActivityCache::description() const {
    return platform::format("<VKActivityCache day %lld>", (long long)index_);
}

PLATFORM_RUNTIME_REGISTER(VKActivityStatisticsQuantityInfo) {
    c.property<&VKActivityStatisticsQuantityInfo::startDate>("startDate");
    c.property<&VKActivityStatisticsQuantityInfo::endDate>("endDate");
    c.property<&VKActivityStatisticsQuantityInfo::quantityValue>("quantityValue");
    c.conformsTo(archive::kSecureCodingProtocol);
}

PLATFORM_RUNTIME_REGISTER(VKActivityStatisticsStandHourInfo) {
    c.method<&VKActivityStatisticsStandHourInfo::initWithTimeStampState>("initWithTimeStamp:state:");
    c.property<&VKActivityStatisticsStandHourInfo::timeStamp>("timeStamp");
    c.property<&VKActivityStatisticsStandHourInfo::state>("state");
    c.conformsTo(archive::kSecureCodingProtocol);
}

// Returns the object itself, so it must already be held by a shared_ptr, as in _standHoursForDay,
// which calls it right after make_shared.
Id VKActivityStatisticsStandHourInfo::initWithTimeStampState(double timeStamp, int64_t state) {
    timeStamp_ = timeStamp;
    state_ = state;
    return shared_from_this();
}

// ---- workouts ----

PLATFORM_RUNTIME_REGISTER(VKWorkout) {
    c.conformsTo(archive::kSecureCodingProtocol);
    // The properties have getters only: a workout is filled by workoutWithRecord or by its
    // decoder.
    c.property<&VKWorkout::workoutActivityType>("workoutActivityType");
    c.property<&VKWorkout::startDate>("startDate");
    c.property<&VKWorkout::endDate>("endDate");
    c.property<&VKWorkout::duration>("duration");
    c.property<&VKWorkout::totalEnergyBurned>("totalEnergyBurned");
    c.property<&VKWorkout::totalDistance>("totalDistance");
    c.property<&VKWorkout::metadata>("metadata");
    c.method<&VKWorkout::_goalType>("_goalType");
    c.method<&VKWorkout::_goal>("_goal");
}

std::shared_ptr<VKWorkout> VKWorkout::workoutWithRecord(const Workout &record) {
    auto w = std::make_shared<VKWorkout>();
    w->record_ = record;
    return w;
}

std::shared_ptr<VKQuantity> VKWorkout::totalEnergyBurned() const { return q(VKUnit::kilocalorieUnit(), record_.energyBurned); }
std::shared_ptr<VKQuantity> VKWorkout::totalDistance() const { return q(VKUnit::meterUnit(), record_.distance); }

Id VKWorkout::metadata() const {
    runtime::QFDictionary::Entries e;
    // The key is present for outdoor workouts too, so readers must look at its value and not just
    // check that it exists.
    e[VKMetadataKeyIndoorWorkout] = std::make_shared<runtime::QFNumber>(record_.indoor);
    return std::make_shared<runtime::QFDictionary>(std::move(e));
}

// The goal is a bare number whose unit depends on the type: 1800 is 1800 metres for type 1 but
// 1800 seconds for type 2. Open workouts and unknown types give null, so callers must check before
// using it.
std::shared_ptr<VKQuantity> VKWorkout::_goal() const {
    switch (record_.goalType) {
        case 1: return q(VKUnit::meterUnit(), record_.goal);
        case 2: return q(VKUnit::secondUnit(), record_.goal);
        case 3: return q(VKUnit::kilocalorieUnit(), record_.goal);
        default: return nullptr;
    }
}

std::string VKWorkout::description() const {
    return platform::format("<VKWorkout %lld type %lld>", (long long)record_.identifier, (long long)record_.activityType);
}

// ---- wheelchair use ----

PLATFORM_RUNTIME_REGISTER(VKWheelchairUseCharacteristicCache) {
    c.method<&VKWheelchairUseCharacteristicCache::initWithHealthStore>("initWithHealthStore:");
    c.method<&VKWheelchairUseCharacteristicCache::isWheelchairUser>("isWheelchairUser");
    c.method<&VKWheelchairUseCharacteristicCache::addObserver>("addObserver:");
    c.method<&VKWheelchairUseCharacteristicCache::removeObserver>("removeObserver:");
}

VKWheelchairUseCharacteristicCache::~VKWheelchairUseCharacteristicCache() {
    // A token of 0 means no observer was added. The store is held strongly, so it still exists
    // here.
    if (store_ && token_) store_->removeStoreChangeObserver(token_);
}

Id VKWheelchairUseCharacteristicCache::initWithHealthStore(const std::shared_ptr<VKHealthStore> &store) {
    store_ = store;
    // Only the stored value 2 sets the flag; any other number reads as false. This must match the
    // test in reread(). With a null store the flag is read once here and not updated afterwards.
    wheelchair_ = characteristic(kCharacteristicWheelchairUse).intValue() == 2;
    if (store_) {
        // The cache owns the store, so the callback holds the cache weakly; a strong capture would
        // form a cycle and neither would be freed.
        std::weak_ptr<VKWheelchairUseCharacteristicCache> weak =
            std::static_pointer_cast<VKWheelchairUseCharacteristicCache>(shared_from_this());
        token_ = store_->addStoreChangeObserver([weak] {
            if (auto self = weak.lock()) self->reread();
        });
    }
    return shared_from_this();
}

void VKWheelchairUseCharacteristicCache::reread() {
    bool now = characteristic(kCharacteristicWheelchairUse).intValue() == 2;
    // The store reports changes of any kind, so most need not concern this value. The exchange
    // stores the new value and returns the old one in one step: false to true goes on to notify,
    // while a later reread that is still true stops here.
    if (wheelchair_.exchange(now) == now) return;
    // Declared outside the locked block so that these strong references are released after the
    // mutex. If one turns out to be the last, the observer's destructor can call removeObserver
    // without deadlocking. Sending outside the lock also lets observers add or remove themselves.
    std::vector<Id> observers;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(observers_, [](const auto &w) { return w.expired(); });
        for (auto &w : observers_)
            if (auto o = w.lock()) observers.push_back(o);
    }
    Id self = shared_from_this();
    for (const Id &o : observers)
        runtime::send<void(Id, bool)>(o, "wheelchairUseCharacteristicCache:wheelchairUsageDidChange:"_sel, self, now);
}

// Null is ignored, but duplicates are not: an observer added twice gets two messages per change.
// Adding sends no message, so a new observer reads the current value with isWheelchairUser().
void VKWheelchairUseCharacteristicCache::addObserver(const Id &observer) {
    std::lock_guard lock(mutex_);
    if (observer) observers_.push_back(observer);
}

void VKWheelchairUseCharacteristicCache::removeObserver(const Id &observer) {
    // Matched by owner, never locked: a reference taken here could be the
    // last of another observer, whose end would then run under the lock and
    // remove itself through it.
    std::lock_guard lock(mutex_);
    // Two pointers share an owner when neither orders before the other. Every entry of that
    // observer goes, including duplicates, along with any expired ones; a null observer only
    // clears the expired ones.
    std::erase_if(observers_, [&](const auto &w) {
        return w.expired() || (!w.owner_before(observer) && !observer.owner_before(w));
    });
}

}  // namespace platform::health
