// The stand reminder in process: the provider made as the shell's plug-in
// host makes it, the shell's alert host as its delegate, responses taken
// before they would go to the health services, the test clock for the
// quick look's wait and the time-out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "notifications/activity/stand/stand_alert.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/fitness/application.h"
#include "platform/health/store.h"
#include "platform/log/log.h"
#include "platform/medialib/system_sounds.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/plugin_host.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

using namespace platform::runtime::literals;
using health::VKAlertAnalyticsRecorder;
using health::VKCoachingAlertResponse;
using shell::WUISAlertHost;
using platform::ui::make;
namespace systemsounds = platform::medialib::systemsounds;

// Seconds on the reference-date scale that the alert's timeout uses, read from the test clock, so
// it moves on with advance(). Tests build timeouts from it: now() + 540 is nine minutes ahead.
double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

// A test calls start(), then show(), moves time with advance() and settles the queued work before
// it looks at shown() or responses(). Checks made before settling could see work that has not run
// yet.
class StandAlertTest : public UITestCase {
  protected:
    // The shell, the list of played sounds and the analytics records are shared by the whole
    // process. They are emptied before each test so that exact counts, such as two records, do not
    // take in what an earlier test left.
    void SetUp() override {
        UITestCase::SetUp();
        shell::resetShell();
        systemsounds::resetForTesting();
        VKAlertAnalyticsRecorder::_reset();
    }
    void TearDown() override {
        // The response handler uses mutex_ and responses_, which are declared after provider_ and
        // so are destroyed before it. Dropping the provider here lets it go while both still
        // exist.
        provider_.reset();
        host_.reset();
        // The hook variable and the layout direction outlive the fixture too, so both go back to
        // their off state for the next test.
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        shell::WHLSUITriggerRegistration::sharedInstance()->_reset();
        shell::resetShell();
        ui::UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
        UITestCase::TearDown();
    }
    // May be called more than once in a test: each call replaces the host and the provider, but
    // responses_ keeps what was collected before.
    void start(bool doNotDisturb = false) {
        host_ = std::make_shared<shell::ShellPluginHost>();
        provider_ = platform::runtime::cast<FLAlertProvider>(host_->adopt(FLAlertProvider::runtimeClass()));
        ASSERT_TRUE(provider_);
        // The handler collects each response in order. The lock lets it run on another thread than
        // the one that calls responses().
        provider_->_setResponseHandlerForTesting([this](const VKCoachingAlertResponse &r) {
            std::lock_guard lock(mutex_);
            responses_.push_back(r);
        });
        // A new provider holds alerts back until it gets this call. With doNotDisturb true the
        // call is left out, and a later show() is answered as failed without an alert.
        if (!doNotDisturb) provider_->observerNoteAlertBehaviorOverridesChanged(nullptr, 0);
        ui::input::settle();
    }
    // Asks for an alert for a user without a wheelchair and without an experiment, then settles,
    // so the activation has had its turn on return. Tests that need requests still waiting in the
    // queue call the provider directly instead.
    void show(int64_t type, double timeout, int64_t active = 1, int64_t total = 3) {
        provider_->showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
            type, timeout, active, total, false, std::nullopt);
        ui::input::settle();
    }
    // Asks the shell's shared host, not the provider, so it tells what is really up. The result is
    // null when no alert is active, which is how the tests see that one has ended.
    std::shared_ptr<FLSedentaryAlertViewController> shown() const {
        return platform::runtime::cast<FLSedentaryAlertViewController>(WUISAlertHost::sharedHost()->activeAlert());
    }
    // Returns a copy made under the lock, so a test can go through it while more responses arrive.
    std::vector<VKCoachingAlertResponse> responses() {
        std::lock_guard lock(mutex_);
        return responses_;
    }
    // The dismiss reason sits in the response's first action. An alert that never had a visible
    // date gives a response without actions, read here as -1 so that it cannot match a real
    // reason.
    static int64_t reasonOf(const VKCoachingAlertResponse &r) {
        return r.actions.empty() ? -1 : r.actions.front().dismissReason;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<shell::ShellPluginHost> host_;
    std::shared_ptr<FLAlertProvider> provider_;
    std::mutex mutex_;
    std::vector<VKCoachingAlertResponse> responses_;
};

TEST_F(StandAlertTest, TextsByTypeFollowTheWheelchairSettingAndTheWonHourCount) {
    using E = FLActivityAlertTextColorAndLocalizationEntity;
    EXPECT_EQ(E::localizedTitleForAlertTypeWheelchairUser(1, false), "SEDENTARY_REMINDER_TITLE");
    EXPECT_EQ(E::localizedTitleForAlertTypeWheelchairUser(1, true), "SEDENTARY_REMINDER_TITLE_WHEELCHAIR");
    // Types 2 and 3 keep one title even for a wheelchair user; of the three, type 1 is the one
    // shown here with a title of its own for that setting.
    EXPECT_EQ(E::localizedTitleForAlertTypeWheelchairUser(2, true), "SEDENTARY_ACTIVE_REMINDER_TITLE");
    EXPECT_EQ(E::localizedTitleForAlertTypeWheelchairUser(3, true), "SEDENTARY_CONGRATULATORY_TITLE");
    // An unknown type gives an empty text, not a key or a failure; the subtitle and the body below
    // do the same.
    EXPECT_EQ(E::localizedTitleForAlertTypeWheelchairUser(9, false), "");
    EXPECT_EQ(E::localizedSubtitleForAlertTypeWheelchairUser(3, true), "SEDENTARY_REMINDER_SUBTITLE_WHEELCHAIR");
    EXPECT_EQ(E::localizedSubtitleForAlertTypeWheelchairUser(0, true), "");
    // The empty dictionary is enough here: the body for type 2 does not depend on the hour count.
    EXPECT_EQ(E::localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(2, Value::dictionary(), true),
              "SEDENTARY_ACTIVE_REMINDER_TEXT_WHEELCHAIR");
    Value info = Value::dictionary();
    // For type 3 the count chooses the body: 1 gives the first-hour text, 4 the non-first one. The
    // wheelchair setting then adds its suffix to the chosen key.
    info.set(kFLAlertProviderActiveHourCount, int64_t{1});
    EXPECT_EQ(E::localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(3, info, false), "SEDENTARY_FIRST_HOUR_WON_ALERT");
    info.set(kFLAlertProviderActiveHourCount, int64_t{4});
    EXPECT_EQ(E::localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(3, info, true),
              "SEDENTARY_NON_FIRST_HOUR_WON_ALERT_WHEELCHAIR");
    EXPECT_EQ(E::localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(7, info, true), "");
    EXPECT_TRUE(E::colorForSubtitleForAlertType(1));
    EXPECT_FALSE(E::colorForSubtitleForAlertType(4));
}

TEST_F(StandAlertTest, IconsAreGradientCirclesSizedByDeviceVariant) {
    for (int64_t variant : {1, 0}) {
        // The variant is set before the controller is made, so the icons are measured for the
        // right device. Variant 1 expects 98 for the quick look and 44 for the long look, variant
        // 0 expects 86 and 40.
        ui::setDeviceVariant(variant);
        auto vc = make<FLSedentaryAlertViewController>(FLSedentaryAlertViewController::runtimeClass(), "init"_sel);
        vc->setAlertType(2);
        auto quick = platform::runtime::cast<ui::UIImage>(vc->iconForHeaderView(nullptr));
        auto longLook = platform::runtime::cast<ui::UIImage>(vc->longLookIconForHeaderView(nullptr));
        ASSERT_TRUE(quick && longLook);
        EXPECT_EQ(quick->size().width, variant == 1 ? 98 : 86);
        EXPECT_EQ(longLook->size().height, variant == 1 ? 44 : 40);
        // Type 5 is not a known alert type, so it has no platter colour and the result is null.
        vc->setAlertType(5);
        EXPECT_FALSE(vc->longLookPlatterColorForHeaderView(nullptr));
    }
}

TEST_F(StandAlertTest, LongLookGeometryByVariantAndDirection) {
    // x is the title's distance from the platter's leading edge, y its distance from the top, and
    // timeY the top of the time label, which is slightly negative for variant 0.
    struct Case {
        int64_t variant;
        bool rtl;
        double x, y, timeY;
    } cases[] = {{1, false, 9, 15.5, 0.5}, {0, false, 7, 13.5, -0.5}, {1, true, 9, 15.5, 0.5}};
    for (const auto &c : cases) {
        // Puts both settings in one number: variant 1 from right to left reads 11, from left to
        // right 10.
        SCOPED_TRACE(c.variant * 10 + c.rtl);
        ui::setDeviceVariant(c.variant);
        ui::UIApplication::setUserInterfaceLayoutDirectionRightToLeft(c.rtl);
        auto vc = make<FLSedentaryAlertViewController>(FLSedentaryAlertViewController::runtimeClass(), "init"_sel);
        vc->setAlertType(1);
        vc->contentViewForAlertView(nullptr);
        EXPECT_EQ(vc->contentViewForAlertView(nullptr), Id(vc->_contentView()));  // built once
        auto platter = vc->_platter()->frame();
        auto title = vc->_titleLabel()->frame();
        auto body = vc->_bodyLabel()->frame();
        // From right to left the title is measured from the platter's right edge. With a platter
        // 150 wide and a title 100 wide, an inset of 9 gives 150 - 100 - 9 = 41.
        const double expectedX = c.rtl ? platter.size.width - title.size.width - c.x : c.x;
        EXPECT_DOUBLE_EQ(title.origin.x, expectedX);
        EXPECT_DOUBLE_EQ(title.origin.y, c.y);
        EXPECT_LE(title.size.width, c.variant == 1 ? 136 : 120);
        EXPECT_DOUBLE_EQ(body.origin.y, title.origin.y + title.size.height);
        // The platter grows with its text: top inset, title, body and 15 below. For variant 1, a
        // title 20 high and a body 60 high give 15.5 + 60 + 20 + 15 = 110.5.
        EXPECT_DOUBLE_EQ(platter.size.height, c.y + body.size.height + title.size.height + 15);
        auto menu = vc->_actionMenu()->tableView()->frame();
        EXPECT_DOUBLE_EQ(menu.origin.y, platter.origin.y + platter.size.height + 12);
        EXPECT_EQ(vc->_actionMenu()->rowTitles(), std::vector<std::string>{"Dismiss"});
        auto time = vc->_timeLabelView()->frame();
        const double width = vc->_contentView()->frame().size.width;
        // The time label keeps 2.5 from the trailing edge, which is the left edge when the layout
        // runs from right to left.
        EXPECT_DOUBLE_EQ(time.origin.x, c.rtl ? 2.5 : width - time.size.width - 2.5);
        EXPECT_DOUBLE_EQ(time.origin.y, c.timeY);
        // The content is built but the long look has not been reached, so the time label is still
        // fully transparent.
        EXPECT_EQ(vc->_timeLabelView()->alpha(), 0);
    }
}

// Compares the text exactly with the stored file. A file that cannot be opened reads as empty, so
// a missing golden fails against any dump that has text.
void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(STAND_GOLDEN_DIR) + "/" + name;
    // With the variable set to 1 the golden is written anew and nothing is compared, so such a run
    // proves nothing about the dump. Any other value compares as usual.
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

TEST_F(StandAlertTest, TheQuickLookThenTheLongLookMatchTheirGoldenDumps) {
    // A fixed moment, so the long look's time reads the same every run.
    clock_->setCurrentDate(std::chrono::system_clock::from_time_t(1780310460));  // 2026-06-01 10:41 UTC
    start();
    // The timeout is counted from the clock just set, so it is fixed as well: 540 seconds after
    // 10:41 is 10:50 UTC.
    show(1, now() + 540);
    ASSERT_TRUE(shown());
    expectGolden("stand_quick_look.txt", ui::dumpScreen());
    // One second past the wait, so the change to the long look is due when the queue settles.
    advance(shell::kWUISQuickLookToLongLookAutoTransitionTimeout + 1);
    ui::input::settle();
    ASSERT_TRUE(shown()->_longLookReached());
    expectGolden("stand_long_look.txt", ui::dumpScreen());
}

// The quick look stays its two seconds unless the bundle's settings give
// another wait; either way it is still up just before and gone just after.
TEST_F(StandAlertTest, TheQuickLookStaysAsLongAsTheSettingsSay) {
    // No setting gives the default wait, and 0.5 and 30 are taken as they are. A negative value is
    // not used as a wait: -1 falls back to 2 seconds.
    const struct {
        std::optional<double> setting;
        double wait;
    } cases[] = {{std::nullopt, shell::kWUISQuickLookToLongLookAutoTransitionTimeout}, {0.5, 0.5}, {-1, 2}, {30, 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting.value_or(0));
        const std::string settings = platform::prefs::pathForDomain(kFLStandAlertViewSettingsDomain);
        // The settings are in place before the provider is made and the alert shown. For the case
        // without a setting the file is removed, so nothing from elsewhere can stand in for the
        // default.
        if (c.setting)
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(settings, kFLQuickLookTimeoutSetting, Value(*c.setting)));
        else
            std::filesystem::remove(settings);
        start();
        show(1, now() + 540);
        ASSERT_TRUE(shown());
        // Checks both sides of the limit. For a wait of 0.5 the clock stands at 0.4, still the
        // quick look, and then at 0.6, past it.
        advance(c.wait - 0.1);
        ui::input::settle();
        EXPECT_FALSE(shown()->_longLookReached());
        advance(0.2);
        ui::input::settle();
        EXPECT_TRUE(shown()->_longLookReached());
        // Ends this round's alert, so the next round does not begin with one still up.
        ASSERT_TRUE(WUISAlertHost::sharedHost()->_swipeDownActiveAlert());
        ui::input::settle();
    }
}

// The long look is taller than the screen: the crown scrolls it until the
// dismiss item shows whole, and a tap on it ends the alert.
TEST_F(StandAlertTest, TheCrownScrollsTheLongLookToItsDismissItem) {
    for (int64_t variant : {1, 0}) {
        SCOPED_TRACE(variant);
        ui::setDeviceVariant(variant);
        start();
        show(1, now() + 540);
        advance(shell::kWUISQuickLookToLongLookAutoTransitionTimeout + 1);
        ui::input::settle();
        auto vc = shown();
        ASSERT_TRUE(vc && vc->_longLookReached());
        const ui::CGSize screen = ui::UIScreen::mainScreen()->bounds().size;
        auto row = vc->_actionMenu()->tableView();
        const ui::CGRect content = vc->_contentView()->frame();
        ASSERT_GT(content.size.height, screen.height);  // else nothing here to scroll to
        // Turning by twice the content's height asks for more than there is to scroll, so the stop
        // at the end is tested too. With content 300 high on a screen of 200, a turn of 600 must
        // leave the offset at 100.
        EXPECT_TRUE(ui::input::rotateCrown(2 * content.size.height));
        // The row's own bounds do not change with scrolling. Converting them to screen coordinates
        // shows where the row really is, and gives the point for the tap below.
        const ui::CGRect onScreen = row->convertRectToView(row->bounds(), nullptr);
        EXPECT_GE(onScreen.origin.y, 0);
        EXPECT_LE(onScreen.origin.y + onScreen.size.height, screen.height);
        // Never past the content's end, never sideways.
        auto swipe = platform::runtime::cast<shell::WUISAlertSwipeToDismissView>(Id(vc->view()));
        ASSERT_TRUE(swipe);
        auto scroll = swipe->scrollView();
        EXPECT_DOUBLE_EQ(scroll->contentOffset().y, content.size.height - screen.height);
        EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 0);
        ASSERT_TRUE(ui::input::tap(
            {onScreen.origin.x + onScreen.size.width / 2, onScreen.origin.y + onScreen.size.height / 2}));
        ui::input::settle();
        EXPECT_FALSE(shown());
        auto all = responses();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(reasonOf(all.back()), 5);  // the dismiss item
        // The next variant starts afresh: the old provider and host go first, then the collected
        // responses, since each round expects exactly one, and last the shell's state.
        provider_.reset();
        host_.reset();
        {
            std::lock_guard lock(mutex_);
            responses_.clear();
        }
        shell::resetShell();
    }
}

TEST_F(StandAlertTest, TimeoutIsTheLaterOfItsDateAndAMinuteAfterTheLongLook) {
    start();
    // One date already past and one well ahead. For -30 the minute after the long look is later
    // and wins; for 540 the date itself wins.
    for (double ahead : {-30.0, 540.0}) {
        SCOPED_TRACE(ahead);
        show(1, now() + ahead);
        auto vc = shown();
        ASSERT_TRUE(vc);
        EXPECT_TRUE(vc->_quickLookTimerScheduled());
        advance(shell::kWUISQuickLookToLongLookAutoTransitionTimeout + 1);
        ui::input::settle();
        ASSERT_TRUE(vc->_longLookReached());
        auto timer = vc->_timeoutTimerObject();
        ASSERT_TRUE(timer);
        EXPECT_TRUE(timer->userVisible());
        EXPECT_EQ(timer->minimumEarlyFireProportion(), 1.0);
        const double fire = platform::runtime::cast<platform::runtime::QFDate>(timer->fireDate())->timeIntervalSinceReferenceDate();
        // The clock has moved 3 seconds since show(), so a timeout 540 ahead is now 537 away. The
        // tolerance of 1 allows for the second that advance() goes beyond the change to the long
        // look.
        EXPECT_NEAR(fire - now(), ahead < 0 ? 60 : ahead - 3, 1);
        // Back to the quick look and again: no second quick-look timer.
        vc->viewWillDisappear(false);
        vc->viewWillAppear(false);
        EXPECT_FALSE(vc->_quickLookTimerScheduled());
        // Moves to one second after the timer's own fire date, so the same step works for both
        // cases.
        advance(fire - now() + 1);
        ui::input::settle();
        EXPECT_FALSE(shown());
    }
    // Both rounds used the same provider, so each timeout must have added one response and no
    // more.
    auto all = responses();
    ASSERT_EQ(all.size(), 2u);
    for (const auto &r : all) EXPECT_EQ(reasonOf(r), kFLDismissReasonTimeout);
}

TEST_F(StandAlertTest, DoNotDisturbHoldsTheAlertBackAndAnswersFailed) {
    start(/*doNotDisturb=*/true);
    show(1, now() + 540);
    EXPECT_FALSE(shown());
    auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].doNotDisturb && all[0].failed);
    ASSERT_TRUE(all[0].startDate && all[0].endDate);
    // Nothing was shown, so the response covers no time: it starts and ends at the same moment and
    // has no action.
    EXPECT_EQ(all[0].startDate->secondsSinceReference, all[0].endDate->secondsSinceReference);
    EXPECT_TRUE(all[0].actions.empty());
    EXPECT_EQ(all[0].submanagerIdentifier, health::VKCoachingSedentaryTimerManagerIdentifier);
    EXPECT_EQ(all[0].userInfo.get("alertType")->intValue(), 1);
    auto records = VKAlertAnalyticsRecorder::_records();
    // An alert of type 1 is recorded twice, once under the general key and once under the key for
    // its kind, both with the same reason and time.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key, "StandAlert");
    EXPECT_EQ(records[1].key, "StandAlert.Reminder");
    for (const auto &r : records) {
        EXPECT_EQ(r.dismissReason, kFLDismissReasonDoNotDisturb);
        EXPECT_EQ(r.timeInterval, 0);
    }
}

TEST_F(StandAlertTest, EachEndingReportsItsReasonOnce) {
    // Each case ends a visible alert in another way and names the reason its response must carry.
    // The function gets the controller because the menu case acts on it directly.
    struct Case {
        const char *name;
        std::function<void(const std::shared_ptr<FLSedentaryAlertViewController> &)> end;
        int64_t reason;
    } cases[] = {
        {"swipe", [](const auto &) { WUISAlertHost::sharedHost()->_swipeDownActiveAlert(); }, 3},
        {"menu", [](const auto &vc) { vc->_actionMenu()->_selectRow(0); }, 5},
        {"host", [](const auto &) { WUISAlertHost::sharedHost()->_dismissActiveAlert(); }, 6},
        {"wheelchair",
         [this](const auto &) { provider_->wheelchairUseCharacteristicCacheWheelchairUsageDidChange(nullptr, true); },
         107},
    };
    start();
    size_t expected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        show(2, now() + 540);
        auto vc = shown();
        ASSERT_TRUE(vc);
        // The visible date must be set before the alert ends; without it the response would have
        // no action and reasonOf() would give -1.
        ASSERT_TRUE(vc->backlightTimer()->visibleDate());
        // Builds the content at once, since the menu case picks a row without waiting for the long
        // look.
        vc->contentViewForAlertView(nullptr);
        c.end(vc);
        ui::input::settle();
        EXPECT_FALSE(shown());
        auto all = responses();
        // The count rises by exactly one for each ending, so an ending reported twice, or not at
        // all, fails here.
        ASSERT_EQ(all.size(), ++expected);
        EXPECT_EQ(reasonOf(all.back()), c.reason);
        EXPECT_EQ(all.back().actions.front().recordIdentifier, all.back().UUID);
    }
    // The same wheelchair value as the alert's changes nothing.
    show(2, now() + 540);
    // show() asked for the alert with the wheelchair value false, so false is no change and the
    // alert stays up.
    provider_->wheelchairUseCharacteristicCacheWheelchairUsageDidChange(nullptr, false);
    ui::input::settle();
    EXPECT_TRUE(shown());
    EXPECT_EQ(responses().size(), expected);
}

TEST_F(StandAlertTest, AnAlertNeverVisibleReportsZeroButAtItsTimeout) {
    start();
    // The controller is made but never handed to the host, so it gets no visible date. The
    // delegate calls below then stand for the host's events.
    auto vc = provider_->_sedentaryActivityAlertViewControllerOfTypeWithTimeoutDateWithActiveHourCountWithTotalHourCountWheelchairUserExperimentInstance(
        3, now(), 1, 1, false, std::nullopt);
    provider_->activityAlertViewControllerDidSwipeToDismiss(vc);
    auto other = provider_->_sedentaryActivityAlertViewControllerOfTypeWithTimeoutDateWithActiveHourCountWithTotalHourCountWheelchairUserExperimentInstance(
        3, now(), 1, 1, false, std::nullopt);
    // A timeout keeps its own reason even for an alert never seen, while the swipe above is
    // recorded as never visible.
    provider_->activityAlertViewControllerDidTimeout(other);
    auto all = responses();
    ASSERT_EQ(all.size(), 2u);
    // Without a visible date there is no dismiss action; the analytics say why.
    EXPECT_TRUE(all[0].actions.empty());
    auto records = VKAlertAnalyticsRecorder::_records();
    ASSERT_EQ(records.size(), 2u);  // type 3: only "StandAlert.Moved"
    EXPECT_EQ(records[0].key, "StandAlert.Moved");
    EXPECT_EQ(records[0].dismissReason, kFLDismissReasonNeverVisible);
    EXPECT_EQ(records[1].dismissReason, kFLDismissReasonTimeout);
}

TEST_F(StandAlertTest, ASecondRequestReplacesTheFirstWhichReportsTheHostsDeactivation) {
    start();
    show(1, now() + 540);
    auto first = shown();
    ASSERT_TRUE(first);
    show(3, now() + 540);
    auto second = shown();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->alertType(), 3);
    auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(reasonOf(all[0]), kFLDismissReasonHostDeactivated);
    EXPECT_EQ(all[0].userInfo.get("alertType")->intValue(), 1);
    // The provider also reports by itself when a host stays silent for this long. The host has
    // already answered for the first alert, so passing the bound must not add a second response.
    advance(FLAlertProvider::kDeactivationReportBound + 1);
    ui::input::settle();
    EXPECT_EQ(responses().size(), 1u);
}

// A host that never reports a deactivation it was asked for.
class SilentHost : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SilentHost, platform::runtime::QFObject)
    void activate(const Id &, const Id &controller, bool) {
        auto vc = platform::runtime::cast<shell::WUISAlertViewController>(controller);
        platform::runtime::send<void>(controller, "activate"_sel);
        activated.push_back(vc);
    }
    void deactivate(const Id &, const Id &, bool) { ++deactivations; }
    std::vector<std::shared_ptr<shell::WUISAlertViewController>> activated;
    int deactivations = 0;
};
// The provider reaches its delegate by selector, so the C++ methods must be registered under these
// names to receive its requests.
PLATFORM_RUNTIME_REGISTER(SilentHost) {
    c.method<&SilentHost::activate>("alertProvider:requestActivate:animated:");
    c.method<&SilentHost::deactivate>("alertProvider:requestDeactivate:animated:");
}

TEST_F(StandAlertTest, AHiddenAlertTheHostNeverAnswersForReportsAfterABound) {
    start();
    auto silent = std::make_shared<SilentHost>();
    provider_->setAlertProviderDelegate(silent);
    show(1, now() + 540);
    ASSERT_EQ(silent->activated.size(), 1u);
    provider_->hideSedentaryActivityAlert();
    ui::input::settle();
    // The host was asked once to take the alert down. No response goes out yet, because the
    // provider first waits for the host's answer.
    EXPECT_EQ(silent->deactivations, 1);
    EXPECT_TRUE(responses().empty());
    advance(FLAlertProvider::kDeactivationReportBound + 1);
    ui::input::settle();
    auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].actions.empty());  // never seen: no dismiss action
    EXPECT_EQ(VKAlertAnalyticsRecorder::_records().back().dismissReason, kFLDismissReasonHostDeactivated);
}

// Requests come from the health services' thread: a second request or a
// hide may be queued before the first alert's activation has had its turn.
TEST_F(StandAlertTest, AnAlertHiddenOrReplacedBeforeItsTurnNeverReachesTheScreen) {
    start();
    auto silent = std::make_shared<SilentHost>();
    provider_->setAlertProviderDelegate(silent);
    // Calls the provider directly because show() settles the queue, which would give the
    // activation its turn before the hide.
    provider_->showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
        1, now() + 540, 1, 3, false, std::nullopt);
    provider_->hideSedentaryActivityAlert();
    ui::input::settle();
    EXPECT_TRUE(silent->activated.empty());

    // Both requests are queued before anything settles. The later one wins: type 1 is dropped and
    // only type 3 is activated.
    for (int64_t type : {1, 3})
        provider_->showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
            type, now() + 540, 1, 3, false, std::nullopt);
    ui::input::settle();
    ASSERT_EQ(silent->activated.size(), 1u);
    auto vc = platform::runtime::cast<FLSedentaryAlertViewController>(Id(silent->activated[0]));
    ASSERT_TRUE(vc);
    EXPECT_EQ(vc->alertType(), 3);
}

TEST_F(StandAlertTest, SoundPlaysOnlyWhenTheHostAllowsAudioFeedback) {
    start();
    // The answers 16 and 17 both allow the sound, 0 does not. The played list is emptied each
    // round, so one alert must add exactly one sound or none.
    for (int64_t answer : {16, 17, 0}) {
        SCOPED_TRACE(answer);
        systemsounds::resetForTesting();
        WUISAlertHost::sharedHost()->_setAudioFeedbackAllowed(answer);
        show(1, now() + 540);
        ASSERT_TRUE(shown());
        EXPECT_EQ(systemsounds::played().size(), answer ? 1u : 0u);
        if (answer) {
            EXPECT_EQ(systemsounds::played()[0], kFLStandAlertSystemSound);
        }
    }
}

TEST_F(StandAlertTest, TriggersShowEachTypeUnderTheTestHooksOnly) {
    start();
    struct Answer {
        bool called = false, success = false;
    };
    auto fire = [this](const std::string &name) {
        // Held by a shared pointer because the completion keeps its own reference and may run
        // after the request has returned. Settling before the read gives it time to do so.
        auto answer = std::make_shared<Answer>();
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, name, Value::dictionary(), 0, [answer](bool ok, const std::string &) {
                answer->called = true;
                answer->success = ok;
            });
        ui::input::settle();
        return *answer;
    };
    // Checked while the hooks are still off: the trigger is refused and no alert appears.
    EXPECT_FALSE(fire(kFLStandReminderTrigger).success);
    EXPECT_FALSE(shown());
    // Set after start(), so the provider must look at the variable when a trigger comes in, not
    // only when it is made.
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    const std::pair<const char *, int64_t> triggers[] = {
        {kFLStandReminderTrigger, 1}, {kFLStandActiveReminderTrigger, 2}, {kFLStandCongratsTrigger, 3}};
    for (const auto &[name, type] : triggers) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fire(name).success);
        auto vc = shown();
        ASSERT_TRUE(vc);
        EXPECT_EQ(vc->alertType(), type);
        // A trigger brings no timeout of its own here; the alert gets one nine minutes ahead.
        EXPECT_NEAR(vc->timeoutDate() - now(), 540, 1);
    }
    // An unknown name is still answered, with a failure, so the caller is not left waiting.
    auto other = fire("com.ovrin.TikoLifestyle.Stand.Other");
    EXPECT_TRUE(other.called);
    EXPECT_FALSE(other.success);
}

// Writes the device facts file that marks the build as internal; its folder must exist first. It
// can be called before start() or between two alerts, and the next outcome follows it.
void setInternalBuild(const corvel::testing::TempRoot &root) {
    Value facts = Value::dictionary();
    facts.set("InternalBuild", true);
    ASSERT_TRUE(platform::paths::makeDirectories(root.resolve("/etc/corvel")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(), facts,
                                                     platform::plist::Format::Xml));
}

// Lets every save the provider has queued on its health store finish.
void drainHealthStore() {
    platform::fitness::VUZOSharedApplication::sharedApplication()->healthStore()->queue()->sync([] {});
}

TEST_F(StandAlertTest, InternalBuildsKeepEachOutcomeAsACoachingEventSample) {
    setInternalBuild(root_);
    start();
    show(2, now() + 540);
    auto vc = shown();
    ASSERT_TRUE(vc);
    advance(4);
    WUISAlertHost::sharedHost()->_swipeDownActiveAlert();
    ui::input::settle();
    auto all = responses();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].actions.size(), 1u);
    // The save runs on the store's queue, so the sample can be looked up only after that queue is
    // empty.
    drainHealthStore();
    auto kept = health::samplesWithMetadata(health::VKCategoryTypeIdentifierCoachingEvent, 0, now() + 1);
    ASSERT_EQ(kept.size(), 1u);
    // The sample tells what the coaching response told.
    EXPECT_EQ(kept[0].first.value, 6);
    EXPECT_EQ(kept[0].first.start, all[0].actions[0].presentationDate->secondsSinceReference);
    EXPECT_EQ(kept[0].first.end, all[0].endDate->secondsSinceReference);
    EXPECT_GT(kept[0].first.end, kept[0].first.start);
    EXPECT_EQ(kept[0].second.get(health::VKMetadataKeyCoachingEventDismissReason)->intValue(), kFLDismissReasonSwipe);
    EXPECT_EQ(kept[0].second.get(health::VKMetadataKeyCoachingEventDwellTime)->realValue(), all[0].actions[0].dwellTime);
    // Seen for the four seconds before the swipe, though the view goes after.
    EXPECT_DOUBLE_EQ(all[0].actions[0].dwellTime, 4);
    EXPECT_DOUBLE_EQ(VKAlertAnalyticsRecorder::_records().back().timeInterval, 4);
}

TEST_F(StandAlertTest, ACoachingEventSampleOnlyOnInternalBuildsAndAFailedSaveIsLoggedNotRetried) {
    platform::log::MemorySink logs;
    // The store's database cannot be opened: a folder stands in its place.
    ASSERT_TRUE(platform::paths::makeDirectories(health::databasePath()));
    // With do not disturb on, each show() is answered at once without an alert, so every call
    // gives an outcome without one having to be ended.
    start(/*doNotDisturb=*/true);
    show(1, now() + 540);
    drainHealthStore();
    EXPECT_EQ(logs.count("Saving coaching event"), 0u);

    setInternalBuild(root_);
    show(3, now() + 540);
    // The response goes out although the sample cannot be saved: saving does not hold back the
    // answer.
    EXPECT_EQ(responses().size(), 2u);
    EXPECT_EQ(logs.count("Saving coaching event, category sample = <VKCategorySample "
                         "VKCategoryTypeIdentifierCoachingEvent value 7"),
              1u);
    const char *failed = "Could not save coaching event to Vitrel database: ";
    // The save fails on the store's own queue, so the test waits for the message instead of
    // expecting it right after show().
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return logs.count(failed) > 0; }));
    drainHealthStore();
    ui::input::settle();
    // Counted after the queue is drained and settled, so a second attempt would show up as a
    // second message.
    EXPECT_EQ(logs.count(failed), 1u);
    EXPECT_EQ(logs.count("Saving coaching event"), 1u);
}

TEST_F(StandAlertTest, FeedbackActionsOnlyOnInternalBuildsWithAnExperiment) {
    auto vc = make<FLSedentaryAlertViewController>(FLSedentaryAlertViewController::runtimeClass(), "init"_sel);
    // An experiment alone is not enough: this test does not mark the build as internal, so no
    // action controller is offered.
    vc->setExperimentInstance(std::string("experiment-1"));
    EXPECT_FALSE(vc->canProvideActionController());
    EXPECT_FALSE(vc->actionController());
    EXPECT_EQ(vc->responseOptions(), 0);
    // Called directly, the two actions still record their choice, and the second adds to the
    // first: the options go from 0 to 3.
    vc->_alreadyStandingAction();
    vc->_badTimingAction();
    EXPECT_EQ(vc->responseOptions(), 3);
}

}  // namespace
}  // namespace notifications
