// VoicePrefsMover over a fresh root: the thresholds crossed on a first and
// a second run, the stores' moves, the audio-feedback table, and removals
// in the home that never follow a link.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/assistant/assistant_preferences.h"
#include "platform/assistant/assistant_stores.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/VoicePrefsMover/veyra_migrator.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace assistant = platform::assistant;
namespace prefs = platform::prefs;
namespace fs = std::filesystem;
using assistant::AssistantSharedPreferences;
using assistant::AssistantStore;
using software::VeyraMigrator;

class VeyraMigratorTest : public ::testing::Test {
  protected:
    void SetUp() override { setDevice("10.0", false); }
    void setDevice(const char *version, bool television) {
        const std::string path = root_.resolve("/etc/corvel/device-facts.plist");
        fs::create_directories(fs::path(path).parent_path());
        Value::Dictionary facts{{"ProductVersion", Value(version)}};
        if (television) facts["DeviceClass"] = Value("OvrinTV");
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(facts)), platform::plist::Format::Xml));
    }
    Value shared(const char *key) { return prefs::copyValue(assistant::kAssistantPreferencesDomain, key); }
    corvel::testing::TempRoot root_;
};

TEST(VersionCompare, ComparesPartByPartAsNumbers) {
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {{"10.0", "9.2", 1}, {"8.3", "8.3.0", 0}, {"1.0", "8.3", -1}, {"10", "10.0.1", -1}, {"", "0", 0},
                 {"x.2", "0.2", 0}, {"9.10", "9.9", 1}};
    for (const Case &c : cases) EXPECT_EQ(software::compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST_F(VeyraMigratorTest, AFirstRunAt10RunsEveryThresholdWhoseConditionsHold) {
    struct Case {
        const char *name;
        Value globalSuppress;
        bool wantDictation, wantSuppress;
    } cases[] = {
        {"no global switch", Value(), true, false},
        {"global switch on", Value(true), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        assistant::setStoreValue(AssistantStore::Internal, software::kVeyraMigrationVersionKey, Value());
        prefs::setValue(assistant::kAssistantPreferencesDomain, assistant::kDictationEnabledKey, Value(false));
        prefs::setValue(assistant::kGlobalPreferencesDomain, software::kSuppressDictationOptInGlobalKey, c.globalSuppress);
        VeyraMigrator migrator;
        EXPECT_EQ(migrator.dataClassName(), "com.ovrin.veyra.migrator");
        EXPECT_TRUE(migrator.performMigration());
        EXPECT_EQ(AssistantSharedPreferences::dictationIsEnabled(), c.wantDictation);
        EXPECT_EQ(shared(assistant::kSuppressDictationOptInKey), Value(c.wantSuppress));
        EXPECT_TRUE(prefs::copyValue(assistant::kGlobalPreferencesDomain, software::kSuppressDictationOptInGlobalKey).isNull());
        EXPECT_EQ(assistant::storeValue(AssistantStore::Internal, software::kVeyraMigrationVersionKey), Value("10.0"));
    }
}

TEST_F(VeyraMigratorTest, ASecondRunOnTheSameVersionChangesNoDictationSettingButATelevisionsSwitch) {
    for (bool television : {false, true}) {
        SCOPED_TRACE(television);
        setDevice("10.0", television);
        assistant::setStoreValue(AssistantStore::Internal, software::kVeyraMigrationVersionKey, Value());
        ASSERT_TRUE(VeyraMigrator().performMigration());
        prefs::setValue(assistant::kAssistantPreferencesDomain, assistant::kDictationEnabledKey, Value(false));
        prefs::setValue(assistant::kAssistantPreferencesDomain, assistant::kSuppressDictationOptInKey, Value(false));
        prefs::setValue(assistant::kGlobalPreferencesDomain, software::kSuppressDictationOptInGlobalKey, Value(true));
        ASSERT_TRUE(VeyraMigrator().performMigration());
        EXPECT_FALSE(AssistantSharedPreferences::dictationIsEnabled());
        EXPECT_EQ(shared(assistant::kSuppressDictationOptInKey), Value(television));
        EXPECT_EQ(prefs::copyValue(assistant::kGlobalPreferencesDomain, software::kSuppressDictationOptInGlobalKey), Value(true));
    }
}

TEST_F(VeyraMigratorTest, InternalValuesMoveToTheBackedUpStoreWithoutReplacingItsOwn) {
    const Value internalVoice(Value::Dictionary{{"Language", Value("fr-FR")}});
    const Value backedUpVoice(Value::Dictionary{{"Language", Value("en-GB")}, {"Gender", Value(int64_t(1))}});
    assistant::setStoreValue(AssistantStore::Internal, assistant::kOutputVoiceKey, internalVoice);
    assistant::setStoreValue(AssistantStore::BackedUp, assistant::kOutputVoiceKey, backedUpVoice);
    assistant::setStoreValue(AssistantStore::Internal, assistant::kHandsFreeModeKey, Value(int64_t(2)));
    ASSERT_TRUE(VeyraMigrator().performMigration());
    EXPECT_EQ(assistant::storeValue(AssistantStore::BackedUp, assistant::kOutputVoiceKey), backedUpVoice);
    EXPECT_TRUE(assistant::storeValue(AssistantStore::Internal, assistant::kOutputVoiceKey).isNull());
    EXPECT_EQ(assistant::storeValue(AssistantStore::BackedUp, assistant::kHandsFreeModeKey), Value(int64_t(2)));
    EXPECT_TRUE(assistant::storeValue(AssistantStore::Internal, assistant::kHandsFreeModeKey).isNull());
}

TEST_F(VeyraMigratorTest, AnInternalValueTheBackedUpStoreCannotTakeStaysInternal) {
    ASSERT_TRUE(assistant::setStoreValue(AssistantStore::Internal, assistant::kSessionLanguageKey, Value("fr-FR")));
    // Something that is no preferences file holds the backed-up store's place.
    const std::string blocked = prefs::pathForDomain(assistant::kAssistantBackedUpDomain);
    fs::create_directories(blocked + "/held");
    VeyraMigrator()._performInteralToBackedUpMigration();
    EXPECT_EQ(assistant::storeValue(AssistantStore::Internal, assistant::kSessionLanguageKey), Value("fr-FR"))
        << "the session language is in neither store";

    fs::remove_all(blocked);
    VeyraMigrator()._performInteralToBackedUpMigration();
    EXPECT_TRUE(assistant::storeValue(AssistantStore::Internal, assistant::kSessionLanguageKey).isNull());
    EXPECT_EQ(assistant::storeValue(AssistantStore::BackedUp, assistant::kSessionLanguageKey), Value("fr-FR"));
}

TEST_F(VeyraMigratorTest, WithoutAVoiceOneIsMadeForTheSessionLanguageAndADisabledAssistantForgetsIt) {
    assistant::setStoreValue(AssistantStore::BackedUp, assistant::kSessionLanguageKey, Value("en-IN"));
    ASSERT_TRUE(VeyraMigrator().performMigration());
    EXPECT_EQ(assistant::outputVoice(), (assistant::VoiceDescription{"en-GB", 0, true}));
    EXPECT_EQ(prefs::copyValue(assistant::kVoiceServicesDomain, assistant::kVoiceServicesLanguageKey), Value("en-IN"));

    ASSERT_TRUE(assistant::AssistantPreferences::setAssistantIsEnabled(false));
    prefs::setValue(software::kBootstrapSpeechDomain, software::kBootstrapSpeechKey, Value("id"));
    ASSERT_TRUE(VeyraMigrator().performMigration());
    EXPECT_FALSE(assistant::sessionLanguageCode());
    EXPECT_EQ(prefs::copyValue(software::kBootstrapSpeechDomain, software::kBootstrapSpeechKey), Value("id"));
    ASSERT_TRUE(assistant::AssistantPreferences::setAssistantIsEnabled(true));
    ASSERT_TRUE(VeyraMigrator().performMigration());
    EXPECT_TRUE(prefs::copyValue(software::kBootstrapSpeechDomain, software::kBootstrapSpeechKey).isNull());
}

TEST_F(VeyraMigratorTest, AudioFeedbackFollowsTheMuteSettingOrTheHandsFreeMode) {
    struct Case {
        Value mute, handsFree, speaker, want;
    } cases[] = {
        {Value(true), Value(), Value(), Value(int64_t(1))},
        {Value(false), Value(int64_t(2)), Value(), Value(int64_t(2))},
        {Value(), Value(int64_t(2)), Value(), Value(int64_t(3))},
        {Value(), Value(int64_t(1)), Value(), Value(int64_t(2))},
        {Value(), Value(), Value(), Value(int64_t(2))},
        {Value(true), Value(), Value(int64_t(3)), Value(int64_t(3))},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        assistant::setStoreValue(AssistantStore::BackedUp, assistant::kRespectsSystemMuteKey, c.mute);
        assistant::setStoreValue(AssistantStore::BackedUp, assistant::kHandsFreeModeKey, c.handsFree);
        assistant::setStoreValue(AssistantStore::BackedUp, assistant::kUseDeviceSpeakerForTTSKey, c.speaker);
        ASSERT_TRUE(VeyraMigrator().performMigration());
        EXPECT_EQ(assistant::storeValue(AssistantStore::BackedUp, assistant::kUseDeviceSpeakerForTTSKey), c.want);
    }
}

TEST_F(VeyraMigratorTest, ObsoleteFilesGoWithoutFollowingALink) {
    const std::string home = root_.resolve("/var/mobile");
    const std::string outside = root_.path() + "/outside";
    fs::create_directories(outside + "/dir");
    std::ofstream(outside + "/com.ovrin.assistant.token.plist") << "keep";
    std::ofstream(outside + "/dir/keep") << "keep";
    fs::create_directories(home + "/Library/Caches");
    std::ofstream(home + "/Library/Caches/com.ovrin.veyra.bundleservicecache.plist") << "x";
    // The preferences folder is a link out: nothing there is removed.
    fs::create_directories(home + "/Library");
    fs::create_symlink(outside, home + "/Library/Preferences");
    fs::create_directories(home + "/Library/Veyra/sub");
    std::ofstream(home + "/Library/Veyra/sub/f") << "x";
    fs::create_symlink(outside + "/dir", home + "/Library/Veyra/out");
    fs::create_directories(home + "/Library/Assistant/VeyraMetrics");
    ASSERT_TRUE(VeyraMigrator().performMigration());
    EXPECT_FALSE(fs::exists(home + "/Library/Caches/com.ovrin.veyra.bundleservicecache.plist"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/Library/Veyra")));
    EXPECT_FALSE(fs::exists(home + "/Library/Assistant/VeyraMetrics"));
    EXPECT_EQ(corvel::testing::readFile(outside + "/com.ovrin.assistant.token.plist"), "keep");
    EXPECT_EQ(corvel::testing::readFile(outside + "/dir/keep"), "keep");
}

}  // namespace
