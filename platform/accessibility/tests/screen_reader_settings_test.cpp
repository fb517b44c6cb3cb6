// The screen reader's settings as other services read them: fractions stay
// fractions whatever the preference file holds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/accessibility/screen_reader_settings.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace platform::accessibility {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity still compares with 0 and 1, so it clamps to 1.0. Every ordered comparison with not a
// number is false, which is why that value needs a path of its own.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScreenReaderSettingsTest, AStoredFractionReadsInsideZeroToOne) {
    corvel::testing::TempRoot root;
    // The stored number goes into both keys, and volume and rate are what the getters must answer.
    // The two differ only in the last case, where each setting shows its own default.
    struct Case {
        double stored, volume, rate;
    };
    // A value that is not a number reads as the setting's default.
    for (const Case &c : {Case{0.3, 0.3, 0.3}, Case{2.0, 1.0, 1.0}, Case{-1.0, 0.0, 0.0}, Case{kInf, 1.0, 1.0},
                          Case{kNaN, 1.0, 0.5}}) {
        // Written straight to the domain, past the setters, so the clamping seen here is that of
        // the reading side.
        ASSERT_TRUE(prefs::setValue(kScreenReaderPreferencesDomain, "NarrioVolume", Value(c.stored)));
        ASSERT_TRUE(prefs::setValue(kScreenReaderPreferencesDomain, "NarrioSpeakingRate", Value(c.stored)));
        EXPECT_EQ(NarrioSettings::volume(), c.volume) << c.stored;
        EXPECT_EQ(NarrioSettings::speakingRate(), c.rate) << c.stored;
    }
}

TEST(ScreenReaderSettingsTest, AFractionThatIsNotANumberIsNotStored) {
    corvel::testing::TempRoot root;
    // Neither value is its setting's default (1.0 and 0.5), so a refused write that cleared the
    // key would show.
    ASSERT_TRUE(NarrioSettings::setVolume(0.25));
    ASSERT_TRUE(NarrioSettings::setSpeakingRate(0.75));
    EXPECT_FALSE(NarrioSettings::setVolume(kNaN));
    EXPECT_FALSE(NarrioSettings::setSpeakingRate(kNaN));
    EXPECT_EQ(NarrioSettings::volume(), 0.25);
    EXPECT_EQ(NarrioSettings::speakingRate(), 0.75);
    ASSERT_TRUE(NarrioSettings::setVolume(7.0));
    EXPECT_EQ(NarrioSettings::volume(), 1.0);
}

}  // namespace
}  // namespace platform::accessibility
