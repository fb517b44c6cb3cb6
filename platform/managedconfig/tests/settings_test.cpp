// Numeric settings kept beside the boolean ones in the settings file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

using platform::Value;

TEST(ManagedConfigurationSettings, NumericSettingsAreKeptBesideTheBooleanOnes) {
    corvel::testing::TempRoot root;
    namespace mc = platform::managedconfig;
    ASSERT_TRUE(mc::setValueForSetting(mc::MCSettingPasscodeKeyboardComplexity, Value(1)));
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeatureActivityContinuationAllowed, false));
    EXPECT_EQ(mc::effectiveValueForSetting(mc::MCSettingPasscodeKeyboardComplexity), Value(1));
    EXPECT_EQ(mc::effectiveBoolValueForSetting(mc::MCFeatureActivityContinuationAllowed), std::optional<bool>(false));
    EXPECT_FALSE(mc::effectiveBoolValueForSetting(mc::MCSettingPasscodeKeyboardComplexity));
    ASSERT_TRUE(mc::setValueForSetting(mc::MCSettingPasscodeKeyboardComplexity, std::nullopt));
    EXPECT_TRUE(mc::effectiveValueForSetting(mc::MCSettingPasscodeKeyboardComplexity).isNull());
}

// A settings folder whose files cannot even be looked at (here a link to
// itself) answers nothing and takes no write; it never throws.
TEST(ManagedConfigurationSettings, AFolderThatCannotBeLookedAtAnswersNothing) {
    corvel::testing::TempRoot root;
    namespace mc = platform::managedconfig;
    const std::filesystem::path folder = platform::paths::resolve(mc::kSettingsFile);
    std::filesystem::create_directories(folder.parent_path().parent_path());
    ASSERT_EQ(::symlink(folder.parent_path().c_str(), folder.parent_path().c_str()), 0);
    EXPECT_FALSE(mc::effectiveBoolValueForSetting(mc::kAllowHealthDataSubmission));
    EXPECT_TRUE(mc::effectiveValueForSetting(mc::MCSettingPasscodeKeyboardComplexity).isNull());
    EXPECT_EQ(mc::hostMayPairWithOptions(Value(), Value()), mc::kHostMayPairWithPrompt);
    EXPECT_TRUE(mc::parametersForSettingsByType().isDictionary());
    EXPECT_TRUE(mc::restrictionDictionaryForClient("type", "uuid").isNull());
    platform::Error error;
    EXPECT_FALSE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true, &error));
    EXPECT_FALSE(error.domain().empty());
    EXPECT_FALSE(mc::setParametersForSettingsByType(
        Value(Value::Dictionary{{mc::MCRestrictedBoolKey, Value(Value::Dictionary{})}}), &error));
}
