// The keypad in process: its keys, the number pad's finger tracking, the
// keypad's string, tones and delete, and the Keypad page that dials, on the
// test clock over the in-process telephony service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/phone/app/dialer.h"
#include "apps/phone/app/phone_app.h"
#include "apps/phone/app/root_menu.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/key_value.h"
#include "platform/runtime/send.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/call_service.h"
#include "platform/telephony/formatted_number.h"
#include "platform/ui/status_bar.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::cast;
namespace telephony = platform::telephony;

// Records what a number pad or a keypad tells its delegate.
class PadRecorder : public QFObject {
  public:
    // An event is a letter and a character code: h for highlight, u for unhighlight, s for the
    // pad's selection, k for the keypad's. The codes are not the digits on the keys: "h0" is the
    // key 1. A bare "dial" comes from the pad, and "dial" with a number from the keypad.
    PLATFORM_RUNTIME_CLASS(PadRecorder, QFObject)
    std::vector<std::string> events;
    void highlight(const Id &, int32_t c) { events.push_back("h" + std::to_string(c)); }
    void unhighlight(const Id &, int32_t c) { events.push_back("u" + std::to_string(c)); }
    void select(const Id &, int32_t c) { events.push_back("s" + std::to_string(c)); }
    void dial(const Id &) { events.push_back("dial"); }
    void keypadSelect(const Id &, int32_t c) { events.push_back("k" + std::to_string(c)); }
    void keypadDial(const Id &, const std::string &number) { events.push_back("dial " + number); }
};

// A delegate that answers nothing.
class SilentDelegate : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SilentDelegate, QFObject)
};

}  // namespace

// The selectors of both delegates are bound to one class, so a recorder can be set on a bare pad
// or on a keypad. The strings must match what those views send.
PLATFORM_RUNTIME_REGISTER(PadRecorder) {
    c.method<&PadRecorder::highlight>("numberPadView:didHighlightNumberPadCharacter:");
    c.method<&PadRecorder::unhighlight>("numberPadView:didUnhighlightNumberPadCharacter:");
    c.method<&PadRecorder::select>("numberPadView:didSelectNumberPadCharacter:");
    c.method<&PadRecorder::dial>("numberPadViewDidSelectDial:");
    c.method<&PadRecorder::keypadSelect>("keypadView:didSelectNumberPadCharacter:");
    c.method<&PadRecorder::keypadDial>("keypadView:didDial:");
}

// The empty body still makes the class known to the runtime, but with none of the delegate
// selectors.
PLATFORM_RUNTIME_REGISTER(SilentDelegate) {}

namespace {

// Runs during the initialisation of globals, so the resources are in place before a test makes its
// first view.
const bool kActsAsTheApp = [] {
    setMainBundlePath(CALLSAPP_RESOURCES_DIR);
    return true;
}();

// Each test gets its own in-process telephony service, whose log tells which tones and dials
// arrived. Keypads made by keypad() are put in a window and have their sound queues noted, as
// tones are sent from those queues and not on the test's thread.
class KeypadTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        ASSERT_TRUE(kActsAsTheApp);
        service_ = std::make_shared<telephony::CallService>();
        // The service must be in place before a keypad or a page is made, since what they send is
        // answered here.
        telephony::serveCallsInProcessForTesting(service_);
        // The animation records are shared by the whole process; clearing them makes the tests'
        // checks for emptiness mean this test's animations.
        clearAnimationRecords();
    }
    void TearDown() override {
        // Tones still queued reach the service before it goes.
        for (auto &queue : soundQueues_) queue->sync([] {});
        window_.reset();
        UITestCase::TearDown();
        // The shared call center outlives the fixture, so it is dropped here, before the service
        // is withdrawn, and the next test starts without it.
        TPHStateManager::clearSharedCallCenter();
        telephony::serveCallsInProcessForTesting(nullptr);
    }
    // A window on the whole screen showing the view.
    void show(const std::shared_ptr<UIView> &view) {
        // Calling this again replaces the window, and with it the view shown before; tests that
        // make several keypads rely on that.
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        view->setFrame(window_->bounds());
        window_->addSubview(view);
        window_->makeKeyAndVisible();
        // The layout is settled before returning, because the tests compute touch points from the
        // keys' frames right away.
        input::settle();
    }
    std::shared_ptr<TPHKeypadView> keypad(bool dialer) {
        // The frame can be zero as show() gives the view the window's bounds.
        auto k = make<TPHKeypadView>(TPHKeypadView::runtimeClass(), "initWithFrame:asDialer:"_sel, CGRectZero, dialer);
        // The queue is kept so that tones() and TearDown can drain it even after the keypad itself
        // is gone.
        soundQueues_.push_back(k->soundQueue());
        show(k);
        return k;
    }
    // The screen point in the middle of a key.
    static CGPoint middleOf(const std::shared_ptr<UIView> &key) {
        // The point comes from the frames as they are now, so the key must already be laid out in
        // a window, and a point taken before a move is out of date after it.
        const CGRect f = key->convertRectToView(key->bounds(), nullptr);
        return {CGRectGetMidX(f), CGRectGetMidY(f)};
    }
    // Tags 0 to 9 are the digits, 10 is the pound key and 11 the star. An unknown tag gives null,
    // which the callers here do not expect.
    static std::shared_ptr<TPHKeypadButton> key(const std::shared_ptr<TPHNumberPadView> &pad, int64_t tag) {
        for (const auto &v : pad->_keypadView()->subviewList())
            if (v->tag() == tag) return cast<TPHKeypadButton>(Id(v));
        return nullptr;
    }
    // One finger: down at the first point, moved through the rest, then
    // lifted (or cancelled).
    static void press(const std::shared_ptr<TPHNumberPadView> &pad, std::vector<CGPoint> points, bool cancel = false) {
        // The events are sent to the pad itself by selector, without the window's hit testing, so
        // the pad's own search for the key is what gets tested. The list must hold at least one
        // point.
        auto touch = std::make_shared<UITouch>();
        touch->view_ = pad;
        touch->screenLocation_ = touch->previousScreenLocation_ = points.front();
        // The array holds the touch object itself, so the changes made to it below are seen
        // through the same array in the later events.
        Id touches = arrayOf({touch});
        platform::runtime::send<void(Id, Id)>(pad, "touchesBegan:withEvent:"_sel, touches, Id());
        for (size_t i = 1; i < points.size(); ++i) {
            // The old location is saved before the new one is written; the other way round, both
            // would hold the new point.
            touch->previousScreenLocation_ = touch->screenLocation_;
            touch->screenLocation_ = points[i];
            touch->phase_ = UITouchPhaseMoved;
            platform::runtime::send<void(Id, Id)>(pad, "touchesMoved:withEvent:"_sel, touches, Id());
        }
        // The touch ends where it last was: a list of one point is a tap in place, and a longer
        // one is a slide that lifts at its last point.
        touch->phase_ = cancel ? UITouchPhaseCancelled : UITouchPhaseEnded;
        platform::runtime::send<void(Id, Id)>(pad, cancel ? "touchesCancelled:withEvent:"_sel : "touchesEnded:withEvent:"_sel,
                                              touches, Id());
    }
    void type(const std::shared_ptr<TPHKeypadView> &k, std::initializer_list<int64_t> tags) {
        // The key's position is looked up again for each tag, while the layout settles once, after
        // the last key.
        for (int64_t tag : tags) press(k->numberPadView(), {middleOf(key(k->numberPadView(), tag))});
        input::settle();
    }
    // The tones the service heard, as "play 4", "stop 4", …
    std::vector<std::string> tones() {
        // Without this wait the log could be read while a tone is still on its way.
        for (auto &queue : soundQueues_) queue->sync([] {});
        std::vector<std::string> out;
        std::vector<std::string> posted;
        Value reply = service_->handle(Value(Value::Dictionary{{"Operation", Value("Log")}}),
                                       telephony::CallPeerRights{false, true}, &posted);
        // The number after the action is the character code: pressing the key 4 gives "play 3" and
        // "stop 3".
        for (const Value &t : *reply.get("Tones")->asArray())
            out.push_back((t.get("Action")->stringValue() == "Play" ? "play " : "stop ") +
                          std::to_string(t.get("Character")->intValue()));
        return out;
    }
    std::vector<Value> dials() {
        std::vector<std::string> posted;
        // The entries come back as the service logged them; a test digs out the dialled text under
        // Handle and then Value.
        Value reply = service_->handle(Value(Value::Dictionary{{"Operation", Value("Log")}}),
                                       telephony::CallPeerRights{false, true}, &posted);
        return *reply.get("Dials")->asArray();
    }
    // The owner is the class name of the animated view. The records are copied, so clearing the
    // shared list later leaves the result intact.
    static std::vector<AnimationRecord> animationsOf(const std::string &owner) {
        std::vector<AnimationRecord> out;
        for (auto &r : animationRecords())
            if (r.owner == owner) out.push_back(r);
        return out;
    }

    // As a member it exists before SetUp and is destroyed after TearDown, so it covers the whole
    // life of the service and the views.
    corvel::testing::TempRoot root_;
    std::shared_ptr<telephony::CallService> service_;
    std::shared_ptr<UIWindow> window_;
    std::vector<std::shared_ptr<platform::dispatch::Queue>> soundQueues_;
};

// ---- the key ----

TEST_F(KeypadTest, AKeyStartsVisibleAndShowsItsBackgroundByKind) {
    auto digit = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 39));
    // This flag alone separates the two keys: at rest a number key has a half visible background,
    // another key an invisible one.
    digit->setIsNumber(true);
    auto other = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 39));
    for (auto &k : {digit, other}) {
        EXPECT_TRUE(k->isVisible());
        EXPECT_TRUE(k->isEnabled());
        EXPECT_FLOAT_EQ(k->alpha(), 1);
        // Half of the 2.5 points of spacing between keys, so two neighbours' backgrounds stay 2.5
        // points apart though the keys themselves touch.
        EXPECT_FLOAT_EQ(k->backgroundInsetX(), 1.25f);
        // First in the list means drawn lowest, beneath the title and the glyph.
        EXPECT_EQ(k->subviewList().front(), k->_backgroundView());
    }
    EXPECT_FLOAT_EQ(digit->_backgroundView()->alpha(), 0.5f);
    EXPECT_FLOAT_EQ(other->_backgroundView()->alpha(), 0);
    platform::runtime::send<void(bool)>(digit, "setHighlighted:"_sel, true);
    EXPECT_FLOAT_EQ(digit->_backgroundView()->alpha(), 1);
    // The pressed key is raised above its neighbours, which its grown background would otherwise
    // run under; the release has to bring it back to 0.
    EXPECT_FLOAT_EQ(digit->layer()->zPosition(), 100);
    platform::runtime::send<void(bool)>(digit, "setHighlighted:"_sel, false);
    EXPECT_FLOAT_EQ(digit->layer()->zPosition(), 0);

    // The variant is set before the key is made. The compact inset of 1 is again half the spacing,
    // which is 2 there.
    setDeviceVariant(0);
    auto compact = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    EXPECT_TRUE(compact->_isCompact());
    EXPECT_FLOAT_EQ(compact->backgroundInsetY(), 1);
}

TEST_F(KeypadTest, AKeyHidesAndShowsOnlyWhenItsVisibilityChanges) {
    auto k = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 39));
    // A new key is already visible, so asking for it again must neither animate nor change
    // anything.
    k->setVisibleDurationDelay(true, 0.333, 0);
    EXPECT_TRUE(animationsOf("TPHKeypadButton").empty());
    // A duration of zero applies the hidden state directly, without an animation record, and the
    // key can no longer be used.
    k->setVisibleDurationDelay(false, 0, 0);
    EXPECT_FALSE(k->isVisible());
    EXPECT_FALSE(k->isEnabled());
    EXPECT_FLOAT_EQ(k->alpha(), 0.5f);
    // The key shrinks almost to nothing but not to 0; a scale of 0 would give a transform that has
    // no inverse.
    EXPECT_FLOAT_EQ(k->transform().a, 0.001f);
    EXPECT_FLOAT_EQ(k->titleLabel()->alpha(), 0);
    EXPECT_TRUE(animationsOf("TPHKeypadButton").empty());
    k->setVisibleDurationDelay(true, 0.333, 0);
    auto shown = animationsOf("TPHKeypadButton");
    ASSERT_FALSE(shown.empty());
    EXPECT_DOUBLE_EQ(shown.front().duration, 0.333);
    EXPECT_TRUE(k->isVisible() && k->isEnabled());
    EXPECT_FLOAT_EQ(k->transform().a, 1);
}

TEST_F(KeypadTest, APressedKeyGrowsAwayFromItsSubAnchor) {
    struct Case {
        CGPoint anchor;
        CGFloat left, top;  // where the grown background's corner goes
    };
    // Background 47.5 x 36.5 at (1.25, 1.25): grown by 1.35.
    const CGFloat w = 47.5f, h = 36.5f, g = 1.35f;
    // The anchor is the point of the background that stays put. For the middle, the left edge goes
    // to 1.25 - 47.5 * 0.35 / 2 = -7.0625. For (1, 1) the whole growth goes left and up: 1.25 -
    // 16.625 = -15.375 and 1.25 - 12.775 = -11.525.
    for (const Case &c : {Case{{0, 0}, 1.25f, 1.25f}, Case{{0.5f, 0.5f}, 1.25f - w * (g - 1) / 2, 1.25f - h * (g - 1) / 2},
                          Case{{1, 1}, 1.25f - w * (g - 1), 1.25f - h * (g - 1)}}) {
        auto k = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 39));
        k->setSubAnchor(c.anchor);
        platform::runtime::send<void(bool)>(k, "setHighlighted:"_sel, true);
        // The grown frame is read after a layout pass, so that the highlight's effect on the
        // background is in place.
        k->layoutIfNeeded();
        const CGRect grown = k->_backgroundView()->frame();
        EXPECT_NEAR(grown.origin.x, c.left, 1e-3) << c.anchor.x;
        EXPECT_NEAR(grown.origin.y, c.top, 1e-3) << c.anchor.y;
        EXPECT_NEAR(grown.size.width, w * g, 1e-3);
        // Released with animation: it shrinks back over a quarter second.
        clearAnimationRecords();
        platform::runtime::send<void(bool, bool)>(k, "setHighlighted:animated:"_sel, false, true);
        bool quarter = false;
        // Other properties may animate during the release as well, so one record with this
        // duration is enough.
        for (auto &r : animationRecords()) quarter = quarter || r.duration == TPHKeypadButton::kHighlightDuration;
        EXPECT_TRUE(quarter);
        // The frame has its resting width at once: the animation affects what is drawn, not the
        // value read back.
        EXPECT_NEAR(k->_backgroundView()->frame().size.width, w, 1e-3);
    }
}

TEST_F(KeypadTest, AReleasedKeysTitleAndGlyphAnimateOnlyFromWhereTheyWere) {
    // The animation records keep their ends as text, so the measured points are described the same
    // way before they are compared.
    auto point = [](CGPoint p) { return describeValue(platform::runtime::QFValue::valueWith(p)); };
    // Title and glyph, each: every animation of its position made by one release.
    auto moves = [] {
        // The title's records come first and then the glyph's, the same order in which the
        // expected list is built below.
        std::vector<AnimationRecord> out;
        for (const char *owner : {"UILabel", "UIImageView"})
            for (auto &r : animationsOf(owner))
                if (r.key == "position") out.push_back(r);
        return out;
    };
    struct Case {
        CGPoint anchor;
        bool laidOutPressed;  // a layout pass came between press and release
    };
    for (const Case &c : {Case{{0, 0}, true}, Case{{0.5f, 0.5f}, true}, Case{{1, 1}, true}, Case{{0, 0}, false},
                          Case{{1, 1}, false}}) {
        SCOPED_TRACE(testing::Message() << c.anchor.x << "," << c.anchor.y << (c.laidOutPressed ? " laid out" : ""));
        auto k = make<TPHKeypadButton>(TPHKeypadButton::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 39));
        k->setTitleForState("5", UIControlStateNormal);
        k->setSubAnchor(c.anchor);
        k->layoutIfNeeded();
        // Both rest positions are taken after a full layout and before the press; they are where
        // the release must lead back to.
        const CGPoint titleAtRest = k->titleLabel()->center(), glyphAtRest = k->imageView()->center();
        platform::runtime::send<void(bool)>(k, "setHighlighted:"_sel, true);
        // Without this pass the release may find the title and glyph still at rest, and then no
        // animation of their positions is allowed.
        if (c.laidOutPressed) k->layoutIfNeeded();
        const CGPoint titlePressed = k->titleLabel()->center(), glyphPressed = k->imageView()->center();
        // Whatever the press animated is dropped, so the records that follow belong to the
        // release.
        clearAnimationRecords();
        platform::runtime::send<void(bool, bool)>(k, "setHighlighted:animated:"_sel, false, true);

        // The title is at its resting place as soon as the call returns, even though the animation
        // has yet to run.
        EXPECT_FLOAT_EQ(k->titleLabel()->center().x, titleAtRest.x);
        EXPECT_FLOAT_EQ(k->titleLabel()->center().y, titleAtRest.y);
        std::vector<std::pair<std::string, std::string>> expected;
        // A part that did not move adds nothing here. As the complete lists are compared, an
        // animation from a point to itself, or a second one for the same part, fails the test.
        if (!(titlePressed == titleAtRest)) expected.emplace_back(point(titlePressed), point(titleAtRest));
        if (!(glyphPressed == glyphAtRest)) expected.emplace_back(point(glyphPressed), point(glyphAtRest));
        std::vector<std::pair<std::string, std::string>> made;
        for (auto &r : moves()) {
            // Still running means that no later animation of the same release has replaced it.
            EXPECT_EQ(r.state, AnimationRecord::Running) << r.from << " -> " << r.to;
            made.emplace_back(r.from, r.to);
        }
        EXPECT_EQ(made, expected);
        // The corner keys' title does move while pressed.
        if (c.laidOutPressed && c.anchor.x != 0.5f) {
            // This keeps the case from passing emptily: if the title stayed put while pressed,
            // there would be no movement to check. The middle anchor is left out.
            EXPECT_FALSE(titlePressed == titleAtRest);
        }
    }
}

// ---- the number pad ----

TEST_F(KeypadTest, ThePadSitsOnItsBottomEdgeWithTheDevicesMetrics) {
    struct Case {
        int64_t variant;
        CGFloat height, width, spacing;
    };
    for (const Case &c : {Case{1, 173.5f, 50, 2.5f}, Case{0, 150, 44, 2}}) {
        setDeviceVariant(c.variant);
        auto pad = make<TPHNumberPadView>(TPHNumberPadView::runtimeClass(), "initWithFrame:asDialer:"_sel,
                                          CGRectMake(0, 0, 156, 195), true);
        pad->layoutIfNeeded();
        const CGRect grid = pad->_keypadView()->frame();
        EXPECT_FLOAT_EQ(grid.size.height, c.height) << c.variant;
        // The pad is 195 high, so the grid starts at 21.5 on variant 1 and at 45 on variant 0, and
        // the space above it is left free.
        EXPECT_FLOAT_EQ(grid.origin.y, 195 - c.height);
        // "5": row 1, column 1, grown by half the spacing all round.
        const CGFloat h = (c.height - 3 * c.spacing) / 4;
        const CGRect five = key(pad, 5)->frame();
        // On variant 1 the key starts at 52.5 - 1.25 = 51.25 and is 52.5 wide, so it ends at
        // 103.75, exactly where the 6 begins. The keys meet without gaps, and a finger between two
        // backgrounds still hits one of them.
        EXPECT_FLOAT_EQ(five.origin.x, (c.width + c.spacing) - c.spacing / 2);
        EXPECT_FLOAT_EQ(five.origin.y, (h + c.spacing) - c.spacing / 2);
        EXPECT_FLOAT_EQ(five.size.width, c.width + c.spacing);
        // The key is larger than its visible background by this inset, which undoes the growth and
        // leaves the background at the size of the cell.
        EXPECT_FLOAT_EQ(key(pad, 5)->backgroundInsetY(), c.spacing / 2);
        // The call key starts every pass hidden.
        EXPECT_FALSE(pad->okButton()->isVisible());
    }
}

TEST_F(KeypadTest, TagsMapToCharacterCodes) {
    // The digits 1 to 9 map to one less, so 5 gives 4. Zero follows as 10, and the tags 10 and 11
    // do not keep their numbers: they become 11 and 9.
    const std::pair<uint64_t, int32_t> table[] = {{1, 0}, {5, 4}, {9, 8}, {0, 10}, {10, 11}, {11, 9}, {12, 14}};
    for (auto [tag, code] : table) EXPECT_EQ(TPHNumberPadView::_numberPadCharacterForTag(tag), code) << tag;
}

TEST_F(KeypadTest, OnePressReportsHighlightSlidesAndTheKeyUnderTheLift) {
    auto pad = make<TPHNumberPadView>(TPHNumberPadView::runtimeClass(), "initWithFrame:asDialer:"_sel, CGRectZero, true);
    show(pad);
    auto recorder = std::make_shared<PadRecorder>();
    pad->setDelegate(recorder);
    // The points are taken after show(), when the pad fills the screen and its keys have their
    // final frames.
    const CGPoint one = middleOf(key(pad, 1)), two = middleOf(key(pad, 2)), three = middleOf(key(pad, 3));
    // The first point lies on the pad but above the keys, the second below the screen. Both are
    // places with no key, reached in different ways.
    const CGPoint display{78, 5}, offScreen{78, 400};
    struct Case {
        const char *name;
        std::vector<CGPoint> points;
        bool cancel;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"slide 1-2-3 and lift", {one, two, three}, false, {"h0", "u0", "h1", "u1", "h2", "u2", "s2"}},
        {"slide off the grid", {one, offScreen}, false, {"h0", "u0"}},
        {"start above the grid, slide on", {display, two}, false, {"h1", "u1", "s1"}},
        {"lift above the grid", {display}, false, {}},
        {"cancelled", {one}, true, {"h0", "u0"}},
        {"the hidden call key", {middleOf(pad->okButton())}, false, {}},
    };
    for (const Case &c : cases) {
        recorder->events.clear();
        // In a slide the old key is unhighlighted before the next is highlighted, and on the lift
        // the unhighlight comes before the selection. Sliding off the keys or cancelling ends the
        // highlight with no selection.
        press(pad, c.points, c.cancel);
        EXPECT_EQ(recorder->events, c.events) << c.name;
        // The pad must hold no key after a touch, however it ended; a leftover would stay lit and
        // disturb the next press.
        EXPECT_FALSE(pad->_highlighted()) << c.name;
    }

    // The call key, once shown: only the dial.
    pad->okButton()->setVisibleDurationDelay(true, 0, 0);
    recorder->events.clear();
    // The call key reports the dial alone, with no highlight or selection around it.
    press(pad, {middleOf(pad->okButton())});
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"dial"}));

    // A second finger while one is tracked changes nothing.
    recorder->events.clear();
    auto first = std::make_shared<UITouch>(), second = std::make_shared<UITouch>();
    first->screenLocation_ = one;
    second->screenLocation_ = three;
    using platform::runtime::send;
    // The first finger is tracked from here until its own end. The second one's start and end,
    // over the key 3, add no event, and the 1 is selected once the first finger lifts.
    send<void(Id, Id)>(pad, "touchesBegan:withEvent:"_sel, arrayOf({first}), Id());
    send<void(Id, Id)>(pad, "touchesBegan:withEvent:"_sel, arrayOf({second}), Id());
    send<void(Id, Id)>(pad, "touchesEnded:withEvent:"_sel, arrayOf({second}), Id());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"h0"}));
    send<void(Id, Id)>(pad, "touchesEnded:withEvent:"_sel, arrayOf({first}), Id());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"h0", "u0", "s0"}));
}

TEST_F(KeypadTest, ATouchPicksTheFirstKeyThatHoldsThePointAsTheToolkitConvertsIt) {
    // Off the pixel grid inside its window, so any other way of composing
    // the steps to the screen would round some edge the other way.
    for (int64_t variant : {int64_t{1}, int64_t{0}}) {
        setDeviceVariant(variant);
        // The extra view between the window and the pad adds one more step of conversion, and one
        // more thing that can move.
        auto holder = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        auto pad = make<TPHNumberPadView>(TPHNumberPadView::runtimeClass(), "initWithFrame:asDialer:"_sel,
                                          CGRectZero, true);
        show(holder);
        holder->addSubview(pad);
        const CGSize size = holder->bounds().size;
        // The same pad moved, then its holder: each touch finds the keys
        // where they are now, not where the last touch found them.
        const CGRect first = CGRectMake(0.3f, 0.7f, size.width - 1.1f, size.height - 0.9f);
        // The two shifts are made of fractions too, so the edges of the keys land on different
        // parts of a pixel in each placement.
        const CGRect moved = CGRectOffset(first, 1.4f, -0.5f), home = holder->frame();
        struct Placement {
            CGRect pad, holder;
        } placements[] = {{first, home}, {moved, home}, {moved, CGRectOffset(home, -0.6f, 1.3f)}};
        for (const Placement &placement : placements) {
            for (bool callKeyShown : {false, true}) {
                pad->setFrame(placement.pad);
                holder->setFrame(placement.holder);
                input::settle();
                // This comes after the layout has settled, because a layout pass hides the call
                // key; set earlier, the visibility would be lost before the touches.
                pad->okButton()->setVisibleDurationDelay(callKeyShown, 0, 0);
                // Each key's corners, edges and middle on screen, and a hair to either side.
                std::vector<CGPoint> points;
                for (const auto &v : pad->_keypadView()->subviewList()) {
                    const CGRect f = v->convertRectToView(v->bounds(), nullptr);
                    // Nine spots, each with three offsets along a diagonal, give 27 points for
                    // each key. A hundredth of a point either side of an edge is where two
                    // roundings would disagree.
                    for (CGFloat x : {CGRectGetMinX(f), CGRectGetMidX(f), CGRectGetMaxX(f)})
                        for (CGFloat y : {CGRectGetMinY(f), CGRectGetMidY(f), CGRectGetMaxY(f)})
                            for (CGFloat d : {-0.01f, 0.0f, 0.01f}) points.push_back({x + d, y - d});
                }
                for (const CGPoint p : points) {
                    std::shared_ptr<TPHKeypadButton> expected;
                    // The expected answer is found the slow way, by converting the point into each
                    // key in turn. The first key that holds it ends the search even when it is
                    // disabled, so a hidden call key gives no key rather than the next one that
                    // holds the point.
                    for (const auto &v : pad->_keypadView()->subviewList())
                        if (v->pointInsideWithEvent(v->convertPointFromView(p, nullptr), Id())) {
                            auto k = cast<TPHKeypadButton>(Id(v));
                            if (k && k->isEnabled()) expected = k;
                            break;
                        }
                    auto touch = std::make_shared<UITouch>();
                    touch->view_ = pad;
                    touch->screenLocation_ = touch->previousScreenLocation_ = p;
                    // The two pointers must be the same object, and null must meet null where no
                    // enabled key holds the point.
                    EXPECT_EQ(pad->_selectButtonForTouch(touch), expected)
                        << variant << " " << placement.pad.origin.x << " " << placement.holder.origin.x << " "
                        << callKeyShown << " at " << p.x << ", " << p.y;
                }
            }
        }
        // The window goes before the next variant is set, so that the next one is made with the
        // new screen's size.
        window_.reset();
    }
}

TEST_F(KeypadTest, TheInCallPadHasStarAndPoundAndNoCallKey) {
    // The initialiser without the dialer argument is the one that makes the in-call pad.
    auto pad = make<TPHNumberPadView>(TPHNumberPadView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    show(pad);
    EXPECT_FALSE(pad->isDialer());
    EXPECT_EQ(pad->okButton(), nullptr);
    auto recorder = std::make_shared<PadRecorder>();
    pad->setDelegate(recorder);
    // The star has tag 11 and code 9, and the pound key tag 10 and code 11, so the events show 9
    // first and then 11.
    press(pad, {middleOf(key(pad, 11))});
    press(pad, {middleOf(key(pad, 10))});
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"h9", "u9", "s9", "h11", "u11", "s11"}));
    EXPECT_EQ(key(pad, 5)->accessibilityLabel(), "5");
    // The runtime finds what accessibility looks up.
    EXPECT_FALSE(platform::runtime::valueForKey(pad, "_okButton"));
    EXPECT_TRUE(platform::runtime::respondsToSelector(pad, "_initKeypad"_sel));
    auto dialerPad = make<TPHNumberPadView>(TPHNumberPadView::runtimeClass(), "initWithFrame:asDialer:"_sel,
                                            CGRectZero, true);
    EXPECT_TRUE(cast<TPHKeypadButton>(platform::runtime::valueForKey(dialerPad, "_okButton")));
    auto k = keypad(false);
    EXPECT_TRUE(cast<UIButton>(platform::runtime::valueForKey(k, "deleteButton")));
    EXPECT_TRUE(cast<UILabel>(platform::runtime::valueForKey(k, "dialedNumbersLabel")));
    // These selectors are looked up by name, so the compiler would not notice if one were dropped
    // from the registration.
    for (const char *sel : {"_updateAuxiliaryButtonsVisibility", "_deleteButtonTapped:", "initWithFrame:asDialer:",
                            "numberPadView:didSelectNumberPadCharacter:"})
        EXPECT_TRUE(platform::runtime::respondsToSelector(k, platform::runtime::selector(sel))) << sel;
}

// ---- the keypad ----

TEST_F(KeypadTest, CharacterCodesTypeTheirStrings) {
    // The codes 0 to 8 type the digit one higher. A code without a character, such as 12, 13 or
    // -1, gives the empty string and so adds nothing.
    const std::pair<int32_t, const char *> table[] = {{0, "1"},  {1, "2"}, {2, "3"},  {3, "4"},  {4, "5"},
                                                      {5, "6"},  {6, "7"}, {7, "8"},  {8, "9"},  {9, "*"},
                                                      {10, "0"}, {11, "#"}, {14, "+"}, {12, ""}, {13, ""}, {-1, ""}};
    for (auto [code, text] : table) EXPECT_EQ(TPHKeypadView::stringForNumberPadCharacter(code), text) << code;
}

TEST_F(KeypadTest, TypingFormatsPlaysTonesAndShowsTheDialerButtons) {
    auto k = keypad(true);
    // An untouched keypad has no number at all, which differs from the empty string left after a
    // deletion.
    EXPECT_EQ(k->dialedNumber(), std::nullopt);
    EXPECT_TRUE(k->deleteButton()->isHidden());
    EXPECT_FALSE(k->numberPadView()->okButton()->isVisible());

    // While "4" is held it shows as a preview; sliding to "5" types "5" only.
    auto pad = k->numberPadView();
    // The lift is on the 5, so the 4 is taken back from the display when the finger leaves it.
    // Both keys have sounded all the same, as the tones checked below show.
    press(pad, {middleOf(key(pad, 4)), middleOf(key(pad, 5))});
    EXPECT_EQ(k->dialedNumber(), "5");
    EXPECT_FALSE(k->deleteButton()->isHidden());
    EXPECT_TRUE(pad->okButton()->isVisible());
    auto shown = animationsOf("TPHKeypadButton");
    ASSERT_FALSE(shown.empty());
    // The last record is the call key appearing, which happened when the first character was
    // typed.
    EXPECT_DOUBLE_EQ(shown.back().duration, TPHKeypadView::kCallKeyShowDuration);
    EXPECT_EQ(tones(), (std::vector<std::string>{"play 3", "stop 3", "play 4", "stop 4"}));

    // These six digits follow the 5 that the slide left, giving 5551212.
    type(k, {5, 5, 1, 2, 1, 2});
    EXPECT_EQ(k->dialedNumber(), "5551212");
    // The stored number keeps the bare digits, and just the label shows the formatted text.
    EXPECT_EQ(k->dialedNumbersLabel()->text(), "555-1212");

    // "+" types "+" and sounds as "*"; the country of the network wins.
    auto plus = make<TPHKeypadView>(TPHKeypadView::runtimeClass(), "initWithFrame:asDialer:"_sel, CGRectZero, true);
    // This keypad is made without keypad(), so its queue has to be added by hand for tones() to
    // wait for it.
    soundQueues_.push_back(plus->soundQueue());
    // The country is stored before the number is set, since it governs how that number is
    // formatted.
    ASSERT_TRUE(platform::prefs::setValue(telephony::kTelephonyCountryDomain, telephony::kNetworkCountryCodeKey,
                                          Value("gb")));
    // The delegate methods are called directly. The highlight shows the character as a preview,
    // and an unhighlight with no selection in between takes it back, leaving the empty string.
    plus->numberPadViewDidHighlightNumberPadCharacter(plus->numberPadView(), kTPHNumberPadCharacterPlus);
    EXPECT_EQ(plus->dialedNumber(), "+");
    plus->numberPadViewDidUnhighlightNumberPadCharacter(plus->numberPadView(), kTPHNumberPadCharacterPlus);
    EXPECT_EQ(plus->dialedNumber(), "");
    // Code 9 is the star; the plus sign's own code is 14 and has no tone of its own here.
    EXPECT_EQ(tones().back(), "stop 9");
    plus->setDialedNumber("02079460000");
    EXPECT_EQ(plus->dialedNumbersLabel()->text(), "020 7946 0000");
}

TEST_F(KeypadTest, DeletingTheLastCharacterHidesTheButtons) {
    auto k = keypad(true);
    type(k, {7});
    // Typing the 7 has already animated the call key in, so that record is dropped before the
    // deletion is watched.
    clearAnimationRecords();
    k->deleteButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_EQ(k->dialedNumber(), "");
    EXPECT_TRUE(k->deleteButton()->isHidden());
    EXPECT_FALSE(k->numberPadView()->okButton()->isVisible());
    auto hidden = animationsOf("TPHKeypadButton");
    ASSERT_FALSE(hidden.empty());
    // Hiding has its own duration constant, separate from the one used for showing.
    EXPECT_DOUBLE_EQ(hidden.back().duration, TPHKeypadView::kCallKeyHideDuration);
    // Deleting nothing changes nothing.
    k->deleteButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    EXPECT_EQ(k->dialedNumber(), "");
    // Backspace takes a whole character.
    k->setDialedNumber("5\xc3\xa9");
    k->backspace();
    EXPECT_EQ(k->dialedNumber(), "5");
    // A character of three bytes goes in one step. Four continuation bytes with no lead byte go
    // together as well, and the removal stops at the 1.
    EXPECT_EQ(TPHStringByRemovingLastCharacter("\xe2\x82\xac"), "");
    EXPECT_EQ(TPHStringByRemovingLastCharacter("1\x80\x80\x80\x80"), "1");
}

TEST_F(KeypadTest, TheDisplayIsAsHighAsItsTextMeasures) {
    auto k = keypad(true);
    auto label = k->dialedNumbersLabel();
    auto check = [&](const std::string &number) {
        k->setDialedNumber(number);
        input::settle();
        // The comparison is exact, with no tolerance, so a height carried over from another text
        // would show.
        EXPECT_EQ(label->frame().size.height, label->intrinsicContentSize().height) << number;
        // The delete button follows the label's height, half a point taller, and so has to change
        // together with it.
        EXPECT_EQ(k->deleteButton()->frame().size.height, label->frame().size.height + 0.5f) << number;
    };
    // The empty text comes twice, first on a new label and then after longer numbers. The last
    // literal is in two pieces because a hex escape takes in every hex digit that follows, and
    // would swallow the 1.
    for (const char *number : {"", "5", "5551212", "+441632960000", "*#06#", "", "(0)", "5\xc3\xa9", "\xe2\x80\x8f" "1"})
        check(number);
    EXPECT_GT(label->frame().size.height, 0);
    // Another font is measured anew.
    label->setFont(UIFont::systemFontOfSizeWeight(30, UIFontWeightSemibold));
    for (const char *number : {"5", "", "5551212"}) check(number);
    EXPECT_GT(label->frame().size.height, 30);
}

TEST_F(KeypadTest, AStatusBarTapDeletesInBothModes) {
    for (bool dialer : {true, false}) {
        // Each round makes a new keypad, and its window replaces the previous one.
        auto k = keypad(dialer);
        // Nothing to delete: only the offset comes back.
        ASSERT_TRUE(input::tapStatusBar());
        // A number never set and an empty one both count as nothing typed.
        EXPECT_EQ(k->dialedNumber().value_or(""), "");
        // A status bar tap scrolls a view to its top, which takes an offset above zero. Putting it
        // back to 10 is what lets the next tap work again.
        EXPECT_EQ(k->_statusBarTapScrollView()->contentOffset(), CGPointMake(0, 10));
        type(k, {1, 0});
        ASSERT_TRUE(input::tapStatusBar());
        // The tap removes one character from "10"; in the mode without a delete button this is a
        // way to correct a number.
        EXPECT_EQ(k->dialedNumber(), "1") << dialer;
        EXPECT_EQ(k->_statusBarTapScrollView()->contentOffset(), CGPointMake(0, 10));
        // In-call mode never shows the delete button or the call key.
        EXPECT_EQ(k->deleteButton()->isHidden(), !dialer);
    }
}

TEST_F(KeypadTest, TheCallKeyHandsOverTheDisplayedNumber) {
    auto k = keypad(true);
    auto recorder = std::make_shared<PadRecorder>();
    k->setDelegate(recorder);
    type(k, {4, 1, 5, 5, 5, 5, 1, 2, 1, 2});
    // The call key can be pressed because typing has made it visible; hidden, it would ignore the
    // touch.
    press(k->numberPadView(), {middleOf(k->numberPadView()->okButton())});
    ASSERT_FALSE(recorder->events.empty());
    // The delegate receives the formatted text from the display, not the bare digits.
    EXPECT_EQ(recorder->events.back(), "dial (415) 555-1212");
    // The keypad passes on each selection with its character code, so the key 4 arrives as 3.
    EXPECT_EQ(recorder->events.front(), "k3");

    // A delegate that answers neither gets nothing; typing still works.
    auto silent = std::make_shared<SilentDelegate>();
    k->setDelegate(silent);
    type(k, {9});
    // Dialling did not clear the number: the 9 is added to the ten digits still there.
    EXPECT_EQ(k->dialedNumber(), "41555512129");
}

// ---- the Keypad page ----

class DialerTest : public KeypadTest {
  protected:
    // The page pushed on a stack of its own over a plain page, in a bare
    // wrist application.
    std::shared_ptr<TPHDialerViewController> open() {
        UIApplication::launch("KUICApplication", "");
        auto root = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
        // The page needs a stack with something beneath it, since leaving after a dial means being
        // popped back to the root.
        nav_ = make<UINavigationController>(UINavigationController::runtimeClass(), "initWithRootViewController:"_sel,
                                            root);
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setRootViewController(nav_);
        window_->makeKeyAndVisible();
        // The page is made by its class name, as a registered page. If that gives another kind of
        // object the cast is null, which the tests assert against.
        auto page = cast<TPHDialerViewController>(TPHMakePage("TPHDialerViewController"));
        nav_->pushViewControllerAnimated(page, true);
        // The push is animated; a second on the test clock lets it finish before the page is used.
        advance(1);
        input::settle();
        // The page builds its own keypad, so its sound queue is added here to be drained with the
        // others.
        if (page) soundQueues_.push_back(page->dialerView()->soundQueue());
        return page;
    }
    std::shared_ptr<UINavigationController> nav_;
};

TEST_F(DialerTest, TheCallKeyDialsAndThePageLeavesHalfASecondLater) {
    auto page = open();
    ASSERT_TRUE(page);
    // The page holds one status bar assertion while it is shown. The count is global, so a page
    // that left without releasing it would show up below.
    EXPECT_EQ(KUICStatusBarGlobalContextViewAssertion::_heldCount(), 1u);
    EXPECT_EQ(page->kuic_applicationStatusBarItem()->_commits(), 1u);
    auto k = page->dialerView();
    type(k, {5, 5, 5, 1, 2, 1, 2});
    press(k->numberPadView(), {middleOf(k->numberPadView()->okButton())});
    auto made = dials();
    ASSERT_EQ(made.size(), 1u);
    // What reaches the service is the formatted text handed over by the keypad.
    EXPECT_EQ(made[0].get("Handle")->get("Value")->stringValue(), "555-1212");
    // At 0.45 seconds the page is still on top; 0.1 later, at 0.55, the half second has passed and
    // it is gone.
    advance(0.45);
    EXPECT_EQ(nav_->topViewController(), page);
    advance(0.1);
    input::settle();
    EXPECT_NE(nav_->topViewController(), page);
    EXPECT_EQ(nav_->stack().size(), 1u);
    EXPECT_EQ(KUICStatusBarGlobalContextViewAssertion::_heldCount(), 0u);

    // Shown again, it takes a new assertion.
    nav_->pushViewControllerAnimated(page, false);
    input::settle();
    EXPECT_EQ(KUICStatusBarGlobalContextViewAssertion::_heldCount(), 1u);
    nav_->popViewControllerAnimated(false);
    input::settle();
    EXPECT_EQ(KUICStatusBarGlobalContextViewAssertion::_heldCount(), 0u);
}

TEST_F(DialerTest, ADialRefusedOutrightKeepsThePage) {
    auto page = open();
    ASSERT_TRUE(page);
    // The delegate method is called directly with an empty number, without going through the call
    // key, which is hidden when nothing is typed.
    page->keypadViewDidDial(page->dialerView(), "");
    // A full second is twice the delay after a successful dial, so a page that meant to leave
    // would have gone by now.
    advance(1);
    input::settle();
    EXPECT_EQ(nav_->topViewController(), page);
    EXPECT_TRUE(dials().empty());
    // Without a telephony service the dial fails as well: the page stays.
    telephony::serveCallsInProcessForTesting(nullptr);
    page->keypadViewDidDial(page->dialerView(), "555");
    advance(1);
    input::settle();
    EXPECT_EQ(nav_->topViewController(), page);
}

}  // namespace
