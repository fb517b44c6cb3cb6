// VitalsUpgradeMover over a fresh root: the reminder table and its options,
// the progress switch, the units set in the health store, the assets
// address on internal installs only, and what is mirrored to the phone.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fitness/preferences.h"
#include "platform/health/preferred_units.h"
#include "platform/health/store.h"
#include "platform/health/types.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/VitalsUpgradeMover/vitals_upgrade_mover.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace prefs = platform::prefs;
namespace health = platform::health;
namespace fs = std::filesystem;
using software::VitalsUpgradeMover;

// Each test starts as a customer install on its own root, with the mirroring to the phone recorded
// instead of sent.
class VitalsUpgradeMoverTest : public ::testing::Test {
  protected:
    void SetUp() override { setInternal(false); }
    // Writes the fact anew on each call, so a test can turn the install internal halfway through.
    void setInternal(bool internal) {
        const std::string path = root_.resolve("/etc/corvel/device-facts.plist");
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            path, Value(Value::Dictionary{{"ovrin-internal-install", Value(internal)}}), platform::plist::Format::Xml));
    }
    // Makes a new mover on each call, all adding to the same list as "domain key". Tests that run
    // several cases have to clear the list in between.
    VitalsUpgradeMover mover() {
        return VitalsUpgradeMover([this](const std::string &domain, const std::set<std::string> &keys) {
            for (const auto &k : keys) mirrored_.push_back(domain + " " + k);
        });
    }
    corvel::testing::TempRoot root_;
    std::vector<std::string> mirrored_;
    platform::log::MemorySink sink_;
};

// A frequency is in seconds: 10800 / 3600 is 3 hours, which becomes 4 reminders a day, and 25200
// is 7 hours, which becomes 1. 7200 is an offered frequency without an entry in the table and
// gives 0, while 123 and text fall to the default of 2.
TEST_F(VitalsUpgradeMoverTest, ReminderFrequenciesBecomeRemindersADay) {
    const char *domain = platform::fitness::kFIBreathingReminderDomain;
    struct Case {
        const char *name;
        Value stored;
        Value want;
    } cases[] = {
        {"3 hours, a frequency", Value(int64_t(10800)), Value(int64_t(4))},
        {"1 hour", Value(int64_t(3600)), Value(int64_t(8))},
        {"7 hours", Value(int64_t(25200)), Value(int64_t(1))},
        {"2 hours, not in the table", Value(int64_t(7200)), Value(int64_t(0))},
        {"already a reminders option", Value(int64_t(5)), Value(int64_t(5))},
        {"in neither list", Value(int64_t(123)), Value(int64_t(2))},
        {"not a number", Value("often"), Value(int64_t(2))},
        {"absent", Value(), Value()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mirrored_.clear();
        // Without this the absent case would find the number written by the case before it.
        prefs::removeValue(domain, software::kRemindersPerDayKey);
        prefs::setValue(domain, software::kReminderFrequencyKey, c.stored);
        EXPECT_TRUE(mover().performMigration());
        EXPECT_EQ(prefs::copyValue(domain, software::kRemindersPerDayKey), c.want);
        EXPECT_TRUE(prefs::copyValue(domain, software::kReminderFrequencyKey).isNull());
        // Mirrored even without the old key; the progress switch only with its own.
        EXPECT_EQ(mirrored_, std::vector<std::string>{std::string(domain) + " RemindersPerDay"});
    }
    // Left by the last case, the only one with no old key.
    EXPECT_TRUE(sink_.contains("[VitalsBundleUpgradeshiftd] ReminderFrequency key does not exist, not migrating."));
}

// The switch is on for any frequency above zero, so 0 and 1 sit on either side of the border and
// -1 counts as off.
TEST_F(VitalsUpgradeMoverTest, ProgressFrequencyBecomesASwitchAndIsMirrored) {
    for (int64_t frequency : {-1, 0, 1, 3600}) {
        SCOPED_TRACE(frequency);
        mirrored_.clear();
        prefs::setValue(software::kLifestyleDomain, software::kProgressUpdateFrequencyKey, Value(frequency));
        EXPECT_TRUE(mover().performMigration());
        EXPECT_EQ(prefs::copyValue(software::kLifestyleDomain, software::kEnableProgressUpdatesKey), Value(frequency > 0));
        EXPECT_TRUE(prefs::copyValue(software::kLifestyleDomain, software::kProgressUpdateFrequencyKey).isNull());
        // The first entry is RemindersPerDay, which the earlier breathing step mirrors even though
        // its old key is absent here.
        ASSERT_EQ(mirrored_.size(), 2u);
        EXPECT_EQ(mirrored_[1], std::string(software::kLifestyleDomain) + " EnableProgressUpdates");
    }
}

// One stored distance unit has to reach both the walking and the cycling type. The misspelled
// key's value moves to the new name.
TEST_F(VitalsUpgradeMoverTest, UnitsGoToTheStoreAndTheOldKeysGo) {
    prefs::setValue(software::kExertrackDomain, software::kDistanceUnitKey, Value(int64_t(platform::fitness::kFIDistanceUnitMiles)));
    prefs::setValue(software::kExertrackDomain, software::kRecoveryDataKey, Value(Value::Bytes{1}));
    prefs::setValue(software::kLifestyleDomain, software::kOldRingExplanationKey, Value(true));
    EXPECT_TRUE(mover().performMigration());
    for (const char *type : {health::VKQuantityTypeIdentifierDistanceWalkingRunning, health::VKQuantityTypeIdentifierDistanceCycling}) {
        auto unit = health::preferredUnitForQuantityType(type);
        ASSERT_TRUE(unit) << type;
        EXPECT_EQ(unit->unitString(), "mi");
    }
    // Empty only if both the distance unit and the recovery data were removed.
    EXPECT_TRUE(prefs::copyAll(software::kExertrackDomain).empty());
    EXPECT_EQ(prefs::copyValue(software::kLifestyleDomain, software::kRingExplanationKey), Value(true));
    EXPECT_TRUE(prefs::copyValue(software::kLifestyleDomain, software::kOldRingExplanationKey).isNull());
    EXPECT_TRUE(sink_.contains("[VitalsBundleUpgradeshiftd] Success setting preferred units: mi"));
}

// The key may go only once the unit has arrived, so a refusal has to leave it for a second run,
// which then succeeds.
TEST_F(VitalsUpgradeMoverTest, ADistanceUnitTheStoreRefusesStaysInThePreferences) {
    prefs::setValue(software::kExertrackDomain, software::kDistanceUnitKey,
                    Value(int64_t(platform::fitness::kFIDistanceUnitMiles)));
    // Something that is no database holds the health store's place.
    const std::string blocked = root_.resolve(health::kDatabasePath);
    // Makes a directory with something in it at the database's own path, which SQLite cannot open
    // as a file.
    fs::create_directories(blocked + "/held");
    // Calls the one step directly, so that the log and the preferences show its work alone.
    mover()._migrateDistanceUnitPreference();
    // An assertion, because the checks that follow mean something only if the store really
    // refused.
    ASSERT_TRUE(sink_.contains("[VitalsBundleUpgradeshiftd] Error setting preferred units"));
    EXPECT_EQ(prefs::copyValue(software::kExertrackDomain, software::kDistanceUnitKey),
              Value(int64_t(platform::fitness::kFIDistanceUnitMiles)))
        << "the distance unit is neither in the store nor in the preferences";

    // With the path free again, the same call finds the key still there and finishes the move.
    fs::remove_all(blocked);
    mover()._migrateDistanceUnitPreference();
    EXPECT_TRUE(prefs::copyValue(software::kExertrackDomain, software::kDistanceUnitKey).isNull());
    auto unit = health::preferredUnitForQuantityType(health::VKQuantityTypeIdentifierDistanceCycling);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->unitString(), "mi");
}

// A customer install leaves the address unset. The same root turned internal gets the production
// address and the marker that stops later runs.
TEST_F(VitalsUpgradeMoverTest, TheAssetsAddressMovesOnInternalInstallsOnce) {
    const std::string own = VitalsUpgradeMover::ownDefaultsDomain();
    EXPECT_TRUE(mover().performMigration());
    EXPECT_FALSE(health::achievementAssetsServerURL());
    setInternal(true);
    EXPECT_TRUE(mover().performMigration());
    // The marker is written last, in the store's completion after the log line, so once it shows
    // the address and the log can be checked without waiting.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return prefs::copyValue(own, software::kAssetsMigratedKey) == Value(true); }));
    EXPECT_EQ(health::achievementAssetsServerURL(), std::string(platform::fitness::kFIAchievementAssetsProductionURL));
    EXPECT_TRUE(sink_.contains("Successfully updated Achievement Assets URL to production"));
}

}  // namespace
