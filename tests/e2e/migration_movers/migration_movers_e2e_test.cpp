// The movers of device state and settings as upgradeshiftd runs them after a
// changed build: each bundle in its runner process over a data root seeded
// with the older release's data, the platform daemons they talk to started
// by the launcher, and the client answered.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/backstep/backstep.h"
#include "platform/ipc/connection.h"
#include "platform/keystore/file_protection.h"
#include "platform/ipc/service_address.h"
#include "platform/migration/migration_environment.h"
#include "platform/prefs/prefs.h"
#include "platform/wifi/wifi.h"
#include "platform/accounts/account_store.h"
#include "platform/accounts/follow_up.h"
#include "platform/contacts/address_book.h"
#include "platform/fitness/preferences.h"
#include "platform/assistant/assistant_stores.h"
#include "platform/prefs/sync_manager.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_send.h"
#include "companion/prefmirror/tps_server.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "tests/support/launched_system.h"
#include "tests/support/migration_rig.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::userVersion;
using platform::Value;
namespace fs = std::filesystem;


class MigrationMoversTest : public corvel::testing::MigrationTest {
  protected:
    void SetUp() override {
        MigrationTest::SetUp();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{corvel::testing::selfPath(), {{"com.ovrin.upgradeshiftd.client", Value(true)}}},
                    {UPGRADESHIFTD_PATH, {}},
                    {RUNNER_PATH, {{platform::backstep::kClientEntitlement, Value(true)}}},
                    {BACKSTEPD_PATH, {}}}));
    }
    // The built bundle, installed as corvel-boot installs it.
    void install(const std::string &name) { installMigrator(BUNDLES_DIR, name); }

    void startLauncher() {
        ASSERT_TRUE(corvel::testing::installLaunchDescriptions(
            root_, DELIVERABLES_DIR, {{"upgradeshiftd", UPGRADESHIFTD_PATH}, {"corvel-backstepd", BACKSTEPD_PATH}}));
        launchMigrationService(LAUNCHD_PATH);
    }
};

TEST_F(MigrationMoversTest, TheRollBackDaemonMigratesItsStateAndItsFailureFailsNoRun) {
    install("ReplayStateMover");
    for (const char *reply : {"Complete", "Failed"}) {
        SCOPED_TRACE(reply);
        corvel::testing::stopLauncher(launcher_);
        platform::migration::MigrationEnvironment::sharedInstance().setLastBuildVersion("1A100");
        ASSERT_TRUE(platform::prefs::setValue(platform::backstep::kControlDomain, platform::backstep::kReplyKey,
                                              Value(reply)));
        ASSERT_TRUE(platform::backstep::makeWork());
        startLauncher();
        EXPECT_EQ(migrate(), 1) << logText();
        const bool done = std::string(reply) == "Complete";
        EXPECT_EQ(fs::exists(root_.resolve(platform::backstep::kWorkFile)), !done) << logText();
        EXPECT_EQ(platform::backstep::readState().migrations, 1);
    }
}

TEST_F(MigrationMoversTest, TheAttestationFileAndItsFolderAreReclassed) {
    namespace fp = platform::keystore;
    install("AttestUpgradeMover");
    const std::string dir = root_.resolve("/var/mobile/Library/adi/");
    fs::create_directories(dir);
    const std::string file = dir + "adi.pb";
    { std::ofstream(file, std::ios::binary) << std::string("\0\0\0\2rest", 8); }
    ASSERT_EQ(fp::setProtectionClassOfPath(file, 3), 0);
    ASSERT_EQ(fp::setProtectionClassOfPath(dir, 0), 0);
    startLauncher();
    EXPECT_EQ(migrate(), 1) << logText();
    int fileClass = -1, dirClass = -1;
    EXPECT_EQ(fp::getProtectionClassOfPath(file, &fileClass), 0);
    EXPECT_EQ(fp::getProtectionClassOfPath(dir, &dirClass), 0);
    EXPECT_EQ(fileClass, 4);
    EXPECT_EQ(dirClass, 4);
    EXPECT_EQ(corvel::testing::readFile(file), std::string("\0\0\0\1rest", 8));
}

TEST_F(MigrationMoversTest, TheWirelessPreferencesClimbToTheirVersion) {
    namespace wifi = platform::wifi;
    install("NetPrefsMover");
    auto manager = wifi::Client::create(wifi::kClientTypeNormal);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->setProperty(wifi::kPreferencesVersionProperty, Value(int64_t(2))));
    ASSERT_TRUE(manager->setProperty(wifi::kEnhancedWoWProperty, Value(true)));
    ASSERT_TRUE(manager->setDevicePower(wifi::kDeviceName, false));
    startLauncher();
    EXPECT_EQ(migrate(), 1) << logText();
    EXPECT_EQ(manager->copyProperty(wifi::kPreferencesVersionProperty), Value(int64_t(6)));
    EXPECT_TRUE(manager->copyProperty(wifi::kEnhancedWoWProperty).isNull());
    EXPECT_EQ(manager->associationMode(), 0);  // from 2, the ask-to-join row is past
    EXPECT_TRUE(manager->devicePower(wifi::kDeviceName));
}

TEST_F(MigrationMoversTest, EveryMoverRunsInTableOrderOverTheOldData) {
    const std::vector<std::string> bundles = {"ReplayStateMover", "AttestUpgradeMover", "NetPrefsMover", "VitalsUpgradeMover",
                                              "VoicePrefsMover", "PeopleUpgradeMover", "AccountUpgradeMover"};
    for (const auto &b : bundles) install(b);
    ASSERT_TRUE(platform::backstep::makeWork());
    {
        platform::accounts::Account primary;
        primary.identifier = "primary";
        primary.username = "user@example.com";
        primary.accountTypeIdentifier = platform::accounts::kAccountTypeIdentifierCloud;
        primary.isPrimaryAccount = true;
        ASSERT_TRUE(platform::accounts::AccountStore::addAccount(primary));
        ASSERT_TRUE(platform::accounts::FollowUpController::postFollowUp(platform::accounts::kFollowUpStartUsingIdentifier));
    }
    const std::string adi = root_.resolve("/var/mobile/Library/adi/");
    fs::create_directories(adi);
    { std::ofstream(adi + "adi.pb", std::ios::binary) << std::string("\0\0\0\2", 4); }
    ASSERT_TRUE(platform::prefs::setValue(platform::fitness::kFIBreathingReminderDomain, "ReminderFrequency", Value(int64_t(10800))));
    {
        const std::string main = platform::contacts::mainDatabasePath();
        fs::create_directories(fs::path(main).parent_path());
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(main.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Nickname TEXT, SortKey TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    startLauncher();
    const Value list = ask({{"msgID", Value(int64_t(1))}});
    ASSERT_TRUE(list.get("results")) << logText();
    std::vector<std::string> order;
    for (const Value &r : *list.get("results")->asArray()) order.push_back(r.stringValue().substr(0, r.stringValue().find(' ')));
    EXPECT_EQ(order, (std::vector<std::string>{"com.ovrin.NetPrefsMover", "com.ovrin.ReplayStateMover",
                                               "com.ovrin.PeopleUpgradeMover", "com.ovrin.AccountUpgradeMover", "com.ovrin.AttestUpgradeMover",
                                               "com.ovrin.VitalsUpgradeMover", "com.ovrin.VoicePrefsMover"}));
    EXPECT_EQ(migrate(), 1) << logText();
    EXPECT_FALSE(fs::exists(root_.resolve(platform::backstep::kWorkFile)));
    EXPECT_EQ(corvel::testing::readFile(adi + "adi.pb"), std::string("\0\0\0\1", 4));
    auto manager = platform::wifi::Client::create(platform::wifi::kClientTypeNormal);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->copyProperty(platform::wifi::kPreferencesVersionProperty), Value(int64_t(6)));
    EXPECT_EQ(platform::prefs::copyValue(platform::fitness::kFIBreathingReminderDomain, "RemindersPerDay"), Value(int64_t(4)));
    EXPECT_EQ(platform::assistant::storeValue(platform::assistant::AssistantStore::Internal, "VeyraMigrationVersion"),
              Value(platform::assistant::productVersion()));
    EXPECT_EQ(userVersion(platform::contacts::mainDatabasePath()), platform::contacts::kMainSchemaVersion);
    platform::accounts::AccountStore store;
    ASSERT_TRUE(store.primaryCloudAccount());
    EXPECT_TRUE(store.childAccountOfType(*store.primaryCloudAccount(),
                                         {platform::accounts::kAccountTypeIdentifierFriendFinding}));
    EXPECT_TRUE(platform::accounts::FollowUpController::pendingFollowUps().empty());
}

// The health mover's mirrored keys as the phone gets them: settingmirrord
// started on demand by the runner's call, over corvel-relayd to the
// simulated phone. The runner exits right after its calls, so they must
// still be taken as its own.
class MirroredMoversTest : public MigrationMoversTest {
  protected:
    void SetUp() override {
        MigrationMoversTest::SetUp();
        if (HasFatalFailure()) return;
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self["com.ovrin.upgradeshiftd.client"] = Value(true);
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        policy[fs::canonical(UPGRADESHIFTD_PATH).string()] = {};
        policy[fs::canonical(BACKSTEPD_PATH).string()] = {};
        for (const auto &[program, name] : {std::pair<std::string, std::string>{RUNNER_PATH, "corvel-pluginshiftrunner"},
                                            {SETTINGMIRRORD_PATH, "settingmirrord"}}) {
            auto shipped = platform::plist::readFile(std::string(DELIVERABLES_DIR) + "/" + name + "/entitlements.plist");
            ASSERT_TRUE(shipped && shipped->asDictionary()) << name;
            policy[fs::canonical(program).string()] = *shipped->asDictionary();
        }
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));
        ASSERT_TRUE(paired_.start(root_, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "settingmirrord", std::string(DELIVERABLES_DIR) + "/settingmirrord/launch.plist",
            SETTINGMIRRORD_PATH));
    }
    void TearDown() override {
        MigrationMoversTest::TearDown();
        paired_.stop();
    }

    // A run after a changed build, with a launcher of its own.
    void runMigration() {
        corvel::testing::stopLauncher(launcher_);
        platform::migration::MigrationEnvironment::sharedInstance().setLastBuildVersion("1A100");
        startLauncher();
        EXPECT_EQ(migrate(), 1) << logText();
    }

    // The next preference message of the domain the phone got after seq.
    std::optional<corvel::testing::SimMessage> phoneGets(const std::string &domain, int64_t after) {
        return paired_.phone->waitForMessage(
            companion::kTPSRelayServiceName, companion::kTPSWireTypeUserDefaults,
            [domain](const corvel::testing::SimMessage &m) {
                companion::TPSUserDefaultsMsg message;
                return message.readFromData(m.body) && message.domain() == std::optional<std::string>(domain);
            },
            30s, after);
    }

    // The keys a preference message carries, each with its value (null when
    // it carries none).
    static std::map<std::string, Value> keysOf(const corvel::testing::SimMessage &m) {
        companion::TPSUserDefaultsMsg message;
        std::map<std::string, Value> keys;
        if (!message.readFromData(m.body)) return keys;
        for (const auto &k : message.keys())
            if (k && k->key()) keys[*k->key()] = companion::TPSSettingAccessor::unserializeObjectError(k->value(), nullptr);
        return keys;
    }

    corvel::testing::PairedPhone paired_;
};

TEST_F(MirroredMoversTest, RemindersPerDayReachesThePhoneEvenWithoutTheOldKeyAndProgressUpdatesOnlyWithIt) {
    install("VitalsUpgradeMover");
    const std::string breathing = platform::fitness::kFIBreathingReminderDomain;
    const std::string lifestyle = "com.ovrin.tikolifestyle";

    // Neither old key: the reminders' key still goes (with no value), the
    // progress updates' does not.
    runMigration();
    auto bare = phoneGets(breathing, 0);
    ASSERT_TRUE(bare) << logText();
    EXPECT_EQ(keysOf(*bare), (std::map<std::string, Value>{{"RemindersPerDay", Value()}}));

    // Both old keys: each new one reaches the phone with its value.
    ASSERT_TRUE(platform::prefs::setValue(breathing, "ReminderFrequency", Value(int64_t(10800))));
    ASSERT_TRUE(platform::prefs::setValue(lifestyle, "ProgressUpdateFrequency", Value(int64_t(0))));
    runMigration();
    auto reminders = phoneGets(breathing, bare->seq);
    ASSERT_TRUE(reminders) << logText();
    EXPECT_EQ(keysOf(*reminders), (std::map<std::string, Value>{{"RemindersPerDay", Value(int64_t(4))}}));
    auto progress = phoneGets(lifestyle, 0);
    ASSERT_TRUE(progress) << logText();
    EXPECT_EQ(keysOf(*progress), (std::map<std::string, Value>{{"EnableProgressUpdates", Value(false)}}));
    // The first run's calls came before it: the only one of that domain is this one.
    size_t ofLifestyle = 0;
    for (const auto &m : paired_.phone->received()) {
        companion::TPSUserDefaultsMsg message;
        if (m.service == companion::kTPSRelayServiceName && message.readFromData(m.body) &&
            message.domain() == std::optional<std::string>(lifestyle))
            ++ofLifestyle;
    }
    EXPECT_EQ(ofLifestyle, 1u);
    // Taken as the runner's own: no call refused for want of its sender.
    EXPECT_EQ(logText().find("lacks the entitlement"), std::string::npos) << logText();
}

}  // namespace
