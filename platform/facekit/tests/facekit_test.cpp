#include <gtest/gtest.h>

#include "platform/facekit/facekit.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace platform::facekit;

namespace {

class DigitalTimeLabelTest : public UITestCase {
  protected:
    corvel::testing::TempRoot root_;
};

// The time of a new zone shows at the label's next look, not at the next
// minute.
TEST_F(DigitalTimeLabelTest, ANewZoneShowsWithinTheMinute) {
    ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
    auto label = TFKDigitalTimeLabel::labelWithOptions(1);
    const std::string newYork = label->text();
    ASSERT_FALSE(newYork.empty());
    // Half an hour off New York's whole hours in every season.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Kolkata"), 0);
    label->updateText();
    auto fresh = TFKDigitalTimeLabel::labelWithOptions(1);
    EXPECT_NE(fresh->text(), newYork);
    EXPECT_EQ(label->text(), fresh->text());
}

}  // namespace
