#include <gtest/gtest.h>

#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "companion/setup/views/overlay_views.h"
#include "companion/setup/views/shared_views.h"
#include "platform/ui/tests/ui_fixture.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

class SetupViews : public UITestCase {};

TEST_F(SetupViews, CentredTextLabelsNeedTheirTexts) {
    EXPECT_FALSE(newKWCenteredTextLabelWithTitleText("", "text"));
    EXPECT_FALSE(newKWCenteredTextLabelWithTitleText("title", ""));
    EXPECT_FALSE(newKWCenteredTextLabelWithTextFontSizeLineHeightMultipleLabelInsets("", 15, 1, {}));
    auto label = newKWCenteredTextLabelWithTitleText("Connect to Power", "Place the device on its charger.");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Connect to Power\nPlace the device on its charger.");
    EXPECT_FALSE(label->isEditable());
    EXPECT_FALSE(label->isSelectable());
    EXPECT_EQ(label->textContainerInset(), (UIEdgeInsets{2, 4, 0, 4}));
    ASSERT_GE(label->attributedText()->runs().size(), 2u);
    auto plain = newKWCenteredTextLabelWithTextFontSizeLineHeightMultipleLabelInsets("Hello", 14, 1.1f, {1, 2, 3, 4});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->lineFragmentPadding(), 0);
    EXPECT_FALSE(plain->usesFontLeading());
}

TEST_F(SetupViews, TwoRemindersTwoSecondsApartHoldTheOverlayUntilTwoAndAHalfAfterTheSecond) {
    auto registry = std::make_shared<testing::FakeRegistry>();
    auto advertising = KWAdvertisingController::createWithRegistry(registry, KWOutOfBandKeyManager::create());
    auto flow = SetupController::createWithPairing(registry, advertising, nullptr);
    flow->run();
    flow->remindUserToContinueOnCompanion(nullptr);
    auto reminder = std::static_pointer_cast<KWContinueOnCompanionView>(flow->continueOnCompanionView());
    ASSERT_TRUE(reminder);
    advance(2);
    flow->remindUserToContinueOnCompanion(nullptr);
    EXPECT_EQ(flow->continueOnCompanionView(), reminder);  // made once
    advance(2.4);
    EXPECT_EQ(reminder->alpha(), 1);
    EXPECT_FALSE(reminder->backdropView()->isHidden());
    advance(0.5);
    EXPECT_EQ(reminder->alpha(), 0);
    EXPECT_TRUE(reminder->backdropView()->isHidden());

    flow->hideUIForObliteration();
    auto spinner = runtime::cast<KWResetDeviceSpinnerView>(Id(flow->window()->subviewList().back()));
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->activityIndicator()->isAnimating());
    EXPECT_EQ(spinner->frame(), flow->window()->bounds());
}

}  // namespace
}  // namespace companion
