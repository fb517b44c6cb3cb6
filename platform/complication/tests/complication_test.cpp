/*
 * Checks the stopwatch texts, the notice sent after a locale change, the monospaced font and the
 * chrono button's touch area. The first three call the kit's free functions directly, while the
 * button test runs on the UI fixture and creates its button through the runtime, by class and
 * selector.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/complication/complication.h"
#include "platform/ui/tests/ui_fixture.h"

using namespace platform::complication;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

// The expected texts fix the cut and the carry: 9.999 stays at 0:09.99, and 3723.456 splits into 1
// hour, 2 minutes and 3 seconds. Values such as 599.99 have no exact binary form, yet their last
// hundredth must not be lost.
TEST(DSTFormatTimeIntervalTest, StopwatchTexts) {
    struct Case {
        double interval;
        bool omitHours, fraction, pad;
        const char *text;
    } cases[] = {
        {0, true, true, false, "0:00.00"},
        {9.999, true, true, false, "0:09.99"},
        {599.99, true, true, false, "9:59.99"},
        {600, true, true, false, "10:00.00"},
        {3599.99, true, true, false, "59:59.99"},
        {3600, false, true, false, "1:00:00.00"},
        {3723.456, false, false, true, "01:02:03"},
        {-5, true, true, false, "0:00.00"},
        {std::nan(""), true, true, false, "0:00.00"},
        {INFINITY, false, false, false, "0:00:00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DSTFormatTimeInterval(c.interval, 0, c.omitHours, c.fraction, c.pad), c.text) << c.interval;
}

TEST(DSTFormatTimeIntervalTest, ALocaleChangeIsAnnounced) {
    int invalidated = 0;
    // Makes one text first, so that the formatter is already in use when the locale changes.
    DSTFormatTimeInterval(1, 0, true, true, false);
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(DSTFormatTimeIntervalCacheInvalidateNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &) { ++invalidated; });
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(QFCurrentLocaleDidChangeNotification, nullptr);
    platform::notify::Center::defaultCenter().removeObserver(token);
    // One locale change must bring exactly one notice.
    EXPECT_EQ(invalidated, 1);
}

TEST(DSTFontTest, MonospacedNumbersKeepSizeAndWeight) {
    auto thin = UIFont::systemFontOfSizeWeight(40, UIFontWeightThin);
    auto mono = DSTFontWithMonospacedNumbers(thin);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->pointSize(), 40);
    EXPECT_EQ(mono->descriptor().weight_, UIFontWeightThin);
    EXPECT_FALSE(DSTFontWithMonospacedNumbers(nullptr));
}

class ChronoButtonTest : public UITestCase {};

TEST_F(ChronoButtonTest, TheTouchAreaReachesPastTheButton) {
    auto button = make<DSTUIChronoButton>(DSTUIChronoButton::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, {26, 26}});
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->pointInsideWithEvent({-15, 13}, nullptr));
    // Insets of -20 stretch the 26-point square to run from -20 to 46 on both axes, so 41 is
    // inside and 47 is not.
    button->setTouchEdgeInsets({-20, -20, -20, -20});
    EXPECT_TRUE(button->pointInsideWithEvent({-15, 13}, nullptr));
    EXPECT_TRUE(button->pointInsideWithEvent({13, 41}, nullptr));
    EXPECT_FALSE(button->pointInsideWithEvent({13, 47}, nullptr));
    button->setColor(UIColor::systemGreenColor());
    EXPECT_EQ(button->layer()->backgroundColor(), UIColor::systemGreenColor());
}

}  // namespace
