// The world clock's screens: rows, the list, the map and the pager, on a
// test clock in New York with cities in the store.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>

#include "apps/clock/shared/support.h"
#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/list_cell.h"
#include "apps/clock/worldclock/list_view_controller.h"
#include "apps/clock/worldclock/world_map.h"
#include "apps/clock/worldclock/tests/worldclock_test_support.h"
#include "platform/complication/world_clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/key_value.h"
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

// Holds the app's window, navigation controller and list for one test. A test fills the store
// first and then calls launchList(), because the list shows whatever the manager finds at that
// point.
class WorldClockScreensTest : public WorldClockTestCase {
  protected:
    void TearDown() override {
        // Released from the outside in, window first, and before the base class takes its own
        // fixture down, so no screen outlives the application it was built in.
        window_.reset();
        nav_.reset();
        list_.reset();
        WorldClockTestCase::TearDown();
    }
    // The app as the host runs it: the delegate, and the list at the root.
    void launchList() {
        // The launch comes first so that the app delegate exists by the time the list is created;
        // the list is also kept in list_ so that tests can reach it under the pushed pages.
        UIApplication::launch("KUICApplication", "CityClocksAppAppDelegate");
        list_ = make<WorldClockListViewController>(WorldClockListViewController::runtimeClass(), "init"_sel);
        nav_ = make<KUICNavigationController>(KUICNavigationController::runtimeClass(), "initWithRootViewController:"_sel,
                                              std::static_pointer_cast<UIViewController>(list_));
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(nav_);
        window_->makeKeyAndVisible();
        // Runs the pending layout and events, so callers can read rows and frames straight away.
        input::settle();
    }
    // Collects the cells the table has for section 0, in row order. Rows without a cell are
    // skipped, so the result can be shorter than the table; check its size before using an index
    // as a row number.
    std::vector<std::shared_ptr<WorldClockListCell>> rows() const {
        std::vector<std::shared_ptr<WorldClockListCell>> out;
        auto table = list_->_testingTableView();
        for (int64_t r = 0; r < table->numberOfRowsInSection(0); ++r)
            if (auto c = cast<WorldClockListCell>(table->cellForRowAtIndexPath(std::make_shared<QFIndexPath>(0, r))))
                out.push_back(c);
        return out;
    }
    // Gives null when the top controller is not a pager. The result is a strong reference, which a
    // test must drop before it can check that the page was freed.
    std::shared_ptr<WorldClockCityViewController> page() const {
        return cast<WorldClockCityViewController>(nav_->topViewController());
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<WorldClockListViewController> list_;
    std::shared_ptr<KUICNavigationController> nav_;
    std::shared_ptr<UIWindow> window_;
};

// ---- rows ----

TEST_F(WorldClockScreensTest, RowHeightsPerScreen) {
    // The two heights differ by 7.5 points. The taller one is the height the row test below gives
    // its cell.
    EXPECT_FLOAT_EQ(WorldClockListCell::heightForConstants(WorldClockListCell::constantsForCompactDevice(true)), 69);
    EXPECT_FLOAT_EQ(WorldClockListCell::heightForConstants(WorldClockListCell::constantsForCompactDevice(false)), 76.5f);
    EXPECT_EQ(WorldClockListCell::reuseIdentifier(), "WorldClockListCell");
}

TEST_F(WorldClockScreensTest, ARowRedrawsOnlyWhenItsDrawnTextsOrFrameChange) {
    auto cell = make<WorldClockListCell>(WorldClockListCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                         int64_t{0}, std::string("WorldClockListCell"));
    cell->setFrame(CGRectMake(0, 0, 184, 76.5f));
    cell->layoutIfNeeded();
    // The name and the platter are drawn by this content view, while the time and the day line are
    // labels of their own. Its redraw counter therefore shows which changes cost a drawing pass.
    auto content = cell->content;
    auto record = WorldClockFlatCity::flatCityWithCity(city("Europe/London"));
    cell->setCity(record->name());
    cell->setTime(record->time());
    cell->setDayAndDifference(record->day(), record->difference());
    // The baseline is read after the first texts and layout are in, so only later changes count
    // against it.
    const uint64_t drawn = content->_redrawRequests();
    EXPECT_EQ(cell->dayDifferenceLabel->text(), "Today, +5hrs");
    // The designator and the hours word take the small capitals.
    auto caps = platform::complication::DSTFontWithLocalizedSmallCaps(cell->timeLabel->font());
    auto time = cell->timeLabel->attributedText();
    // The designator stands at the end of "5:00PM", so the last character carries the small
    // capitals font. The first character may have no font attribute at all, which is why count()
    // is asked before at() in the next check.
    EXPECT_TRUE(time->attributesAtIndex(time->length() - 1).at(QFFontAttributeName)->isEqual(*caps));
    EXPECT_FALSE(time->attributesAtIndex(0).count(QFFontAttributeName) &&
                 time->attributesAtIndex(0).at(QFFontAttributeName)->isEqual(*caps));

    // The same texts and the same frame again: nothing redrawn.
    cell->setCity(record->name());
    // A fresh difference is built here, 5 * 3600 seconds giving the same "+5hrs", so the cell must
    // compare contents; comparing pointers would not be enough for equal texts in different
    // objects.
    cell->setDayAndDifference(record->day(), platform::complication::DSTWorldClockTimeFormatter::differenceForOffsetCaps(5 * 3600.0, true));
    cell->setTime(record->time());
    cell->setFrame(CGRectMake(0, 0, 184, 76.5f));
    cell->layoutIfNeeded();
    EXPECT_EQ(content->_redrawRequests(), drawn);
    // A new time is a label change only.
    advance(60);
    // No manager is attached to this record, so it has to be told to read the advanced clock
    // before its time text changes.
    record->timeChangedNow();
    cell->setTime(record->time());
    EXPECT_EQ(content->_redrawRequests(), drawn);
    EXPECT_EQ(cell->timeLabel->text(), "5:01PM");
    // The name is part of the drawn content, so exactly one redraw is asked for.
    cell->setCity("Paris");
    EXPECT_EQ(content->_redrawRequests(), drawn + 1);

    // A snapshot shows the platters and names only, once.
    cell->prepareForSnapshot();
    // Preparing twice costs one redraw, and so does undoing twice below: the count goes from drawn
    // + 1 to drawn + 2 and then to drawn + 3. Calls in the wrong number must not leave the labels
    // hidden.
    cell->prepareForSnapshot();
    EXPECT_TRUE(cell->timeLabel->isHidden());
    EXPECT_TRUE(cell->dayDifferenceLabel->isHidden());
    EXPECT_EQ(content->_redrawRequests(), drawn + 2);
    cell->undoSnapshotPreparation();
    cell->undoSnapshotPreparation();
    EXPECT_FALSE(cell->timeLabel->isHidden());
    EXPECT_EQ(content->_redrawRequests(), drawn + 3);
    // Without a difference the day stands alone.
    cell->setDayAndDifference("Today", std::make_shared<QFAttributedString>(""));
    EXPECT_EQ(cell->dayDifferenceLabel->text(), "Today");
}

// ---- the list ----

std::vector<std::string> rowTexts(const std::vector<std::shared_ptr<WorldClockListCell>> &cells) {
    std::vector<std::string> out;
    for (const auto &c : cells) out.push_back(c->city() + " | " + c->timeLabel->text() + " | " + c->dayDifferenceLabel->text());
    return out;
}

TEST_F(WorldClockScreensTest, EmptyStateThenRowsThatTickInPlace) {
    store({});
    launchList();
    auto empty = list_->_noContentViewForTesting();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->isHidden());
    EXPECT_EQ(empty->title(), "No World Clocks");
    EXPECT_TRUE(list_->_testingTableView()->isHidden());
    EXPECT_FALSE(list_->_testingTableView()->isFirstResponder());

    store({"Europe/London", "Asia/Tokyo", "Australia/Sydney"});
    // The list is reloaded through the shared manager, the one the screen listens to; a manager
    // made separately would not reach it.
    TWCCityListManager::sharedInstance()->reloadCities();
    input::settle();
    EXPECT_TRUE(empty->isHidden());
    EXPECT_FALSE(list_->_testingTableView()->isHidden());
    EXPECT_TRUE(list_->_testingTableView()->isFirstResponder());
    auto cells = rows();
    ASSERT_EQ(cells.size(), 3u);
    // At 16:00 UTC it is 17:00 in London, 01:00 the next day in Tokyo at UTC+9 and 02:00 the next
    // day in Sydney at UTC+10. Against New York's UTC-4 that gives 5, 13 and 14 hours.
    EXPECT_EQ(rowTexts(cells), (std::vector<std::string>{"London | 5:00PM | Today, +5hrs",
                                                          "Tokyo | 1:00AM | Tomorrow, +13hrs",
                                                          "Sydney | 2:00AM | Tomorrow, +14hrs"}));
    // Drawn: each row's platter behind its name.
    cairo_surface_t *screen = renderScreen();
    ASSERT_TRUE(screen);
    const int scale = int(UIScreen::mainScreen()->scale()), stride = cairo_image_surface_get_stride(screen);
    // Takes a position in points and reads one pixel. The stride is in bytes, so the row offset is
    // added before the cast to 32-bit pixels, and the column after it.
    auto pixel = [&](int x, int y) {
        return reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(screen) + y * scale * stride)[x * scale];
    };
    EXPECT_EQ(pixel(150, 10), 0xFF331E00u) << "the platter's colour at the right of the first row";
    // The table's top inset takes the row's padding away: the first platter
    // starts flush with the top, and black parts it from the next.
    EXPECT_EQ(pixel(100, 0), 0xFF331E00u) << "the first platter flush with the top";
    EXPECT_EQ(pixel(100, 74), 0xFF000000u) << "black between the first two platters";
    // The surface is released only after the last pixel() call, since the lambda reads straight
    // from its memory.
    cairo_surface_destroy(screen);
    EXPECT_TRUE(writeScreenPNG(root_.path() + "/list.png"));
    std::vector<uint64_t> drawn;
    for (const auto &c : cells) drawn.push_back(c->content->_redrawRequests());

    // A minute: the same cells get their new times; nothing else is drawn.
    advance(60);
    input::settle();
    auto after = rows();
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The cells must be the same objects as before the tick, which shows that the table was
        // not reloaded; the unchanged counters show that only labels were touched.
        EXPECT_EQ(after[i], cells[i]);
        EXPECT_EQ(after[i]->content->_redrawRequests(), drawn[i]);
    }
    EXPECT_EQ(after[0]->timeLabel->text(), "5:01PM");

    // A snapshot and the foreground after it.
    list_->prepareForSnapshot();
    EXPECT_TRUE(after[1]->timeLabel->isHidden());
    // The snapshot was prepared by hand above. Going to the background and back is what undoes it,
    // without a call to undoSnapshotPreparation() here.
    UIApplication::sharedApplication()->_enterBackground();
    UIApplication::sharedApplication()->_enterForeground();
    EXPECT_FALSE(after[1]->timeLabel->isHidden());
}

TEST_F(WorldClockScreensTest, ARowOpensItsPageWhichFollowsTheListAndPopsWhenItEmpties) {
    store({"Europe/London", "Asia/Tokyo", "Australia/Sydney"});
    launchList();
    // The row's tap, as the table hands it on.
    list_->tableViewDidSelectRowAtIndexPath(list_->_testingTableView(), std::make_shared<QFIndexPath>(0, 2));
    input::settle();
    auto pager = page();
    ASSERT_TRUE(pager);
    auto layout = pager->layoutView();
    // Pages are stacked vertically and counted from 0, so row 2 sits at an offset of two page
    // heights.
    const CGFloat pageHeight = layout->bounds().size.height;
    EXPECT_EQ(layout->contentOffset().y, 2 * pageHeight) << "page 3 at once";
    EXPECT_TRUE(pager->_getViewedCity()->isEqual(*city("Australia/Sydney")));
    EXPECT_TRUE(CityClocksAppAppDelegate::current()->selectedCity()->isEqual(*city("Australia/Sydney")));
    EXPECT_EQ(pager->titleView()->frame(), CGRectMake(0, 0, 72, 20));

    // A city before it: the same city stays in view, a page further down.
    store({"Africa/Cairo", "Europe/London", "Asia/Tokyo", "Australia/Sydney"});
    TWCCityListManager::sharedInstance()->reloadCities();
    input::settle();
    // Cairo went in at the front, which moves Sydney from index 2 to index 3. An offset left as it
    // was would now show Tokyo.
    EXPECT_EQ(layout->contentOffset().y, 3 * pageHeight);
    EXPECT_TRUE(pager->_getViewedCity()->isEqual(*city("Australia/Sydney")));
    // No city stays pinned once the pager has settled on its new place.
    EXPECT_FALSE(pager->pinnedCity());

    // A minute does not touch the covered list's rows.
    auto covered = rows();
    std::string before = covered.empty() ? "" : covered[0]->timeLabel->text();
    advance(60);
    input::settle();
    // The list lies under the page and may have no cells to offer, so the check applies only when
    // there are some.
    if (!covered.empty()) {
        EXPECT_EQ(covered[0]->timeLabel->text(), before);
    }

    // Every city gone: back to the list, which shows its empty state.
    std::weak_ptr<WorldClockCityViewController> weak = pager;
    // The test's own reference has to go first, or the weak pointer below could never expire.
    pager.reset();
    store({});
    TWCCityListManager::sharedInstance()->reloadCities();
    input::settle();
    // Settling handles the emptied list; the extra second gives the pop time to finish, and the
    // second settle handles what that leaves behind.
    advance(1);
    input::settle();
    EXPECT_EQ(nav_->topViewController(), std::static_pointer_cast<UIViewController>(list_));
    ASSERT_TRUE(list_->_noContentViewForTesting());
    EXPECT_FALSE(list_->_noContentViewForTesting()->isHidden());
    EXPECT_TRUE(weak.expired()) << "the page went with the pop";
}

TEST_F(WorldClockScreensTest, TheRememberedCityIsWrittenInTheBackgroundAndSelectedAgain) {
    store({"Europe/London", "Asia/Tokyo"});
    launchList();
    auto delegate = CityClocksAppAppDelegate::current();
    ASSERT_TRUE(delegate);
    EXPECT_FALSE(delegate->selectedCity());
    // With no city selected, going to the background must leave the key unwritten, not store a
    // placeholder.
    UIApplication::sharedApplication()->_enterBackground();
    EXPECT_TRUE(platform::prefs::copyValue(kCityClocksAppDomain, kSelectedCityKey).isNull());
    delegate->setSelectedCity(city("Asia/Tokyo"));
    // The app is already in the background, so it has to come forward before a second trip back
    // can write the new selection.
    UIApplication::sharedApplication()->_enterForeground();
    UIApplication::sharedApplication()->_enterBackground();
    // What is stored is the city's integer identifier from the almanac, not its zone name.
    EXPECT_EQ(platform::prefs::copyValue(kCityClocksAppDomain, kSelectedCityKey).intValue(),
              worldclock::almanacEntryForZone("Asia/Tokyo")->identifier);

    // Launched again, the list selects its row.
    window_.reset();
    nav_.reset();
    list_.reset();
    // The application and the shared manager are dropped along with the screens, so the selection
    // after the second launch must come from the stored preference and not from memory.
    UIApplication::_reset();
    TWCCityListManager::_resetSharedInstanceForTesting();
    launchList();
    auto selected = cast<QFIndexPath>(list_->_testingTableView()->indexPathForSelectedRow());
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->row(), 1);

    // Stored values of any other kind name no city.
    struct Case {
        // A whole number is accepted as an integer or as a real, so 1 and 2.0 name cities. A
        // fraction such as 2.5, a negative number, a boolean, the text "1" and an array all give
        // null.
        platform::Value value;
        bool city;
    } cases[] = {{platform::Value(int64_t(1)), true},
                 {platform::Value(2.0), true},
                 {platform::Value(2.5), false},
                 {platform::Value("1"), false},
                 {platform::Value(int64_t(-4)), false},
                 {platform::Value(true), false},
                 {platform::Value(platform::Value::Array{}), false}};
    for (const Case &c : cases) EXPECT_EQ(TWCSelectedCityFromValue(c.value) != nullptr, c.city) << c.value.description();
}

// ---- the map ----

TEST_F(WorldClockScreensTest, ProjectionOfCoordinates) {
    struct Case {
        double latitude, longitude;
        CGFloat x, y;
    } cases[] = {
        {90, 0, 68.5f, 1.5f},  {-90, 0, 68.5f, 68},  {0, -180, 0.5f, 35.5f},
        {0, 180, 0.5f, 35.5f}, {0, 0, 68.5f, 35.5f}, {45, 90, 102.5f, 18.5f},
    };
    for (const Case &c : cases) {
        // The expected figures fit x = (longitude + 180) / 360 * 136 + 0.5 and y = (90 - latitude)
        // / 180 * 68 + 1.5. For 45, 90 that is 102.5 and 18.5. Longitude 180 would give 136.5,
        // past the width, and wraps to 0.5; latitude -90 would give 69.5 and is held at 68.
        CGPoint p = TTAWorldMapPointForCoordinateInWidth(68 * 2, c.latitude, c.longitude);
        EXPECT_NEAR(p.x, c.x, 1e-4) << c.latitude << "," << c.longitude;
        EXPECT_NEAR(p.y, c.y, 1e-4) << c.latitude << "," << c.longitude;
    }
}

TEST_F(WorldClockScreensTest, TerminatorWrapsAtTheDatelineAndTheSignOfTheDeclinationPicksTheDarkEdge) {
    // 21 June 12:00 GMT: the sun over the north, the south pole dark; the
    // terminator's lowest point at longitude 0.
    const double june = TTAWorldMapDayOfYear(utc(2026, 6, 21, 12, 0));
    // The fraction of the day number is the time of day in GMT, so noon is 0.5.
    EXPECT_NEAR(june - std::floor(june), 0.5, 1e-9);
    // A map 360 wide, a point a degree: longitude 179 still lies inside.
    auto t = TTAWorldMapTerminatorForDay(june, 360);
    EXPECT_GT(t.declination, 23);
    EXPECT_NEAR(t.hourAngle, 0, 1e-6);
    ASSERT_EQ(t.points.size(), 361u);
    // There is one point a degree and one more for the dateline. Longitude 179 falls at 359.5,
    // still within 360, so only longitude 180 wraps round to the left edge and comes first in the
    // list. On the 136 wide map 179 would fall at about 136.1 and wrap as well.
    EXPECT_EQ(t.wrapIndex, 360u);
    EXPECT_NEAR(t.points[0].x, 0.5f, 1e-4) << "longitude 180 first";
    EXPECT_NEAR(t.points[1].x, 0.5f, 1e-4) << "then -180";
    size_t lowest = 0;
    // Larger y is further down the map, so this finds the southernmost point. With the sun over
    // longitude 0 it should lie at x = 180.5, the middle of the map.
    for (size_t i = 0; i < t.points.size(); ++i)
        if (t.points[i].y > t.points[lowest].y) lowest = i;
    EXPECT_NEAR(t.points[lowest].x, 180.5f, 0.5f);
    const double december = TTAWorldMapDayOfYear(utc(2026, 12, 21, 0, 0));
    EXPECT_LT(TTAWorldMapTerminatorForDay(december, 136).declination, -23);
}

TEST_F(WorldClockScreensTest, TheMapsMaskDotAndTimer) {
    // The clock is set before the map is made, because the map draws its first night mask for the
    // current time during init.
    clock_->setCurrentDate(asDate(utc(2026, 6, 21, 12, 0)));
    UIApplication::launch("KUICApplication", "");
    auto map = make<TTAWorldMap>(TTAWorldMap::runtimeClass(), "init"_sel);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->bounds().size, CGSizeMake(136, 68));
    ASSERT_TRUE(map->nightMask());
    ASSERT_TRUE(map->updateTerminatorTimer());
    // The interval is the time the sun takes to cross one pixel of the map. At a scale of 2, for
    // example, 86400 / 272 is about 318 seconds.
    EXPECT_NEAR(map->updateTerminatorTimer()->timeInterval(), 86400.0 / (136 * UIScreen::mainScreen()->scale()), 1e-6);

    // The night mask: dark at the south pole and in the Pacific's night,
    // clear over Africa at noon.
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->addSubview(map);
    window->makeKeyAndVisible();
    input::settle();
    const std::string png = root_.path() + "/map.png";
    ASSERT_TRUE(writeScreenPNG(png));
    cairo_surface_t *mask = map->nightMask()->image()->surface();
    ASSERT_TRUE(mask);
    // Cairo asks for a flush before an image surface's memory is read directly.
    cairo_surface_flush(mask);
    const int stride = cairo_image_surface_get_stride(mask), scale = int(map->nightMask()->image()->scale());
    // The mask has its own scale, used here in place of the screen's. The top byte of each 32-bit
    // pixel is its alpha: 0 is clear day, larger values are darker night.
    auto alphaAt = [&](CGFloat x, CGFloat y) {
        const uint8_t *row = cairo_image_surface_get_data(mask) + int(y * scale) * stride;
        return reinterpret_cast<const uint32_t *>(row)[int(x * scale)] >> 24;
    };
    EXPECT_GT(alphaAt(68, 66), 100u) << "south pole in the dark";
    EXPECT_EQ(alphaAt(68, 30), 0u) << "noon at longitude 0";
    EXPECT_GT(alphaAt(2, 30), 100u) << "midnight at the dateline";

    // The dot: hidden for no place, shown and kept inside near a corner.
    EXPECT_TRUE(map->dot()->isHidden());
    // This place projects to a y of about 1.9, so an 8 point dot centred on it would stick out
    // above the map. The checks below hold its frame inside.
    map->setLocation({89, 179});
    map->layoutIfNeeded();
    EXPECT_FALSE(map->dot()->isHidden());
    CGRect d = map->dot()->frame();
    EXPECT_GE(d.origin.y, 0);
    EXPECT_LE(d.origin.x + d.size.width, 136);
    EXPECT_EQ(d.size, CGSizeMake(8, 8));
    map->setLocation(kTTAInvalidMapCoordinate);
    EXPECT_TRUE(map->dot()->isHidden());

    // An accessory wider than the room on both sides goes right of the dot.
    map->setLocation({0, 0});
    // The dot sits near x = 68.5 on a map 136 wide, leaving about 64 points on either side, too
    // few for a view 100 wide.
    auto wide = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 10));
    map->setLocationAccessory(wide);
    map->layoutIfNeeded();
    EXPECT_EQ(map->_accessoryContainer()->frame().origin.x, map->dot()->frame().origin.x + 8);

    // Off and on before the timer fires: the mask and the timer stay.
    auto timer = map->updateTerminatorTimer();
    map->setUpdatesTerminator(false);
    map->setUpdatesTerminator(true);
    EXPECT_EQ(map->updateTerminatorTimer(), timer);
    EXPECT_TRUE(map->nightMask());
    // Off through a firing: no mask, no timer; on again redraws at once.
    map->setUpdatesTerminator(false);
    // The test keeps the old timer in a local variable because the map lets go of it when it fires
    // with updates off.
    advance(timer->timeInterval() + 1);
    EXPECT_FALSE(map->nightMask());
    EXPECT_FALSE(map->updateTerminatorTimer());
    map->setUpdatesTerminator(true);
    EXPECT_TRUE(map->nightMask());
    EXPECT_TRUE(map->updateTerminatorTimer());

    // A map that is gone stops its timer.
    std::weak_ptr<TTAWorldMap> weak = map;
    // Turning updates on again made a new timer, so the handle is fetched afresh before the map
    // goes.
    timer = map->updateTerminatorTimer();
    // The window holds the map as a subview, so it has to be taken out before dropping the last
    // reference here can free it.
    map->removeFromSuperview();
    map.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(timer->isValid());
}

TEST_F(WorldClockScreensTest, AMapWithoutWidthHasNoMaskAndNoTimer) {
    setMainBundlePath(root_.path());
    // The sink must be in place before the map is made, since the message it looks for is logged
    // during init. The map itself is still created; it just goes without mask and timer.
    platform::log::MemorySink sink;
    auto map = make<TTAWorldMap>(TTAWorldMap::runtimeClass(), "init"_sel);
    ASSERT_TRUE(map);
    EXPECT_FALSE(map->nightMask());
    EXPECT_FALSE(map->updateTerminatorTimer());
    EXPECT_TRUE(sink.contains("no night mask"));
}

// ---- the pager ----

TEST_F(WorldClockScreensTest, PagerEdgesAndWhatBundlesFindByName) {
    store({"Europe/London", "Asia/Tokyo"});
    launchList();
    // With two cities the valid indexes are 0 and 1, so index 2 makes the initializer return null.
    EXPECT_FALSE(make<WorldClockCityViewController>(WorldClockCityViewController::runtimeClass(), "initWithCityAtIndex:"_sel,
                                                    uint64_t{2}));
    auto pager = make<WorldClockCityViewController>(WorldClockCityViewController::runtimeClass(), "initWithCityAtIndex:"_sel,
                                                    uint64_t{1});
    ASSERT_TRUE(pager);
    nav_->pushViewControllerAnimated(pager, false);
    input::settle();
    EXPECT_TRUE(pager->_getViewedCity()->isEqual(*city("Asia/Tokyo")));

    auto delegate = CityClocksAppAppDelegate::current();
    // London is remembered while Tokyo is in view, so the next steps can tell a kept selection
    // from one overwritten by the page on screen.
    delegate->setSelectedCity(city("Europe/London"));
    // Settled between pages (nothing under the middle): the remembered
    // city stays.
    auto layout = pager->layoutView();
    // Half a page less one point puts the middle of the screen one point above the second page,
    // where no tile is found. The ASSERT below makes sure of that before the outcome is judged.
    layout->setContentOffset(CGPointMake(0, layout->bounds().size.height * 0.5f - 1));
    layout->layoutIfNeeded();
    ASSERT_FALSE(pager->_getViewedTile());
    // Setting the offset in code involves no deceleration, so the delegate call that ends a scroll
    // is made by hand.
    pager->scrollViewDidEndDecelerating(layout);
    EXPECT_TRUE(delegate->selectedCity()->isEqual(*city("Europe/London")));
    layout->setContentOffset(CGPointMake(0, layout->bounds().size.height));
    layout->layoutIfNeeded();
    pager->scrollViewDidEndDecelerating(layout);
    EXPECT_TRUE(delegate->selectedCity()->isEqual(*city("Asia/Tokyo")));

    // Snapshots: undone once by the foreground.
    pager->prepareForSnapshot();
    auto tile = pager->_getViewedTile();
    ASSERT_TRUE(tile);
    EXPECT_TRUE(tile->_isPreparedForSnapshot());
    UIApplication::sharedApplication()->_enterBackground();
    // The map's terminator updates are switched off in the background and resume with the
    // foreground, which also undoes the snapshot.
    EXPECT_FALSE(pager->map()->updatesTerminator());
    UIApplication::sharedApplication()->_enterForeground();
    EXPECT_TRUE(pager->map()->updatesTerminator());
    EXPECT_FALSE(tile->_isPreparedForSnapshot());

    // What the accessibility bundle reads by name.
    EXPECT_EQ(platform::runtime::valueForKey(pager, "_sunrise"), std::static_pointer_cast<QFObject>(pager->sunrise()));
    EXPECT_EQ(platform::runtime::valueForKey(pager, "_sunset"), std::static_pointer_cast<QFObject>(pager->sunset()));
    auto container = platform::runtime::valueForKey(pager, "containerView");
    ASSERT_TRUE(container);
    auto vignettes = cast<platform::runtime::QFArray>(platform::runtime::valueForKey(container, "vignettes"));
    ASSERT_TRUE(vignettes);
    EXPECT_EQ(vignettes->count(), 4u);
    EXPECT_EQ(pager->sunrise()->text(), "Sunrise");
    EXPECT_EQ(pager->sunDownAllDay()->text(), "Sun down all day");
    // Tokyo has both a sunrise and a sunset, so this label exists but is transparent; it is put
    // away by its alpha.
    EXPECT_EQ(pager->sunUpAllDay()->alpha(), 0);
}

}  // namespace
