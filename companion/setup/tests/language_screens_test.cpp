// The table screen base, the crown orientation and the placeholder screens.

#include <gtest/gtest.h>

#include <thread>

#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/language/kw_placeholder_view_controller.h"
#include "companion/setup/language/kw_setup_orientation_controller.h"
#include "companion/setup/language/welko_table_view_controller.h"
#include "companion/setup/tests/language_test_support.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/log/log.h"
#include "platform/pairing/tr_constants.h"
#include "platform/shell/shell.h"

namespace screenstest {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::Id;

// Thirty rows in one section, titled "" above and below.
class ThirtyRows : public companion::WelkoTableViewController {
  public:
    // Binds the class to the runtime under its own name, with WelkoTableViewController as its
    // parent, so that the test can make it through runtimeClass() and "init" like any other
    // screen.
    PLATFORM_RUNTIME_CLASS(ThirtyRows, companion::WelkoTableViewController)
    int64_t sections(const Id &) { return 1; }
    // Thirty rows are there to give the table more content than it can show at once, so that a
    // drag has something to scroll.
    int64_t rows(const Id &, int64_t) { return 30; }
    // A new cell for each call, with no reuse identifier to queue it under. The tests look at
    // headers and scrolling, not at what the cells hold.
    Id cell(const Id &, const Id &) {
        return make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t(0), std::string());
    }
    // One method answers for both the header and the footer title. Since both get the same empty
    // string, the different outcome for header and footer in the test below can't come from the
    // title.
    std::string title(const Id &, int64_t) { return {}; }
    // Registered for headers only. There is no footer counterpart, so section 0 has a header of
    // height 13 and no height of its own for a footer.
    platform::ui::CGFloat headerHeight(const Id &, int64_t) { return 13; }
};
// The table asks by selector, so a method counts only once it is bound to the name here. The title
// method is bound twice, once for each end of the section.
PLATFORM_RUNTIME_REGISTER(ThirtyRows) {
    c.method<&ThirtyRows::sections>("numberOfSectionsInTableView:");
    c.method<&ThirtyRows::rows>("tableView:numberOfRowsInSection:");
    c.method<&ThirtyRows::cell>("tableView:cellForRowAtIndexPath:");
    c.method<&ThirtyRows::title>("tableView:titleForHeaderInSection:");
    c.method<&ThirtyRows::title>("tableView:titleForFooterInSection:");
    c.method<&ThirtyRows::headerHeight>("tableView:heightForHeaderInSection:");
}

}  // namespace screenstest

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

class TableScreenTest : public testing::LanguageTestCase {
  protected:
    // Puts the screen up as the app would: the root controller is set before the window becomes
    // visible, and settle() then lets pending work finish, so that the tests look at a screen that
    // has fully appeared.
    void show(const std::shared_ptr<UIViewController> &vc) {
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->setRootViewController(vc);
        window->makeKeyAndVisible();
        input::settle();
    }
    // Held by the fixture so that the window outlives show() and lasts for the whole test.
    std::shared_ptr<UIWindow> window;
};

TEST_F(TableScreenTest, AnEmptyHeaderTitleStillGetsAHeaderViewAndAnEmptyFooterNone) {
    auto screen = make<screenstest::ThirtyRows>(screenstest::ThirtyRows::runtimeClass(), "init"_sel);
    show(screen);
    Id table = screen->tableView();
    // Sent by selector with the table and section 0, the way the table itself would ask its
    // delegate. The cast gives null for a view of another class, which the next line would catch.
    auto header = runtime::cast<KUICTableHeaderFooterView>(send<Id(Id, int64_t)>(screen, "tableView:viewForHeaderInSection:"_sel, table, 0));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(), "");
    EXPECT_TRUE(header->isSectionHeader());
    EXPECT_EQ(header->tableView(), table);
    EXPECT_FALSE(send<Id(Id, int64_t)>(screen, "tableView:viewForFooterInSection:"_sel, table, 0));
    // The list takes the crown while shown.
    EXPECT_EQ(UIResponder::currentFirstResponder(), table);
    // One flash for one appearance; a second would mean that the appearance code ran twice.
    EXPECT_EQ(screen->tableView()->_indicatorFlashes(), 1);
    EXPECT_EQ(screen->tableView()->frame(), screen->containerView()->bounds());
}

TEST_F(TableScreenTest, ADragBesideTheTableScrollsIt) {
    auto screen = make<screenstest::ThirtyRows>(screenstest::ThirtyRows::runtimeClass(), "init"_sel);
    show(screen);
    const CGRect bounds = screen->containerView()->bounds();
    // The table keeps to the top half: a drag in the bottom half is beside it.
    screen->tableView()->setFrame(CGRectMake(0, 0, bounds.size.width, bounds.size.height / 2));
    // The start is at nine tenths of the height and the drag goes up by 60. With a height of 200
    // the table ends at 100 and the drag runs from 180 to 120, so both ends stay below the table.
    const CGFloat x = bounds.size.width / 2, y = bounds.size.height * 0.9f;
    ASSERT_TRUE(input::drag(CGPointMake(x, y), CGPointMake(x, y - 60)));
    // The finger moves up, so the content follows and the offset grows from 0.
    EXPECT_GT(screen->tableView()->contentOffset().y, 0);
    // A tap there is no drag.
    EXPECT_TRUE(input::tap(CGPointMake(x, y)));
}

TEST_F(TableScreenTest, ClearingTheOrientationIsNotAnimated) {
    auto orientation = shell::WHLSDeviceOrientation::sharedDeviceOrientation();
    // Puts the device in the inverted, animated state first. Both flags are then true, and the
    // checks after the clearing can fail if it leaves either one alone.
    KWSetupOrientationController::sharedOrientationController().setCrownOrientationRight(false);
    EXPECT_TRUE(orientation->isInverted());
    EXPECT_TRUE(orientation->_lastSetAnimated());
    // Made after the set-up call, so that the message looked for below belongs to the clearing.
    log::MemorySink sink;
    KWSetupOrientationController::sharedOrientationController().clearOrientation();
    EXPECT_FALSE(orientation->isInverted());
    EXPECT_FALSE(orientation->_lastSetAnimated());
    EXPECT_TRUE(sink.contains("Clearing Saved Device Orientation"));
}

class PlaceholderTest : public testing::LanguageTestCase {
  protected:
    // The placeholder classes are registered before any test body runs, because the tests find
    // them by name through classFromString.
    void SetUp() override {
        LanguageTestCase::SetUp();
        KWRegisterPlaceholderClasses();
        registry = std::make_shared<testing::FakeRegistry>();
        flow = SetupController::createWithPairing(registry, nullptr, nullptr);
        // The handler only counts, so the test process carries on after a suspension.
        flow->setSuspendHandler([this] { ++suspended; });
    }
    // Releases the flow before the base class takes down the UI fixture and the shared state set
    // up under it.
    void TearDown() override {
        flow.reset();
        LanguageTestCase::TearDown();
    }
    std::shared_ptr<testing::FakeRegistry> registry;
    std::shared_ptr<SetupController> flow;
    int suspended = 0;
};

TEST_F(PlaceholderTest, APlaceholderIsBlankAndTheNextScreenHasNoBackButton) {
    flow->run();
    // Making an instance is two steps, as for the other runtime classes: createInstance allocates,
    // "init" initialises, and the object that init returns is the one to keep.
    Id placeholder = runtime::classFromString("KWTermsViewController")->createInstance();
    placeholder = send<Id>(placeholder, "init"_sel);
    flow->_pushWelkoController(placeholder);
    // Lets the push finish before the next transition begins.
    advance(1);
    EXPECT_EQ(runtime::cast<KWPlaceholderViewController>(placeholder)->titleLabel()->text(), "");
    Id next = send<Id>(runtime::classFromString("KWWristViewController")->createInstance(), "init"_sel);
    flow->_transitionFromWelkoControllerToWelkoController(placeholder, next);
    advance(1);
    EXPECT_EQ(flow->nav()->topViewController(), next);
    // The new top screen offers no button that would lead back to the blank placeholder.
    EXPECT_FALSE(runtime::cast<UIViewController>(next)->navigationItem()->leftBarButtonItem());
    // Sent to the class and not to an instance, so the question can be asked before a screen is
    // made.
    EXPECT_TRUE(send<bool>(runtime::classFromString("KWUnknownViewController"), "controllerNeedsToRun"_sel));
}

TEST_F(PlaceholderTest, TheUpdateScreenSuspendsTheAppInStateFourOnly) {
    // Posts what the registry would: no sender, and the state in the payload under the registry's
    // own key.
    auto post = [](int64_t state) {
        notify::Center::defaultCenter().post(
            pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification, nullptr,
            Value(Value::Dictionary{{pairing::TRPairedDeviceRegistryCompatibilityStateKey, Value(state)}}));
    };
    // The registry is already in state 4 when the screen is made, so init alone has to end the
    // flow.
    registry->compatibility_ = 4;
    Id first = send<Id>(KWUpdateViewController::runtimeClass()->createInstance(), "init"_sel);
    EXPECT_TRUE(flow->welkoDone());  // at once, without a notification
    // The first flow is done for good, so the second half needs a new one. The suspend handler
    // belongs to the controller and must be set again.
    flow = SetupController::createWithPairing(registry, nullptr, nullptr);
    flow->setSuspendHandler([this] { ++suspended; });
    // With state 2 at init nothing is suspended yet, and the outcome depends on the notifications
    // alone.
    registry->compatibility_ = 2;
    // Kept in a local to the end of the test, so that the screen is still there to hear the posts.
    Id screen = send<Id>(KWUpdateViewController::runtimeClass()->createInstance(), "init"_sel);
    log::MemorySink sink;
    // State 3 shows that the notification arrives, since it is logged, and that it doesn't end the
    // flow.
    post(3);
    advance(0.1);
    EXPECT_TRUE(sink.contains("Entered Compatibility State 3"));
    EXPECT_FALSE(flow->welkoDone());
    post(4);
    advance(0.1);
    EXPECT_TRUE(flow->welkoDone());
}

// The registry posts on its own queue: the suspension is the main thread's.
TEST_F(PlaceholderTest, TheUpdateScreenSuspendsOnTheMainThreadWhenTheRegistryPostsElsewhere) {
    registry->compatibility_ = 2;
    Id screen = send<Id>(KWUpdateViewController::runtimeClass()->createInstance(), "init"_sel);
    // The payload matches the one in the test above; only the posting thread differs.
    std::thread registryQueue([] {
        notify::Center::defaultCenter().post(
            pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification, nullptr,
            Value(Value::Dictionary{{pairing::TRPairedDeviceRegistryCompatibilityStateKey, Value(int64_t(4))}}));
    });
    // After the join the post has been delivered in full. The flow is still not done at that
    // point, which shows that the suspension was left to the main queue and not run on the posting
    // thread.
    registryQueue.join();
    EXPECT_FALSE(flow->welkoDone());
    // Runs what the post queued for the main thread; only now may the flow be done.
    testing::drainMain();
    EXPECT_TRUE(flow->welkoDone());
}

}  // namespace
}  // namespace companion
