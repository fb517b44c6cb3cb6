/*
 * Drives the inspector against the sample app and against small view trees built by hand. Each
 * test makes an Inspector on a root first and then acts, since it counts notifications only from
 * its creation on. What is read is compared as spoken strings of label, value and traits, while
 * actions are checked by their effect on the app's own controllers. The app's transitions need
 * input::settle or advance before their result is read.
 */
#include "platform/accessibility/inspector.h"

#include <gtest/gtest.h>

#include "platform/ui/tests/ui_fixture.h"
#include "tests/ui_sample/sample_app.h"

using namespace platform::ui;
using namespace platform::accessibility;
using namespace platform::runtime::literals;

namespace {

// Stands in as the code of the custom action's selector. It answers true so that
// performCustomAction reports the action as taken.
bool addPlaceAction(platform::runtime::QFObject *self, const platform::runtime::Id &) {
    platform::runtime::send<void>(self, "addPlace"_sel);
    return true;
}

class InspectorOnSample : public UITestCase {
  protected:
    // Launches the sample app and lets it settle, so the first screen is in place before a test
    // reads it. The delegate gives the tests the navigation stack to check against.
    std::shared_ptr<sample::SampleAppDelegate> launch() {
        sample::registerSampleApp();
        auto app = UIApplication::launch("", "SampleAppDelegate");
        input::settle();
        return platform::runtime::cast<sample::SampleAppDelegate>(app->delegate());
    }
};

TEST_F(InspectorOnSample, ReadsTheTableRowsInOrderAndActivatesOne) {
    auto delegate = launch();
    Inspector inspector(UIApplication::sharedApplication()->keyWindow());
    // The app holds six places, yet four are expected: rows that are not on screen are not read,
    // though the count in each label still covers all six.
    std::vector<std::string> expected = {"Home, 1 of 6", "Harbour, 2 of 6", "Lighthouse, 3 of 6", "Market, 4 of 6"};
    EXPECT_EQ(inspector.spokenElements(), expected) << "the rows on screen, top down";

    ASSERT_TRUE(inspector.focusFirst());
    ASSERT_TRUE(inspector.moveNext());
    EXPECT_EQ(inspector.focused()->label, "Harbour, 2 of 6");
    ASSERT_TRUE(inspector.activate()) << "a row declines, so the default tap selects it";
    auto detail = platform::runtime::cast<sample::SampleDetailController>(delegate->navigation()->topViewController());
    ASSERT_NE(detail, nullptr);
    advance(1);
    input::settle();
    // At least one, not exactly one: the test fixes that the push was announced, not how often.
    EXPECT_GE(inspector.screenChanges(), 1u) << "a new screen was announced";
    EXPECT_FALSE(inspector.focused().has_value()) << "the reader starts over on a new screen";

    // "Alerts off" is a text of its own beside the switch, which reads as label "Alerts" with
    // value 0. As focusLabel wants the whole label, "Alerts" below finds the switch and not the
    // text.
    std::vector<std::string> detailScreen = {"Harbour [staticText]", "Alerts off [staticText]", "Alerts, 0 [button]",
                                             "Done [button]"};
    EXPECT_EQ(inspector.spokenElements(), detailScreen);
    // The switch takes activation itself.
    ASSERT_TRUE(inspector.focusLabel("Alerts"));
    ASSERT_TRUE(inspector.activate());
    EXPECT_TRUE(detail->alertSwitch()->isOn());
    // The focus stays on the switch while its value goes from 0 to 1: focused() describes the
    // element as it is now, not as it was when focused.
    EXPECT_EQ(inspector.focused()->value, "1");
    // Escape goes back up the navigation stack.
    ASSERT_TRUE(inspector.escape());
    advance(1);
    // One controller left means the detail screen was popped and the list is on top again.
    EXPECT_EQ(delegate->navigation()->stack().size(), 1u);
}

TEST_F(InspectorOnSample, ScrollingHiddenModalAndCustomActions) {
    auto delegate = launch();
    auto list = platform::runtime::cast<sample::SampleListController>(delegate->navigation()->topViewController());
    Inspector inspector(list->tableView());
    ASSERT_TRUE(inspector.focusFirst());
    // Scrolling up brings the later rows in, hence the announcement of page 2.
    ASSERT_TRUE(inspector.scroll(kScrollDirectionUp));
    ASSERT_FALSE(inspector.announcements().empty());
    EXPECT_EQ(inspector.announcements().back(), "Page 2 of 2");
    input::settle();
    // The last row of all, "Station, 6 of 6", can be read only now that the table has scrolled;
    // the first test stops at row 4.
    EXPECT_EQ(inspector.elements().back().label, "Station, 6 of 6");

    // Explicit elements, hidden and modal ones.
    auto container = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 100));
    // The frames contradict the array on purpose of the check: a lies at y 50 and comes first in
    // the list, b lies at y 0 and comes second. Sorting by frame would read "first" before
    // "second".
    auto a = std::make_shared<ViewSpeakElement>();
    a->initWithAccessibilityContainer(container);
    a->setAccessibilityLabel("second");
    a->setAccessibilityFrame(CGRectMake(0, 50, 10, 10));
    auto b = std::make_shared<ViewSpeakElement>();
    b->initWithAccessibilityContainer(container);
    b->setAccessibilityLabel("first");
    b->setAccessibilityFrame(CGRectMake(0, 0, 10, 10));
    container->setAccessibilityElements(platform::ui::arrayOf({a, b}));
    Inspector explicitOrder(container);
    EXPECT_EQ(explicitOrder.spokenElements(), (std::vector<std::string>{"second", "first"})) << "their own order";

    auto host = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 100));
    auto behind = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 20));
    behind->setText("behind");
    // The sheet starts at y 40, below "behind" at 0 and "secret" at 30. While it is modal, its two
    // siblings are dropped; otherwise the three are read by their y.
    auto sheet = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 40, 100, 60));
    auto onSheet = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 20));
    onSheet->setText("on sheet");
    sheet->addSubview(onSheet);
    sheet->setAccessibilityViewIsModal(true);
    auto secret = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 30, 50, 20));
    secret->setText("secret");
    host->addSubview(behind);
    host->addSubview(secret);
    host->addSubview(sheet);
    Inspector modal(host);
    EXPECT_EQ(modal.spokenElements(), (std::vector<std::string>{"on sheet [staticText]"}));
    // The same inspector is asked again after the flags change, which works because it walks the
    // tree afresh for each reading.
    sheet->setAccessibilityViewIsModal(false);
    secret->setAccessibilityElementsHidden(true);
    EXPECT_EQ(modal.spokenElements(), (std::vector<std::string>{"behind [staticText]", "on sheet [staticText]"}));

    // A custom action sends its selector to its target.
    auto action = std::make_shared<ViewSpeakCustomAction>();
    // The action only names its target and selector. The list controller's class gets code for
    // that selector from replaceMethod just below, before the action is performed.
    action->initWithNameTargetSelector("Add Place", list, "_axAddPlace:");
    platform::runtime::replaceMethod(sample::SampleListController::runtimeClass(), "_axAddPlace:"_sel,
                                     platform::runtime::Implementation::ofInstanceMethod<&addPlaceAction>());
    behind->setAccessibilityCustomActions(platform::ui::arrayOf({action}));
    ASSERT_TRUE(modal.focusLabel("behind"));
    EXPECT_EQ(modal.focused()->customActions, (std::vector<std::string>{"Add Place"}));
    EXPECT_TRUE(modal.performCustomAction("Add Place"));
    // Six places at launch and one added by the action's target, although the action hangs on a
    // label outside the list's own views.
    EXPECT_EQ(list->places().size(), 7u);
}

TEST_F(InspectorOnSample, FollowsScreenAndLayoutNotifications) {
    launch();
    Inspector inspector(UIApplication::sharedApplication()->keyWindow());
    auto focus = input::findViewWithText("Market");
    ASSERT_NE(focus, nullptr);
    ViewSpeakPostNotification(ViewSpeakLayoutChangedNotification, focus);
    // The focus goes to the very object posted, the view with the text, so its label is plain
    // "Market" and not the row's "Market, 4 of 6".
    EXPECT_EQ(inspector.focused()->label, "Market");
    // A screen change that names no element clears the focus instead of keeping the old one.
    ViewSpeakPostNotification(ViewSpeakScreenChangedNotification, nullptr);
    EXPECT_FALSE(inspector.focused().has_value());
    ViewSpeakPostNotification(ViewSpeakAnnouncementNotification, std::make_shared<platform::runtime::QFString>("Saved"));
    EXPECT_EQ(inspector.announcements(), (std::vector<std::string>{"Saved"}));
    EXPECT_EQ(inspector.screenChanges(), 1u);
    EXPECT_EQ(inspector.layoutChanges(), 1u);
    // Bit 40 has no trait name here, so it is printed as a hexadecimal number after the named
    // ones: 1 shifted by 40 is 0x10000000000.
    EXPECT_EQ(describeTraits(ViewSpeakTraitButton | ViewSpeakTraitSelected | (1ull << 40)), "button|selected|0x10000000000");
}

}  // namespace
