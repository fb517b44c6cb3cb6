/*
 * Carries health and fitness settings from their old preference keys to their present places after
 * an upgrade. performMigration runs six separate steps in a row; most read an old key, convert its
 * value, write the result and only then remove the old key, so that an interrupted run can be
 * repeated. Distance units go to the health store, whose asynchronous answers are waited for,
 * while the assets address is sent off without waiting. The mirror function given at construction
 * passes the converted reminder and progress settings on to the phone.
 */
#include "software/migration/plugins/VitalsUpgradeMover/vitals_upgrade_mover.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/fitness/preferences.h"
#include "platform/health/preferred_units.h"
#include "platform/health/store.h"
#include "platform/health/types.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"

namespace software {

namespace {

using platform::Value;
namespace prefs = platform::prefs;
namespace health = platform::health;
namespace fitness = platform::fitness;

// Picks the handle by the category's text; an unknown category gets the default one. The handles
// are never freed, so completions that run late can still log.
const platform::log::Handle &healthLog(const char *category) {
    static auto *def = new platform::log::Handle("com.ovrin.health", "default");
    static auto *breathing = new platform::log::Handle("com.ovrin.health", "breathing");
    static auto *achievements = new platform::log::Handle("com.ovrin.health", "achievements");
    static auto *coaching = new platform::log::Handle("com.ovrin.health", "coaching");
    const std::string c = category;
    if (c == "breathing") return *breathing;
    if (c == "achievements") return *achievements;
    if (c == "coaching") return *coaching;
    return *def;
}

constexpr const char *kPrefix = "[VitalsBundleUpgradeshiftd] ";

// Reads a stored number of any kind as an integer: 3.9 gives 3, true gives 1, and text or null
// gives nothing.
std::optional<int64_t> integerOf(const Value &v) {
    if (v.isReal()) {
        const double d = v.realValue();
        // Written as a negated range so that NaN fails it too. Converting a double outside the
        // range of int64_t is undefined, and the limits lie just inside it.
        if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (v.isBool()) return v.boolValue() ? 1 : 0;
    // Values above INT64_MAX are held at it, where a plain cast would make them negative.
    if (v.isUInt()) return static_cast<int64_t>(std::min<uint64_t>(v.uintValue(), INT64_MAX));
    if (v.isInt()) return v.intValue();
    return std::nullopt;
}

bool contains(const std::vector<int64_t> &list, int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

VitalsUpgradeMover::VitalsUpgradeMover()
    : mirror_([](const std::string &domain, const std::set<std::string> &keys) {
          prefs::TPSManager().synchronizeUserDefaultsDomainKeys(domain, keys);
      }) {}

// Names the domain after the running executable: a path ending in "/bin/tool" gives
// "com.ovrin.tool".
std::string VitalsUpgradeMover::ownDefaultsDomain() {
    char path[1024];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, so the length comes from its result.
    std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("process");
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    name = name.substr(name.rfind('/') + 1);
    return "com.ovrin." + name;
}

// The options for reminders a day are tried first, so a value that is already one, such as 5,
// comes back unchanged. Otherwise an offered frequency in seconds goes through the table: 10800 /
// 3600 = 3 gives 4. A value in neither list gives 2.
int64_t VitalsUpgradeMover::remindersPerDayFor(int64_t stored) {
    if (contains(fitness::FIBreathingRemindersPerDayOptions(), stored)) return stored;
    if (contains(fitness::FIBreathingReminderFrequencyOptions(), stored)) {
        switch (stored / 3600) {
        case 1: return 8;
        case 3: return 4;
        case 5: return 2;
        case 7: return 1;
        default: return 0;
        }
    }
    return 2;
}

// Always answers true: the steps report only to the log, and none of them stops the next.
bool VitalsUpgradeMover::performMigration() {
    healthLog("default").notice("%sPerforming VitalsBundle migration", kPrefix);
    _migrateDistanceUnitPreference();
    _removeWorkoutRecoveryDataInDefaults();
    _migrateMisspelledActivityExpalanationShownKey();
    _migrateDeepBreathingReminderFrequencyToRemindersPerDay();
    _updateActivityAssetsURLToProduction();
    _migrateProgressUpdateFrequencyToProgressUpdatesEnabled();
    return true;
}

// Turns the store's asynchronous call into a blocking one. The answer is false only when the store
// refused before the wait ended; a second without an answer counts as not refused.
bool VitalsUpgradeMover::_healthStoreSetUnitForQuantityTypeIdentifier(
    const std::shared_ptr<health::VKUnit> &unit, const std::string &type) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool over = false, refused = false;
    };
    // Shared, because the timer or the store's answer can still come after this method has
    // returned.
    auto wait = std::make_shared<Wait>();
    auto end = [wait] {
        std::lock_guard lock(wait->mutex);
        wait->over = true;
        wait->cv.notify_all();
    };
    auto answer = [unit, type, end, wait](bool success, const platform::Error &error) {
        if (!success) {
            healthLog("default").error("%sError setting preferred units: %@", kPrefix, error);
            // Recorded before end() wakes the waiter, which would otherwise miss the refusal. The
            // lock has to be released at the end of this block, since end() takes the same mutex.
            std::lock_guard lock(wait->mutex);
            wait->refused = true;
        } else {
            healthLog("default").error("%sSuccess setting preferred units: %@ %@", kPrefix, unit, type);
        }
        end();
    };
    health::setPreferredUnitForQuantityType(unit, type, answer);
    // At most a second, on the dispatch clock, so that a test clock moves it.
    platform::dispatch::Queue::global()->after(std::chrono::seconds(1), end);
    std::unique_lock lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->over; });
    return !wait->refused;
}

void VitalsUpgradeMover::_migrateDistanceUnitPreference() {
    // A value that is no number gives nothing here and is left where it is.
    const auto stored = integerOf(prefs::copyValue(kExertrackDomain, kDistanceUnitKey));
    if (!stored) return;
    const auto unit = fitness::FIUnitForDistanceUnitPreference(*stored);
    const bool walking =
        _healthStoreSetUnitForQuantityTypeIdentifier(unit, health::VKQuantityTypeIdentifierDistanceWalkingRunning);
    // Asked even when walking was refused, so each type gets its unit if it can. With a silent
    // store the two calls take up to two seconds together.
    const bool cycling = _healthStoreSetUnitForQuantityTypeIdentifier(unit, health::VKQuantityTypeIdentifierDistanceCycling);
    // A unit the store refused is still the user's: the key stays for a later run.
    if (!walking || !cycling) return;
    prefs::removeValue(kExertrackDomain, kDistanceUnitKey);
}

void VitalsUpgradeMover::_removeWorkoutRecoveryDataInDefaults() { prefs::removeValue(kExertrackDomain, kRecoveryDataKey); }

void VitalsUpgradeMover::_migrateMisspelledActivityExpalanationShownKey() {
    const Value old = prefs::copyValue(kLifestyleDomain, kOldRingExplanationKey);
    if (old.isNull()) return;
    // The fallback is for a flag not stored as a boolean: for a stored 1 it is true, for 0 or text
    // false.
    prefs::setValue(kLifestyleDomain, kRingExplanationKey, Value(old.boolValue(integerOf(old).value_or(0) != 0)));
    prefs::removeValue(kLifestyleDomain, kOldRingExplanationKey);
}

void VitalsUpgradeMover::_migrateDeepBreathingReminderFrequencyToRemindersPerDay() {
    const char *domain = fitness::kFIBreathingReminderDomain;
    const Value stored = prefs::copyValue(domain, kReminderFrequencyKey);
    if (stored.isNull()) {
        healthLog("breathing").notice("%sReminderFrequency key does not exist, not migrating.", kPrefix);
    } else {
        // A value that is no number becomes -1, which is in neither list and so ends as the
        // default of 2 a day.
        const int64_t perDay = remindersPerDayFor(integerOf(stored).value_or(-1));
        healthLog("breathing").notice("%sMigrating from ReminderFrequency = %@ to RemindersPerDay = %@", kPrefix,
                                      stored.description(), std::to_string(perDay));
        prefs::setValue(domain, kRemindersPerDayKey, Value(perDay));
        prefs::removeValue(domain, kReminderFrequencyKey);
    }
    healthLog("breathing").notice("%sSyncing RemindersPerDay from zidiz to phone.", kPrefix);
    // Outside the branch above, so the phone gets the key on every run, converted or not. An empty
    // mirror function is skipped.
    if (mirror_) mirror_(domain, {kRemindersPerDayKey});
}

// Goes ahead only on an internal install that keeps health data and has no marker yet. The marker
// lives in the domain of the running process, so another executable would not see it.
void VitalsUpgradeMover::_updateActivityAssetsURLToProduction() {
    const auto &log = healthLog("achievements");
    if (!health::isInternalInstall()) {
        log.debug("Customer install, skipping URL migration");
        return;
    }
    if (!health::isHealthDataAvailable()) {
        log.notice("Health data not available, skipping URL migration");
        return;
    }
    const std::string own = ownDefaultsDomain();
    if (prefs::copyValue(own, kAssetsMigratedKey).boolValue(false)) {
        log.debug("Activity Assets URL already migrated");
        return;
    }
    // Nothing waits for this answer, so the completion holds its own copy of the domain name. The
    // marker is written on success only; after an error the next run tries again.
    health::setAchievementAssetsServerURL(
        fitness::kFIAchievementAssetsProductionURL, [own](bool success, const platform::Error &error) {
            if (success) {
                healthLog("achievements").notice("Successfully updated Achievement Assets URL to production");
                prefs::setValue(own, kAssetsMigratedKey, Value(true));
            } else {
                healthLog("achievements").error("Error setting Achievement Assets URL to production in migrator: %@",
                                                error);
            }
        });
}

void VitalsUpgradeMover::_migrateProgressUpdateFrequencyToProgressUpdatesEnabled() {
    const auto &log = healthLog("coaching");
    const Value stored = prefs::copyValue(kLifestyleDomain, kProgressUpdateFrequencyKey);
    if (stored.isNull()) {
        log.notice("%s%@ key does not exist, not migrating", kPrefix, std::string(kProgressUpdateFrequencyKey));
        return;
    }
    // A value that is no number counts as 0 and so turns the updates off; 3600 turns them on.
    const int64_t frequency = integerOf(stored).value_or(0);
    const bool enabled = frequency > 0;
    log.notice("%sMigrating from %@ = %zd to %@ = %d", kPrefix, std::string(kProgressUpdateFrequencyKey), frequency,
               std::string(kEnableProgressUpdatesKey), enabled ? 1 : 0);
    prefs::setValue(kLifestyleDomain, kEnableProgressUpdatesKey, Value(enabled));
    prefs::removeValue(kLifestyleDomain, kProgressUpdateFrequencyKey);
    log.notice("%sSyncing %@ key from zidiz to phone", kPrefix, std::string(kEnableProgressUpdatesKey));
    // Reached only after a conversion, unlike the reminder setting, because a missing old key has
    // already returned above.
    if (mirror_) mirror_(kLifestyleDomain, {kEnableProgressUpdatesKey});
}

PLATFORM_RUNTIME_REGISTER(VitalsUpgradeMover) {}

}  // namespace software
