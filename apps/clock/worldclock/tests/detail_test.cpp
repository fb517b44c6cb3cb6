// The city detail's page position, overlay layout and tiles, on a test
// clock in New York on 1 June (the sun up all day at Thule, down all day
// at Troll).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "apps/clock/shared/support.h"
#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/city_detail_layout.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/list_view_controller.h"
#include "apps/clock/worldclock/tests/worldclock_test_support.h"
#include "platform/paths/paths.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::cast;
namespace worldclock = platform::worldclock;
using worldclock_testing::asDate;
using worldclock_testing::city;
using worldclock_testing::utc;
using worldclock_testing::WorldClockTestCase;

namespace {

// The overlay point of a label's last baseline, below the map's bottom.
CGFloat baselineBelowMap(const std::shared_ptr<WorldClockCityViewController> &pager,
                         const std::shared_ptr<UILabel> &label) {
    // The label may sit several views deep, so its bounds are converted to the container's
    // coordinates first. The map's frame is subtracted unconverted, which holds while the map lies
    // directly in the container.
    CGRect r = label->convertRectToView(label->bounds(), pager->containerView());
    return r.origin.y + TWCLastLineBaseline(label) - CGRectGetMaxY(pager->map()->frame());
}

// Tests call store() first and open() second, because open() builds the page from the stored
// cities. A test that opens more than one page drops window_, nav_ and the shared city list
// between passes.
class CityDetailTest : public WorldClockTestCase {
  protected:
    // 16:00 UTC is 12:00 in New York in June (UTC−4). A derived fixture passes another instant
    // here to start its clock elsewhere.
    explicit CityDetailTest(double now = utc(2026, 6, 1, 16, 0)) : WorldClockTestCase(now) {}
    void SetUp() override {
        WorldClockTestCase::SetUp();
        // The compact-or-regular answer is kept between calls, so it is dropped here and again
        // after each change of the device variant. Otherwise a test could lay out with the
        // previous device's constants.
        KUICResetDeviceIsCompactForTesting();
    }
    void TearDown() override {
        // The window and the navigation controller go before the base teardown, so no page is
        // still on screen while the base takes its environment down.
        window_.reset();
        nav_.reset();
        // The layout direction is a static, application-wide setting. A right-to-left test would
        // otherwise mirror the tests that run after it in the same process.
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
        WorldClockTestCase::TearDown();
        KUICResetDeviceIsCompactForTesting();
    }
    // The list with the page of the city at index on top.
    std::shared_ptr<WorldClockCityViewController> open(uint64_t index) {
        // The index passed in counts positions in the stored list, from 0. The list controller is
        // the root, so the page is pushed over it.
        UIApplication::launch("KUICApplication", "CityClocksAppAppDelegate");
        auto list = make<WorldClockListViewController>(WorldClockListViewController::runtimeClass(), "init"_sel);
        nav_ = make<KUICNavigationController>(KUICNavigationController::runtimeClass(), "initWithRootViewController:"_sel,
                                              std::static_pointer_cast<UIViewController>(list));
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(nav_);
        // The window is visible and settled before the push, so the page is loaded into a
        // hierarchy that already has the screen's size.
        window_->makeKeyAndVisible();
        input::settle();
        auto pager = make<WorldClockCityViewController>(WorldClockCityViewController::runtimeClass(),
                                                        "initWithCityAtIndex:"_sel, index);
        // The push is not animated, so after the settle the page is in its resting place and its
        // frames can be compared with exact numbers.
        nav_->pushViewControllerAnimated(pager, false);
        input::settle();
        return pager;
    }
    // A bundle of the app's own resources with some texts replaced.
    void bundleWith(const std::map<std::string, std::string> &texts) {
        // A fresh folder each time: bundles are kept by path.
        std::string dir = root_.path() + "/bundle" + std::to_string(bundles_++);
        // Creates the bundle folder and its English localization in one step; the files written
        // below need both to exist.
        platform::paths::makeDirectories(dir + "/en.lproj");
        std::ofstream out(dir + "/en.lproj/Localizable.strings");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        // Keys and values go into the XML as they are, so a text given here must not contain
        // characters such as & or <.
        for (auto &[k, v] : texts) out << "<key>" << k << "</key><string>" << v << "</string>\n";
        out << "</dict>\n</plist>\n";
        // Closing flushes the strings to disk before the bundle is put to use. A buffered rest
        // would leave the property list cut off.
        out.close();
        // The new folder replaces the app's main bundle as a whole, so the property list and the
        // images the page draws have to be in it too.
        for (const char *image : {"Info.plist", "WorldMap@2x.png", "Sunrise@2x.png", "Sunset@2x.png"}) {
            std::ifstream in(std::string(CITYCLOCKSAPP_RESOURCES_DIR) + "/" + image, std::ios::binary);
            std::ofstream copy(dir + "/" + image, std::ios::binary);
            copy << in.rdbuf();
        }
        setMainBundlePath(dir);
    }
    // Holds the bundle folders on disk. It is a member, so it outlives TearDown and the views
    // released there.
    corvel::testing::TempRoot root_;
    // Numbers the folders: the first call of bundleWith() makes bundle0, the second bundle1, so a
    // test can replace its texts midway.
    int bundles_ = 0;
    // These two keep the opened hierarchy alive after open() returns; the tests hold just the
    // pager.
    std::shared_ptr<KUICNavigationController> nav_;
    std::shared_ptr<UIWindow> window_;
};

// ---- the page position ----

TEST_F(CityDetailTest, AtRestThePagesOwnDayAndCaptionsShowAndTheEdgesDoNotFade) {
    // Page 2 is Tokyo, with a sunrise and a sunset, so its two captions show. Its neighbours,
    // Thule and Troll, have the two all-day schemes, and a caption leaking in from either side
    // would be seen.
    store({"Europe/London", "America/Thule", "Asia/Tokyo", "Antarctica/Troll"});
    auto pager = open(2);
    input::settle();
    EXPECT_FLOAT_EQ(pager->fractionalIndex(), 2);
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    // At rest the incoming title and the shown title are the same text and the turn is complete,
    // so progress is 1 rather than 0.
    EXPECT_EQ(pager->titleView()->incomingTitle(), records[2]->day());
    EXPECT_EQ(pager->titleView()->title(), records[2]->day());
    EXPECT_DOUBLE_EQ(pager->titleView()->progress(), 1.0);
    EXPECT_EQ(pager->title(), records[2]->day());
    EXPECT_FLOAT_EQ(pager->sunrise()->alpha(), 1);
    EXPECT_FLOAT_EQ(pager->sunset()->alpha(), 1);
    EXPECT_FLOAT_EQ(pager->sunUpAllDay()->alpha(), 0);
    EXPECT_FLOAT_EQ(pager->sunDownAllDay()->alpha(), 0);
    for (auto &slot : pager->containerView()->vignetteList()) EXPECT_FALSE(slot->isVignetteVisible());

    // Moving: the edges fade, after the scroll callback.
    pager->setFractionalIndex(2.5f);
    // Setting the position does not switch the edges at once; they are still off here and come on
    // when the pending work has run.
    EXPECT_FALSE(pager->containerView()->vignetteList()[0]->isVignetteVisible());
    input::settle();
    for (auto &slot : pager->containerView()->vignetteList()) EXPECT_TRUE(slot->isVignetteVisible());
    // Halfway between Tokyo and Troll, the all-day caption of Troll has a weight of 0.5, and 0.5
    // to the fourth is 0.0625.
    EXPECT_FLOAT_EQ(pager->sunDownAllDay()->alpha(), 0.0625f);
}

TEST_F(CityDetailTest, CaptionsCrossFadeByTheFourthPowerBetweenSchemes) {
    store({"Europe/London", "America/Thule", "Asia/Tokyo", "Europe/Paris"});
    auto pager = open(0);
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    // The expected alphas hold just for a change of scheme between pages 0 and 1, so the schemes
    // are checked before the positions are tried.
    ASSERT_EQ(records[0]->sunScheme(), TWCSunSchemeRiseSet);
    ASSERT_EQ(records[1]->sunScheme(), TWCSunSchemeUpAllDay);
    struct Case {
        float x;
        float riseSet, upAllDay;
    };
    // A caption's alpha is its page's nearness to the fourth power. At 0.25, London is 0.75 near
    // and Thule 0.25: 0.75⁴ = 0.31640625 and 0.25⁴ = 0.00390625. At 1.75 the pair is Thule and
    // Paris, so the larger share goes to the rise and set captions again.
    for (Case c : {Case{0.25f, 0.31640625f, 0.00390625f}, Case{0.5f, 0.0625f, 0.0625f}, Case{1, 0, 1},
                   Case{1.75f, 0.31640625f, 0.00390625f}}) {
        pager->setFractionalIndex(c.x);
        EXPECT_FLOAT_EQ(pager->sunrise()->alpha(), c.riseSet) << c.x;
        EXPECT_FLOAT_EQ(pager->sunset()->alpha(), c.riseSet) << c.x;
        EXPECT_FLOAT_EQ(pager->sunUpAllDay()->alpha(), c.upAllDay) << c.x;
        EXPECT_FLOAT_EQ(pager->sunDownAllDay()->alpha(), 0) << c.x;
    }
    // The same scheme on both sides: the captions stay.
    pager->setFractionalIndex(2.5f);
    // Tokyo and Paris share a scheme. A plain cross-fade would dim the captions to 0.0625 at the
    // midpoint; they must stay at 1.
    EXPECT_FLOAT_EQ(pager->sunrise()->alpha(), 1);
    EXPECT_FLOAT_EQ(pager->sunUpAllDay()->alpha(), 0);
}

TEST_F(CityDetailTest, TitlesTurnBetweenDifferentDaysAndNameTheCityWithMoreOfTheScreen) {
    // 12:00 in New York: Tokyo is already tomorrow, London and Paris today.
    store({"America/New_York", "Asia/Tokyo", "Europe/London", "Europe/Paris"});
    auto pager = open(0);
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    // London and Paris share a day while New York and Tokyo do not. Without both facts, the
    // turning and the non-turning case below would prove nothing.
    ASSERT_NE(records[0]->day(), records[1]->day());
    ASSERT_EQ(records[2]->day(), records[3]->day());
    pager->setFractionalIndex(0.25f);
    // Progress runs backwards with the position: 1 − 0.25 = 0.75. The incoming title is the lower
    // page's, the current title the next page's, so moving back towards page 0 completes the turn.
    EXPECT_DOUBLE_EQ(pager->titleView()->progress(), 0.75);
    EXPECT_EQ(pager->titleView()->incomingTitle(), records[0]->day());
    EXPECT_EQ(pager->titleView()->currentTitle(), records[1]->day());
    // The controller's own title does not blend. It names the nearer page, so it is page 0's day
    // at 0.25 and page 1's at 0.75.
    EXPECT_EQ(pager->title(), records[0]->day());
    pager->setFractionalIndex(0.75f);
    EXPECT_EQ(pager->title(), records[1]->day());
    // Equal day texts do not turn.
    pager->setFractionalIndex(2.5f);
    EXPECT_DOUBLE_EQ(pager->titleView()->progress(), 1.0);
}

// Scheme and day together tell the four pages apart: London and Tokyo both have a sunrise and a
// sunset but differ in day, while Thule and Troll differ from them and from each other in scheme.
TEST_F(CityDetailTest, PositionsAreClampedAndAHairBelowAPageCountsAsIt) {
    store({"Europe/London", "Asia/Tokyo", "America/Thule", "Antarctica/Troll"});
    auto pager = open(0);
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    struct Case {
        float x, stored;
        size_t lower;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Floats between 2 and 4 lie about 0.00000024 apart. 2.99999976 is the last one below 3 and
    // counts as page 3; 2.99999952 is the next one down and still belongs to page 2. Values
    // outside 0 to 3, infinities included, are clamped, and a NaN becomes 0. The NaN comes after a
    // stored 3, so a position merely left unchanged would fail.
    for (Case c : {Case{9, 3, 3}, Case{-2, 0, 0}, Case{2.99999976f, 2.99999976f, 3}, Case{1.5f, 1.5f, 1},
                   Case{2.99999952f, 2.99999952f, 2}, Case{inf, 3, 3}, Case{std::nanf(""), 0, 0}, Case{-inf, 0, 0}}) {
        pager->setFractionalIndex(c.x);
        // This comparison allows a few float steps, too coarse to tell 3 from 2.99999976. The
        // lower page checked below is what shows the difference.
        EXPECT_FLOAT_EQ(pager->fractionalIndex(), c.stored) << c.x;
        EXPECT_EQ(pager->_sunSchemeAt(0), records[c.lower]->sunScheme()) << c.x;
        EXPECT_EQ(pager->_dayTitleAt(0), records[c.lower]->day()) << c.x;
    }
    // Clamped to the last page, it counts as at rest there.
    pager->setFractionalIndex(7);
    EXPECT_FLOAT_EQ(pager->sunDownAllDay()->alpha(), 1);
    EXPECT_DOUBLE_EQ(pager->titleView()->progress(), 1.0);
    // Slot 0 of the pair is the lower page and slot 1 the one after it. Nothing follows the last
    // page, so slot 1 reads 0.
    EXPECT_EQ(pager->_sunSchemeAt(1), 0u);
}

TEST_F(CityDetailTest, AListReloadRereadsThePair) {
    store({"Europe/London", "Asia/Tokyo"});
    auto pager = open(0);
    // Records the scheme before the change, so the later check shows that the pair was read again
    // and not that it was right from the start.
    EXPECT_EQ(pager->_sunSchemeAt(0), TWCSunSchemeRiseSet);
    // The first city becomes one whose sun stays up; the page stays put.
    store({"America/Thule", "Asia/Tokyo"});
    TWCCityListManager::sharedInstance()->reloadCities();
    // The position is still 0 and no scroll takes place, so the refresh has to come from the
    // reload itself once pending work has run.
    input::settle();
    EXPECT_EQ(pager->_sunSchemeAt(0), TWCSunSchemeUpAllDay);
    EXPECT_FLOAT_EQ(pager->sunUpAllDay()->alpha(), 1);
}

// Half a minute before midnight in New York, Tokyo's noon tomorrow.
class CityDetailBeforeMidnightTest : public CityDetailTest {
  protected:
    // 03:59:30 UTC on 2 June is 23:59:30 on 1 June in New York (UTC−4) and 12:59:30 on 2 June in
    // Tokyo (UTC+9).
    CityDetailBeforeMidnightTest() : CityDetailTest(utc(2026, 6, 2, 3, 59, 30)) {}
};

TEST_F(CityDetailBeforeMidnightTest, TheTitleTakesTheNewDayAtTheDevicesMidnight) {
    store({"Asia/Tokyo", "Europe/London"});
    auto pager = open(0);
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    // A copy of the text, because the same record gives another day text after midnight and is
    // compared with this one.
    const std::string tomorrow = records[0]->day();
    ASSERT_EQ(pager->titleView()->title(), tomorrow);
    // The minute after midnight here: Tokyo's date is the device's today.
    advance(60);
    input::settle();
    // Makes sure that the record's text did change. If it had not, the equalities below would hold
    // even for a title that was left alone.
    ASSERT_NE(records[0]->day(), tomorrow);
    EXPECT_EQ(pager->_dayTitleAt(0), records[0]->day());
    EXPECT_EQ(pager->titleView()->title(), records[0]->day());
    EXPECT_EQ(pager->title(), records[0]->day());
}

TEST_F(CityDetailTest, TheTitleTakesTheNewDayOfAMoveToAnotherZone) {
    store({"Asia/Tokyo", "Europe/London"});
    auto pager = open(0);
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    const std::string tomorrow = records[0]->day();
    ASSERT_EQ(pager->titleView()->title(), tomorrow);
    // The device moves to Tokyo's zone: the city's date is its today.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Tokyo"), 0);
    // Changing the system zone is followed by the application's time-change call, which passes the
    // change on to the app.
    UIApplication::sharedApplication()->_significantTimeChange();
    // A tenth of a second past 16:00 reaches no new minute, so the new title cannot be owed to the
    // minute's regular update.
    advance(0.1);
    input::settle();
    ASSERT_NE(records[0]->day(), tomorrow);
    EXPECT_EQ(pager->_dayTitleAt(0), records[0]->day());
    EXPECT_EQ(pager->titleView()->title(), records[0]->day());
}

// ---- the overlay's layout ----

TEST_F(CityDetailTest, BaselinesBelowTheMapPerScreenSize) {
    // Distances are in points from the map's bottom edge down to a baseline. Variant 0 is the
    // compact screen and variant 1 the regular one.
    struct Case {
        int64_t variant;
        CGFloat name, time, sunrise, sunset, bigFont;
    };
    for (Case c : {Case{0, 14.5f, 46, 64, 82, 37}, Case{1, 16, 51, 71.5f, 92, 42}}) {
        SCOPED_TRACE(c.variant);
        setDeviceVariant(c.variant);
        // Must follow setDeviceVariant(), as the compact answer is kept and would still describe
        // the previous variant.
        KUICResetDeviceIsCompactForTesting();
        store({"Europe/London", "Asia/Tokyo"});
        auto pager = open(0);
        auto tile = pager->_getViewedTile();
        ASSERT_TRUE(tile);
        EXPECT_NEAR(baselineBelowMap(pager, tile->nameLabel()), c.name, 0.01);
        EXPECT_NEAR(baselineBelowMap(pager, tile->timeLabel()), c.time, 0.01);
        EXPECT_NEAR(baselineBelowMap(pager, tile->sunriseTime()), c.sunrise, 0.01);
        EXPECT_NEAR(baselineBelowMap(pager, tile->sunsetTime()), c.sunset, 0.01);
        // The captions belong to the pager and the times to the tile, two separate layouts. Equal
        // baselines here are what make a caption and its time read as one row.
        EXPECT_NEAR(baselineBelowMap(pager, pager->sunrise()), c.sunrise, 0.01);
        EXPECT_NEAR(baselineBelowMap(pager, pager->sunset()), c.sunset, 0.01);
        // The design's size, shrunk where the text engine's wide digits need it.
        EXPECT_FLOAT_EQ(TWCCityDetailLayoutConstantsForCurrentDevice().bigTimeFontSize, c.bigFont);
        EXPECT_LE(tile->timeLabel()->font()->pointSize(), c.bigFont);
        // Name and big time leading, sun times trailing.
        CGRect name = tile->nameLabel()->convertRectToView(tile->nameLabel()->bounds(), pager->containerView());
        CGRect rise = tile->sunriseTime()->convertRectToView(tile->sunriseTime()->bounds(), pager->containerView());
        // The overlay's side margin is 1 point: leading texts start at 1 and trailing ones end at
        // the container's width less 1.
        EXPECT_FLOAT_EQ(name.origin.x, 1);
        EXPECT_NEAR(CGRectGetMaxX(rise), pager->containerView()->bounds().size.width - 1, 0.01);
        // Slot 1 holds the big time, and its fading edges are inset by 3 points at the top and 4
        // at the bottom.
        EXPECT_EQ(pager->containerView()->vignetteList()[1]->vignetteInsets(), UIEdgeInsetsMake(3, 0, 4, 0));
        window_.reset();
        nav_.reset();
        // The shared list manager outlives the page, so it is dropped for the next pass to start
        // from its own stored cities.
        TWCCityListManager::_resetSharedInstanceForTesting();
    }
}

TEST_F(CityDetailTest, TheSmallerBigTimeWhenTheLocalizationAsksForIt) {
    // The bundle has to be in place before open(), because the font is chosen while the page is
    // built.
    bundleWith({{"LARGE_TIME_SMALLER_FONT_FOR_FIT", "1"}});
    store({"Europe/London"});
    auto pager = open(0);
    EXPECT_FLOAT_EQ(pager->_getViewedTile()->timeLabel()->font()->pointSize(), 38);
}

TEST_F(CityDetailTest, TheBigTimeShrinksToStayOnTheScreenAndGrowsBack) {
    // Each wide time after a narrower one, and back: the size follows.
    const struct {
        double at;
        const char *text;
    } cases[] = {
        {utc(2026, 6, 1, 0, 11), "1:11AM"},  // London in summer time
        {utc(2026, 6, 1, 11, 37), "12:37PM"},
        {utc(2026, 6, 1, 3, 7), "4:07AM"},
        {utc(2026, 6, 1, 9, 58), "10:58AM"},
    };
    // The cases alternate between six and seven characters, and both screen sizes go through the
    // whole series, so the size has to shrink and grow again on the same label.
    for (int64_t variant : {int64_t{0}, int64_t{1}}) {
        setDeviceVariant(variant);
        KUICResetDeviceIsCompactForTesting();
        store({"Europe/London"});
        auto pager = open(0);
        auto tile = pager->_getViewedTile();
        ASSERT_TRUE(tile);
        auto time = tile->timeLabel();
        const CGFloat full = TWCCityDetailLayoutConstantsForCurrentDevice().bigTimeFontSize;
        const CGFloat W = pager->containerView()->bounds().size.width;
        // Starts at 0 so that the first case, a narrow time, counts as larger than its
        // predecessor.
        CGFloat last = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.text) + (variant ? " regular" : " compact"));
            // The label takes its time from its formatter, so an override changes the text without
            // moving the test clock. London is at UTC+1 in June, so 11:37 UTC reads 12:37PM.
            time->timeFormatter()->setOverrideDate(std::make_shared<platform::runtime::QFDate>(c.at));
            input::settle();
            tile->layoutIfNeeded();
            ASSERT_EQ(time->text(), c.text);
            const CGFloat size = time->font()->pointSize();
            EXPECT_LE(size, full);
            // Seven characters mark the wide times such as 12:37PM, six the narrow ones such as
            // 1:11AM. The strict comparisons fail if the size sticks after the first shrink.
            if (std::strlen(c.text) == 7) EXPECT_LT(size, last) << "a wider time";
            else EXPECT_GT(size, last) << "a narrower time";
            last = size;
            // The designator keeps its share of the time's size.
            auto designator = cast<UIFont>(time->attributedText()->attributesAtIndex(time->text().size() - 1).at(
                QFFontAttributeName));
            ASSERT_TRUE(designator);
            // The attributes are read at the last character, the M. Its font is set in the
            // attributed text separately from the label's, so a shrink that reached just one of
            // the two would show here.
            EXPECT_FLOAT_EQ(designator->pointSize(), time->font()->pointSize());
            CGRect f = time->convertRectToView(time->bounds(), pager->containerView());
            EXPECT_GE(f.origin.x, 1);
            EXPECT_LE(CGRectGetMaxX(f), W - 1 + 0.01);
            // Staying inside the margins is not enough, since a clipped label would do so too. The
            // label must also be as wide as its text needs.
            EXPECT_GE(time->bounds().size.width, time->sizeThatFits(CGSizeZero).width - 0.01);
        }
        window_.reset();
        nav_.reset();
        TWCCityListManager::_resetSharedInstanceForTesting();
    }
}

TEST_F(CityDetailTest, CaptionsTooWideBecomeSunWithIconsOnTheirBaselinesMirroredRightToLeft) {
    bundleWith({{"SUNRISE", "Lever du soleil"}, {"SUNSET", "Coucher du soleil"}});
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl);
        // Set before the page is built, since both passes check the positions of a fresh layout.
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
        store({"Europe/London", "Asia/Tokyo"});
        auto pager = open(0);
        EXPECT_TRUE(pager->checkedNeedSunImages());
        EXPECT_EQ(pager->sunrise()->text(), "Sun");
        EXPECT_EQ(pager->sunset()->text(), "Sun");
        // The captions lie in the pager's view coordinates here, so its full width gives the edge
        // that the right-to-left positions are measured from.
        const CGFloat V = pager->view()->bounds().size.width;
        for (auto [icon, caption] : {std::pair{pager->sunriseImage(), pager->sunrise()},
                                     std::pair{pager->sunsetImage(), pager->sunset()}}) {
            ASSERT_TRUE(icon && icon->image());
            CGRect c = caption->frame(), i = icon->frame();
            // Right to left, the caption ends 1 point from the right edge and the icon ends 3
            // points before the caption starts. Left to right it is the mirror image: caption at
            // 1, icon 3 points after its end.
            if (rtl) {
                EXPECT_NEAR(CGRectGetMaxX(c), V - 1, 0.01);
                EXPECT_NEAR(CGRectGetMaxX(i), c.origin.x - 3, 0.01);
            } else {
                EXPECT_FLOAT_EQ(c.origin.x, 1);
                EXPECT_NEAR(i.origin.x, CGRectGetMaxX(c) + 3, 0.01);
            }
            // The icon's bottom edge stands on the text's baseline, not on the bottom of the
            // label's frame, which lies lower by the descent.
            EXPECT_NEAR(CGRectGetMaxY(i), c.origin.y + TWCLastLineBaseline(caption), 0.01);
            // Frames are relative to the superview, so the comparisons above mean something just
            // when icon and caption share one.
            EXPECT_EQ(icon->superview(), caption->superview());
        }
        window_.reset();
        nav_.reset();
        TWCCityListManager::_resetSharedInstanceForTesting();
    }
}

TEST_F(CityDetailTest, ALocaleChangeRestoresTheCaptionsBeforeCheckingAgain) {
    bundleWith({{"SUNRISE", "Lever du soleil"}, {"SUNSET", "Coucher du soleil"}});
    store({"Europe/London"});
    auto pager = open(0);
    ASSERT_EQ(pager->sunrise()->text(), "Sun");
    // The new localization's captions fit: they are shown in full, without icons.
    bundleWith({{"SUNRISE", "Rise"}, {"SUNSET", "Set"}});
    // A new main bundle does not change a page that is already built; the notification is what
    // makes it read its captions again.
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(QFCurrentLocaleDidChangeNotification, nullptr);
    input::settle();
    EXPECT_EQ(pager->sunrise()->text(), "Rise");
    EXPECT_EQ(pager->sunset()->text(), "Set");
    // The width check has to start from the full captions. Measuring the shortened "Sun" left from
    // before would say nothing about whether the new texts fit.
    EXPECT_FALSE(pager->sunriseImage());
    // Too wide again: one pair of icons, not a second on the first.
    bundleWith({{"SUNRISE", "Lever du soleil"}, {"SUNSET", "Coucher du soleil"}});
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(QFCurrentLocaleDidChangeNotification, nullptr);
    input::settle();
    EXPECT_EQ(pager->sunrise()->text(), "Sun");
    int icons = 0;
    // Counts the image views directly in the container. An earlier pair left behind would make
    // four instead of two, even though the pager points at the newest pair.
    for (auto &v : pager->containerView()->subviewList()) icons += cast<UIImageView>(Id(v)) != nullptr;
    EXPECT_EQ(icons, 2);
}

TEST_F(CityDetailTest, ATwoLineAllDayCaptionEndsOnTheSunriseBaseline) {
    bundleWith({{"SUNUP", "The sun stays above the horizon all day long"}});
    store({"America/Thule"});
    auto pager = open(0);
    auto up = pager->sunUpAllDay();
    // More than one and a half line heights means that the caption has wrapped. Without this, the
    // baseline check could pass on a single line.
    EXPECT_GT(up->bounds().size.height, 1.5f * up->font()->lineHeight());
    // 71.5 is the sunrise baseline of the regular screen. The helper measures the last line, so a
    // second line pushes the first one up and not the text's end down.
    EXPECT_NEAR(baselineBelowMap(pager, up), 71.5f, 0.01);
    EXPECT_FLOAT_EQ(up->alpha(), 1);
}

// ---- the tiles ----

TEST_F(CityDetailTest, SunRowsShowATimeAPlaceholderOrNeither) {
    // The day the sun rises at a polar place and no longer sets.
    store({"America/Thule", "Antarctica/Troll"});
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    // A sunrise at 05:12 UTC, no sunset and a constant-sun value of 0. It is set before open(), so
    // the tile is filled from it when it first appears.
    records[0]->_setTransitInfo(platform::complication::DSTUIAlmanacTransitInfo::transitInfoWithRiseSetConstantSun(
        std::make_shared<platform::runtime::QFDate>(utc(2026, 6, 1, 5, 12)), nullptr, 0));
    auto pager = open(0);
    auto tile = pager->_getViewedTile();
    ASSERT_TRUE(tile);
    EXPECT_FALSE(tile->sunriseTime()->isHidden());
    EXPECT_TRUE(tile->sunsetTime()->isHidden());
    // The placeholder is a label of its own, apart from the hidden sunset time, and takes over its
    // trailing edge and right alignment.
    ASSERT_TRUE(tile->sunsetNoTime());
    EXPECT_FALSE(tile->sunsetNoTime()->isHidden());
    EXPECT_EQ(tile->sunsetNoTime()->text(), "--:--");
    EXPECT_EQ(tile->sunsetNoTime()->textAlignment(), QFTextAlignmentRight);
    CGRect dash = tile->sunsetNoTime()->convertRectToView(tile->sunsetNoTime()->bounds(), pager->containerView());
    EXPECT_NEAR(CGRectGetMaxX(dash), pager->containerView()->bounds().size.width - 1, 0.01);
    // A placeholder is made when it is first needed, so for the sunrise either no label or a
    // hidden one is right.
    EXPECT_TRUE(!tile->sunriseNoTime() || tile->sunriseNoTime()->isHidden());

    // The sun down all day: no time and no placeholder.
    tile->setFlatCity(TWCCityListManager::sharedInstance()->flatCities()[1]);
    ASSERT_NE(tile->flatCity()->sunScheme(), TWCSunSchemeRiseSet);
    EXPECT_TRUE(tile->sunriseTime()->isHidden());
    EXPECT_TRUE(tile->sunsetTime()->isHidden());
    // The placeholder made for the first city stays with the tile and is hidden for this one, so
    // it can be read without a null check.
    EXPECT_TRUE(tile->sunsetNoTime()->isHidden());
}

TEST_F(CityDetailTest, ALongNameShrinksThenTruncatesWithinTheMargins) {
    store({"Europe/London"});
    auto pager = open(0);
    auto tile = pager->_getViewedTile();
    auto name = tile->nameLabel();
    // The three settings work in order: the name shrinks down to 60 per cent of its size, and just
    // what is still too wide then is cut at the tail.
    EXPECT_TRUE(name->adjustsFontSizeToFitWidth());
    EXPECT_FLOAT_EQ(name->minimumScaleFactor(), 0.6f);
    EXPECT_EQ(name->lineBreakMode(), QFLineBreakByTruncatingTail);
    name->setText("Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch");
    // Gives the label the size of its new text first, so the tile's layout has an overlong label
    // to bring back within the margins.
    name->sizeToFit();
    tile->setNeedsLayout();
    tile->layoutIfNeeded();
    // The container's width less 1 point of margin on either side.
    EXPECT_LE(name->bounds().size.width, pager->containerView()->bounds().size.width - 2);
}

TEST_F(CityDetailTest, EasingTurnsFadesAndShrinksTheTilesTexts) {
    store({"Europe/London"});
    auto pager = open(0);
    auto tile = pager->_getViewedTile();
    struct Case {
        float easing, alpha, dotScale;
    };
    // The alphas follow (1 − |easing|) / 0.625, capped at 1: 0.625 / 0.625 = 1 at 0.375, and 0.5 /
    // 0.625 = 0.8 at 0.5. The dot's scale is 1 − |easing| without a plateau. The sign does not
    // matter, and a NaN counts as fully turned away.
    for (Case c : {Case{0, 1, 1}, Case{0.375f, 1, 0.625f}, Case{-0.375f, 1, 0.625f}, Case{0.5f, 0.8f, 0.5f},
                   Case{-0.5f, 0.8f, 0.5f}, Case{1, 0, 0}, Case{-1, 0, 0}, Case{std::nanf(""), 0, 0}}) {
        tile->setEasing(c.easing);
        for (auto v : {std::shared_ptr<UIView>(tile->nameLabel()), std::shared_ptr<UIView>(tile->timeLabel()),
                       std::shared_ptr<UIView>(tile->sunriseTime()), std::shared_ptr<UIView>(tile->mapDot())})
            EXPECT_NEAR(v->alpha(), c.alpha, 1e-6) << c.easing;
        EXPECT_NEAR(tile->mapDot()->transform().a, c.dotScale, 1e-6) << c.easing;
    }
    tile->setEasing(0.5f);
    // The full tilt is 0.8 of a right angle, 72 degrees, so an easing of 0.5 gives −36 degrees,
    // about −0.628. It is computed in double and then narrowed, which the exact comparisons below
    // depend on.
    const float angle = float(0.5 * (-M_PI / 2) * 0.8);
    // The second argument is the depth of the axis behind the text: 22.5 for the big time, 9.5 for
    // the name.
    EXPECT_EQ(tile->timeLabel()->layer()->transform(), TWCCityDetailTiltTransform(angle, 22.5f));
    EXPECT_EQ(tile->nameLabel()->layer()->transform(), TWCCityDetailTiltTransform(angle, 9.5f));
    // T(0,0,d) · R(θ) · T(0,0,−d) · P, worked by hand for the big time.
    CATransform3D t = TWCCityDetailTiltTransform(angle, 22.5f);
    // With c ≈ 0.809 and s ≈ −0.588, m42 is about 13.2, m43 about −4.3 and m44 about 1.027. The
    // signs are those of row vectors, where the leftmost matrix applies first.
    const double c = std::cos(angle), s = std::sin(angle), d = 22.5, p = -1.0 / 160;
    EXPECT_NEAR(t.m22, c, 1e-6);
    EXPECT_NEAR(t.m23, s, 1e-6);
    EXPECT_NEAR(t.m24, s * p, 1e-6);
    EXPECT_NEAR(t.m42, -d * s, 1e-4);
    EXPECT_NEAR(t.m43, d * c - d, 1e-4);
    EXPECT_NEAR(t.m44, 1 + (d * c - d) * p, 1e-6);

    // The same, to the bit, as the toolkit's own products.
    CATransform3D perspective = CATransform3DIdentity;
    // The perspective sits in m34 as −1 over the viewing distance, here 160.
    perspective.m34 = -1.0f / 160;
    for (float easing : {0.0f, 1e-7f, 0.1f, 0.375f, -0.375f, 0.5f, -0.61f, 0.99f, 1.0f, -1.0f})
        for (float depth : {9.0f, 9.5f, 22.5f}) {
            const float a = float(easing * (-M_PI / 2) * 0.8);
            CATransform3D composed = CATransform3DConcat(CATransform3DMakeTranslation(0, 0, depth), CATransform3DMakeRotation(a, 1, 0, 0));
            composed = CATransform3DConcat(CATransform3DConcat(composed, CATransform3DMakeTranslation(0, 0, -depth)), perspective);
            const CATransform3D tilt = TWCCityDetailTiltTransform(a, depth);
            // Compares bytes, so even 0 and −0 count as different. Reordering the arithmetic in
            // the tilt function in a way that is equal on paper can still fail here.
            EXPECT_EQ(std::memcmp(&tilt, &composed, sizeof tilt), 0) << easing << " " << depth;
        }
}

TEST_F(CityDetailTest, TheSunRowsTurnAtTheirDepthWithAPlaceholderMadeAfterTheFirstStep) {
    store({"Europe/London", "America/Thule"});
    auto records = TWCCityListManager::sharedInstance()->flatCities();
    records[1]->_setTransitInfo(platform::complication::DSTUIAlmanacTransitInfo::transitInfoWithRiseSetConstantSun(
        std::make_shared<platform::runtime::QFDate>(utc(2026, 6, 1, 5, 12)), nullptr, 0));
    auto pager = open(0);
    auto tile = pager->_getViewedTile();
    ASSERT_TRUE(tile);
    // London has both times, so no placeholder exists at the first turn; the one made later has
    // missed that turn.
    ASSERT_FALSE(tile->sunsetNoTime());
    // Uses the same order of operations and the same narrowing to float as the angle test above,
    // since the transforms are compared exactly.
    const auto angle = [](float easing) { return float(easing * (-M_PI / 2) * 0.8); };
    tile->setEasing(0.25f);
    // The placeholder comes with a city that has no sunset, after the tile
    // has been turned once.
    tile->setFlatCity(records[1]);
    ASSERT_TRUE(tile->sunsetNoTime());
    // Neither easing equals the 0.25 set before, so both steps are real turns, one in each
    // direction.
    for (float easing : {-0.5f, 0.125f}) {
        tile->setEasing(easing);
        const CATransform3D sun = TWCCityDetailTiltTransform(angle(easing), 9.0f);
        // The hidden sunset time is turned along with its placeholder, so whichever of the two
        // shows next has the right tilt.
        for (auto v : {std::shared_ptr<UIView>(tile->sunriseTime()), std::shared_ptr<UIView>(tile->sunsetTime()),
                       std::shared_ptr<UIView>(tile->sunsetNoTime())})
            EXPECT_EQ(v->layer()->transform(), sun) << easing;
        EXPECT_EQ(tile->nameLabel()->layer()->transform(), TWCCityDetailTiltTransform(angle(easing), 9.5f)) << easing;
        EXPECT_EQ(tile->timeLabel()->layer()->transform(), TWCCityDetailTiltTransform(angle(easing), 22.5f)) << easing;
    }
}

TEST_F(CityDetailTest, ALayoutOfAPartlyTurnedPageKeepsItsTextsTilt) {
    store({"Europe/London", "Asia/Tokyo"});
    auto pager = open(0);
    auto layout = pager->layoutView();
    // One page is as high as the layout view, so an offset of h is exactly one page.
    const CGFloat h = layout->bounds().size.height;
    // Part way to the next page, then a layout of both pages (as a minute's
    // new time asks for), the position left as it is.
    layout->setContentOffset({0, h / 3});
    layout->layoutIfNeeded();
    for (const Id &o : objectsOf(layout->visibleTiles())) {
        auto tile = cast<TWCCityDetailProjectionTile>(o);
        ASSERT_TRUE(tile);
        const CATransform3D name = tile->nameLabel()->layer()->transform();
        const CATransform3D time = tile->timeLabel()->layer()->transform();
        const CATransform3D sun = tile->sunriseTime()->layer()->transform();
        // Perspective makes a transform non-affine. This proves that the texts are tilted now;
        // with identity transforms the comparisons below would pass without testing anything.
        ASSERT_FALSE(CATransform3DIsAffine(time));
        // Marks the tile first, because layoutIfNeeded() does nothing on a tile without a pending
        // layout.
        tile->setNeedsLayout();
        tile->layoutIfNeeded();
        // The layout may place the labels anew but must leave their transforms alone, as no change
        // of position follows that would set them again.
        EXPECT_EQ(tile->nameLabel()->layer()->transform(), name);
        EXPECT_EQ(tile->timeLabel()->layer()->transform(), time);
        EXPECT_EQ(tile->sunriseTime()->layer()->transform(), sun);
    }
}

TEST_F(CityDetailTest, APageFirstLaidOutMidTurnShowsItsWholeBigTimeAtRest) {
    // Tokyo's page first laid out while its texts are tilted far over: at
    // rest its big time had no size and showed nothing.
    for (CGFloat part : {0.2f, 0.5f, 0.8f, 1.14f}) {
        SCOPED_TRACE(part);
        store({"Europe/London", "Asia/Tokyo"});
        auto pager = open(0);
        auto layout = pager->layoutView();
        const CGFloat h = layout->bounds().size.height;
        ASSERT_GT(h, 0);
        // First the tilted position, then the page at rest. Going straight to h would lay the page
        // out untilted and miss the case.
        for (CGFloat y : {part * h, h}) {
            layout->setContentOffset({0, y});
            layout->layoutIfNeeded();
            input::settle();
        }
        auto tile = pager->_getViewedTile();
        ASSERT_TRUE(tile);
        auto time = tile->timeLabel();
        ASSERT_FALSE(time->text().empty());
        // Bounds do not include the transform, so they can be compared directly with the size the
        // text asks for.
        EXPECT_GE(time->bounds().size.width, time->sizeThatFits(CGSizeZero).width - 0.01);
        EXPECT_GE(time->bounds().size.height, time->sizeThatFits(CGSizeZero).height - 0.01);
        window_.reset();
        nav_.reset();
        TWCCityListManager::_resetSharedInstanceForTesting();
    }
}

TEST_F(CityDetailTest, APageThatComesBackHasItsTextsInFrontInTheirSlots) {
    store({"Europe/London", "Asia/Tokyo"});
    auto pager = open(0);
    auto layout = pager->layoutView();
    const CGFloat h = layout->bounds().size.height;
    ASSERT_GT(h, 0);
    // The layout is forced after the offset, so tiles come and go at once and in the order of the
    // steps.
    auto scrollTo = [&](CGFloat y) {
        layout->setContentOffset({0, y});
        layout->layoutIfNeeded();
    };
    // The tile's four texts are the last views of their slots, and its dot
    // the map's.
    auto inFront = [&](const std::shared_ptr<TWCCityDetailProjectionTile> &tile) {
        // The last subview is drawn in front. Both pages' dots share the map and both pages' texts
        // share the slots, so order decides which page is seen.
        const auto &dots = pager->map()->subviewList();
        if (dots.empty() || dots.back() != tile->mapDot()) return false;
        const auto &slots = pager->containerView()->vignetteList();
        // The order matches the slots: name, big time, sunrise, sunset.
        const std::shared_ptr<UIView> texts[4] = {tile->nameLabel(), tile->timeLabel(), tile->sunriseTime(),
                                                  tile->sunsetTime()};
        for (size_t i = 0; i < 4; ++i) {
            const auto &views = slots[i]->subviewList();
            if (views.empty() || views.back() != texts[i]) return false;
        }
        return true;
    };
    // Both pages' tiles, from a position where both show.
    scrollTo(h / 2);
    // Both tiles are held from here on, so a page can still be checked after it has scrolled off.
    Id tiles[2];
    for (int64_t row : {0, 1}) tiles[row] = layout->tileAtIndexPath(std::make_shared<QFIndexPath>(0, row));
    ASSERT_TRUE(tiles[0] && tiles[1]);
    scrollTo(0);
    // The page that came on screen last has its texts in front, whether it
    // left since or not, back and forth across the edge and whole pages.
    struct Step {
        // The offset to scroll to, and the row of the page that most recently came on screen by
        // then.
        CGFloat y;
        int64_t cameLast;
    };
    // Only an arrival changes the order. Page 1 arrives at h/2 and keeps the front at 0 and at h;
    // page 0 takes it on returning from h to h/2, and keeps it at h/3, at h and back at 0; the
    // last step brings page 1 in again.
    for (Step s : {Step{h / 2, 1}, Step{0, 1}, Step{h / 2, 1}, Step{h, 1}, Step{h / 2, 0}, Step{h / 3, 0}, Step{h, 0},
                   Step{h / 2, 0}, Step{0, 0}, Step{h / 2, 1}}) {
        scrollTo(s.y);
        auto tile = cast<TWCCityDetailProjectionTile>(tiles[s.cameLast]);
        EXPECT_TRUE(inFront(tile)) << s.y << " " << s.cameLast;
    }
}

TEST_F(CityDetailTest, SnapshotPreparationTwiceIsUndoneOnceAndKeepsTheSunRows) {
    store({"America/Thule"});
    auto pager = open(0);
    auto tile = pager->_getViewedTile();
    ASSERT_TRUE(tile->sunriseTime()->isHidden());  // up all day
    // Preparing twice must not take the already hidden state as the one to return to.
    tile->prepareForSnapshot();
    tile->prepareForSnapshot();
    EXPECT_TRUE(tile->timeLabel()->isHidden());
    EXPECT_FALSE(tile->nameLabel()->isHidden());
    // One undo ends the preparation however often it was asked for; the calls are not counted.
    tile->undoSnapshotPreparation();
    EXPECT_FALSE(tile->_isPreparedForSnapshot());
    EXPECT_FALSE(tile->timeLabel()->isHidden());
    // The all-day city's sun rows stay hidden.
    EXPECT_TRUE(tile->sunriseTime()->isHidden());
    // Undoing therefore cannot simply show the texts again: which sun rows are visible depends on
    // the city, and Thule has neither time.
    EXPECT_TRUE(tile->sunsetTime()->isHidden());
}

}  // namespace
