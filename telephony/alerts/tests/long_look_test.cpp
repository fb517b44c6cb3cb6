// The voicemail long look in process: the controls in their notification
// form above the transcript, the transcript's width, and what the host
// hears when the controls change size.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/phoneui/perf_testing.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/tests/ui_fixture.h"
#include "telephony/alerts/alert_contents.h"
#include "telephony/alerts/voicemail_long_look.h"
#include "tests/support/test_support.h"

namespace {

using namespace telephony;
using namespace platform::ui;
using namespace platform::runtime::literals;

// Writes each call down as text, in order. The word "animated" is added only for an animated
// scroll, so a bare "scroll 24" also states that there was no animation. The offset is cut to a
// whole number.
struct Host : platform::shell::WUISBulletinClientViewControllerDelegate {
    std::vector<std::string> calls;
    void clientViewControllerNeedsResizeViews(const Id &) override { calls.push_back("resize"); }
    void clientViewControllerScrollToContentOffsetAnimated(const Id &, CGFloat offset, bool animated) override {
        calls.push_back("scroll " + std::to_string(int(offset)) + (animated ? " animated" : ""));
    }
};

class VoicemailLongLookTest : public UITestCase {
  protected:
    // An empty transcript becomes a null text, not an empty one. The one unsure segment covers 5
    // to 7: it blanks "me" in "call me at noon" but falls outside the five units of "hello", which
    // therefore stays whole.
    std::shared_ptr<TPHVoicemailLongLookViewController> look(const std::string &transcript) {
        auto v = std::make_shared<platform::telephony::TPHVoicemail>();
        v->identifier = v->voicemailNumber = 17;
        v->duration = 42;
        v->sender = "+15550117";
        auto text = transcript.empty() ? nullptr : PHVoicemailFormatTranscript(transcript, {{1, 5, 2}});
        auto controller = TPHVoicemailLongLookViewController::create(v, text);
        controller->view()->setFrame(CGRectMake(0, 0, 156, 300));
        controller->view()->layoutIfNeeded();
        return controller;
    }
};

TEST_F(VoicemailLongLookTest, ShowsTheControlsAsANotificationAboveTheTranscript) {
    auto controller = look("call me at noon");
    auto view = controller->voicemailLongLookView();
    ASSERT_TRUE(view && controller->playbackControls());
    // The view shown is the playback controller's own, not a copy, so changes made by that
    // controller appear directly in the long look.
    EXPECT_EQ(view->mainView(), controller->playbackControls()->view());
    EXPECT_FALSE(controller->playbackControls()->buttonsView()) << "no call back or delete in a notification";
    EXPECT_EQ(controller->playbackControls()->contentInsetTop(), 0);
    EXPECT_FALSE(view->transcriptView()->isHidden());
    EXPECT_EQ(view->transcriptView()->transcriptLabel()->attributedText()->string().find("call "), 0u);
    EXPECT_GT(view->transcriptView()->frame().origin.y, view->mainView()->frame().origin.y);
    // The background keeps exactly the frame of the controls, and the same background view is what
    // the controller offers the host as the content for its header blur.
    EXPECT_EQ(view->mainPlatterBackgroundView()->frame(), view->mainView()->frame());
    EXPECT_EQ(view->mainPlatterBackgroundView()->roundedCorners(), 12u);
    EXPECT_EQ(controller->headerBlurContentView(), view->mainPlatterBackgroundView());
    EXPECT_TRUE(controller->wantsHeaderBlur());

    // The returned size is dropped, as the call is made for its effect: it sets the transcript's
    // preferred width. Of the 136 points offered, 122 are left for the text, 14 fewer.
    view->sizeThatFits(CGSize{136, 0});
    EXPECT_EQ(view->transcriptView()->preferredTranscriptWidth(), 122);
}

// Both the transcript and the background behind it have to be hidden, or an empty plate would stay
// under the controls.
TEST_F(VoicemailLongLookTest, AnEmptyTranscriptLeavesTheControlsAlone) {
    auto view = look("")->voicemailLongLookView();
    EXPECT_TRUE(view->transcriptView()->isHidden());
    EXPECT_TRUE(view->transcriptPlatterBackgroundView()->isHidden());
}

// Calls the controls' delegate method directly, once without and once with the wish to scroll. The
// list is not cleared in between, so the second expectation includes the first call. The resize
// comes before the scroll.
TEST_F(VoicemailLongLookTest, SizeChangesAskTheHostToResizeAndOnlyThenToScroll) {
    auto controller = look("hello");
    auto host = std::make_shared<Host>();
    controller->setDelegate(host);
    controller->voicemailPlaybackControlsViewControllerPreferredSizeChangedScrollToContent(*controller->playbackControls(),
                                                                                          false);
    EXPECT_EQ(host->calls, (std::vector<std::string>{"resize"}));
    controller->voicemailPlaybackControlsViewControllerPreferredSizeChangedScrollToContent(*controller->playbackControls(),
                                                                                          true);
    EXPECT_EQ(host->calls, (std::vector<std::string>{"resize", "resize", "scroll 24"}));
}

// The setting is read from the domain named by the main bundle's identifier, so the test builds a
// small bundle and makes it the main one. The log is shared by the whole process and is emptied
// before the first appearance.
TEST_F(VoicemailLongLookTest, AppearingLogsItsTimePointOnlyInAPerformanceRun) {
    corvel::testing::TempRoot root;
    const std::string bundle = root.path() + "/Host.bundle";
    std::filesystem::create_directories(bundle);
    // The stream is a temporary, closed at the end of this statement, so the property list is
    // complete on disk before the bundle path is set.
    std::ofstream(bundle + "/Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                             "<key>CFBundleIdentifier</key><string>com.example.host</string></dict></plist>";
    setMainBundlePath(bundle);
    platform::phoneui::TPHPerfTestingUtil::resetLoggedDictionaries();
    auto controller = look("hello");
    // Sent by selector, in the same way both times, so the setting is the only difference between
    // the silent run and the logged one.
    send<void(bool)>(controller, "viewDidAppear:"_sel, false);
    EXPECT_TRUE(platform::phoneui::TPHPerfTestingUtil::loggedDictionaries().empty());

    // The value is the string "YES", not a boolean, and it still turns the logging on. It is set
    // after the first appearance and works on the same controller, so the answer is not fixed when
    // the controller is created.
    ASSERT_TRUE(platform::prefs::setValue("com.example.host", "PerformanceTestingEnabled", platform::Value("YES")));
    send<void(bool)>(controller, "viewDidAppear:"_sel, false);
    const auto logged = platform::phoneui::TPHPerfTestingUtil::loggedDictionaries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, "voicemailLongLookViewDidAppear");
    EXPECT_TRUE(logged[0].second.count("timestamp"));
    // The bundle path and the logged entries outlive this test, so both are put back for the tests
    // that follow in the same process.
    setMainBundlePath("");
    platform::phoneui::TPHPerfTestingUtil::resetLoggedDictionaries();
}

}  // namespace
