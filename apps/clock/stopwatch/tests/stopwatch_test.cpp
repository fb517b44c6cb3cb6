/*
 * Tests the stopwatch screen from its parts up to the whole digital face: lap cells, button
 * container, elapsed time views, then the face with its table of laps. The fixture serves the
 * stopwatch service in process, so a button press travels through the face and the shared model to
 * a real service, and the result is read back from the views. Time is driven in two ways:
 * moveClock shifts the time of day that laps are measured by, while settle and advance let the
 * interface catch up. Much of the state is shared by the process, such as the text size, device
 * variant and shared model, so set-up and tear-down both reset it.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/base_face.h"
#include "apps/clock/stopwatch/button_container.h"
#include "apps/clock/stopwatch/digital_face.h"
#include "apps/clock/stopwatch/elapsed_time_view.h"
#include "apps/clock/stopwatch/lap_cell.h"
#include "apps/clock/stopwatch/strings.h"
#include "platform/analytics/analytics.h"
#include "platform/clock/clock.h"
#include "platform/log/log.h"
#include "platform/runtime/key_value.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/inspection.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;

namespace {

// A fresh root, the app's strings, and the stopwatch served in process.
class StopwatchTest : public UITestCase {
  protected:
    // The order matters: the service is opened and served before the shared model and timer are
    // reset, so those a test then obtains start out with this test's service. The text size and
    // the compact flag are process-wide and are put back to a known state before a view is made.
    void SetUp() override {
        UITestCase::SetUp();
        UIApplication::launch("", "");
        KUICResetDeviceIsCompactForTesting();
        LapTimerAppLapCell::_resetTextSizeForTesting();
        setContentSizeCategory(UIContentSizeCategoryLarge);
        setMainBundlePath(LAPTIMERAPP_RESOURCES_DIR);
        platform::Error error;
        service_ = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        // ASSERT leaves SetUp at once, so nothing below runs with a null service.
        ASSERT_TRUE(service_) << error.description();
        timeapps::serveInProcessForTesting(service_);
        TKSStopwatchModel::_resetShared();
        TKSStopwatchTimer::_resetShared();
    }
    // The window and the face go first, while the model, timer and service they use are still
    // there. The service is withdrawn only after the shared objects are reset.
    void TearDown() override {
        window_.reset();
        face_.reset();
        UITestCase::TearDown();
        TKSStopwatchModel::_resetShared();
        TKSStopwatchTimer::_resetShared();
        timeapps::serveInProcessForTesting(nullptr);
        setMainBundlePath("");
        setContentSizeCategory(UIContentSizeCategoryLarge);
        KUICResetDeviceIsCompactForTesting();
        LapTimerAppLapCell::_resetTextSizeForTesting();
    }
    // Shifts the time of day by a number of seconds, fractions included. The sum is split again
    // for timeval: 100.75 moved by 9.5 is 110.25, which becomes 110 seconds and 250000
    // microseconds. A failed ASSERT here ends only this helper, not the test that called it.
    void moveClock(double seconds) {
        struct timeval now;
        ASSERT_EQ(platform::clock::getTimeOfDay(&now), 0);
        double t = now.tv_sec + now.tv_usec / 1e6 + seconds;
        struct timeval later{static_cast<time_t>(t), static_cast<suseconds_t>((t - static_cast<time_t>(t)) * 1e6)};
        ASSERT_EQ(platform::clock::setTimeOfDay(&later), 0);
    }
    // Puts a new face in a key window and settles, so that it has appeared and laid itself out
    // before the test looks at it. Both are kept in members because row() reads the table through
    // face_.
    std::shared_ptr<LapTimerAppDigitalViewController> showDigitalFace() {
        face_ = make<LapTimerAppDigitalViewController>(LapTimerAppDigitalViewController::runtimeClass(), "init"_sel);
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(face_);
        window_->makeKeyAndVisible();
        input::settle();
        return face_;
    }
    std::shared_ptr<TKSStopwatchModel> model() { return TKSStopwatchModel::sharedStopwatchModel(); }
    // Looks up the cell that the shown table holds for a row of section 0. showDigitalFace() must
    // have run first, and callers check the result before using it.
    std::shared_ptr<LapTimerAppLapCell> row(int64_t r) {
        return platform::runtime::cast<LapTimerAppLapCell>(
            face_->tableView()->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(r, 0)));
    }
    // Members are destroyed in reverse order, so the temporary root outlives the service, the face
    // and the window declared after it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<timeapps::TimeAppsService> service_;
    std::shared_ptr<LapTimerAppDigitalViewController> face_;
    std::shared_ptr<UIWindow> window_;
};

// ---- the lap cell ----

std::shared_ptr<LapTimerAppLapCell> newCell() {
    // The cell belongs to no table, so its wording and layout can be tested without a face.
    return make<LapTimerAppLapCell>(LapTimerAppLapCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                    int64_t{0}, std::string(kStopwatchLapCellIdentifier));
}

TEST_F(StopwatchTest, LapWordingFollowsTheTextSize) {
    // The numbers sit on both sides of a change in digit count, where the wording gets shorter. At
    // the large size one digit leaves room for the word, as in "Lap 9", while 10 is cut to "L10";
    // at the largest size listed even 9 loses the word and 100 loses the letter too. The last two
    // rows expect the same wording from the medium size and from an accessibility size.
    struct Case {
        const char *size;
        const char *lap9, *lap10, *lap99, *lap100;
    } cases[] = {
        {UIContentSizeCategorySmall, "Lap 9", "Lap 10", "Lap 99", "L100"},
        {UIContentSizeCategoryLarge, "Lap 9", "L10", "L99", "L100"},
        {UIContentSizeCategoryExtraExtraLarge, "L9", "L10", "L99", "100"},
        {UIContentSizeCategoryMedium, "Lap 9", "L10", "L99", "100"},
        {"UICTContentSizeCategoryAccessibilityL", "Lap 9", "L10", "L99", "100"},
    };
    auto cell = newCell();
    for (const Case &c : cases) {
        setContentSizeCategory(c.size);  // every live cell hears of it
        EXPECT_EQ(cell->getTextForLapNumber(9), c.lap9) << c.size;
        EXPECT_EQ(cell->getTextForLapNumber(10), c.lap10) << c.size;
        EXPECT_EQ(cell->getTextForLapNumber(99), c.lap99) << c.size;
        EXPECT_EQ(cell->getTextForLapNumber(100), c.lap100) << c.size;
    }
}

TEST_F(StopwatchTest, TheDefaultSizeIsQuietAndAnUnknownOneIsLoggedOnce) {
    platform::log::MemorySink sink;
    // Made after the sink, so that messages from its creation are counted as well.
    auto cell = newCell();
    setContentSizeCategory(UIContentSizeCategoryMedium);
    for (int n = 1; n <= 3; ++n) cell->getTextForLapNumber(n);
    EXPECT_EQ(sink.count("Unexpected text size for stopwatch lap rows."), 0u);
    // Three more calls at an unknown size add one message in total. The count covers the whole
    // life of the sink, so the 1 also confirms that the medium size added none.
    setContentSizeCategory("UICTContentSizeCategoryAccessibilityXL");
    for (int n = 1; n <= 3; ++n) cell->getTextForLapNumber(n);
    EXPECT_EQ(sink.count("Unexpected text size for stopwatch lap rows."), 1u);
}

TEST_F(StopwatchTest, AccessibilityBundlesFindTheRowsMembersByName) {
    auto cell = newCell();
    cell->setLapTime(9.5);
    Class *cls = LapTimerAppLapCell::runtimeClass();
    // The names are looked up as strings at run time, so renaming a member would still compile but
    // break such lookups. The leading underscore is part of the key for the labels, while lapTime
    // is read without one and arrives boxed as a number.
    ASSERT_TRUE(cls->instanceVariable("_lapLabel"));
    ASSERT_TRUE(cls->instanceVariable("_timeLabel"));
    EXPECT_EQ(platform::runtime::valueForKey(cell, "_lapLabel"), cell->lapLabel());
    EXPECT_EQ(platform::runtime::valueForKey(cell, "_timeLabel"), cell->timeLabel());
    auto lapTime = platform::runtime::cast<platform::runtime::QFNumber>(platform::runtime::valueForKey(cell, "lapTime"));
    ASSERT_TRUE(lapTime);
    EXPECT_EQ(lapTime->doubleValue(), 9.5);
}

TEST(LapNumberFormatTest, OnlyOneIntegerConversionIsFilledIn) {
    // The number is put into the format only if there is exactly one conversion and it takes an
    // integer; length modifiers, a position such as 1$ and a literal %% are accepted. Any other
    // format listed here, with a wrong type, two conversions, none or a stray percent sign, gives
    // the bare number. Passing such formats on to printf would read arguments that were never
    // given.
    struct Case {
        const char *format, *text;
    } cases[] = {
        {"Lap %d", "Lap 7"}, {"%ld.", "7."}, {"Runde %1$lld", "Runde 7"}, {"%u%%", "7%"},
        {"Lap %@", "7"},     {"%s %d", "7"}, {"%d of %d", "7"},            {"no number", "7"},
        {"%n", "7"},         {"%", "7"},     {"", "7"},
    };
    for (const Case &c : cases) EXPECT_EQ(LapTimerAppFormatLapNumber(c.format, 7), c.text) << c.format;
}

TEST_F(StopwatchTest, RightToLeftRowsMirrorAndTheCompactDotIsSmaller) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    setDeviceVariant(0);
    KUICResetDeviceIsCompactForTesting();
    auto cell = newCell();
    cell->setFrame({{0, 0}, {156, 30.5f}});
    cell->timeLabel()->setText("0:09.00");
    cell->lapLabel()->setText("Lap 3");
    cell->layoutSubviews();
    // The direction belongs to the whole application, so it is put back as soon as the cell is
    // laid out. The frames read below keep their mirrored positions.
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
    CGRect t = cell->timeLabel()->frame(), l = cell->lapLabel()->frame(), d = cell->dotView()->frame();
    // With margins of 4 in a cell 156 wide, the time starts at 4 on the left, the lap label ends
    // at 152 and the separator is 148 wide. The dot follows the time after a gap of 3.5; half its
    // width of 7 as corner radius makes it a circle.
    EXPECT_EQ(t.origin.x, 4);
    EXPECT_FLOAT_EQ(l.origin.x + l.size.width, 152);
    EXPECT_FLOAT_EQ(d.origin.x, t.origin.x + t.size.width + 3.5f);
    EXPECT_EQ(d.size.width, 7);
    EXPECT_FLOAT_EQ(cell->dotView()->layer()->cornerRadius(), 3.5f);
    CGRect s = cell->separatorView()->frame();
    EXPECT_EQ(s.origin.x, 4);
    EXPECT_EQ(s.size.width, 148);
}

// ---- the buttons ----

std::shared_ptr<LapTimerAppButtonContainerView> newContainer(CGRect frame, uint64_t style) {
    // Style 0 shows the side-by-side buttons, style 1 the two small ones in the bottom corners.
    return make<LapTimerAppButtonContainerView>(LapTimerAppButtonContainerView::runtimeClass(),
                                                "initWithFrame:andStyle:"_sel, frame, style);
}

TEST_F(StopwatchTest, SmallButtonsTakeWhatWasSetBeforeTheyExisted) {
    setDeviceVariant(0);
    KUICResetDeviceIsCompactForTesting();
    auto c = newContainer({{0, 100}, {136, 70}}, 0);
    c->setLeftButtonColor(UIColor::redColor());
    c->setRightButtonColor(UIColor::greenColor());
    c->setLeftButtonEnabled(false);
    // The small buttons are created on the first switch to style 1, so the container has to
    // remember colours and enabled states set before that and hand them over then.
    ASSERT_FALSE(c->_smallLeft());
    c->setStyle(1);
    ASSERT_TRUE(c->_smallLeft());
    EXPECT_EQ(c->_smallLeft()->color(), UIColor::redColor());
    EXPECT_EQ(c->_smallRight()->color(), UIColor::greenColor());
    EXPECT_FALSE(c->_smallLeft()->isEnabled());
    EXPECT_TRUE(c->_sideBySideButtons()->isHidden());
    EXPECT_FALSE(c->_smallLeft()->isHidden());
    // 26 points, 3 from the bottom and the sides.
    EXPECT_EQ(c->_smallLeft()->frame(), (CGRect{{3, 41}, {26, 26}}));
    // In a container of 136 by 70 the right button starts at 136 - 3 - 26 = 107 and both start at
    // 70 - 3 - 26 = 41 from the top.
    EXPECT_EQ(c->_smallRight()->frame(), (CGRect{{107, 41}, {26, 26}}));
    // Going back hides the small buttons but keeps them, as the last check still reads them.
    c->setStyle(0);
    EXPECT_FALSE(c->_sideBySideButtons()->isHidden());
    EXPECT_TRUE(c->_smallLeft()->isHidden());
}

// Counts the presses that reach the delegate, one counter for each side, so a press sent to the
// wrong side shows up.
struct Presses : LapTimerAppButtonContainerViewDelegate {
    int left = 0, right = 0;
    void handleLeftContainerButtonEvent() override { ++left; }
    void handleRightContainerButtonEvent() override { ++right; }
};

TEST_F(StopwatchTest, ATouchNearASmallButtonPressesIt) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto c = newContainer({{0, 100}, {156, 95}}, 1);
    window->addSubview(c);
    auto presses = std::make_shared<Presses>();
    c->setDelegate(presses);
    input::settle();
    CGRect r = c->_smallRight()->frame();
    ASSERT_TRUE(input::tapView(c->_smallRight()));
    // Clears the count of the direct tap, so that the 1 expected below can come only from the tap
    // outside the button. That tap needs window coordinates, hence the container's own offset of
    // 100 added to the button's frame.
    presses->right = 0;
    // 15 points above the right button.
    ASSERT_TRUE(input::tap({r.origin.x + r.size.width / 2, 100 + r.origin.y - 15}));
    EXPECT_EQ(presses->right, 1);
    EXPECT_EQ(presses->left, 0);
}

TEST_F(StopwatchTest, TheGradientIsMadeOnlyWhenShown) {
    auto c = newContainer({{0, 100}, {156, 95}}, 0);
    c->showGradient(false);
    // Hiding a gradient that was never shown must not create one.
    EXPECT_FALSE(c->_gradient());
    c->showGradient(true);
    ASSERT_TRUE(c->_gradient());
    EXPECT_FALSE(c->_gradient()->isHidden());
    // First in the subview list means it lies behind the buttons. Hiding it later keeps the view
    // and only sets its hidden flag.
    EXPECT_EQ(c->subviewList().front(), c->_gradient());
    c->showGradient(false);
    EXPECT_TRUE(c->_gradient()->isHidden());
}

// ---- the elapsed time ----

TEST_F(StopwatchTest, TheTimeScalesWithItsViewAndTurnsRegularBelowSixTenths) {
    // The scale is the height over the maximum label height of 60: 36 gives 0.6 and is still thin,
    // 30 gives 0.5 and turns regular. The limit itself therefore belongs to the thin font.
    struct Case {
        CGFloat height, scale;
        bool thin;
    } cases[] = {{60, 1, true}, {36, 0.6f, true}, {30, 0.5f, false}};
    for (const Case &c : cases) {
        auto v = make<LapTimerAppElapsedTimeView>(
            LapTimerAppElapsedTimeView::runtimeClass(),
            "initWithFrame:withMinLabelHeight:andMaxLabelHeight:andBackgroundColor:"_sel, CGRect{{0, 0}, {156, c.height}},
            CGFloat{30}, CGFloat{60}, UIColor::blackColor());
        v->layoutSubviews();
        EXPECT_FLOAT_EQ(v->elapsedTimeLabel()->transform().a, c.scale) << c.height;
        EXPECT_EQ(v->elapsedTimeLabel()->font(), c.thin ? LapTimerAppElapsedTimeView::_thinFont()
                                                        : LapTimerAppElapsedTimeView::_regularFont());
        // The separator keeps its thickness of 1.5 at any scale and sits on the bottom edge, 4
        // points in from both sides.
        EXPECT_EQ(v->separatorView()->frame(), (CGRect{{4, c.height - 1.5f}, {148, 1.5f}}));
    }
    // A view without height must keep a usable transform: the scale comes out as 1, not as zero or
    // an undefined quotient.
    auto zero = make<LapTimerAppElapsedTimeView>(LapTimerAppElapsedTimeView::runtimeClass(), "initWithFrame:"_sel,
                                                 CGRect{{0, 0}, {156, 0}});
    zero->layoutSubviews();
    EXPECT_FLOAT_EQ(zero->elapsedTimeLabel()->transform().a, 1);
}

TEST_F(StopwatchTest, TheCentringLabelMovesOnlyWhenTheLengthChanges) {
    auto label = make<LapTimerAppCenteringLabel>(LapTimerAppCenteringLabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    label->setMaxFrame({{10, 0}, {200, 40}});
    label->setAlpha(0);
    label->setText("9:59.99");
    EXPECT_FALSE(label->animated());  // hidden: not recentred
    label->setAlpha(1);
    // One character more than "9:59.99", and the label is visible now, so this change recentres it
    // with an animation. The middle of the maximum frame is 10 + 200 / 2 = 110.
    label->setText("10:00.00");
    EXPECT_TRUE(label->animated());
    CGRect f = label->frame();
    EXPECT_NEAR(f.origin.x + f.size.width / 2, 110, 0.5);
    // Moves the label off centre by hand, so that an unwanted recentring would show as an origin
    // other than 0.
    label->setFrame({{0, 0}, f.size});
    label->setText("10:00.01");  // same length: stays
    EXPECT_EQ(label->frame().origin.x, 0);
}

// Whether any pixel of the screen's column x, within the rows of rect, is lit.
bool columnLit(CGFloat x, CGRect rect) {
    cairo_surface_t *screen = renderScreen();
    if (!screen) return false;
    // Cairo requires a flush before the pixels of a surface are read directly.
    cairo_surface_flush(screen);
    const int scale = 2, stride = cairo_image_surface_get_stride(screen);
    const unsigned char *data = cairo_image_surface_get_data(screen);
    bool lit = false;
    // Two pixels to a point, so column 155 covers pixels 310 and 311, and both are examined. Rows
    // outside the surface are skipped, but x is not checked, so callers must pass a column that
    // lies on the screen.
    const int px = static_cast<int>(x * scale);
    for (int y = static_cast<int>(rect.origin.y * scale); y < static_cast<int>((rect.origin.y + rect.size.height) * scale); ++y) {
        if (y < 0 || y >= cairo_image_surface_get_height(screen)) continue;
        for (int dx = 0; dx < scale; ++dx) {
            uint32_t argb = *reinterpret_cast<const uint32_t *>(data + y * stride + (px + dx) * 4);
            // The three low bytes are blue, green and red. One of them above 0x40, a quarter of
            // full brightness, counts as lit, so very faint traces at the edge of a glyph are
            // ignored.
            if ((argb & 0xff) > 0x40 || ((argb >> 8) & 0xff) > 0x40 || ((argb >> 16) & 0xff) > 0x40) lit = true;
        }
    }
    // The surface is owned here and has to be released after the last read of its data.
    cairo_surface_destroy(screen);
    return lit;
}

// Past ten minutes the big time of the digital and hybrid faces still fits
// the screen: nothing of it is cut at either edge.
TEST_F(StopwatchTest, ALongTimeShrinksToStayOnTheScreen) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    // Black behind white text, so that a lit pixel in an edge column can only come from a digit.
    window->setBackgroundColor(UIColor::blackColor());
    window->makeKeyAndVisible();
    const CGFloat W = window->bounds().size.width;
    auto digital = make<LapTimerAppElapsedTimeView>(
        LapTimerAppElapsedTimeView::runtimeClass(), "initWithFrame:withMinLabelHeight:andMaxLabelHeight:andBackgroundColor:"_sel,
        CGRect{{0, 0}, {W, 68}}, CGFloat{30}, CGFloat{68}, UIColor::blackColor());
    auto centred = make<LapTimerAppCenteringLabel>(LapTimerAppCenteringLabel::runtimeClass(), "initWithFrame:"_sel,
                                                   CGRect{{0, 100}, {0, 46}});
    centred->setMaxFrame({{0, 100}, {W, 44}});
    centred->setFont(LapTimerAppElapsedTimeView::_thinFont());
    centred->setTextColor(UIColor::whiteColor());
    window->addSubview(digital);
    window->addSubview(centred);
    for (const char *time : {"0:07.25", "11:44.69", "59:59.99"}) {
        SCOPED_TRACE(time);
        digital->setText(time);
        centred->setText(time);
        // Both labels take their final frames here, before these are read and the screen is drawn.
        window->layoutIfNeeded();
        const CGRect c = centred->frame();
        EXPECT_GE(c.origin.x, 0);
        EXPECT_LE(c.origin.x + c.size.width, W);
        // The digital view sits at the window's origin, so the frame of its label can serve as
        // screen rows without conversion, like that of the centred label.
        for (CGRect rows : {digital->elapsedTimeLabel()->frame(), c}) {
            EXPECT_FALSE(columnLit(0, rows));
            EXPECT_FALSE(columnLit(W - 1, rows));
        }
    }
    // A short time again is drawn at its full size.
    digital->setText("0:07.25");
    // Read directly after setText with no layout pass between, so the new text alone has to bring
    // the full font back.
    EXPECT_EQ(digital->elapsedTimeLabel()->font(), LapTimerAppElapsedTimeView::_thinFont());
}

// ---- the face ----

TEST_F(StopwatchTest, ButtonsFollowTheStateAndPressesDriveTheModel) {
    platform::analytics::flush();
    // The counter may already hold starts from earlier, so the test compares against this value
    // and not against zero. Flushing before both reads brings pending counts in.
    int64_t analogStarts = platform::analytics::scalarValue("com.ovrin.laptimerapp.analog").value_or(0);
    auto face = showDigitalFace();
    auto c = face->buttonContainer();
    struct Step {
        const char *press;  // "left", "right" or nothing
        const char *right, *left;
        bool leftEnabled;
        std::shared_ptr<UIColor> rightColor;
    } steps[] = {
        {nullptr, "Start", "Lap", false, LapTimerAppStartColor()},
        {"right", "Stop", "Lap", true, LapTimerAppStopColor()},
        {"left", "Stop", "Lap", true, LapTimerAppStopColor()},
        {"right", "Start", "Reset", true, LapTimerAppStartColor()},
        {"left", "Start", "Lap", false, LapTimerAppStartColor()},
    };
    // Walks one full cycle: start, lap, stop, reset. The left button means Reset only while the
    // watch is paused with time on it, and it is disabled only when stopped at zero. The handlers
    // are called directly, so touch handling plays no part.
    for (const Step &s : steps) {
        if (s.press && std::string(s.press) == "left") c->_handleLeftButtonEvent();
        if (s.press && std::string(s.press) == "right") c->_handleRightButtonEvent();
        EXPECT_EQ(c->rightButtonTitle(), s.right);
        EXPECT_EQ(c->leftButtonTitle(), s.left);
        EXPECT_EQ(c->leftButtonEnabled(), s.leftEnabled) << s.right << " " << s.left;
        EXPECT_EQ(c->rightButtonColor(), s.rightColor);
        EXPECT_EQ(c->leftButtonColor(), LapTimerAppLeftButtonColor());
    }
    EXPECT_EQ(model()->lapsCount(), 0u);  // reset
    // Each start counts for the face in use (none stored: the analog one).
    platform::analytics::flush();
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.laptimerapp.analog").value_or(0), analogStarts + 1);
}

TEST_F(StopwatchTest, TheLapButtonStopsAtTheLapLimit) {
    service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Stopwatch")},
                                                                 {"Command", platform::Value("start")}}),
                     {true, false});
    // The laps go straight to the service before the face exists, which avoids a press and a
    // redraw for each of them. One place is left free, so a single press reaches the limit: 998
    // becomes 999.
    for (size_t i = 0; i < timeapps::kMaxLaps - 1; ++i)
        service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Stopwatch")},
                                                                     {"Command", platform::Value("lap")}}),
                         {true, false});
    auto face = showDigitalFace();
    auto c = face->buttonContainer();
    ASSERT_EQ(model()->lapsCount(), 998u);
    EXPECT_TRUE(c->leftButtonEnabled());
    c->_handleLeftButtonEvent();
    EXPECT_EQ(model()->lapsCount(), 999u);
    EXPECT_FALSE(c->leftButtonEnabled());
    // Enabling the button by hand imitates a press already on its way when the limit was reached.
    // The model must refuse the lap and the face must disable the button again.
    c->setLeftButtonEnabled(true);  // a press that still arrives changes nothing but the button
    c->_handleLeftButtonEvent();
    EXPECT_EQ(model()->lapsCount(), 999u);
    EXPECT_FALSE(c->leftButtonEnabled());
}

TEST_F(StopwatchTest, LapsListNewestFirstWithTheBestGreenAndTheWorstRed) {
    auto face = showDigitalFace();
    auto c = face->buttonContainer();
    c->_handleRightButtonEvent();
    for (double lap : {10.0, 12.0, 9.0}) {
        // The clock is moved before the press, so the lap that the press closes has the listed
        // length.
        moveClock(lap);
        c->_handleLeftButtonEvent();
    }
    c->_handleRightButtonEvent();
    input::settle();
    ASSERT_EQ(face->tableView()->numberOfRowsInSection(0), 3);
    // Of the laps of 10, 12 and 9 seconds, the third is the shortest and gets green, the second is
    // the longest and gets red. The first is neither, so its dot is taken out of the cell
    // altogether.
    struct Row {
        const char *number;
        std::shared_ptr<UIColor> dot;
    } rows[] = {{"Lap 3", UIColor::systemGreenColor()}, {"Lap 2", UIColor::systemRedColor()}, {"Lap 1", nullptr}};
    for (int r = 0; r < 3; ++r) {
        auto cell = row(r);
        ASSERT_TRUE(cell) << r;
        EXPECT_EQ(cell->lapLabel()->text(), rows[r].number);
        if (rows[r].dot) {
            EXPECT_TRUE(cell->dotView()->superview()) << r;
            EXPECT_EQ(cell->dotView()->backgroundColor(), rows[r].dot) << r;
        } else {
            EXPECT_FALSE(cell->dotView()->superview()) << r;
        }
        // The last row has nothing below it to be separated from.
        EXPECT_EQ(cell->separatorView()->isHidden(), r == 2);
    }
    // Only the whole seconds are compared, as the test does not control the hundredths exactly.
    EXPECT_EQ(row(0)->timeLabel()->text().substr(0, 5), "0:09.");
}

TEST_F(StopwatchTest, EqualBestLapsAreBothGreen) {
    // The hooks are on just around the command, which has to leave at least the two laps that
    // row(0) and row(1) ask for.
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Stopwatch")},
                                                                 {"Command", platform::Value("pptTestPrep")}}),
                     {true, false});
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    auto face = showDigitalFace();
    // Two cells with the model's shortest lap time.
    auto a = row(0), b = row(1);
    ASSERT_TRUE(a && b);
    // Overwrites both cells with the same minimum, so the dot must be chosen by comparing times;
    // remembering a single best row would leave one of them without green.
    a->setLapTime(model()->minLapTime());
    b->setLapTime(model()->minLapTime());
    face->updateLapDot(a);
    face->updateLapDot(b);
    EXPECT_EQ(a->dotView()->backgroundColor(), UIColor::systemGreenColor());
    EXPECT_EQ(b->dotView()->backgroundColor(), UIColor::systemGreenColor());
    EXPECT_TRUE(a->dotView()->superview() && b->dotView()->superview());
}

TEST_F(StopwatchTest, ARowPastTheLapsIsEmpty) {
    auto face = showDigitalFace();
    // With no laps the table would not ask for this row, so the data source method is called
    // directly. It must return a blank cell and not read beyond the laps.
    auto cell = platform::runtime::cast<LapTimerAppLapCell>(face->tableViewCellForRowAtIndexPath(
        face->tableView(), QFIndexPath::indexPathForRowInSection(5, 0)));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->lapLabel()->text(), "");
    EXPECT_EQ(cell->timeLabel()->text(), "");
}

TEST_F(StopwatchTest, ALaunchImageHasEmptyTitlesAndNoLiveViews) {
    UIApplication::sharedApplication()->_setShouldMakeUIForDefaultPNG(true);
    auto face = showDigitalFace();
    // The face has built its views by now, so the flag can be put back at once. What it built
    // keeps the launch form: the start colour without titles, and a table and time view that exist
    // but are attached to nothing.
    UIApplication::sharedApplication()->_setShouldMakeUIForDefaultPNG(false);
    EXPECT_EQ(face->buttonContainer()->rightButtonTitle(), "");
    EXPECT_EQ(face->buttonContainer()->leftButtonTitle(), "");
    EXPECT_EQ(face->buttonContainer()->rightButtonColor(), LapTimerAppStartColor());
    ASSERT_TRUE(face->tableView() && face->elapsedTimeView());
    EXPECT_FALSE(face->tableView()->superview());
    EXPECT_FALSE(face->elapsedTimeView()->superview());
}

TEST_F(StopwatchTest, ReappearingHoldsOneSubscriptionOfEachKind) {
    auto face = showDigitalFace();
    auto timer = TKSStopwatchTimer::sharedStopwatchTimer();
    EXPECT_EQ(timer->_subscriberCount(), 2u);
    face->_appearanceWill(false, false);
    face->_appearanceDid(false, false);
    EXPECT_EQ(timer->_subscriberCount(), 0u);
    EXPECT_FALSE(face->stopwatchToken());
    // Appears twice with no disappearance between. Each appearance must replace the subscriptions
    // it holds and not add to them, or the count would reach 4.
    for (int i = 0; i < 2; ++i) {
        face->_appearanceWill(true, false);
        face->_appearanceDid(true, false);
    }
    EXPECT_EQ(timer->_subscriberCount(), 2u);
}

TEST_F(StopwatchTest, TheDigitalFaceHasItsSizes) {
    for (int64_t variant : {1, 0}) {
        setDeviceVariant(variant);
        KUICResetDeviceIsCompactForTesting();
        auto face = showDigitalFace();
        bool compact = variant == 0;
        // The table starts behind the time, and its top inset of 30 makes up the difference: 45 +
        // 30 = 75 equals 15 + 60 on the compact device, and 53 + 30 = 83 equals 15 + 68 on the
        // other. The first lap thus begins right below the time.
        EXPECT_EQ(face->tableView()->frame().origin.y, compact ? 45 : 53);
        EXPECT_EQ(face->tableView()->contentInset().top, 30);
        EXPECT_EQ(face->elapsedTimeView()->frame(),
                  (CGRect{{0, 15}, {face->view()->frame().size.width, CGFloat(compact ? 60 : 68)}}));
        EXPECT_EQ(face->kuic_applicationStatusBarItem()->title(), "Digital");
        EXPECT_TRUE(face->tableView()->isFirstResponder());
        // The old window and face are released before the variant changes for the next round.
        window_.reset();
        face_.reset();
    }
}

TEST_F(StopwatchTest, ScrollingTheLapsShrinksTheTime) {
    auto face = showDigitalFace();
    auto table = face->tableView();
    auto height = [&] { return face->elapsedTimeView()->frame().size.height; };
    // No laps: scrolling changes nothing.
    face->scrollViewDidScroll(table);
    table->setContentOffset({0, -15});
    face->scrollViewDidScroll(table);
    EXPECT_EQ(height(), 68);
    service_->handle(platform::Value(platform::Value::Dictionary{{"Operation", platform::Value("Stopwatch")},
                                                                 {"Command", platform::Value("pptTestPrep")}}),
                     {true, false});
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    model()->pptTestPrep();
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    input::settle();
    // At rest the offset is -30, the negative top inset. From there the time loses one point of
    // height for each point scrolled, within 38 and 68: at -15 it is 68 - 15 = 53, at -10 it is
    // 48. Pulling down to -45 does not stretch it, and scrolling on to 40 does not shrink it
    // further.
    struct Case {
        CGFloat offset, height;
    } cases[] = {{-30, 68}, {-45, 68}, {-15, 53}, {0, 38}, {40, 38}, {-10, 48}};
    for (const Case &c : cases) {
        table->setContentOffset({0, c.offset});
        face->scrollViewDidScroll(table);
        EXPECT_EQ(height(), c.height) << c.offset;
    }
    table->setContentOffset({0, 0});
    face->scrollViewDidScroll(table);
    EXPECT_EQ(height(), 38);
    // Layout is run by hand to apply the new height. 38 of 68 is about 0.56, below the limit of
    // 0.6, so the regular font is due.
    face->elapsedTimeView()->layoutSubviews();
    EXPECT_EQ(face->elapsedTimeView()->elapsedTimeLabel()->font(), LapTimerAppElapsedTimeView::_regularFont());
    // A reset brings the time back to full height over a quarter second.
    face->buttonContainer()->_handleLeftButtonEvent();  // paused: reset
    EXPECT_EQ(model()->state(), timeapps::kStopwatchStopped);
    // Longer than the quarter second of the animation, so the final height is read and not one on
    // the way.
    advance(0.3);
    EXPECT_EQ(height(), 68);
    EXPECT_EQ(face->tableView()->numberOfRowsInSection(0), 0);
}

TEST_F(StopwatchTest, ALocaleChangeRendersTheTimeAgain) {
    auto face = showDigitalFace();
    // A text the face would never render itself, so it can disappear only if the time is written
    // again. The watch has not been started, which makes the new text the zero time.
    face->elapsedTimeView()->setText("stale");
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(QFCurrentLocaleDidChangeNotification, nullptr);
    EXPECT_EQ(face->elapsedTimeView()->text(), "0:00.00");
}

TEST_F(StopwatchTest, TheRunningTimeTicksOnTheDigitalFace) {
    auto face = showDigitalFace();
    face->buttonContainer()->_handleRightButtonEvent();
    // The running time follows the time of day, so 65 seconds should read as 1:05 without waiting.
    // The short advance gives the timer a chance to tick and the face to show it; the hundredths
    // are left out of the comparison.
    moveClock(65);
    advance(0.1);
    EXPECT_EQ(face->elapsedTimeView()->text().substr(0, 5), "1:05.");
}

}  // namespace
