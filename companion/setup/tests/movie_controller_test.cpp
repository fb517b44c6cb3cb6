/*
 * Tests how the setup movie controller joins short movies into one timeline, moves through its
 * phases, recovers from bad files and turns pairing keys into an on-screen code. Movies go into a
 * temporary bundle before make(), because the controller loads them as it is built. From then on
 * switchToPhase() and play() drive it and advance() moves time on, so timers and playback
 * positions can be checked to fractions of a second. Drawing the code finishes later, so those
 * tests pump the main queue until a condition holds. Steps with no visible state are checked
 * through a MemorySink, which must exist before the step that logs.
 */
#include "companion/setup/pairing/kw_setup_movie_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "companion/setup/tests/setup_test_support.h"
#include "platform/log/log.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_movies.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::medialib;
using namespace platform::ui;
using testing::drainMain;
using testing::FakeRegistry;

// Leaves the controller unbuilt after SetUp, so each test can first choose which movies exist, and
// in what condition, and then call make().
class MovieControllerTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        bundle = root.path() + "/PairingGuide.app";
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.ovrin.PairingGuide</string></dict></plist>";
        // The main bundle has to point at the temporary directory before make(), or the controller
        // would look for its movies elsewhere.
        setMainBundlePath(bundle);
        registry = std::make_shared<FakeRegistry>();
        advertising = KWAdvertisingController::createWithRegistry(registry, KWOutOfBandKeyManager::create());
    }
    void TearDown() override {
        // The controller goes first, while the UI environment it was built in still exists.
        controller.reset();
        UITestCase::TearDown();
    }
    // The movies have 10 frames a second, so frame 5 is due at 0.5 s. A failed ASSERT here leaves
    // only this helper; the calling test carries on.
    void write(const std::string &name, double seconds, uint8_t base = 0) {
        ASSERT_TRUE(corvel::testing::writeTestMovie(bundle + "/" + name + ".mov",
                                                    corvel::testing::testMovie(seconds, 10, 8, 8, base)));
    }
    // A full set: intro, loop and first outro of 1 s each and a second outro of 0.5 s. The
    // timeline sums in the tests rest on these lengths. Calling it again overwrites damaged files,
    // which is how the rebuild tests repair the bundle.
    void writeAll() {
        write("Intro-s2", 1, 0);
        write("Loop-s2", 1, 10);
        write("Outro1-s2", 1, 20);
        write("Outro2-m1-s2", 0.5, 30);
    }
    void make() { controller = KWSetupMovieController::createWithAdvertisingController(advertising); }
    double now() { return controller->moviePlayer()->currentTime().seconds(); }

    // Declared first and so destroyed last, after the objects that were built on the bundle inside
    // it.
    corvel::testing::TempRoot root;
    std::string bundle;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<KWAdvertisingController> advertising;
    std::shared_ptr<KWSetupMovieController> controller;
};

TEST_F(MovieControllerTest, OneTimelineOfFourMoviesWithTheLoopSixTimes) {
    writeAll();
    make();
    ASSERT_TRUE(controller->moviePlayer());
    EXPECT_TRUE(controller->assetsLoaded());
    const auto &segments = controller->composedPlayerItem()->asset()->segments();
    // One intro, six loops and two outros make 9 segments.
    ASSERT_EQ(segments.size(), 9u);
    EXPECT_NEAR(controller->loopStartTime().seconds(), 1.0, 1e-9);
    // The loops run from 1.0 s to 7.0 s, and the loop end lies 0.1 s earlier, one frame at 10
    // frames a second. Playback can then turn back before the first outro frame shows.
    EXPECT_NEAR(controller->loopEndTime().seconds(), 6.9, 1e-9);
    // The total time stops after the first outro: 1 + 6 + 1 = 8.0 s. The item's duration also
    // counts the second outro's 0.5 s, which gives 8.5 s.
    EXPECT_NEAR(controller->totalTime().seconds(), 8.0, 1e-9);
    EXPECT_NEAR(controller->composedPlayerItem()->duration().seconds(), 8.5, 1e-6);
    EXPECT_EQ(controller->movieView()->player(), controller->moviePlayer());
}

// Without Outro2 the whole set falls back to the loop, although the intro and first outro are
// present. All four entries are then the same asset, and the timeline keeps its 9 segments.
TEST_F(MovieControllerTest, AMissingPerMaterialOutroGivesTheLoopFourTimes) {
    log::MemorySink sink;
    write("Intro-s2", 1);
    write("Loop-s2", 1);
    write("Outro1-s2", 1);
    make();
    EXPECT_TRUE(sink.contains("Material (1) was missing one or more assets!!"));
    ASSERT_EQ(controller->pairingAssets().size(), 4u);
    for (auto &a : controller->pairingAssets()) EXPECT_EQ(a, controller->pairingAssets()[1]);
    EXPECT_EQ(controller->composedPlayerItem()->asset()->segments().size(), 9u);
}

// Movies the bundle does not ship are said missing once; nothing is rebuilt
// for them, in any phase.
TEST_F(MovieControllerTest, MoviesTheBundleLacksAreReportedOnceAndNeverRebuilt) {
    log::MemorySink sink;
    make();
    EXPECT_FALSE(controller->moviePlayer());
    for (uint32_t phase : {KWSetupMovieControllerPhasePrePlay, KWSetupMovieControllerPhaseMagicCodeIntro}) {
        controller->switchToPhase(phase);
        EXPECT_FALSE(controller->hasVideoReloadTimer());
        // Longer than both rebuild delays tested below, 3 s and 10 s, so a rebuild wrongly
        // scheduled in either phase would show up in the log.
        advance(11);
    }
    EXPECT_EQ(sink.count("Material (1) was missing one or more assets!!"), 1u);
    EXPECT_EQ(sink.count("Rebuild Video Infrastructure"), 0u);
}

TEST_F(MovieControllerTest, TheLoopTurnsBackAndTheOutroEndsOnTheLastFrame) {
    log::MemorySink sink;
    writeAll();
    make();
    controller->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
    controller->play();
    EXPECT_EQ(controller->playingState(), KWPlayStateExplicitPlaying);
    double latest = 0;
    // 160 steps of 0.05 s make 8 s of playing, past the loop end at 6.9 s. The steps are small so
    // that the highest position seen is close to the real turning point. Staying under 7.0 shows
    // that no outro frame was reached, and a position of at least 1.0 that the intro is not played
    // again.
    for (int i = 0; i < 160; ++i) {
        advance(0.05);
        latest = std::max(latest, now());
    }
    EXPECT_TRUE(sink.contains("Did Loop"));
    EXPECT_LT(latest, 7.0);
    EXPECT_GE(now(), 1.0);

    // The outro phase stops the time observation that serves the loop. After one turn the position
    // is near 2 s, and normal playback from there would not reach the end within 3 s, so the
    // remaining loops have to be skipped.
    controller->switchToPhase(KWSetupMovieControllerPhaseMagicCodeOutro);
    EXPECT_FALSE(controller->isObservingTime());
    advance(3);
    EXPECT_EQ(controller->phase(), KWSetupMovieControllerPhaseMagicCodeDone);
    // Playback rests 1/60 s before the 8.5 s end, which keeps the last frame on the screen.
    EXPECT_NEAR(now(), 8.5 - 1.0 / 60, 1e-6);
    EXPECT_EQ(controller->moviePlayer()->rate(), 0);
}

TEST_F(MovieControllerTest, IntroWhileExplicitlyPausedOnlyStoresThePhase) {
    log::MemorySink sink;
    writeAll();
    make();
    controller->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
    controller->play();
    advance(0.5);
    controller->pauseExplicitly(true);
    EXPECT_EQ(controller->playingState(), KWPlayStateExplicitPaused);
    const double at = now();
    controller->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
    // Runs work the phase change may have queued, so a late seek or restart would be seen by the
    // checks below.
    drainMain();
    EXPECT_TRUE(sink.contains("Tried to reload to intro but we're paused."));
    EXPECT_EQ(controller->phase(), KWSetupMovieControllerPhaseMagicCodeIntro);
    EXPECT_NEAR(now(), at, 1e-9);
    EXPECT_EQ(controller->moviePlayer()->rate(), 0);
    controller->play();
    EXPECT_EQ(controller->playingState(), KWPlayStateExplicitPlaying);
    advance(0.2);
    // Playing resumes from the paused position, not from the start of the intro: 0.2 s later the
    // position is 0.2 s further on.
    EXPECT_NEAR(now(), at + 0.2, 0.02);
}

TEST_F(MovieControllerTest, AFailedPlayerRebuildsAfterTenSecondsOneAtATime) {
    log::MemorySink sink;
    writeAll();
    MovieFile bad = corvel::testing::testMovie(1, 10, 8, 8);
    // Bytes that are no PNG make the movie open normally but fail during playback, once frame 5 is
    // due at 0.5 s. The player therefore exists and fails later, unlike in the insertion test
    // below.
    bad.frames[5].png = Bytes{1, 2, 3};
    ASSERT_TRUE(corvel::testing::writeTestMovie(bundle + "/Intro-s2.mov", bad));
    make();
    controller->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
    controller->play();
    advance(1);
    EXPECT_EQ(controller->moviePlayer()->status(), AVPlayerStatusFailed);
    EXPECT_TRUE(controller->hasVideoReloadTimer());
    controller->play();  // not ready: a second failure waits for the same rebuild
    advance(8.8);         // the frame failed at 0.5 s: 9.3 s ago
    EXPECT_EQ(sink.count("Rebuild Video Infrastructure"), 0u);
    // The bundle is repaired before the timer fires, as the rebuild reads the files again. The
    // next second brings the time since the failure to 10.3 s, past the 10 s delay, and the single
    // rebuild shows that the second failure added none of its own.
    writeAll();
    advance(1.0);
    EXPECT_EQ(sink.count("Rebuild Video Infrastructure"), 1u);
    EXPECT_EQ(controller->moviePlayer()->status(), AVPlayerStatusReadyToPlay);
    EXPECT_FALSE(controller->hasVideoReloadTimer());
}

// A file that exists but cannot be read as a movie counts as a failure to retry, while an absent
// file is only reported. No player is made, and the retry comes after 3 s instead of 10.
TEST_F(MovieControllerTest, AFailedInsertionEntersTheFailedStateAndRebuildsAfterThreeSeconds) {
    log::MemorySink sink;
    writeAll();
    { std::ofstream(bundle + "/Outro1-s2.mov") << "not a movie"; }
    make();
    EXPECT_FALSE(controller->moviePlayer());
    EXPECT_FALSE(controller->assetsLoaded());
    EXPECT_TRUE(controller->hasVideoReloadTimer());
    bool ran = false;
    // The block is held while nothing is loaded. It has to survive the first rebuild, which fails
    // on the same bad file, and run after the second.
    controller->runBlockOnMainQueueWhenLoaded([&] { ran = true; });
    controller->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
    EXPECT_TRUE(sink.contains("WE WERE NOT READY TO PLAY!!!"));
    advance(2.9);
    EXPECT_EQ(sink.count("Rebuild Video Infrastructure"), 0u);
    advance(0.2);
    EXPECT_EQ(sink.count("Rebuild Video Infrastructure"), 1u);
    EXPECT_FALSE(ran);
    // The failed rebuild at 3 s started another wait. Time now stands at 3.1 s, so advancing 3 s
    // passes the next attempt at about 6 s, which finds good files.
    writeAll();
    advance(3);
    EXPECT_EQ(sink.count("Rebuild Video Infrastructure"), 2u);
    ASSERT_TRUE(controller->moviePlayer());
    EXPECT_TRUE(ran);
    bool now = false;
    controller->runBlockOnMainQueueWhenLoaded([&] { now = true; });
    // Once loaded, the block runs inside the call itself, with no pumping of the queue in between.
    EXPECT_TRUE(now);
}

TEST_F(MovieControllerTest, TheKeyBecomesThePayloadOnlyWhileAdvertising) {
    log::MemorySink sink;
    writeAll();
    make();
    const Bytes key(32, 0xA5);
    controller->oobKeyDidChange(key);
    drainMain();
    EXPECT_TRUE(sink.contains("Device not advertising, dropping OOB key."));
    EXPECT_EQ(controller->magicCodePayload(), "");
    EXPECT_FALSE(controller->movieView()->watermarkLayer());

    advertising->beginAdvertising();
    const std::string name = advertising->advertisingName();
    ASSERT_EQ(name.size(), 8u);
    controller->oobKeyDidChange(key);
    const std::string payload = controller->magicCodePayload();
    // Four characters come first, then two dashes, the eight-character name and two more dashes,
    // so the key's hex digits begin at position 16. A byte of 0xA5 appears as "A5".
    EXPECT_EQ(payload.find("--" + name + "--A5A5"), 4u);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return controller->movieView()->watermarkLayer() != nullptr; }));
    EXPECT_EQ(controller->movieView()->watermarkPixelBuffers().size(), 32u);

    // A key too long for the code is refused, not cut.
    controller->oobKeyDidChange(Bytes(49, 0x5A));
    // The refused key also takes away the code of the key before it, so the screen never keeps a
    // code that no longer matches the payload.
    drainMain();
    EXPECT_EQ(controller->magicCodePayload(), "");
    EXPECT_TRUE(sink.contains("does not fit the pairing code"));
    EXPECT_FALSE(controller->movieView()->watermarkLayer());
    EXPECT_FALSE(sink.contains("A5A5"));
    EXPECT_FALSE(sink.contains("5A5A"));
}

}  // namespace
}  // namespace companion

namespace companion {
namespace {

// Keys that change faster than a code is drawn: the code left on the screen
// is the last key's, never one drawn late for a key already replaced.
TEST_F(MovieControllerTest, TheLastOfKeysInQuickSuccessionIsTheCodeShown) {
    platform::log::MemorySink sink;
    writeAll();
    make();
    advertising->beginAdvertising();
    constexpr int kKeys = 8;
    // No queue is pumped between the keys, so they arrive while earlier codes may still be
    // waiting. They run from 0x10 to 0x17, which is why the last payload must contain "1717".
    for (int i = 0; i < kKeys; ++i) controller->oobKeyDidChange(platform::Bytes(32, uint8_t(0x10 + i)));
    const std::string last = controller->magicCodePayload();
    ASSERT_NE(last.find("1717"), std::string::npos);
    auto view = controller->movieView();
    // Every key is either drawn or passed over for a newer one.
    ASSERT_TRUE(testing::pumpMainUntil(
        [&] { return view->renderCount() + int(sink.count("passed over for a newer one")) == kKeys; }));
    platform::Bytes expected(last.begin(), last.end());
    // The view holds the payload padded with zero bytes to 110, so the expected bytes need the
    // same padding to compare equal.
    expected.resize(110, 0);
    EXPECT_EQ(view->watermarkData(), expected);
    EXPECT_TRUE(testing::pumpMainUntil([&] { return view->watermarkLayer() != nullptr; }));
    EXPECT_FALSE(sink.contains("1717"));
}

// A key dropped while its code is being drawn leaves no code behind.
TEST_F(MovieControllerTest, AKeyDroppedWhileItsCodeIsDrawnLeavesNoCode) {
    platform::log::MemorySink sink;
    writeAll();
    make();
    advertising->beginAdvertising();
    controller->oobKeyDidChange(platform::Bytes(32, 0x21));
    controller->oobKeyDidChange(platform::Bytes(49, 0x22));  // too long: no payload
    EXPECT_EQ(controller->magicCodePayload(), "");
    auto view = controller->movieView();
    // Passed over before it was drawn, or drawn and then taken away again.
    ASSERT_TRUE(testing::pumpMainUntil([&] {
        return sink.count("passed over for a newer one") == 1 || sink.count("Watermark - Cleaning up") >= 2;
    }));
    // Checked only after the wait above; earlier, the layer could be absent merely because drawing
    // had not finished.
    EXPECT_FALSE(view->watermarkLayer());
    EXPECT_TRUE(view->watermarkPixelBuffers().empty());
}

TEST_F(MovieControllerTest, TheStatisticsTimerNeverLogsTheKeyOrThePayload) {
    platform::log::MemorySink sink;
    writeAll();
    make();
    advertising->beginAdvertising();
    controller->oobKeyDidChange(platform::Bytes(32, 0xC3));
    // The code has to be on the screen first, so that the statistics describe a view and an
    // advertiser that really hold a key.
    ASSERT_TRUE(testing::pumpMainUntil([&] { return controller->movieView()->watermarkLayer() != nullptr; }));
    controller->_toggleMagicCodeStats();
    // Two lines in 2.5 s fit one line a second. After the second toggle the count must stay at 2,
    // which shows that the timer has stopped.
    advance(2.5);
    EXPECT_EQ(sink.count("Video: Time: "), 2u);
    EXPECT_TRUE(sink.contains("Magic Code: <KWWatermarkedPlayerLayerView"));
    EXPECT_TRUE(sink.contains("KWAdvertisingController = { name=("));
    EXPECT_FALSE(sink.contains("C3C3"));
    controller->_toggleMagicCodeStats();
    EXPECT_FALSE(controller->showsMagicCodeStats());
    advance(2);
    EXPECT_EQ(sink.count("Video: Time: "), 2u);
}

}  // namespace
}  // namespace companion
