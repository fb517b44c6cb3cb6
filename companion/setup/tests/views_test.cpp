#include <gtest/gtest.h>

#include "platform/notify/center.h"

#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "companion/setup/views/battery_warning_view_controller.h"
#include "companion/setup/views/overlay_views.h"
#include "companion/setup/views/shared_views.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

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
    corvel::testing::TempRoot root;  // the advertising flow keeps networks and posts notifications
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

class DoneCounter : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DoneCounter, runtime::QFObject)
    void welkoControllerDone(const Id &) { ++done; }
    int done = 0;
};
PLATFORM_RUNTIME_REGISTER(DoneCounter) { c.method<&DoneCounter::welkoControllerDone>("welkoControllerDone:"); }

TEST_F(SetupViews, TheBatteryScreenIsDoneWhenPowerComesWhileItShows) {
    auto counter = std::static_pointer_cast<DoneCounter>(DoneCounter::runtimeClass()->createInstance());
    auto screen = make<KWBatteryLevelWarningViewController>(KWBatteryLevelWarningViewController::runtimeClass(), "init"_sel);
    screen->setDelegate(counter);
    EXPECT_FALSE(KWBatteryLevelWarningViewController::controllerNeedsToRun());
    ASSERT_TRUE(screen->view());
    ASSERT_TRUE(screen->titleLabel());
    EXPECT_EQ(screen->titleLabel()->text(), "SETUP_CONNECT_TO_POWER_TITLE\nSETUP_CONNECT_TO_POWER_MESSAGE");
    notify::Center::defaultCenter().post(KWSetupControllerBatteryWarningStateChanged);
    EXPECT_EQ(counter->done, 0);  // not on screen yet
    runtime::send<void(bool)>(screen, "viewWillAppear:"_sel, false);
    notify::Center::defaultCenter().post(KWSetupControllerBatteryWarningStateChanged);
    EXPECT_EQ(counter->done, 1);
    runtime::send<void(bool)>(screen, "viewDidDisappear:"_sel, false);
    notify::Center::defaultCenter().post(KWSetupControllerBatteryWarningStateChanged);
    EXPECT_EQ(counter->done, 1);

    auto other = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    auto nav = make<UINavigationController>(UINavigationController::runtimeClass(), "initWithRootViewController:"_sel,
                                            std::static_pointer_cast<UIViewController>(screen));
    nav->pushViewControllerAnimated(other, false);
    screen->removeFromNavHierarchyOf(nav);
    ASSERT_EQ(nav->stack().size(), 1u);
    EXPECT_EQ(nav->stack().front(), other);
}

}  // namespace
}  // namespace companion
