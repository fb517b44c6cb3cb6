// The incoming call view in a test host: its fillings by call support,
// answer type and decline option, the taps it reports, and its three forms
// on both screens as the screen dump shows them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "apps/phone/app/incoming_call_view.h"
#include "platform/phoneui/tph_call.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/key_value.h"
#include "platform/runtime/registration.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::phoneui::TPHCall;
using platform::runtime::cast;

// A host that answers every action, and one that answers only the answer.
class IncomingCallHost : public platform::runtime::QFObject {
  public:
    // Each method pushes its own number, so heard shows which actions arrived and in what order.
    // 1, 2 and 16 are also the tags the tests expect on the right button for answer, answer on
    // Fennik and end-and-answer.
    PLATFORM_RUNTIME_CLASS(IncomingCallHost, platform::runtime::QFObject)
    void answer(const Id &) { heard.push_back(1); }
    void answerOnFennik(const Id &) { heard.push_back(2); }
    void decline(const Id &) { heard.push_back(4); }
    void declineAndMessage(const Id &) { heard.push_back(8); }
    void endActiveAndAnswer(const Id &) { heard.push_back(16); }
    std::vector<int> heard;
};

// Its registration below binds one selector, so the taps on the other buttons meet a delegate that
// lacks their method.
class AnswerOnlyHost : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(AnswerOnlyHost, platform::runtime::QFObject)
    void answer(const Id &) { ++answers; }
    int answers = 0;
};

}  // namespace

// The view's messages arrive under these selector strings, not under the C++ method names. If a
// string differed from the one the view sends, that action would be missing from heard.
PLATFORM_RUNTIME_REGISTER(IncomingCallHost) {
    c.method<&IncomingCallHost::answer>("incomingCallViewReceivedTapOnAnswer:");
    c.method<&IncomingCallHost::answerOnFennik>("incomingCallViewReceivedTapOnAnswerOnFennik:");
    c.method<&IncomingCallHost::decline>("incomingCallViewReceivedTapOnDecline:");
    c.method<&IncomingCallHost::declineAndMessage>("incomingCallViewReceivedTapOnDeclineAndMessage:");
    c.method<&IncomingCallHost::endActiveAndAnswer>("incomingCallViewReceivedTapOnEndActiveAndAnswer:");
}

PLATFORM_RUNTIME_REGISTER(AnswerOnlyHost) { c.method<&AnswerOnlyHost::answer>("incomingCallViewReceivedTapOnAnswer:"); }

namespace {

// The bundle path is set while the program's globals are initialised, before a test runs, so the
// view can find the app's resources. SetUp asserts the value.
const bool kActsAsTheApp = [] {
    setMainBundlePath(CALLSAPP_RESOURCES_DIR);
    return true;
}();

// Elements that are not strings are skipped, so a wrong element shows up in a comparison as a
// shorter vector.
std::vector<std::string> textsOf(const Id &array) {
    std::vector<std::string> out;
    for (const Id &t : objectsOf(array))
        if (auto s = cast<platform::runtime::QFString>(t)) out.push_back(s->string());
    return out;
}

// A test calls host() once, then support() before each fill() whose result depends on it. The
// fills go to the same view, so what one leaves behind is visible to the next.
class IncomingCallViewTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        ASSERT_TRUE(kActsAsTheApp);
    }
    // The round buttons are tapped where they show; the text buttons lie
    // below the first screen, where a host scrolls: their touch ends inside.
    void tapEach() {
        // The order of the four events fixes the order in heard: with an end-and-answer filling it
        // is 4, 16, 8, 2.
        ASSERT_TRUE(input::tapView(view_->leftButton()));
        ASSERT_TRUE(input::tapView(view_->rightButton()));
        // Sending the event straight to the control bypasses hit testing, so the button's position
        // on the screen plays no part.
        view_->declineActionButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
        view_->answerOnFennikActionButton()->sendActionsForControlEvents(UIControlEventTouchUpInside);
    }
    void TearDown() override {
        // The hook is static state of TPHCall and would otherwise still answer in the next test.
        TPHCall::setCallSupportForServiceForTesting(nullptr);
        // The cross-fading labels' pending steps run out before the reset.
        if (view_) view_->removeFromSuperview();
        // Ten seconds is well past one cycle of a cross-fade label at its default timings, 1.4 +
        // 0.6 + 0.6 = 2.6 seconds.
        advance(10);
        view_.reset();
        window_.reset();
        UITestCase::TearDown();
    }
    // The answer is the same for every service. It stays in force until the next call or TearDown,
    // and value is captured by copy because the hook outlives this call.
    void support(int value) {
        TPHCall::setCallSupportForServiceForTesting([value](int) { return value; });
    }
    // The view made as a host makes it, in a window, sized to what it needs.
    void host() {
        // A second call replaces both window_ and view_, so a test that hosts again must first
        // take the old view out and let its pending steps finish.
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->makeKeyAndVisible();
        view_ = make<TPHIncomingCallView>(TPHIncomingCallView::runtimeClass(), "init"_sel);
        window_->addSubview(view_);
    }
    void fill(int service, int option, bool disable, int type, bool labelled = true) {
        // Passing a null label, with labelled false, is how a test asks for a call without a
        // description of the number.
        view_->setCallerDisplayTextLabelCallServiceDeclineOptionShouldDisableAnswerOnPhoneAnswerType(
            "Ada Lovelace", labelled ? std::make_shared<platform::runtime::QFString>("mobile") : nullptr, service, option,
            disable, type);
        const CGFloat width = UIScreen::mainScreen()->bounds().size.width;
        // The height is measured after the filling, since hidden and shown buttons change it, and
        // with the width of the current device's screen.
        view_->setFrame(CGRectMake(0, 0, width, systemLayoutSizeFittingSize(*view_, UILayoutFittingCompressedSize).height));
        // Laying out at once lets the tests read frames straight after fill() returns.
        view_->layoutIfNeeded();
    }
    std::string golden(const std::string &name) {
        const std::string path = std::string(CALLSAPP_GOLDEN_DIR) + "/" + name;
        // With the variable set, the current dump replaces the golden file before it is read, so
        // the comparison passes against what was just written. The temporary stream is destroyed
        // at the end of this statement, which flushes and closes the file before readFile opens
        // it.
        if (std::getenv("CORVEL_UPDATE_GOLDEN")) std::ofstream(path) << dumpScreen();
        return corvel::testing::readFile(path);
    }
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<TPHIncomingCallView> view_;
};

TEST_F(IncomingCallViewTest, FillingsFollowTheCallSupportTheAnswerTypeAndTheDeclineOption) {
    host();
    const std::string hint = "Answer on Fennik";
    // The rows run on one view, so each also checks that a filling clears the one before: the
    // fourth row shows the captions and the fifth expects them hidden again.
    struct Case {
        const char *what;
        int service, support, option;
        bool disable;
        int type;
        std::vector<std::string> descriptions;
        int rightTag, rightGlyph;
        bool rightEnabled, captions, answerOnPhoneShown, declineShown;
    } cases[] = {
        {"service 1, support 0: answerable here, no phone hint", 1, 0, 0, false, 1, {"PHONE CALL", "mobile"}, 1, 1,
         true, false, true, true},
        {"support 1 with disable", 1, 1, 0, true, 1, {"PHONE CALL", "mobile", hint}, 2, 8, false, false, false, true},
        {"support 1", 1, 1, 0, false, 1, {"PHONE CALL", "mobile", hint}, 2, 8, true, false, false, true},
        {"type 3: captions and end-and-answer", 2, 2, 0, false, 3, {"VIDORA VIDEO", "mobile"}, 16, 3, true, true, true,
         true},
        {"support 0 outside the known services", 7, 0, 0, false, 1, {"CALL", "mobile"}, 1, 1, false, false, true, true},
        {"support 3 with disable hides the phone button", 3, 3, 4, true, 1, {"VIDORA AUDIO", "mobile"}, 1, 1, true,
         false, false, false},
    };
    for (const auto &c : cases) {
        support(c.support);
        fill(c.service, c.option, c.disable, c.type);
        EXPECT_EQ(textsOf(view_->descriptionLabel()->texts()), c.descriptions) << c.what;
        // The tag selects the action a tap reports. In the two rows with tag 2 the round button
        // itself answers on Fennik, and the text button for the same action is expected hidden.
        EXPECT_EQ(view_->rightButton()->tag(), c.rightTag) << c.what;
        EXPECT_EQ(view_->rightButton()->glyph(), c.rightGlyph) << c.what;
        // Support 0 alone does not decide this: service 1 is answerable with it, while service 7
        // gets a disabled button.
        EXPECT_EQ(view_->rightButton()->isEnabled(), c.rightEnabled) << c.what;
        EXPECT_EQ(!view_->leftButtonLabel()->isHidden(), c.captions) << c.what;
        EXPECT_EQ(!view_->rightButtonLabel()->isHidden(), c.captions) << c.what;
        EXPECT_EQ(!view_->answerOnFennikActionButton()->isHidden(), c.answerOnPhoneShown) << c.what;
        // Just the last row, with option 4, hides the decline text button; the round decline
        // button on the left is the same in all rows.
        EXPECT_EQ(!view_->declineActionButton()->isHidden(), c.declineShown) << c.what;
        EXPECT_EQ(view_->leftButton()->tag(), TPHIncomingCallDecline) << c.what;
        EXPECT_EQ(view_->leftButton()->glyph(), TPHRoundButtonGlyphEndCall) << c.what;
        EXPECT_EQ(view_->callService(), c.service) << c.what;
    }
    // The captions' texts; no label adds no description.
    support(2);
    // Type 3 is what brings out the captions; the null label leaves the call's title as the single
    // description.
    fill(1, 0, false, 3, false);
    EXPECT_EQ(view_->leftButtonLabel()->text(), "Decline");
    EXPECT_EQ(textsOf(view_->rightButtonLabel()->texts()), (std::vector<std::string>{"End Call", "& Accept"}));
    EXPECT_EQ(textsOf(view_->descriptionLabel()->texts()), (std::vector<std::string>{"PHONE CALL"}));
    // A support the view does not know leaves the right button as the reset did.
    support(9);
    fill(5, 0, true, 3);
    // The disable flag is true here, yet the button is enabled: with support 9 the flag has no
    // effect, while with support 1 in the table it disables the button.
    EXPECT_TRUE(view_->rightButton()->isEnabled());
    EXPECT_EQ(view_->rightButton()->tag(), 16);
}

TEST_F(IncomingCallViewTest, DeclineOptionsAndWhatTheyLeaveBehind) {
    host();
    support(2);
    auto decline = view_->declineActionButton();
    EXPECT_EQ(decline->tag(), 0) << "untagged until filled";
    fill(1, 2, false, 1);
    // Option 2 keeps the button in view but disabled and dimmed, already with the message title
    // and tag.
    EXPECT_FALSE(decline->isEnabled());
    EXPECT_FLOAT_EQ(decline->alpha(), 0.4f);
    EXPECT_EQ(decline->tag(), TPHIncomingCallDeclineAndMessage);
    EXPECT_EQ(decline->titleForState(0), "Send a Message");
    // Option 1, then 0: the message title and tag stay, the button comes back whole.
    fill(1, 1, false, 1);
    fill(1, 0, false, 1);
    EXPECT_TRUE(decline->isEnabled());
    EXPECT_FLOAT_EQ(decline->alpha(), 1);
    EXPECT_EQ(decline->tag(), TPHIncomingCallDeclineAndMessage);
    EXPECT_EQ(decline->titleForState(0), "Send a Message");

    // Both text buttons hidden: the view ends at the collapsed decline button.
    fill(1, 4, true, 1);
    EXPECT_TRUE(decline->isHidden());
    EXPECT_TRUE(view_->answerOnFennikActionButton()->isHidden());
    // A hidden decline button still takes part in the layout, with its height brought to 0.
    EXPECT_FLOAT_EQ(decline->frame().size.height, 0);
    EXPECT_FLOAT_EQ(view_->bounds().size.height, CGRectGetMaxY(decline->frame()));
    // The gap above the button survives the collapse. As its top and bottom now coincide, the view
    // ends 17.5 points below the round button.
    EXPECT_FLOAT_EQ(CGRectGetMinY(decline->frame()), CGRectGetMaxY(view_->leftButton()->frame()) + 17.5f);
    // Shown again: the view ends at the answer-on-phone button.
    fill(1, 0, false, 1);
    EXPECT_FLOAT_EQ(decline->frame().size.height, 43);
    EXPECT_FLOAT_EQ(view_->bounds().size.height, CGRectGetMaxY(view_->answerOnFennikActionButton()->frame()));
}

TEST_F(IncomingCallViewTest, EachTapReportsItsActionOnceAndOnlyToAMethodTheDelegateHas) {
    host();
    auto full = std::make_shared<IncomingCallHost>();
    view_->setDelegate(full);
    support(2);
    fill(1, 1, false, 3);
    tapEach();
    // Decline, end-and-answer, decline with message, answer on Fennik: one entry for each of the
    // four taps, in the order of tapEach().
    EXPECT_EQ(full->heard, (std::vector<int>{4, 16, 8, 2}));
    support(1);
    fill(1, 0, false, 1);
    ASSERT_TRUE(input::tapView(view_->rightButton()));
    EXPECT_EQ(full->heard.back(), 2);
    support(2);
    fill(1, 0, false, 1);
    ASSERT_TRUE(input::tapView(view_->rightButton()));
    EXPECT_EQ(full->heard.back(), 1);
    // Four from tapEach() and one from each of the two single taps; a tap reported twice would
    // make the count larger.
    EXPECT_EQ(full->heard.size(), 6u);
    // A disabled answer reports nothing.
    support(1);
    fill(1, 0, true, 1);
    // The result of the tap is not checked, because what counts is that heard keeps its six
    // entries.
    input::tapView(view_->rightButton());
    EXPECT_EQ(full->heard.size(), 6u);
    support(2);
    fill(1, 0, false, 1);

    // A delegate with the answer's method alone hears the answer only.
    auto partial = std::make_shared<AnswerOnlyHost>();
    view_->setDelegate(partial);
    tapEach();
    // With support 2 and type 1 the right button reports the plain answer. The other three events
    // find no method and must pass without a failure.
    EXPECT_EQ(partial->answers, 1);
    // None at all: taps are logged and dropped.
    view_->setDelegate(nullptr);
    EXPECT_TRUE(input::tapView(view_->rightButton()));
}

TEST_F(IncomingCallViewTest, TheThreeFormsOnBothScreens) {
    struct Form {
        const char *name;
        // The pair of support and type selects the form; the decline option is 1 in all three.
        int support, type;
    } forms[] = {{"answer-on-phone", 1, 1}, {"end-and-answer", 2, 3}, {"answer", 2, 1}};
    for (int variant : {0, 1}) {
        // The variant is set before host(), which sizes the window from the main screen's bounds.
        setDeviceVariant(variant);
        host();
        for (const auto &form : forms) {
            support(form.support);
            fill(1, 1, false, form.type);
            // The end-and-answer form on variant 1 gives incoming-end-and-answer-large.golden.txt.
            const std::string name = std::string("incoming-") + form.name + (variant ? "-large" : "-compact") + ".golden.txt";
            EXPECT_EQ(dumpScreen(), golden(name)) << name;
        }
        // The view is taken out and its labels' steps run down before the next host() replaces it.
        view_->removeFromSuperview();
        advance(10);
    }
}

TEST_F(IncomingCallViewTest, TheRuntimeFindsWhatAccessibilityLooksUp) {
    host();
    // The parts are looked up by string, so a renamed key would still compile and fail only here.
    for (const char *ivar : {"_leftButton", "_rightButton"})
        EXPECT_TRUE(cast<TPHRoundButton>(platform::runtime::valueForKey(view_, ivar))) << ivar;
    EXPECT_TRUE(cast<UILabel>(platform::runtime::valueForKey(view_, "_leftButtonLabel")));
    EXPECT_TRUE(cast<TPHCrossFadeLabel>(platform::runtime::valueForKey(view_, "_rightButtonLabel")));
    EXPECT_TRUE(platform::runtime::valueForKey(view_->rightButtonLabel(), "_texts"));
    EXPECT_TRUE(platform::runtime::respondsToSelector(
        view_, "setCallerDisplayText:label:callService:declineOption:shouldDisableAnswerOnPhone:answerType:"_sel));
}

}  // namespace
