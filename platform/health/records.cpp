/*
 * Turns a property list of health records into checked structs, and writes such structs to the
 * store in one go. Bytes are parsed to a Value, the Value is walked by one reader per kind of
 * record, and the first fault ends the walk with an error and no result. The readers share a
 * running total across the three lists, so the record limit holds for the file and not per list.
 * Reading does not touch the store; a separate import step hands the finished records to the
 * store's setters in a single transaction.
 */
#include "platform/health/records.h"

#include <cmath>
#include <cstdio>
#include <tuple>

#include "platform/health/types.h"
#include "platform/runtime/calendar.h"
#include "platform/value/plist.h"

namespace platform::health {

namespace {

// Returns false in every case, so a check can end with its result. Functions that return an
// optional call it for the error and then return nullopt themselves.
bool refuse(Error *error, const std::string &what) {
    setError(error, Error::make(kErrorDomain, kErrorInvalidRecord, what));
    return false;
}

// Takes a date value or a plain number of seconds. A null pointer, another kind of value, NaN,
// infinity or a date too far on either side of the reference gives none. The limit itself passes:
// 1e10 is kept, 1e10 + 1 is not.
std::optional<double> dateOf(const Value *v) {
    if (!v) return std::nullopt;
    std::optional<double> d;
    if (auto date = v->asDate()) d = date->secondsSinceReference;
    else if (v->isNumber()) d = v->asReal();
    if (!d || !std::isfinite(*d) || std::fabs(*d) > kMaxRecordDate) return std::nullopt;
    return d;
}

std::optional<double> finite(const Value *v) {
    if (!v || !v->isNumber()) return std::nullopt;
    auto d = v->asReal();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

// The type a record names, quoted after a space, so a misspelt one can be found.
std::string quotedName(const Value *type) {
    return type && type->asString() ? " \"" + *type->asString() + "\"" : std::string();
}

// Stops at the first key outside the list, so a misspelt optional key, such as "ends" for "end" in
// a sample, is reported and does not silently take the default.
bool onlyKeys(const Value::Dictionary &d, std::initializer_list<const char *> keys, const std::string &what,
              Error *error) {
    for (const auto &[k, v] : d) {
        bool known = false;
        for (const char *key : keys) known = known || k == key;
        if (!known) return refuse(error, what + " has an unknown key \"" + k + "\"");
    }
    return true;
}

// Fills *out only after the last check has passed, so a refused sample leaves it as it was.
bool readSample(const Value &v, Sample *out, Error *error) {
    const Value::Dictionary *d = v.asDictionary();
    if (!d) return refuse(error, "a sample is not a dictionary");
    if (!onlyKeys(*d, {"type", "start", "end", "value"}, "a sample", error)) return false;
    const Value *type = v.get("type");
    std::string identifier = type && type->asString() ? typeForName(*type->asString()) : "";
    if (identifier.empty())
        return refuse(error, "a sample of no known type" + quotedName(type) + " (" + typeShortNames() +
                                 " or an identifier)");
    auto start = dateOf(v.get("start"));
    // Only an absent end defaults to the start, which gives a sample of no length. An end that is
    // there but unusable stays none and is refused below.
    auto end = v.get("end") ? dateOf(v.get("end")) : start;
    auto value = finite(v.get("value"));
    if (!start || !end) return refuse(error, "a sample without a usable start or end");
    if (*end < *start) return refuse(error, "a sample that ends before it starts");
    if (!value || *value < 0 || *value > 1e9) return refuse(error, "a sample value out of range");
    // A stand hour stores a code and not an amount, so 0.5 passes the general range above but is
    // refused here.
    if (identifier == VKCategoryTypeIdentifierOvrinStandHour && *value != kStandHourStood && *value != kStandHourIdle)
        return refuse(error, "a stand hour is 0 (stood) or 1 (idle)");
    *out = Sample{identifier, *start, *end, *value};
    return true;
}

bool readWorkout(const Value &v, Workout *out, Error *error) {
    const Value::Dictionary *d = v.asDictionary();
    if (!d) return refuse(error, "a workout is not a dictionary");
    if (!onlyKeys(*d, {"activityType", "start", "end", "energyBurned", "distance", "goalType", "goal", "indoor",
                       "swimmingLocation"},
                  "a workout", error))
        return false;
    // Collected in a local and copied out at the end: missing optional fields keep the defaults of
    // Workout, and a refusal part way leaves the caller's object alone.
    Workout w;
    const Value *type = v.get("activityType");
    auto activity = type ? type->asInt() : std::nullopt;
    if (!activity || *activity < 0 || *activity > 100000) return refuse(error, "a workout without an activity type");
    w.activityType = *activity;
    auto start = dateOf(v.get("start")), end = dateOf(v.get("end"));
    if (!start || !end || *end < *start) return refuse(error, "a workout without a usable start and end");
    w.start = *start;
    w.end = *end;
    // Each key is paired with a pointer to its field in w, so the three optional amounts share one
    // check: absent is skipped, present must be a finite number from 0 to 1e9.
    for (auto [key, field] : {std::pair{"energyBurned", &w.energyBurned}, std::pair{"distance", &w.distance},
                              std::pair{"goal", &w.goal}}) {
        if (!v.get(key)) continue;
        auto x = finite(v.get(key));
        if (!x || *x < 0 || *x > 1e9) return refuse(error, std::string("a workout ") + key + " out of range");
        *field = *x;
    }
    if (const Value *g = v.get("goalType")) {
        auto goalType = g->asInt();
        if (!goalType || *goalType < 0 || *goalType > 3) return refuse(error, "a workout goal type out of range");
        w.goalType = *goalType;
    }
    if (const Value *i = v.get("indoor")) {
        if (!i->isBool()) return refuse(error, "a workout's indoor flag is not a boolean");
        w.indoor = i->boolValue();
    }
    if (const Value *s = v.get("swimmingLocation")) {
        auto loc = s->asInt();
        if (!loc || *loc < 0 || *loc > 2) return refuse(error, "a workout swimming location out of range");
        w.swimmingLocation = *loc;
    }
    *out = w;
    return true;
}

bool readGoal(const Value &v, Goal *out, Error *error) {
    const Value::Dictionary *d = v.asDictionary();
    if (!d) return refuse(error, "a goal is not a dictionary");
    if (!onlyKeys(*d, {"type", "day", "value"}, "a goal", error)) return false;
    const Value *type = v.get("type");
    std::string identifier = type && type->asString() ? goalTypeForName(*type->asString()) : "";
    if (identifier.empty())
        return refuse(error, "a goal of no known type" + quotedName(type) + " (move, exercise, stand or an identifier)");
    // A string goes through parseDay and nothing else; an integer is a day index if it lies
    // strictly between the limits, so 199999 passes and 200000 does not. Other cases leave day
    // empty and are refused below.
    std::optional<int64_t> day;
    if (const Value *dv = v.get("day")) {
        if (dv->asString()) day = parseDay(*dv->asString());
        else if (auto n = dv->asInt(); n && *n > -200000 && *n < 200000) day = n;
    }
    if (!day) return refuse(error, "a goal without a usable day");
    auto value = finite(v.get("value"));
    if (!value || *value < 0 || *value > 1e6) return refuse(error, "a goal value out of range");
    *out = Goal{identifier, *day, *value};
    return true;
}

// Checks one entry without converting it; the dictionary is later kept as it was read. Codes
// include both ends, while the body measures exclude 0 and 1000.
bool checkCharacteristic(const std::string &key, const Value &v, Error *error) {
    auto code = [&](int64_t max) {
        auto n = v.asInt();
        return n && *n >= 0 && *n <= max;
    };
    auto positive = [&] {
        auto x = finite(&v);
        return x && *x > 0 && *x < 1000;
    };
    bool ok = false;
    if (key == kCharacteristicBiologicalSex) ok = code(3);
    else if (key == kCharacteristicWheelchairUse) ok = code(2);
    else if (key == kCharacteristicHeight || key == kCharacteristicWeight || key == kCharacteristicLeanBodyMass) ok = positive();
    else if (key == kCharacteristicDateOfBirth) ok = v.asString() && parseDay(*v.asString()).has_value();
    else return refuse(error, "no characteristic \"" + key + "\"");
    return ok || refuse(error, "the characteristic \"" + key + "\" is out of range");
}

bool checkSetting(const std::string &key, const Value &v, Error *error) {
    bool ok = false;
    if (key == kSettingFitnessTrackingEnabled || key == kSettingHasPresentedRingExplanation ||
        key == kSettingShouldGenerateDemoData)
        ok = v.isBool();
    else if (key == kSettingActiveEnergyUnit) ok = v.asString() && (*v.asString() == "kcal" || *v.asString() == "kJ");
    else if (key == kSettingDistanceUnit) ok = v.asString() && (*v.asString() == "km" || *v.asString() == "mi");
    else if (key == kSettingFirstDayOfWeekForWeeklyGoalCalculations) ok = v.asInt() && *v.asInt() >= 1 && *v.asInt() <= 7;
    else return refuse(error, "no setting \"" + key + "\"");
    return ok || refuse(error, "the setting \"" + key + "\" has no usable value");
}

// Reads one optional list: a missing key is success with nothing added, while one bad item refuses
// the whole. The function passed as one fills the item and sets the error.
template <class T, class F>
bool readList(const Value &top, const char *key, std::vector<T> *out, size_t *total, F &&one, Error *error) {
    const Value *list = top.get(key);
    if (!list) return true;
    const Value::Array *a = list->asArray();
    if (!a) return refuse(error, std::string("\"") + key + "\" is not an array");
    // The total never passes kMaxRecords, so the subtraction cannot wrap below zero. After 60000
    // samples and 40000 workouts no places are left, and a single goal is refused before space is
    // reserved for it.
    if (a->size() > kMaxRecords - *total) return refuse(error, "more than the records a file may hold");
    *total += a->size();
    out->reserve(a->size());
    for (const Value &v : *a) {
        T item;
        if (!one(v, &item, error)) return false;
        out->push_back(std::move(item));
    }
    return true;
}

}  // namespace

std::string goalTypeForName(const std::string &name) {
    if (name == "move") return VKQuantityTypeIdentifierActiveEnergyBurned;
    if (name == "exercise") return VKQuantityTypeIdentifierOvrinExerciseTime;
    if (name == "stand") return VKCategoryTypeIdentifierOvrinStandHour;
    if (name == VKQuantityTypeIdentifierActiveEnergyBurned || name == VKQuantityTypeIdentifierOvrinExerciseTime ||
        name == VKCategoryTypeIdentifierOvrinStandHour)
        return name;
    return {};
}

std::optional<int64_t> parseDay(const std::string &text) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The length rules out short forms such as 2024-1-5, and a fourth conversion means a character
    // was left after the day: "2024-1-5xx" has ten characters but fills tail.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    auto c = std::make_shared<runtime::QFDateComponents>();
    c->setYear(y);
    c->setMonth(m);
    c->setDay(d);
    // Noon is well away from midnight, so a clock change near the day's edge does not put the
    // moment on a neighbouring day.
    c->setHour(12);
    auto date = std::dynamic_pointer_cast<runtime::QFDate>(runtime::QFCalendar::currentCalendar()->dateFromComponents(c));
    if (!date) return std::nullopt;
    // The date is turned back into components to see whether the calendar kept the day asked for.
    // One that rolled over into the next month comes back with another month and is refused.
    auto back = runtime::QFCalendar::currentCalendar()->componentsFromDate(date);
    if (!back || back->day() != d || back->month() != m) return std::nullopt;  // 31 February
    return runtime::QFCalendar::dayIndex(date->timeIntervalSinceReferenceDate());
}

std::optional<Records> readRecords(std::span<const uint8_t> bytes, Error *error) {
    Error parseError;
    auto value = plist::parse(bytes, &parseError);
    if (!value) {
        refuse(error, "the records are not a property list: " + parseError.localizedDescription());
        return std::nullopt;
    }
    return recordsFromValue(*value, error);
}

std::optional<Records> recordsFromValue(const Value &value, Error *error) {
    const Value::Dictionary *top = value.asDictionary();
    if (!top) {
        refuse(error, "the records are not a dictionary");
        return std::nullopt;
    }
    if (!onlyKeys(*top, {"samples", "workouts", "goals", "characteristics", "settings"}, "the records", error))
        return std::nullopt;
    Records r;
    size_t total = 0;
    if (!readList(value, "samples", &r.samples, &total, readSample, error) ||
        !readList(value, "workouts", &r.workouts, &total, readWorkout, error) ||
        !readList(value, "goals", &r.goals, &total, readGoal, error))
        return std::nullopt;
    // Each row joins a key, the dictionary in r to fill and the check for its entries. The
    // dictionary is copied only after all its entries pass; a missing key leaves it empty.
    for (auto [key, out, check] : {std::tuple{"characteristics", &r.characteristics, &checkCharacteristic},
                                   std::tuple{"settings", &r.settings, &checkSetting}}) {
        const Value *d = value.get(key);
        if (!d) continue;
        if (!d->asDictionary()) {
            refuse(error, std::string("\"") + key + "\" is not a dictionary");
            return std::nullopt;
        }
        for (const auto &[k, v] : *d->asDictionary())
            if (!check(k, v, error)) return std::nullopt;
        *out = *d->asDictionary();
    }
    return r;
}

// Takes the records by value because addWorkouts writes the new row identifiers into them; that
// copy is then dropped.
bool importRecords(Records records, Error *error) {
    // All or nothing: a file imported again after a failure part way adds no sample twice.
    return writeTogether(
        [&] {
            // False from any setter ends the lambda at once, and writeTogether rolls back what the
            // earlier setters wrote, or leaves that to the outer call when it is nested.
            if (!addSamples(records.samples, error) || !addWorkouts(records.workouts, error)) return false;
            for (const Goal &g : records.goals)
                if (!setGoal(g, error)) return false;
            for (const auto &[k, v] : records.characteristics)
                if (!setCharacteristic(k, v, error)) return false;
            for (const auto &[k, v] : records.settings)
                if (!setSetting(k, v, error)) return false;
            return true;
        },
        error);
}

}  // namespace platform::health
