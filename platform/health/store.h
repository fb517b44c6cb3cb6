#pragma once
// The health store's data, kept in one SQLite database under the data root
// (kDatabasePath) that every process on the device shares: quantity and
// category samples, workouts, goals by day, the user's characteristics and
// the store's settings. Every write that changes something posts the
// cross-process named notification kStoreChangedNotification, on which
// readers in other processes read again.
//
// Sample values are in their type's unit (types.h); dates are seconds since
// the reference date; a day is a calendar day of the current time zone,
// counted by QFCalendar::dayIndex. A goal holds from the day it was set for
// until a later one is set.
//
// All functions may be called from any thread; each opens the database of
// the current data root, so a test's root is the one used.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keystore/keystore.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::health {

inline constexpr const char *kDatabasePath = "/var/mobile/Library/Health/healthdb.sqlite3";
inline constexpr const char *kStoreChangedNotification = "com.ovrin.health.store-changed";
// Readable once the device has been unlocked since boot: before that every
// function fails with kErrorStore.
inline constexpr int kDatabaseProtectionClass = keystore::kProtectionClassC;

inline constexpr const char *kErrorDomain = "com.ovrin.platform.health";
enum ErrorCode : int64_t {
    kErrorStore = 1,          // the database cannot be opened, read or written
    kErrorInvalidRecord = 2,  // a record that breaks the rules (records.h)
};

struct Sample {
    std::string type;
    double start = 0, end = 0;
    double value = 0;
    bool operator==(const Sample &) const = default;
};

struct Workout {
    int64_t identifier = 0;  // given by the store
    int64_t activityType = 0;
    double start = 0, end = 0;
    double energyBurned = 0;  // kilocalories
    double distance = 0;      // metres
    int64_t goalType = 0;     // 0 open, 1 distance (m), 2 time (s), 3 energy (kcal)
    double goal = 0;
    bool indoor = false;
    int64_t swimmingLocation = 0;  // 0 unknown, 1 pool, 2 open water
};

struct Goal {
    std::string type;
    int64_t day = 0;
    double value = 0;
};

// Characteristics (user's personal settings) and their value types.
inline constexpr const char *kCharacteristicBiologicalSex = "biologicalSex";  // integer code
inline constexpr const char *kCharacteristicDateOfBirth = "dateOfBirth";      // "YYYY-MM-DD"
inline constexpr const char *kCharacteristicHeight = "height";                // metres
inline constexpr const char *kCharacteristicWeight = "weight";                // kilograms
inline constexpr const char *kCharacteristicLeanBodyMass = "leanBodyMass";    // kilograms
inline constexpr const char *kCharacteristicWheelchairUse = "wheelchairUse";  // 0 not set, 1 no, 2 yes

// Store settings the platform's frameworks keep for the user.
inline constexpr const char *kSettingFitnessTrackingEnabled = "FitnessTrackingEnabled";           // bool, default true
inline constexpr const char *kSettingHasPresentedRingExplanation = "HasPresentedRingExplanation";  // bool
inline constexpr const char *kSettingActiveEnergyUnit = "ActiveEnergyUnit";                       // "kcal" or "kJ"
inline constexpr const char *kSettingDistanceUnit = "DistanceUnit";                               // "km" or "mi"
inline constexpr const char *kSettingShouldGenerateDemoData = "ShouldGenerateDemoData";           // bool
// The weekday a fitness week begins on, 1 Sunday to 7 Saturday (fitness_week.h).
inline constexpr const char *kSettingFirstDayOfWeekForWeeklyGoalCalculations = "FirstDayOfWeekForWeeklyGoalCalculations";

std::string databasePath();
// The health daemon's health directory, which the database follows in this
// process: "<directory>/Health/healthdb.sqlite3" (a real path, not under
// the root). None: kDatabasePath's, the container directory's.
void setHealthDirectory(std::optional<std::string> directory);
// The demo-data directory a demo device lays out, when it is there.
inline constexpr const char *kDemoDataDirectory = "/var/mobile/Library/HealthDemoData";
std::optional<std::string> demoDataDirectory();

// Whether this device keeps health data: the device fact
// kHealthDataAvailableFact, true when the device names none.
inline constexpr const char *kHealthDataAvailableFact = "HealthDataAvailable";
bool isHealthDataAvailable();

// Brings the database to the schema of this release (making it when
// absent), on a queue of the store's own; the completion runs there with
// the outcome, and the error when it failed.
void migrateDatabase(std::function<void(bool success, const Error &error)> completion);

// Runs writes (the calls below) as one: all are kept or, when writes
// returns false or the store cannot keep them, none.
bool writeTogether(const std::function<bool()> &writes, Error *error = nullptr);

bool addSamples(const std::vector<Sample> &samples, Error *error = nullptr);
// One sample with its metadata: a dictionary of property-list values, or
// null for none.
bool addSample(const Sample &sample, const Value &metadata, Error *error = nullptr);
// Fills each workout's identifier.
bool addWorkouts(std::vector<Workout> &workouts, Error *error = nullptr);
bool setGoal(const Goal &goal, Error *error = nullptr);
// Removes every goal of the type, so no day has one (a user not yet set up).
bool clearGoals(const std::string &type, Error *error = nullptr);
// A null value removes the characteristic or setting.
bool setCharacteristic(const std::string &key, const Value &value, Error *error = nullptr);
bool setSetting(const std::string &key, const Value &value, Error *error = nullptr);
// Moves every sample, workout and goal by whole calendar days (keeping
// their times of day), as if they had been recorded that much later.
bool moveDays(int64_t days, Error *error = nullptr);
// Removes every sample and workout of the day (from its start to the next).
bool clearDay(double dayStart, Error *error = nullptr);

// Reads that the store fails before their end give nothing (none, 0, null),
// with kErrorStore, never the part read.
//
// Samples of the type starting in [from, to), oldest first.
std::vector<Sample> samples(const std::string &type, double from, double to, Error *error = nullptr);
// The same, each with its metadata (null when it has none).
std::vector<std::pair<Sample, Value>> samplesWithMetadata(const std::string &type, double from, double to,
                                                          Error *error = nullptr);
double sumOfSamples(const std::string &type, double from, double to, Error *error = nullptr);
size_t countOfSamples(double from, double to, Error *error = nullptr);
// The goal in force on the day, if any was ever set for it or before.
std::optional<double> goal(const std::string &type, int64_t day, Error *error = nullptr);
// Workouts starting in [from, to), by start.
std::vector<Workout> workouts(double from, double to, Error *error = nullptr);
Value characteristic(const std::string &key, Error *error = nullptr);
Value setting(const std::string &key, Error *error = nullptr);

}  // namespace platform::health
