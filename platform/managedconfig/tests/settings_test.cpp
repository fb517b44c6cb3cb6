// Numeric settings kept beside the boolean ones in the settings file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

using platform::Value;

TEST(ManagedConfigurationSettings, NumericSettingsAreKeptBesideTheBooleanOnes) {
    corvel::testing::TempRoot root;
    namespace mc = platform::managedconfig;
    // Both settings are written before either is read, so a second write that dropped the first
    // would show.
    ASSERT_TRUE(mc::setValueForSetting(mc::MCSettingPasscodeKeyboardComplexity, Value(1)));
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeatureActivityContinuationAllowed, false));
    EXPECT_EQ(mc::effectiveValueForSetting(mc::MCSettingPasscodeKeyboardComplexity), Value(1));
    EXPECT_EQ(mc::effectiveBoolValueForSetting(mc::MCFeatureActivityContinuationAllowed), std::optional<bool>(false));
    // The number 1 is not read as true: asked for as a boolean, a numeric setting has no answer.
    EXPECT_FALSE(mc::effectiveBoolValueForSetting(mc::MCSettingPasscodeKeyboardComplexity));
    // Passing no value takes the setting away, after which it reads as a null value.
    ASSERT_TRUE(mc::setValueForSetting(mc::MCSettingPasscodeKeyboardComplexity, std::nullopt));
    EXPECT_TRUE(mc::effectiveValueForSetting(mc::MCSettingPasscodeKeyboardComplexity).isNull());
}

// The control names the setting it sets: the empty word is bad use, and
// nothing is kept under it.
TEST(ManagedConfigurationSettings, TheControlSetsNoSettingOfNoName) {
    using namespace std::chrono_literals;
    corvel::testing::TempRoot root;
    const std::string output = root.path() + "/managedconfigctl.txt";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"set", "", "true"}, {"set", "", "3"}, {"get", ""}, {"remove", ""}}) {
        SCOPED_TRACE(args[0]);
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_MANAGEDCONFIGCTL_PATH, args);
        const auto status = child.wait(30s);
        // The wait may end without a status, and a child ended by a signal has no exit code, so
        // both are ruled out before the code is read; the child's output is shown on failure.
        ASSERT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and the usage text that follows may change freely.
        EXPECT_EQ(corvel::testing::readFile(output).rfind("corvel-managedconfigctl: a setting needs a name\nusage: ", 0),
                  0u);
    }
    // Asked in this process as well, to show that neither of the "set" runs stored a value under
    // the empty name.
    EXPECT_TRUE(platform::managedconfig::effectiveValueForSetting("").isNull());
}

// A settings folder whose files cannot even be looked at (here a link to
// itself) answers nothing and takes no write; it never throws.
TEST(ManagedConfigurationSettings, AFolderThatCannotBeLookedAtAnswersNothing) {
    corvel::testing::TempRoot root;
    namespace mc = platform::managedconfig;
    // Holds the path of the settings file itself; the folder is its parent path.
    const std::filesystem::path folder = platform::paths::resolve(mc::kSettingsFile);
    // Stops one level above the folder, because the link made next needs that name to be free.
    std::filesystem::create_directories(folder.parent_path().parent_path());
    // The link's target is its own path, so looking up anything below it fails with ELOOP rather
    // than with "no such file", which could pass for settings never written.
    ASSERT_EQ(::symlink(folder.parent_path().c_str(), folder.parent_path().c_str()), 0);
    EXPECT_FALSE(mc::effectiveBoolValueForSetting(mc::kAllowHealthDataSubmission));
    EXPECT_TRUE(mc::effectiveValueForSetting(mc::MCSettingPasscodeKeyboardComplexity).isNull());
    // With no settings to go by, pairing falls back to asking the user.
    EXPECT_EQ(mc::hostMayPairWithOptions(Value(), Value()), mc::kHostMayPairWithPrompt);
    // The parameters come back as a dictionary even here, while a client's restrictions below come
    // back null; callers see two different forms of "nothing".
    EXPECT_TRUE(mc::parametersForSettingsByType().isDictionary());
    EXPECT_TRUE(mc::restrictionDictionaryForClient("type", "uuid").isNull());
    platform::Error error;
    EXPECT_FALSE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true, &error));
    EXPECT_FALSE(error.domain().empty());
    EXPECT_FALSE(mc::setParametersForSettingsByType(
        Value(Value::Dictionary{{mc::MCRestrictedBoolKey, Value(Value::Dictionary{})}}), &error));
}

// A file that is there but cannot be read is not taken for an empty one:
// the change is refused and what the file holds stays.
TEST(ManagedConfigurationSettings, AChangeToAFileThatCannotBeReadIsRefusedAndTheFileKept) {
    corvel::testing::TempRoot root;
    namespace mc = platform::managedconfig;
    // The two values differ in their inner key, so a change that replaced the first or merged with
    // it would no longer compare equal to it.
    const Value byType(Value::Dictionary{{mc::MCRestrictedBoolKey, Value(Value::Dictionary{{"a", Value(true)}})}});
    const Value otherByType(Value::Dictionary{{mc::MCRestrictedBoolKey, Value(Value::Dictionary{{"b", Value(true)}})}});
    // Both calls use the same client type and UUID, so the second is a change to the entry the
    // first one made.
    auto restrict = [](const Value &restrictions, platform::Error *error) {
        return mc::applyRestrictionDictionaryClientTypeClientUUIDLocalizedClientDescriptionLocalizedWarningMessageOutRestrictionChangedOutEffectiveSettingsChangedOutError(
            restrictions, "type", "uuid", std::nullopt, std::nullopt, nullptr, nullptr, error);
    };
    // For one file: first writes it, change must be refused while it is unreadable, and firstStays
    // tells whether the first write still reads back.
    struct Case {
        const char *file;
        std::function<bool(platform::Error *)> first, change;
        std::function<bool()> firstStays;
    };
    const Case cases[] = {
        {mc::kSettingsFile,
         [](platform::Error *e) { return mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true, e); },
         [](platform::Error *e) { return mc::setValueForSetting(mc::MCSettingPasscodeKeyboardComplexity, Value(2), e); },
         [] { return mc::effectiveBoolValueForSetting(mc::kAllowHealthDataSubmission) == std::optional<bool>(true); }},
        {mc::kParametersFile, [&](platform::Error *e) { return mc::setParametersForSettingsByType(byType, e); },
         [&](platform::Error *e) { return mc::setParametersForSettingsByType(otherByType, e); },
         [&] { return mc::parametersForSettingsByType() == byType; }},
        {mc::kClientRestrictionsFile, [&](platform::Error *e) { return restrict(byType, e); },
         [&](platform::Error *e) { return restrict(otherByType, e); },
         [&] { return mc::restrictionDictionaryForClient("type", "uuid") == byType; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Must succeed before the chmod, since it creates the file whose mode is changed.
        ASSERT_TRUE(c.first(nullptr));
        const std::string path = platform::paths::resolve(c.file);
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        {
            corvel::testing::FileModesHold hold;
            platform::Error error;
            EXPECT_FALSE(c.change(&error));
            EXPECT_FALSE(error.domain().empty());
        }
        // Readable again before the check: firstStays goes through the ordinary getters, which
        // need to read the file.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        EXPECT_TRUE(c.firstStays());
    }
}
