// The hour-and-minute wheels: the crown turns the selected wheel, a tap
// selects one, the buttons reach the delegate, both forms show one time.

#include <gtest/gtest.h>

#include "platform/complication/wheels_of_time.h"
#include "platform/ui/tests/ui_fixture.h"

namespace platform::complication {
namespace {

using namespace ui;
using namespace runtime::literals;

// Records the delegate calls in one list, so that a test can check their order as well as their
// number.
class WheelsListener : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WheelsListener, runtime::QFObject)
    void hours() { calls.push_back("hours"); }
    void minutes() { calls.push_back("minutes"); }
    void left() { calls.push_back("cancel"); }
    void right() { calls.push_back("set"); }
    std::vector<std::string> calls;
};
// The names must match the selectors that the wheels send, without a colon because no argument is
// passed. The wheels ask whether the delegate responds before they call it, so a misspelt name
// would show up only as an entry absent from the list.
PLATFORM_RUNTIME_REGISTER(WheelsListener) {
    c.method<&WheelsListener::hours>("hoursDidChange");
    c.method<&WheelsListener::minutes>("minutesDidChange");
    c.method<&WheelsListener::left>("leftButtonWOTAction");
    c.method<&WheelsListener::right>("rightButtonWOTAction");
}

class WheelsTest : public UITestCase {};

TEST_F(WheelsTest, TheCrownTurnsTheSelectedWheelAndTheButtonsReachTheDelegate) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto wheels = make<DSTUIWheelsOfTimeView>(DSTUIWheelsOfTimeView::runtimeClass(), "initWithFrame:style:"_sel, window->bounds(),
                                              kDSTUIWheelsOfTimeStyle12Hour);
    auto listener = std::make_shared<WheelsListener>();
    wheels->setDelegate(listener);
    window->addSubview(wheels);
    wheels->setHourAndMinute(23, 58);
    // The wheels become first responder before the crown is turned, so that its input has a view
    // to go to.
    ASSERT_TRUE(wheels->becomeFirstResponder());
    EXPECT_TRUE(wheels->hoursSelected());
    ASSERT_TRUE(input::rotateCrown(25));  // two steps, the rest kept
    // Two steps on from 23 give 25, which wraps to 1. The next, smaller turn moves the wheel only
    // because the remainder of the first one still counts.
    EXPECT_EQ(wheels->hour(), 1);
    ASSERT_TRUE(input::rotateCrown(5));
    EXPECT_EQ(wheels->hour(), 2);
    ASSERT_TRUE(input::tapText("58"));
    EXPECT_FALSE(wheels->hoursSelected());
    // Turning back takes three steps off the minutes, 58 to 55, and leaves the hour at 2, which is
    // why AM is looked for next.
    ASSERT_TRUE(input::rotateCrown(-30));
    EXPECT_EQ(wheels->minute(), 55);
    EXPECT_NE(input::findViewWithText("AM"), nullptr);
    ASSERT_TRUE(input::tapText("Set"));
    ASSERT_TRUE(input::tapText("Cancel"));
    // A turn is reported once however many steps it takes, so the first one adds a single "hours".
    // Setting the time from code and selecting a wheel add nothing.
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"hours", "hours", "minutes", "set", "cancel"}));

    auto wide = make<DSTUIWheelsOfTimeView>(DSTUIWheelsOfTimeView::runtimeClass(), "initWithFrame:style:"_sel, window->bounds(),
                                            kDSTUIWheelsOfTimeStyle24Hour);
    // Both values wrap on their own: -1 becomes 23 and 75 becomes 15, with no hour carried over
    // from the minutes.
    wide->setHourAndMinute(-1, 75);
    EXPECT_TRUE(wide->is24Hour());
    EXPECT_EQ(wide->hour(), 23);
    EXPECT_EQ(wide->minute(), 15);
}

// Every text of the wheels shows whole and on the screen, on both screens and
// in both forms, whatever the time: the separator is no ellipsis and the
// designator is not cut at the edge.
TEST_F(WheelsTest, TheTimeShowsWholeWithinTheScreen) {
    // The times cover midnight and noon, which both read 12 in the 12-hour form, as well as
    // one-digit and two-digit hours and both designators.
    const struct {
        int64_t hour, minute;
    } times[] = {{0, 0}, {10, 58}, {12, 0}, {23, 59}, {8, 8}};
    for (int64_t variant : {int64_t{0}, int64_t{1}}) {
        // The variant is set before the window is made, because the window takes its size from the
        // screen at that moment.
        setDeviceVariant(variant);
        auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->makeKeyAndVisible();
        const CGRect screen = window->bounds();
        for (int64_t style : {kDSTUIWheelsOfTimeStyle12Hour, kDSTUIWheelsOfTimeStyle24Hour}) {
            auto wheels = make<DSTUIWheelsOfTimeView>(DSTUIWheelsOfTimeView::runtimeClass(), "initWithFrame:style:"_sel,
                                                      screen, style);
            window->addSubview(wheels);
            for (const auto &t : times) {
                wheels->setHourAndMinute(t.hour, t.minute);
                // Setting the time only marks the layout as needed. Without this call the frames
                // measured below could belong to the previous time.
                wheels->layoutIfNeeded();
                std::vector<CGRect> shown;
                // Goes through the direct subviews and keeps the visible labels; a designator
                // hidden in the 24-hour form is skipped.
                for (const auto &view : wheels->subviewList()) {
                    auto label = runtime::cast<UILabel>(view);
                    if (!label || label->isHidden()) continue;
                    SCOPED_TRACE(label->text() + " at " + std::to_string(t.hour) + ":" + std::to_string(t.minute) +
                                 (variant ? " large" : " compact") + " style " + std::to_string(style));
                    const CGRect f = label->convertRectToView(label->bounds(), window);
                    // A label narrower than its own text would have to cut it. The 0.01 leaves
                    // room for rounding in the frame arithmetic.
                    EXPECT_LE(label->intrinsicContentSize().width, f.size.width + 0.01) << "cut to fit";
                    EXPECT_GE(f.origin.x, screen.origin.x);
                    EXPECT_LE(CGRectGetMaxX(f), CGRectGetMaxX(screen) + 0.01);
                    // Comparing with the frames collected so far covers every pair of labels once.
                    for (const CGRect &other : shown) EXPECT_FALSE(CGRectIntersectsRect(f, other)) << "overlaps";
                    shown.push_back(f);
                }
                // Guards against a loop that checks nothing: hours, separator and minutes must be
                // found, plus the designator in the 12-hour form.
                EXPECT_EQ(shown.size(), style == kDSTUIWheelsOfTimeStyle12Hour ? 4u : 3u);
            }
            // Takes the wheels off the window so that the next style is laid out there alone.
            wheels->removeFromSuperview();
        }
    }
}

}  // namespace
}  // namespace platform::complication
