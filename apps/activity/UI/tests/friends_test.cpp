// The friends pages: the message tiles and their counters, a friend's day,
// the friend list's faces, tiles and lines per display mode, the sort
// header and picker, and how the list follows changes.

#include <gtest/gtest.h>

#include <cmath>

#include "apps/activity/UI/friend_detail.h"
#include "apps/activity/UI/friend_list.h"
#include "apps/activity/UI/message_tiles.h"
#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/ring_details_view.h"
#include "apps/activity/UI/sort_picker.h"
#include "apps/activity/UI/tests/app_fixture.h"
#include "platform/activitysharing/friends_control.h"
#include "platform/health/store.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

namespace as = platform::activitysharing;
using namespace apps;
using namespace apps::testing;
using platform::Value;
using platform::runtime::send;

namespace {

// The day index of the fixture's fixed time, so imported days and workouts do not depend on the
// real date.
int64_t today() { return QFCalendar::dayIndex(kAfternoon); }

// Values that are not parameters are the same for everyone, and later tests count on them: 20 of
// 30 brisk minutes reads as 67%, 321 pushes as "321 PUSHES", and a distance of 4200 starts with
// "4.2". The wheelchair value 1 stands for a friend who walks and 2 for a wheelchair user.
Value dayOf(int64_t index, double energy, double goal, double steps, int64_t wheelchair = 1) {
    return Value(Value::Dictionary{{"day", Value(index)},     {"energy", Value(energy)},   {"energyGoal", Value(goal)},
                                   {"brisk", Value(20.0)},    {"briskGoal", Value(30.0)},  {"hours", Value(6.0)},
                                   {"hoursGoal", Value(12.0)}, {"steps", Value(steps)},    {"pushes", Value(321.0)},
                                   {"distance", Value(4200.0)}, {"wheelchair", Value(wheelchair)}});
}

// Builds a half-hour workout that starts nine hours into the fixture's day plus the offset. The
// offsets keep a friend's workouts apart, for example 0 and 3600 for Ana.
Value workout(double startOffset, double kcal) {
    double start = QFCalendar::startOfDay(kAfternoon) + 9 * 3600 + startOffset;
    return Value(Value::Dictionary{{"day", Value(today())},     {"activityType", Value(int64_t{37})}, {"start", Value(start)},
                                   {"end", Value(start + 1800)}, {"energy", Value(kcal)}});
}

// The user, Ana (two workouts today), Wil (a wheelchair user with two
// workouts) and Cy (whose day came without goals).
void importFriends(bool accountActive = true) {
    // The address is made from the uuid, so every imported person can be messaged. A test that
    // needs somebody without an address has to write that friend again.
    auto person = [](const char *uuid, const char *name, Value::Array days, bool me, Value::Array workouts) {
        return Value(Value::Dictionary{{"uuid", Value(uuid)},
                                       {"name", Value(name)},
                                       {"isMe", Value(me)},
                                       {"address", Value(std::string(uuid) + "@example.com")},
                                       {"sharingSince", Value(kAfternoon - 90 * 86400.0)},
                                       {"days", Value(std::move(days))},
                                       {"workouts", Value(std::move(workouts))}});
    };
    // The numbers are chosen for the checks further down. Ana has 400 of 500, which is 80%, and
    // workouts of 120 + 80 = 200. Cy's goal of 0 today makes yesterday's 450 carry forward, so 90
    // reads as 20%. Ana's 12000 steps put her ahead of Cy with 2000 and Wil with 0.
    Value::Array friends{
        person("me", "Me", {dayOf(today(), 250, 500, 8000)}, true, {}),
        person("ana", "Ana", {dayOf(today(), 400, 500, 12000)}, false, {workout(0, 120), workout(3600, 80)}),
        person("wil", "Wil", {dayOf(today(), 100, 400, 0, 2)}, false, {workout(0, 150), workout(7200, 60)}),
        person("cy", "Cy", {dayOf(today() - 1, 300, 450, 5000), dayOf(today(), 90, 0, 2000)}, false, {})};
    platform::Error error;
    // A fatal assertion only returns from this helper. The calling test carries on, so a failed
    // import can be followed by further failures there.
    ASSERT_TRUE(as::importSharing(Value(Value::Dictionary{{"friends", Value(std::move(friends))},
                                                         {"accountActive", Value(accountActive)}}),
                                  &error))
        << error.description();
}

// Model and workout provider are both left empty. Managers made this way still find the friends
// written to the sharing store, so tests can make a new one after each write.
std::shared_ptr<ASFriendListSectionManager> newManager() {
    return make<ASFriendListSectionManager>(ASFriendListSectionManager::runtimeClass(), "initWithModel:andWorkoutDataProvider:"_sel,
                                            Id(), Id());
}

// Asks for the tile by selector, the way a layout view asks its data source. The result is null
// both when there is no tile and when the tile is of another class, so a null check on it tests
// the type too.
template <class T>
std::shared_ptr<T> tileAt(const Id &source, const std::shared_ptr<KUICTiledLayoutView> &layout, int64_t section, int64_t row) {
    return platform::runtime::cast<T>(
        send<Id(Id, Id)>(source, "tiledLayoutView:tileAtIndexPath:"_sel, Id(layout), Id(QFIndexPath::indexPathForRowInSection(row, section))));
}

// A missing label and a label without attributed text both give an empty string. Where that
// difference matters, the label itself has to be checked.
std::string textOf(const std::shared_ptr<UILabel> &label) {
    auto t = label ? label->attributedText() : nullptr;
    return t ? t->string() : "";
}

// Flushes first so that counts still waiting to be written are included. A counter that was never
// written reads as 0, which lets tests check that a tap was not counted.
int64_t counter(const char *key) {
    EXPECT_TRUE(platform::analytics::flush());
    return platform::analytics::scalarValue(key).value_or(0);
}

class Friends : public FitRingsTest {
  protected:
    void SetUp() override {
        FitRingsTest::SetUp();
        // The window is made after the base class has set up the app, and it has the size of the
        // main screen.
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    }
    void TearDown() override {
        nav_.reset();
        window_.reset();
        // The unit manager is shared by the whole app, and one test here switches it to
        // kilojoules. Without this reset, the texts and values expected in kilocalories could fail
        // in a later test.
        VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilocalorieUnit());
        FitRingsTest::TearDown();
    }
    // The friends page as the paged screen shows it, in a navigation stack
    // on screen, with its first account-status and demo answers in.
    std::shared_ptr<FLFriendListViewController> showList(const std::shared_ptr<VKHealthStore> &store = nullptr) {
        auto manager = newManager();
        // A test can pass its own health store. Otherwise the page gets a new one.
        auto list = make<FLFriendListViewController>(FLFriendListViewController::runtimeClass(),
                                                     "initWithFriendListManager:healthStore:"_sel, manager,
                                                     store ? store : std::make_shared<VKHealthStore>());
        nav_ = make<UINavigationController>(KUICNavigationController::runtimeClass(), "initWithRootViewController:"_sel,
                                            std::static_pointer_cast<UIViewController>(list));
        window_->setRootViewController(nav_);
        window_->makeKeyAndVisible();
        list->layoutView();
        // The account state and the demo flag may still be on their way after this pass. The tests
        // that use this helper pump until the page reports them before they check anything that
        // depends on them.
        runLayoutPass();
        return list;
    }
    std::shared_ptr<UIWindow> window_;
    // Held by the fixture so that tests can read the stack to see a page pushed or popped.
    std::shared_ptr<UINavigationController> nav_;
};

// ---- message tiles ----

TEST_F(Friends, TheMessageAllButtonSitsByTheDeviceVariant) {
    struct Case {
        int variant;
        CGFloat y, extra;
    } cases[] = {{0, 6, 13}, {1, 9, 16}};
    for (const Case &c : cases) {
        // Set before the tile is made, so that both its creation and its layout see the variant
        // under test.
        platform::ui::setDeviceVariant(c.variant);
        auto tile = make<FLSendMessagesView>(FLSendMessagesView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 80));
        tile->layoutSubviews();
        CGRect f = tile->messageButton()->frame();
        // The title is measured with practically no height limit. The expected button height is
        // then the title plus a fixed extra, 13 or 16, whatever the font's own height is.
        CGFloat title = tile->messageButton()->titleLabel()->sizeThatFits(CGSizeMake(156, 1e9f)).height;
        EXPECT_EQ(f.origin.y, c.y) << "variant " << c.variant;
        EXPECT_FLOAT_EQ(f.size.height, title + c.extra) << "variant " << c.variant;
        EXPECT_EQ(f.size.width, 156);
    }
}

TEST_F(Friends, MessageTapsCountAndLaunchOnlyWithRecipientsAndNeverWithDemoData) {
    importFriends();
    // The sink has to exist before the first tap, because the checks look for lines that are
    // logged and also for lines that must be absent.
    platform::log::MemorySink logs;
    auto all = make<FLSendMessagesView>(FLSendMessagesView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 80));
    all->setFriendListManager(newManager());
    all->setIsDemoDataEnabled(true);
    all->messageButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_FALSE(logs.contains("Group message all tapped")) << "demo data: not even the log line";
    EXPECT_EQ(counter(kFLMessageCounterKey), 0);
    // The same tile and the same button are used again. Only the demo flag differs, so the log
    // line and the counts that follow can come only from that change.
    all->setIsDemoDataEnabled(false);
    all->messageButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_EQ(logs.count("Group message all tapped on the zidiz. Launching to messages app with all active friends."), 1u);
    // One tap on the group button raises two counters, the total and the group counter. The single
    // counter belongs to the info tile.
    EXPECT_EQ(counter(kFLMessageCounterKey), 1);
    EXPECT_EQ(counter(kFLMessageGroupCounterKey), 1);

    auto info = make<FLFriendSharingInfoView>(FLFriendSharingInfoView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 80));
    // Writes the user again with an empty address. The manager is made after this write, so the
    // friend it returns is the one without an address.
    ASSERT_TRUE(as::setSharingFriend({"me", "Me", true, "", 0}));
    info->setFriend(newManager()->friendWithUUID("me"));
    // The button is reached through the class because all info tiles share it. The tap goes to the
    // tile made last, which is the one above.
    FLFriendSharingInfoView::_messageButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_EQ(logs.count("Send Message tapped on the zidiz. Launching to messages app."), 1u) << "logged, though there is no address";
    EXPECT_EQ(counter(kFLMessageSingleCounterKey), 0);
    info->setFriend(newManager()->friendWithUUID("ana"));
    FLFriendSharingInfoView::_messageButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    // The total is now 2, one from the group message and one from this message to Ana. The tap
    // without an address added nothing.
    EXPECT_EQ(counter(kFLMessageCounterKey), 2);
    EXPECT_EQ(counter(kFLMessageSingleCounterKey), 1);
}

TEST_F(Friends, TheSharedSendButtonMovesToTheNewestInfoTileAndOnlyItHearsTaps) {
    importFriends();
    auto manager = newManager();
    // The order of creation is the point here: the first tile has no demo data and would count a
    // tap, while the second has demo data and would not.
    auto first = make<FLFriendSharingInfoView>(FLFriendSharingInfoView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    first->setFriend(manager->friendWithUUID("ana"));
    auto second = make<FLFriendSharingInfoView>(FLFriendSharingInfoView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    second->setFriend(manager->friendWithUUID("wil"));
    second->setDemoDataEnabled(true);
    auto button = FLFriendSharingInfoView::_messageButton();
    EXPECT_EQ(button->superview(), second);
    button->sendActionsForControlEvents(UIControlEventTouchUpInside);
    // A count of 1 would mean that the first tile was still a target of the shared button.
    EXPECT_EQ(counter(kFLMessageCounterKey), 0) << "the first tile (no demo data) no longer hears the button";
}

TEST_F(Friends, TheInfoTileIsItsTextAndButtonTallOrTheOfferedSize) {
    importFriends();
    auto manager = newManager();
    auto ana = manager->friendWithUUID("ana");
    auto text = ana->as_simpleSharingDurationString();
    ASSERT_TRUE(text);
    // The height of 170 differs from the size worked out from text and button, so the result shows
    // which of the two paths was taken.
    CGSize offered = CGSizeMake(156, 170);
    for (int variant : {0, 1}) {
        platform::ui::setDeviceVariant(variant);
        // Measures the sharing text at the tile's width with practically no height limit, so the
        // expected height follows the real line breaks.
        CGFloat th = QFAttributedString(*text, FLFriendSharingInfoView::_infoStrAttributes())
                         .boundingRectWithSizeOptionsContext(CGSizeMake(156, 1e9f), 1, nullptr)
                         .size.height;
        CGSize s = FLFriendSharingInfoView::sizeThatFitsWithFriendForSize(ana, offered);
        // The tile's height is a padding of 22 or 31, depending on the variant, plus the text and
        // the shared button.
        EXPECT_FLOAT_EQ(s.height, (variant == 1 ? 31 : 22) + th + FLFriendSharingInfoView::_messageButton()->frame().size.height);
        EXPECT_EQ(s.width, 156);
    }
    // Writes Ana again with 0 as the last field, which leaves her without a sharing text. She is
    // then looked up again, since the object fetched earlier was read before this write.
    ASSERT_TRUE(as::setSharingFriend({"ana", "Ana", false, "ana@example.com", 0}));
    auto noText = manager->friendWithUUID("ana");
    CGSize s = FLFriendSharingInfoView::sizeThatFitsWithFriendForSize(noText, offered);
    EXPECT_EQ(s.height, offered.height) << "no sharing text: the page's size";
}

// ---- a friend's day ----

TEST_F(Friends, AFriendsDayHasATilePerRingStepsDistanceAndWorkoutsLessDistanceInAWheelchair) {
    importFriends();
    auto manager = newManager();
    struct Case {
        const char *uuid;
        int64_t tiles;
        bool wheelchair;
    } cases[] = {{"ana", 7, false}, {"wil", 6, true}};
    for (const Case &c : cases) {
        auto f = manager->friendWithUUID(c.uuid);
        auto page = make<FLFriendDetailViewController>(FLFriendDetailViewController::runtimeClass(),
                                                       "initWithFriendListManager:friend:snapshot:isDemoModeEnabled:"_sel, manager,
                                                       f, f->currentSnapshot(), false);
        // Loads the page's view before its layout is asked about sizes and tiles.
        page->view();
        auto layout = page->layoutView();
        EXPECT_EQ(page->title(), f->displayName());
        EXPECT_EQ(page->tiledLayoutViewNumberOfTilesInSection(layout, 1), c.tiles) << c.uuid;
        EXPECT_EQ(page->isWheelchairUser(), c.wheelchair);
        EXPECT_EQ(page->tiledLayoutViewSizeForTilesInSection(layout, 0), layout->frame().size);
        // Three tiles fill one page. The third of the height is rounded to the view's scale, so
        // the expected value has to go through the same rounding.
        EXPECT_EQ(page->tileSize().height, UIRoundToViewScale(layout->frame().size.height / 3, layout));
        // Rows 0 to 2 of section 1 are the rings and row 3 is the steps tile. What row 4 holds
        // depends on whether the friend uses a wheelchair.
        auto stand = tileAt<FLActivityRingDetailsView>(page, layout, 1, 2);
        ASSERT_NE(stand, nullptr);
        auto steps = tileAt<FLStepView>(page, layout, 1, 3);
        ASSERT_NE(steps, nullptr);
        EXPECT_EQ(steps->isWheelchairUser(), c.wheelchair);
        Id fourth = send<Id(Id, Id)>(page, "tiledLayoutView:tileAtIndexPath:"_sel, Id(layout),
                                     Id(QFIndexPath::indexPathForRowInSection(4, 1)));
        if (c.wheelchair) EXPECT_NE(platform::runtime::cast<FLWorkoutView>(fourth), nullptr) << "the first workout";
        else EXPECT_NE(platform::runtime::cast<FLDistanceView>(fourth), nullptr);
        // Workouts come last in the section, so the last row is a workout for both friends: row 6
        // for Ana and row 5 for Wil.
        EXPECT_NE(tileAt<FLWorkoutView>(page, layout, 1, c.tiles - 1), nullptr);
        EXPECT_NE(tileAt<FLFriendSharingInfoView>(page, layout, 2, 0), nullptr);
    }
}

TEST_F(Friends, TheMoveTileFollowsTheEnergyUnitAndAFriendChangeKeepsTheDay) {
    importFriends();
    auto manager = newManager();
    auto ana = manager->friendWithUUID("ana");
    auto page = make<FLFriendDetailViewController>(FLFriendDetailViewController::runtimeClass(),
                                                   "initWithFriendListManager:friend:snapshot:isDemoModeEnabled:"_sel, manager, ana,
                                                   ana->currentSnapshot(), false);
    // The page has to be in a visible window, because this test looks for the Move tile among the
    // views that the layout really shows.
    window_->addSubview(page->view());
    window_->makeKeyAndVisible();
    auto layout = page->layoutView();
    // The Move tile on screen, then the energy unit changed.
    layout->setContentOffset(CGPointMake(0, layout->frame().size.height));
    runLayoutPass();
    // Finds the tile anew on every call, since a reload may replace the view. Section 0 fills one
    // page, so the Move tile starts about one page height down. The other ring tiles lie at least
    // a third of a page lower and fail the comparison, which allows 2 points for spacing.
    auto shownMove = [&]() -> std::shared_ptr<FLActivityRingDetailsView> {
        for (const auto &v : layout->subviewList())
            if (auto d = platform::runtime::cast<FLActivityRingDetailsView>(v); d && d->frame().origin.y <= layout->frame().size.height + 2)
                return d;
        return nullptr;
    };
    ASSERT_NE(shownMove(), nullptr);
    EXPECT_DOUBLE_EQ(shownMove()->value(), 400);
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilojouleUnit());
    // The unit change reaches the tile later, so the test pumps until the value is 400 * 4.184 =
    // 1673.6.
    ASSERT_TRUE(pumpUntil([&] { return shownMove() && std::fabs(shownMove()->value() - 400 * 4.184) < 0.01; }))
        << "the Move tile reloads in kilojoules";
    EXPECT_NEAR(shownMove()->goal(), 500 * 4.184, 0.01);

    // Ana sends a newer day; the page stays on the day it shows.
    auto day = [](int64_t index, double energy) {
        ASFriendActivitySnapshot::Values v;
        v.snapshotIndex = index;
        v.energyBurned = energy;
        v.energyBurnedGoal = 500;
        return v;
    };
    // The newer day is written together with a new value for today. A page that simply took the
    // newest snapshot would show 50 instead of 450.
    ASSERT_TRUE(as::setFriendDay("ana", day(today() + 1, 50)));
    ASSERT_TRUE(as::setFriendDay("ana", day(today(), 450)));
    // Calls the handler directly, so the checks that follow need no waiting for a notification.
    page->_friendDataUpdated(nullptr);
    EXPECT_EQ(page->activitySnapshot()->snapshotIndex(), today());
    EXPECT_DOUBLE_EQ(page->activitySnapshot()->energyBurned(), 450);
    EXPECT_EQ(page->tiledLayoutViewNumberOfTilesInSection(layout, 1), 7);

    ASSERT_TRUE(as::removeSharingFriend("ana"));
    page->_friendDataUpdated(nullptr);
    EXPECT_EQ(page->friendShown(), nullptr);
    // Three rings, steps and distance remain, which makes 5. The tiles stay in place without a
    // friend and show 0.
    EXPECT_EQ(page->tiledLayoutViewNumberOfTilesInSection(layout, 1), 5) << "no workouts for a friend gone";
    auto empty = tileAt<FLActivityRingDetailsView>(page, layout, 1, 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->value(), 0);
}

TEST_F(Friends, AFriendWhoLeavesAndComesBackIsShownOnThePagesDay) {
    importFriends();
    auto manager = newManager();
    auto cy = manager->friendWithUUID("cy");
    ASSERT_NE(cy, nullptr);
    // Cy's page for yesterday, the day before the newest one.
    auto page = make<FLFriendDetailViewController>(FLFriendDetailViewController::runtimeClass(),
                                                   "initWithFriendListManager:friend:snapshot:isDemoModeEnabled:"_sel, manager, cy,
                                                   cy->snapshotWithGoalsCarriedForwardForSnapshotIndex(today() - 1), false);
    // The page loses its friend here but must keep the day it was opened on, because that day is
    // all it has to go by when Cy returns.
    ASSERT_TRUE(as::removeSharingFriend("cy"));
    page->_friendDataUpdated(nullptr);
    ASSERT_EQ(page->friendShown(), nullptr);
    // The store is written again with Cy in it: the page is back on its day.
    importFriends();
    page->_friendDataUpdated(nullptr);
    ASSERT_NE(page->friendShown(), nullptr);
    ASSERT_NE(page->activitySnapshot(), nullptr);
    EXPECT_EQ(page->activitySnapshot()->snapshotIndex(), today() - 1);
    // Yesterday's energy was 300 and today's is 90, so this value also proves that the page did
    // not move to the newest day.
    EXPECT_DOUBLE_EQ(page->activitySnapshot()->energyBurned(), 300);
}

// ---- the friend list ----

TEST_F(Friends, TheListShowsItsSetupMessageUntilTheAccountIsActiveAndAFriendIsSetUp) {
    struct Case {
        const char *name;
        bool friends, account, demo;
        int64_t sections;
        const char *message;
    } cases[] = {
        {"not signed in", true, false, false, 1, "NOT_SIGNED_INTO_CLOUD"},
        {"no friends", false, true, false, 1, "NO_FITNESS_FRIENDS_SETUP"},
        {"demo data, no account", false, false, true, 3, ""},
        {"the list", true, true, false, 3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier case's page may still be reading the store on the
        // sharing client's queue: its friends go through the store, never
        // by removing its files under an open connection.
        for (const auto &f : as::allFriends()) ASSERT_TRUE(as::removeSharingFriend(f->UUID()));
        // importFriends() stores the account state along with the friends, so the state is written
        // separately only in the cases without friends.
        if (c.friends) importFriends(c.account);
        else ASSERT_TRUE(as::setAccountActive(c.account));
        ASSERT_TRUE(platform::health::setSetting(platform::health::kSettingShouldGenerateDemoData, Value(c.demo)));
        auto list = showList();
        // Both answers arrive later, and the number of sections depends on both of them, so the
        // test waits for the two together.
        ASSERT_TRUE(pumpUntil([&] {
            return list->isSkykitAccountActive() == c.account && list->isDemoDataEnabled() == c.demo;
        }));
        auto layout = list->layoutView();
        EXPECT_EQ(list->numberOfSectionsInTiledLayoutView(layout), c.sections);
        // The action controller is offered only together with the list. While the setup message is
        // up there must be none.
        EXPECT_EQ(list->canProvideActionController(), c.sections == 3);
        EXPECT_EQ(list->actionController() != nullptr, c.sections == 3);
        if (c.sections == 1) {
            EXPECT_EQ(list->_setupMessage(), FLLocalizedString(c.message));
            EXPECT_EQ(list->tiledLayoutViewSizeForTilesInSection(layout, 0), layout->frame().size);
            auto tile = tileAt<FLTileView>(list, layout, 0, 0);
            ASSERT_NE(tile, nullptr);
            auto label = platform::runtime::cast<UILabel>(tile->contentView());
            EXPECT_EQ(textOf(label), FLLocalizedString(c.message));
            // The message is fitted to the tile's own size, inside its insets.
            CGSize page = layout->frame().size;
            EXPECT_EQ(tile->bounds().size, CGSizeMake(page.width - 4, page.height - 40));
            // Repeats the fitting with the expected space, 10 points less than the tile in each
            // direction: 4 + 10 = 14 in width and 40 + 10 = 50 in height. Comparing font sizes
            // then shows that the tile used the same space.
            auto fitted = platform::fitness::VUZOComputeAttributesToFitStringsInRectangle(
                {list->_setupMessage()}, UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f)),
                CGSizeMake(page.width - 14, page.height - 50));
            auto text = label ? label->attributedText() : nullptr;
            ASSERT_NE(text, nullptr);
            auto font = platform::runtime::cast<UIFont>(text->attributesAtIndex(0)[QFFontAttributeName]);
            auto wanted = platform::runtime::cast<UIFont>(fitted[QFFontAttributeName]);
            ASSERT_NE(font, nullptr);
            ASSERT_NE(wanted, nullptr);
            EXPECT_EQ(font->pointSize(), wanted->pointSize());
            EXPECT_GT(font->pointSize(), 12) << "the text is readable, not shrunk to fit an empty tile";
        } else {
            // The count of 4 includes the user's own row besides Ana, Wil and Cy.
            EXPECT_EQ(list->tiledLayoutViewNumberOfTilesInSection(layout, 1), c.friends ? 4 : 0);
            EXPECT_EQ(list->tiledLayoutViewSizeForTilesInSection(layout, 0), CGSizeMake(layout->frame().size.width, 38));
            EXPECT_EQ(list->tiledLayoutViewSizeForTilesInSection(layout, 1), CGSizeMake(layout->frame().size.width, 68));
            EXPECT_EQ(list->tiledLayoutViewSizeForTilesInSection(layout, 2), CGSizeMake(layout->frame().size.width, 80));
            UIEdgeInsets last = list->tiledLayoutViewInsetsForTilesInSection(layout, 2);
            EXPECT_EQ(last.top, 8);
            EXPECT_NE(tileAt<FLSendMessagesView>(list, layout, 2, 0), nullptr);
        }
        // Drops the fixture's hold on this case's page before the next case builds its own.
        nav_.reset();
    }
}

TEST_F(Friends, FriendTilesShowTheModesTwoLinesAndTheUsersBullet) {
    importFriends();
    auto manager = newManager();
    auto ana = manager->friendWithUUID("ana");
    auto tile = make<FLFriendListTileView>(FLFriendListTileView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 68));
    // Ana's day in each mode: 400 / 500 is 80%, 20 / 30 rounds to 67%, and two workouts add up to
    // 120 + 80 = 200. Mode 5 must stay the last case, because the check of an unknown mode expects
    // its text to be still there.
    struct Case {
        int32_t mode;
        std::string line2, line3;
    } cases[] = {
        {0, "80%", "400 CAL"},      {1, "80%", "400/500 CAL"}, {2, "67%", "20 MIN"},
        {3, "12,000 STEPS", "4.2"}, {4, "2 WORKOUTS", "200 CAL"}, {5, "321 PUSHES", ""},
    };
    for (const Case &c : cases) {
        tile->setDisplayMode(c.mode);
        // The snapshot is set again after each change of mode, so the lines are filled for the
        // mode just chosen.
        tile->setFriendSnapshot(ana, ana->currentSnapshot());
        EXPECT_EQ(textOf(tile->line1Label()), "Ana");
        EXPECT_EQ(textOf(tile->line2Label()), c.line2) << "mode " << c.mode;
        // Only the beginning of the third line is compared, so "4.2" matches whatever follows the
        // number.
        EXPECT_EQ(textOf(tile->line3Label()).substr(0, c.line3.size()), c.line3) << "mode " << c.mode;
        // A comparison with an empty beginning would pass for any text, so an empty third line
        // needs a check of its own.
        if (c.line3.empty()) {
            EXPECT_EQ(textOf(tile->line3Label()), "");
        }
    }
    tile->setDisplayMode(9);
    tile->setFriendSnapshot(ana, ana->currentSnapshot());
    EXPECT_EQ(textOf(tile->line2Label()), "321 PUSHES") << "an unknown mode leaves the lines";

    // Goes back to mode 0 after the unknown one. The percentages and calories checked for Cy below
    // depend on it as well.
    tile->setDisplayMode(0);
    tile->setFriendSnapshot(manager->friendWithUUID("me"), manager->friendWithUUID("me")->currentSnapshot());
    EXPECT_EQ(textOf(tile->line1Label()), "\u2022Me");
    EXPECT_NE(tile->ringView()->activitySummary(), nullptr);

    auto cy = manager->friendWithUUID("cy");
    tile->setFriendSnapshot(cy, cy->currentSnapshot());
    EXPECT_EQ(tile->ringView()->activitySummary(), nullptr) << "goals carried forward: empty rings";
    EXPECT_EQ(textOf(tile->line2Label()), "20%") << "90 of the 450 carried forward";
    EXPECT_EQ(textOf(tile->line3Label()).substr(0, 6), "90 CAL");

    tile->layoutSubviews();
    // The second line is the anchor, and the other two sit exactly one line height above and below
    // it. It starts at 42 and is 109.5 wide, so it ends at 151.5 in a tile of 156.
    CGRect two = tile->line2Label()->frame(), one = tile->line1Label()->frame(), three = tile->line3Label()->frame();
    EXPECT_EQ(two.origin.x, 42);
    EXPECT_FLOAT_EQ(two.size.width, 156 - 46.5f);
    EXPECT_FLOAT_EQ(one.origin.y, two.origin.y - two.size.height);
    EXPECT_FLOAT_EQ(three.origin.y, two.origin.y + two.size.height);
    EXPECT_EQ(tile->ringView()->frame().size, CGSizeMake(33, 33));
}

TEST_F(Friends, TappingAFriendPushesTheirDayAndTheUsersOwnRowDoesNothing) {
    importFriends();
    auto list = showList();
    ASSERT_TRUE(pumpUntil([&] { return list->isSkykitAccountActive(); }));
    auto layout = list->layoutView();
    auto rows = list->_flattenedRows();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_TRUE(rows[0]->friendObject()->isMe());
    // Three taps that must not push anything: the user's own row, a row past the end of the list,
    // and the sort header in section 0.
    list->tiledLayoutViewTappedCellAtIndexPath(layout, QFIndexPath::indexPathForRowInSection(0, 1));
    list->tiledLayoutViewTappedCellAtIndexPath(layout, QFIndexPath::indexPathForRowInSection(9, 1));
    list->tiledLayoutViewTappedCellAtIndexPath(layout, QFIndexPath::indexPathForRowInSection(1, 0));
    EXPECT_EQ(nav_->stack().size(), 1u);
    list->tiledLayoutViewTappedCellAtIndexPath(layout, QFIndexPath::indexPathForRowInSection(1, 1));
    ASSERT_TRUE(pumpUntil([&] { return nav_->stack().size() == 2u; }));
    auto detail = platform::runtime::cast<FLFriendDetailViewController>(nav_->topViewController());
    ASSERT_NE(detail, nullptr);
    // Compared with the row that was tapped rather than with a fixed name, so the test does not
    // depend on the current sort order.
    EXPECT_EQ(detail->friendShown()->UUID(), rows[1]->friendObject()->UUID());
    list->scrollToTopAnimated(false);
    EXPECT_TRUE(pumpUntil([&] { return nav_->stack().size() == 1u; })) << "scrolling to the top pops the detail";
}

TEST_F(Friends, AFriendChangeReloadsTheListUnlessBackgroundedAndNotShown) {
    ASSERT_TRUE(as::setAccountActive(true));
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto list = pages()->friendListViewController();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return list->isSkykitAccountActive(); }));
    EXPECT_EQ(list->numberOfSectionsInTiledLayoutView(nullptr), 1) << "no friend yet";
    ASSERT_FALSE(pages()->isFriendListCurrentlyVisible());

    // Installed after the launch, so lines logged while the app started cannot satisfy the waits
    // below.
    platform::log::MemorySink logs;
    auto app = UIApplication::sharedApplication();
    app->_resignActive();
    app->_enterBackground();
    importFriends();
    // Waits for the log line because nothing in the list is supposed to change. Without this wait,
    // the checks below could pass simply because the change had not arrived yet.
    ASSERT_TRUE(pumpUntil([&] { return logs.contains("App state is backgrounded - don't update friend list UI"); }));
    EXPECT_TRUE(logs.contains("Friend list changed, backgrounded=1 visible=0"));
    EXPECT_FALSE(list->hasFriends());
    EXPECT_TRUE(list->_flattenedRows().empty());

    app->_enterForeground();
    // A further change after the return to the foreground makes the list read the store. It then
    // also shows the friends it passed over in the background: four imported plus Bo makes 5 rows.
    ASSERT_TRUE(as::setSharingFriend({"bo", "Bo", false, "bo@example.com", 0}));
    ASSERT_TRUE(pumpUntil([&] { return list->hasFriends(); })) << "the store's change told as the friend list's";
    EXPECT_TRUE(logs.contains("App state is foreground, hasFriends=1 - update UI"));
    EXPECT_EQ(list->numberOfSectionsInTiledLayoutView(nullptr), 3);
    EXPECT_EQ(list->_flattenedRows().size(), 5u);
}

TEST_F(Friends, TheChosenSortIsStoredAppliedAndReadBackByANewPage) {
    importFriends();
    auto list = showList();
    ASSERT_TRUE(pumpUntil([&] { return list->isSkykitAccountActive(); }));
    list->sortPickerControllerDidSelectDisplayMode(nullptr, as::ASDisplayModeSteps);
    // The fallback of -1 tells a missing preference apart from a stored mode of 0.
    EXPECT_EQ(platform::prefs::copyValue(kFLFitRingsBundleIdentifier, kFLFriendListDisplayModeKey).intValue(-1), 3);
    auto rows = list->_flattenedRows();
    ASSERT_EQ(rows.size(), 4u);
    // The user stays in row 0 although Ana has more steps, 12000 against 8000. The sort applies to
    // the rows after it.
    EXPECT_EQ(rows[1]->friendObject()->displayName(), "Ana") << "most steps first after the user";
    auto header = tileAt<FLFriendSortHeaderView>(list, list->layoutView(), 0, 0);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(textOf(header->titleLabel()), "SORTED BY\nSTEPS");
    // The new page has its own manager and health store, so the mode can reach it only through the
    // stored preference.
    auto again = make<FLFriendListViewController>(FLFriendListViewController::runtimeClass(),
                                                  "initWithFriendListManager:healthStore:"_sel, newManager(),
                                                  std::make_shared<VKHealthStore>());
    EXPECT_EQ(again->displayContext()->displayMode(), 3);
    // Puts text where a number is expected. A page made afterwards must fall back to mode 0
    // instead of keeping the 3 from before.
    ASSERT_TRUE(platform::prefs::setValue(kFLFitRingsBundleIdentifier, kFLFriendListDisplayModeKey, Value("steps")));
    auto unreadable = make<FLFriendListViewController>(FLFriendListViewController::runtimeClass(),
                                                       "initWithFriendListManager:healthStore:"_sel, newManager(),
                                                       std::make_shared<VKHealthStore>());
    EXPECT_EQ(unreadable->displayContext()->displayMode(), 0) << "not a number reads as 0";
}

// ---- sort header and picker ----

TEST_F(Friends, TheSortHeaderShowsTwoCapitalLinesAndAHairline) {
    // The title's frame must be the same in both layout directions: 2 points from the left and 156
    // - 2 * 2 = 152 wide.
    for (bool rtl : {false, true}) {
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
        auto header = make<FLFriendSortHeaderView>(FLFriendSortHeaderView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 38));
        // The separator starts with a height of 1 and becomes the 0.5 hairline only when the
        // header is laid out, so both states are checked.
        EXPECT_EQ(header->separatorView()->frame().size.height, 1);
        header->setSortHeaderTitleColor("Move", UIColor::redColor());
        auto text = header->titleLabel()->attributedText();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->string(), "SORTED BY\nMOVE");
        // Index 0 lies in the "SORTED BY" line, which stays light gray whatever color is passed in
        // for the mode.
        EXPECT_EQ(text->attributesAtIndex(0)[QFForegroundColorAttributeName], Id(UIColor::lightGrayColor()));
        header->layoutSubviews();
        EXPECT_EQ(header->separatorView()->frame().size.height, 0.5f);
        CGRect f = header->titleLabel()->frame();
        EXPECT_EQ(f.origin.x, 2) << "rtl " << rtl;
        EXPECT_EQ(f.origin.y, 5);
        EXPECT_EQ(f.size.width, 152);
    }
}

TEST_F(Friends, ThePickerDimsTheCurrentModeReportsAPickOnceAndCancelsWithoutOne) {
    importFriends();
    auto list = showList();
    ASSERT_TRUE(pumpUntil([&] { return list->isSkykitAccountActive(); }));
    auto context = list->displayContext();
    // Set before the picker opens, so that row 2 is the current mode when the cells are built.
    context->setDisplayMode(2);
    // Gives null if anything other than the sort picker is presented, so each use is followed by a
    // null check.
    auto open = [&] {
        list->_showSortPicker();
        runLayoutPass();
        return platform::runtime::cast<FLFriendListSortPickerController>(list->presentedViewController());
    };
    auto picker = open();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->visibleDisplayModes(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    auto table = picker->tableView();
    // One row that can be chosen and the one that is current. The modes run from 0 to 5 in order,
    // so a row's number is also its mode.
    for (int64_t row : {1, 2}) {
        auto cell = platform::runtime::cast<KUICTableViewCell>(picker->tableViewCellForRowAtIndexPath(table, QFIndexPath::indexPathForRowInSection(row, 0)));
        ASSERT_NE(cell, nullptr);
        bool current = row == 2;
        EXPECT_FLOAT_EQ(cell->backgroundPillColor()->alpha(), current ? 0.5f : 1.0f) << row;
        EXPECT_EQ(cell->isUserInteractionEnabled(), !current) << row;
        // The cell may carry its name as attributed or as plain text, so the plain text is used
        // when the attributed one is empty.
        EXPECT_EQ(textOf(cell->textLabel()).empty() ? cell->textLabel()->text() : textOf(cell->textLabel()),
                  as::ASDisplayModeToString(row));
    }
    EXPECT_EQ(picker->kuic_applicationStatusBarItem()->title(), FLLocalizedString("Cancel"));
    EXPECT_TRUE(picker->kuic_applicationStatusBarItem()->isTitleInteractive());

    picker->tableViewDidSelectRowAtIndexPath(table, QFIndexPath::indexPathForRowInSection(4, 0));
    // Checked without pumping first, so the new mode must already be set when the selection call
    // returns.
    EXPECT_EQ(context->displayMode(), 4) << "the delegate heard the pick before the picker left";
    // The picker goes away over later turns of the main queue. It has to be gone before it can be
    // opened a second time.
    ASSERT_TRUE(pumpUntil([&] { return list->presentedViewController() == nullptr; }));
    // The picker clears the table's selection, so the chosen row is not left highlighted.
    EXPECT_EQ(table->indexPathForSelectedRow(), nullptr);

    picker = open();
    ASSERT_NE(picker, nullptr);
    // The title doubles as the cancel button, and the call reports whether the tap was accepted.
    ASSERT_TRUE(picker->kuic_applicationStatusBarItem()->_tapTitle());
    ASSERT_TRUE(pumpUntil([&] { return list->presentedViewController() == nullptr; }));
    EXPECT_EQ(context->displayMode(), 4) << "cancel leaves the mode";
}

TEST_F(Friends, TheAccessibilityBundlesFindTheFriendsPagesNames) {
    // These names are looked up as strings at run time. Renaming a field in a class would still
    // compile, so this table is what catches a name that no longer matches.
    struct Case {
        const char *cls;
        std::vector<const char *> ivars;
    } cases[] = {
        {"FLFriendListViewController", {"_layoutView", "_friendListManager", "_isDemoDataEnabled", "_isSkykitAccountActive"}},
        {"FLFriendListTileView", {"_friend", "_ringView", "_line1Label", "_line2Label", "_line3Label", "_displayMode"}},
        {"FLFriendDetailViewController", {"_friend", "_activitySnapshot", "_layoutView", "_isWheelchairUser"}},
        {"FLSendMessagesView", {"_messageButton", "_friendListManager"}},
        {"FLFriendSharingInfoView", {"_friend", "_sharingLabel", "_infoTextPadding"}},
        {"FLFriendSortHeaderView", {"_separatorView", "_titleLabel"}},
        {"FLFriendListSortPickerController", {"_friendListManager", "_friendListDisplayContext"}},
    };
    for (const Case &c : cases) {
        auto cls = platform::runtime::classFromString(c.cls);
        // Has to stop the test, because the loop that follows uses the class pointer. A missing
        // field only records a failure, so the other names are still checked.
        ASSERT_NE(cls, nullptr) << c.cls;
        for (const char *ivar : c.ivars) EXPECT_NE(cls->instanceVariable(ivar), nullptr) << c.cls << "." << ivar;
    }
}

}  // namespace
