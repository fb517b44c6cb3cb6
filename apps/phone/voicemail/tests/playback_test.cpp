// The playback page and its views in process on the test clock: the jump,
// tick and read rules, the time label's template, the jump pill's halves,
// the scrubber's bar, and a recording played through to its end.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "apps/phone/voicemail/playback_controls.h"
#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/medialib/player/av_player.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;
using C = TPHVoicemailPlaybackControlsViewController;

// The rules are static functions of plain numbers, so they are checked without a page, a player or
// a clock.
TEST(VoicemailPlaybackRules, JumpsTicksAndTheReadThreshold) {
    // 3 - 5 would be -2 and is held at the start; likewise 8 + 5 = 13 below is held at the
    // duration of 10.
    EXPECT_DOUBLE_EQ(C::_jumpBackTarget(3.0), 0);
    EXPECT_DOUBLE_EQ(C::_jumpBackTarget(12.0), 7.0);
    EXPECT_DOUBLE_EQ(C::_jumpForwardTarget(8.0, 10), 10);
    EXPECT_DOUBLE_EQ(C::_jumpForwardTarget(2.0, 10), 7);

    // Half the time one point stands for: 30 / 150 / 2 = 0.1 s.
    EXPECT_NEAR(C::_tickIntervalForDurationWidth(30, 150), 0.1, 1e-12);
    // No width or no finite duration gives the fallback interval. It is a float constant, and 0.1f
    // widened to double differs from 0.1 by more than this comparison allows, hence the cast.
    EXPECT_DOUBLE_EQ(C::_tickIntervalForDurationWidth(30, 0), double(0.1f));
    EXPECT_DOUBLE_EQ(C::_tickIntervalForDurationWidth(INFINITY, 150), double(0.1f));

    struct Case {
        double t, duration;
        bool marks;
    };
    // The limit is the smaller of 5 s and a third, and must be passed, not just reached: 9 s gives
    // 3, while 60 s gives 5 rather than 20. With no length the limit is 0, so the first tick after
    // the start marks it.
    for (const Case &c : {Case{3.0, 9, false}, Case{3.01, 9, true}, Case{5.0, 60, false}, Case{5.01, 60, true},
                          Case{0.1, 0, true}})
        EXPECT_EQ(C::_tickMarksRead(c.t, c.duration), c.marks) << c.t << " of " << c.duration;
}

class VoicemailPlaybackTest : public UITestCase {
  protected:
    // Marks go nowhere: the shared client is on a fresh connection under
    // this case's root, where no service runs.
    void SetUp() override {
        UITestCase::SetUp();
        TPHVoicemailDbProxy::sharedInstance()->_connectTurcdMachService();
    }
    // The empty-text check below expects this font size, 11, as the label's height.
    std::shared_ptr<TPHLabel> label(const std::string &text) {
        auto l = make<TPHLabel>(TPHLabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        l->setFont(UIFont::systemFontOfSize(11));
        l->setText(text);
        return l;
    }
    // A recording of the given length in 20 ms frames of the 12.2 kbit/s mode.
    std::string recording(int64_t number, double seconds) {
        const std::string device = "/var/mobile/Library/Voicemail/" + std::to_string(number) + ".amr";
        // The file is written under the test's root, but the record gets the device path, as the
        // code under test resolves it itself.
        const std::string path = root_.resolve(device);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out << "#!AMR\n";
        // Each frame is a header byte, with mode 7 from bit 3 up and the quality bit 4, and 31
        // bytes of data. 9 s makes 450 frames; rounding keeps a quotient just below a whole number
        // from losing one.
        for (int i = 0; i < int(std::lround(seconds / 0.02)); ++i) out << char(7 << 3 | 4) << std::string(31, '\0');
        return device;
    }
    std::shared_ptr<C> page(const std::shared_ptr<TPHVoicemail> &v, bool notification = false) {
        auto controls = C::create(v, notification);
        // The frame and layout pass give the scrubber a real width, which the tick interval is
        // based on.
        controls->view()->setFrame(CGRectMake(0, 0, 156, 195));
        controls->view()->layoutIfNeeded();
        return controls;
    }
    corvel::testing::TempRoot root_;
};



TEST_F(VoicemailPlaybackTest, TheTimeLabelMeasuresItsTemplate) {
    for (auto [length, shape] : std::initializer_list<std::pair<size_t, const char *>>{
             {0, ""}, {2, "00"}, {4, "00:0"}, {5, "00:00"}, {7, "00:0000"}})
        EXPECT_EQ(TPHLabel::_templateForLength(length), shape) << length;
    // Both texts have four characters and so measure as "00:0", whichever digits they show.
    EXPECT_EQ(label("1:05")->intrinsicContentSize().width, label("00:0")->intrinsicContentSize().width);
    EXPECT_EQ(label("1:05")->intrinsicContentSize().width, label("9:59")->intrinsicContentSize().width);
    EXPECT_LT(label("1:05")->intrinsicContentSize().width, label("12:34")->intrinsicContentSize().width);
    // Empty text has no width but keeps the font's height.
    const CGSize empty = label("")->intrinsicContentSize();
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.height, 11);
}

// It takes on the scrubber's delegate role too but overrides nothing of it, so only jump taps are
// recorded.
struct JumpTaps : TPHVoicemailPlaybackJumpViewDelegate, TPHVoicemailPlaybackScrubberViewDelegate {
    std::vector<std::string> taps;
    void voicemailPlaybackJumpViewReceivedTapBackwards(TPHVoicemailPlaybackJumpView &) override { taps.push_back("back"); }
    void voicemailPlaybackJumpViewReceivedTapForwards(TPHVoicemailPlaybackJumpView &) override { taps.push_back("forward"); }
};

TEST_F(VoicemailPlaybackTest, TheJumpPillSplitsAtItsMiddleAndTheScrubberKeepsItsBarFinite) {
    auto jump = make<TPHVoicemailPlaybackJumpView>(TPHVoicemailPlaybackJumpView::runtimeClass(), "initWithFrame:"_sel,
                                                   CGRectMake(0, 0, 100, 32));
    // The pill holds its delegate weakly, so this pointer must live as long as taps are expected.
    auto taps = std::make_shared<JumpTaps>();
    jump->_reportTapAtX(50);  // no delegate: dropped
    jump->setDelegate(taps);
    // 50 is not less than 100 / 2, so the exact middle counts as forward.
    jump->_reportTapAtX(50);
    jump->_reportTapAtX(49);
    EXPECT_EQ(taps->taps, (std::vector<std::string>{"forward", "back"}));

    auto scrubber = make<TPHVoicemailPlaybackScrubberView>(TPHVoicemailPlaybackScrubberView::runtimeClass(),
                                                           "initWithFrame:"_sel, CGRectMake(0, 0, 144, 36.5f));
    EXPECT_EQ(scrubber->playTime()->text(), "0:00");
    EXPECT_FALSE(scrubber->playing());
    scrubber->_setDuration(10);
    EXPECT_EQ(scrubber->progressView()->progress(), 0);
    scrubber->_setProgress(4);
    EXPECT_FLOAT_EQ(scrubber->progressView()->progress(), 0.4f);
    // Past the duration, the time text stops at 0:10.
    scrubber->_setProgress(12);
    EXPECT_EQ(scrubber->playTime()->text(), "0:10");
    scrubber->_setDuration(0);  // a recording of no length
    // Setting the duration alone does not move the bar; this call recomputes it and takes the
    // zero-length branch instead of dividing 1 by 0.
    scrubber->_setProgress(1);
    EXPECT_EQ(scrubber->progressView()->progress(), 0);
    scrubber->_setPlaying(true);
    EXPECT_TRUE(scrubber->playing());
}

TEST_F(VoicemailPlaybackTest, AnUnreadRecordingAutoplaysIsMarkedReadPastAThirdAndRewindsAfterItsEnd) {
    auto v = std::make_shared<TPHVoicemail>();
    v->identifier = 17;
    v->duration = 9;
    // Bit 0, which the checks below read as the read mark, starts clear.
    v->flags = 2;
    v->dataPath = recording(17, 9);
    auto controls = page(v);
    ASSERT_TRUE(controls->player());
    // Must be set before the page appears, since viewWillAppear is where playback is expected to
    // start.
    controls->setAutoplayAfterViewAppears(true);
    controls->viewWillAppear(false);
    EXPECT_TRUE(controls->_isPlaying());
    EXPECT_TRUE(controls->showingHybridControls());
    EXPECT_TRUE(controls->audioSessionIsActive());
    EXPECT_TRUE(controls->scrubber()->playing());
    EXPECT_EQ(controls->jumpControls()->alpha(), 1);

    // A third of 9 s is 3 s: 2.9 s is still short of it, and the next 0.3 s crosses it.
    advance(2.9);
    EXPECT_EQ(controls->voicemail().flags & 1, 0);
    advance(0.3);
    EXPECT_EQ(controls->voicemail().flags & 1, 1) << "read at the first tick past 3 s";
    // The scrubber shows the time of the last tick, which can trail the player's, hence the wide
    // tolerance.
    EXPECT_NEAR(controls->scrubber()->progress(), 3.2, 0.1);

    // Back 5 s from 3.2 is the start; forward from there is 5 s.
    controls->voicemailPlaybackJumpViewReceivedTapBackwards(*controls->jumpControls());
    EXPECT_NEAR(controls->player()->currentTime().seconds(), 0, 1e-6);
    controls->voicemailPlaybackJumpViewReceivedTapForwards(*controls->jumpControls());
    EXPECT_NEAR(controls->player()->currentTime().seconds(), 5, 1e-6);

    // Past the end (4 s on), a step of the clock at a time.
    for (int step = 0; step < 100 && controls->_isPlaying(); ++step) advance(0.1);
    // The loop above is bounded at 100 steps, 10 s for the 4 s left, so a player that never stops
    // fails here instead of hanging the test.
    EXPECT_FALSE(controls->_isPlaying());
    EXPECT_FALSE(controls->scrubber()->playing());
    EXPECT_FALSE(controls->showingHybridControls());
    EXPECT_FALSE(controls->audioSessionIsActive());
    // A tap after the end plays from the start.
    controls->voicemailPlaybackScrubberViewReceivedTapOnScrubber(*controls->scrubber());
    EXPECT_TRUE(controls->_isPlaying());
    EXPECT_NEAR(controls->player()->currentTime().seconds(), 0, 1e-6);
    // Leaving the page in the middle of playback must also stop the player and give up the audio
    // session.
    controls->viewWillDisappear(false);
    EXPECT_FALSE(controls->_isPlaying());
    EXPECT_FALSE(controls->audioSessionIsActive());
}

TEST_F(VoicemailPlaybackTest, WithoutARecordingATapLeavesThePlayGlyphAndTheAudioSessionAlone) {
    // The session is shared by the whole process, so it is made inactive first; otherwise the last
    // check could see what an earlier test left.
    platform::medialib::AVAudioSession::sharedInstance().setActiveWithOptions(false, 0);
    // The missing case gives the record no path; the damaged one points to a file that exists but
    // cannot be decoded.
    for (const char *kind : {"missing", "damaged"}) {
        auto v = std::make_shared<TPHVoicemail>();
        v->identifier = 18;
        v->duration = 4;
        if (std::string(kind) == "damaged") {
            v->dataPath = "/var/mobile/Library/Voicemail/18.amr";
            const std::string path = root_.resolve(v->dataPath);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            // 0x48 is 9 << 3, so the mode field holds 9 where recording() writes 7.
            std::ofstream(path) << "#!AMR\n\x48";  // a reserved frame type
        }
        auto controls = page(v);
        controls->voicemailPlaybackScrubberViewReceivedTapOnScrubber(*controls->scrubber());
        EXPECT_FALSE(controls->scrubber()->playing()) << kind;
        EXPECT_FALSE(controls->showingHybridControls()) << kind;
        EXPECT_FALSE(controls->audioSessionIsActive()) << kind;
        // Asks the session itself, as the page's own flag could be false while the session had
        // been activated.
        EXPECT_FALSE(platform::medialib::AVAudioSession::sharedInstance().isActive()) << kind;
    }
}

}  // namespace
