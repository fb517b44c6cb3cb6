// Numeric settings kept beside the boolean ones in the settings file.

#include <gtest/gtest.h>

#include "platform/managedconfig/managed_config.h"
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
