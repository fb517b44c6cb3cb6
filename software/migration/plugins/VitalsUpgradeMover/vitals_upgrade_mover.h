#pragma once
// VitalsUpgradeMover: after an upgrade, turns the older health, workout and
// activity preferences into their current forms (the workout distance unit
// into the health store's preferred units, breathing reminder frequencies
// into reminders a day, progress update frequencies into a switch), moves
// the achievement assets to their production address on internal
// installs, and has the new keys mirrored to the phone.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/health/units.h"
#include "platform/migration/data_class_migrator.h"

namespace software {

inline constexpr const char *kExertrackDomain = "com.ovrin.ExertrackApp";
inline constexpr const char *kDistanceUnitKey = "com.ovrin.health.pacegauge.userdistanceunit";
inline constexpr const char *kRecoveryDataKey = "FLSessionActivityRecoveryStoreSessionRecoveryData";
inline constexpr const char *kLifestyleDomain = "com.ovrin.tikolifestyle";
inline constexpr const char *kOldRingExplanationKey = "DidShowRingExplanation";
inline constexpr const char *kRingExplanationKey = "DidShowActivityRingExplanation";
inline constexpr const char *kProgressUpdateFrequencyKey = "ProgressUpdateFrequency";
inline constexpr const char *kEnableProgressUpdatesKey = "EnableProgressUpdates";
inline constexpr const char *kReminderFrequencyKey = "ReminderFrequency";
inline constexpr const char *kRemindersPerDayKey = "RemindersPerDay";
inline constexpr const char *kAssetsMigratedKey = "FLActivityAssetsMigrationToProductionURLCompleted";

class VitalsUpgradeMover : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(VitalsUpgradeMover, platform::migration::DataClassMigrator)

    // Mirrors keys of a domain to the phone (the preference-sync manager's
    // unless a test gives another).
    using Mirror = std::function<void(const std::string &domain, const std::set<std::string> &keys)>;
    VitalsUpgradeMover();
    explicit VitalsUpgradeMover(Mirror mirror) : mirror_(std::move(mirror)) {}

    std::string dataClassName() const override { return "VitalsBundle"; }
    bool performMigration() override;

    // The hosting process's own defaults (its executable's name under
    // "com.ovrin.").
    static std::string ownDefaultsDomain();
    // Reminders a day for a stored breathing reminder value.
    static int64_t remindersPerDayFor(int64_t stored);

    void _migrateDistanceUnitPreference();
    void _removeWorkoutRecoveryDataInDefaults();
    void _migrateMisspelledActivityExpalanationShownKey();
    void _migrateDeepBreathingReminderFrequencyToRemindersPerDay();
    void _updateActivityAssetsURLToProduction();
    void _migrateProgressUpdateFrequencyToProgressUpdatesEnabled();
    // Sets one preferred unit and waits for it, at most a second; false
    // when the store refused it.
    bool _healthStoreSetUnitForQuantityTypeIdentifier(const std::shared_ptr<platform::health::VKUnit> &unit,
                                                      const std::string &type);

  private:
    Mirror mirror_;
};

}  // namespace software
