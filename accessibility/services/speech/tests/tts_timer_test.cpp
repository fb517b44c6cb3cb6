// The word-mark timer on the test clock (order, margin, pause, continue,
// clear, blocks enqueued while paused), and tone escapes named only from
// the tones folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "accessibility/services/speech/tts_timer.h"
#include "platform/dispatch/clock.h"
#include "platform/tones/tone_catalogue.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

using namespace std::chrono_literals;
using platform::dispatch::Queue;
using platform::dispatch::TestClock;

// Checks that delayed blocks run in order on a serial queue while a test clock takes the place of
// real time. The fixture ties these together: enqueue() hands over a block that appends its letter
// to fired_, advance() moves the clock and then drains the queue, and fired() reads the letters
// back, so the string shows both which blocks ran and in what order. The expected times rest on a
// margin of 30 ms: a block of 1.0 s runs from 970 ms on. The second fixture fills a temporary
// tones folder and checks which names and paths are accepted from it.
class TTSTimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = TestClock::install();
        queue_ = Queue::createSerial("notify-queue");
        timer_ = TTSTimer::initWithDispatchQueue(queue_);
    }
    void TearDown() override {
        // Waiting blocks hold a pointer to this fixture, so they are dropped and the queue is
        // drained before the timer goes; the clock goes last.
        timer_->clearQueue();
        settle();
        timer_.reset();
        settle();
        clock_.reset();
    }
    // Everything queued so far has run.
    void settle() {
        // The queue is serial, so this empty block gets its turn only after the earlier ones have
        // ended.
        queue_->sync([] {});
    }
    void advance(std::chrono::milliseconds by) {
        clock_->advance(by);
        settle();
    }
    void enqueue(const std::string &name, float delay) {
        timer_->enqueueBlockWithDelayWithId(
            [this, name] {
                std::lock_guard lock(mutex_);
                fired_ += name;
            },
            delay, static_cast<int32_t>(fired_.size()));
        settle();
    }
    std::string fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

    std::unique_ptr<TestClock> clock_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<TTSTimer> timer_;
    std::mutex mutex_;
    std::string fired_;
};

TEST_F(TTSTimerTest, ALaterShorterBlockPullsTheEarlierOneAlongInOrder) {
    enqueue("A", 1.0f);
    enqueue("B", 0.2f);
    // The timer stays armed for A; at its firing both are due, A first.
    advance(960ms);
    EXPECT_EQ(fired(), "");
    advance(11ms);
    EXPECT_EQ(fired(), "AB");
    // paused() turns true once nothing is left to wait for, though nobody called pauseQueue(); a
    // caller's pause shows in held().
    EXPECT_TRUE(timer_->paused());
    advance(2000ms);
    EXPECT_EQ(fired(), "AB");
}

TEST_F(TTSTimerTest, BlocksFireWithinTheMarginAndNegativeDelaysAtOnce) {
    enqueue("N", -1.0f);
    EXPECT_EQ(fired(), "N");
    enqueue("A", 0.5f);
    enqueue("C", 0.9f);
    advance(460ms);
    EXPECT_EQ(fired(), "N");
    // Exactly at A's time less the margin.
    advance(10ms);
    EXPECT_EQ(fired(), "NA");
    advance(400ms);
    // C is due at 900 ms, and 460 + 10 + 400 = 870 ms is the first moment the margin lets it run.
    EXPECT_EQ(fired(), "NAC");
}

TEST_F(TTSTimerTest, ADelayOfNoNumberRunsAtOnceAndAnEndlessOneWaits) {
    enqueue("N", std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(fired(), "N");
    EXPECT_EQ(timer_->queuedCount(), 0u);
    enqueue("A", std::numeric_limits<float>::infinity());
    advance(10000ms);
    EXPECT_EQ(fired(), "N");
    EXPECT_EQ(timer_->queuedCount(), 1u);
    EXPECT_FALSE(timer_->paused());
}

TEST_F(TTSTimerTest, PauseFreezesRemainingTimeAndContinueResumesIt) {
    enqueue("A", 1.0f);
    advance(500ms);
    timer_->pauseQueue();
    settle();
    advance(3000ms);
    EXPECT_EQ(fired(), "");
    timer_->continueQueue();
    settle();
    // A had used 500 of its 1000 ms before the pause, so it fires 470 ms after the continue; the
    // 3000 ms in between count for nothing.
    advance(460ms);
    EXPECT_EQ(fired(), "");
    advance(11ms);
    EXPECT_EQ(fired(), "A");
}

TEST_F(TTSTimerTest, BlocksEnqueuedOnAnEmptyPausedTimerWaitForTheContinue) {
    timer_->pauseQueue();
    enqueue("N", -1.0f);
    enqueue("A", 0.2f);
    advance(3000ms);
    EXPECT_EQ(fired(), "");
    EXPECT_EQ(timer_->queuedCount(), 2u);
    EXPECT_TRUE(timer_->held());
    timer_->continueQueue();
    settle();
    EXPECT_FALSE(timer_->held());
    EXPECT_EQ(fired(), "N");
    // A's delay counts from the continue.
    advance(160ms);
    EXPECT_EQ(fired(), "N");
    advance(11ms);
    EXPECT_EQ(fired(), "NA");
}

TEST_F(TTSTimerTest, ABlockEnqueuedWhilePausedNeverRunsBeforeAnEarlierOne) {
    enqueue("A", 1.0f);
    advance(500ms);
    timer_->pauseQueue();
    settle();
    // B is due 0.2 s after the continue, A 0.5 s: A comes along with B.
    advance(3000ms);
    enqueue("B", 0.2f);
    timer_->continueQueue();
    settle();
    // Here B's 200 ms decide, unlike in the first test, where the timer stayed armed for A: both
    // run 170 ms after the continue.
    advance(160ms);
    EXPECT_EQ(fired(), "");
    advance(11ms);
    EXPECT_EQ(fired(), "AB");
}

TEST_F(TTSTimerTest, ASecondPauseKeepsTheTimeTheFirstFroze) {
    enqueue("A", 1.0f);
    advance(500ms);
    timer_->pauseQueue();
    advance(3000ms);
    // If this pause measured the remaining time anew, the 3000 ms would be taken off A's 500 and A
    // would run right at the continue.
    timer_->pauseQueue();
    timer_->continueQueue();
    settle();
    advance(460ms);
    EXPECT_EQ(fired(), "");
    advance(11ms);
    EXPECT_EQ(fired(), "A");
}

TEST_F(TTSTimerTest, AClearEndsAPauseAndDropsWhatItHeld) {
    timer_->pauseQueue();
    enqueue("A", 0.1f);
    timer_->clearQueue();
    settle();
    EXPECT_EQ(timer_->queuedCount(), 0u);
    EXPECT_FALSE(timer_->held());
    enqueue("B", 0.1f);
    advance(101ms);
    EXPECT_EQ(fired(), "B");
}

TEST_F(TTSTimerTest, APauseReturnsOnlyOnceABlockAlreadyRunningHasEnded) {
    std::atomic<bool> running = false, pauseAsked = false, pauseReturned = false, returnedWhileRunning = false;
    timer_->enqueueBlockWithDelayWithId(
        [&] {
            running = true;
            // The block stays on the queue until the test thread is about to pause, so that
            // pauseQueue() meets it still running.
            EXPECT_TRUE(corvel::testing::waitUntil([&] { return pauseAsked.load(); }, 60s));
            // Time for a pause that does not wait for this block to return.
            std::this_thread::sleep_for(50ms);
            // Read as the block's last act: true would mean that pauseQueue() came back while the
            // block was still on the queue.
            returnedWhileRunning = pauseReturned.load();
        },
        0, 0);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return running.load(); }, 60s));
    pauseAsked = true;
    timer_->pauseQueue();
    pauseReturned = true;
    settle();
    EXPECT_FALSE(returnedWhileRunning);
}

TEST_F(TTSTimerTest, ContinueWithoutPauseDoesNothingAndClearDropsEverything) {
    enqueue("A", 0.5f);
    // Nothing was paused, so A's wait must not start over: it still ends 470 ms after the enqueue.
    timer_->continueQueue();
    settle();
    // Each wait ends a little past its block's time: the clock's seconds are
    // doubles, and an exact boundary may round either way.
    advance(471ms);
    EXPECT_EQ(fired(), "A");
    enqueue("B", 0.5f);
    enqueue("C", 0.8f);
    timer_->clearQueue();
    settle();
    EXPECT_EQ(timer_->queuedCount(), 0u);
    advance(2000ms);
    EXPECT_EQ(fired(), "A");
    // The timer works again after a clear.
    enqueue("D", 0.1f);
    advance(101ms);
    EXPECT_EQ(fired(), "AD");
}

class ToneSubstitutionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tones_ = root_.resolve(platform::tones::kTonesFolder);
        std::filesystem::create_directories(tones_);
        // Four bytes are enough, as the tests look at names and places and play nothing.
        std::ofstream(tones_ + "/ding.wav") << "RIFF";
        std::ofstream(tones_ + "/chime-2.wav") << "RIFF";
        std::ofstream(root_.path() + "/secret.wav") << "RIFF";
        // The link has a proper tone name but leads out of the folder, which tells a check of the
        // file itself from one of its name.
        std::filesystem::create_symlink(root_.path() + "/secret.wav", tones_ + "/link.wav");
    }
    std::u16string tone(const std::string &path) {
        // The replacement keeps the escape but puts the full path in quotes where the bare name
        // stood. Copying char by char into UTF-16 is right for ASCII paths only.
        return u"\x1b\\audio=\"" + std::u16string(path.begin(), path.end()) + u"\"\\";
    }
    corvel::testing::TempRoot root_;
    std::string tones_;
};

TEST_F(ToneSubstitutionTest, KnownTonesAreNamedByTheirFilesAndOthersBecomeASpace) {
    // No string in gives no string out, which is not the same as an empty one.
    EXPECT_FALSE(TTSSpeechCopyStringSubsitutingTones(std::nullopt));
    EXPECT_EQ(TTSSpeechCopyStringSubsitutingTones(u"plain text"), u"plain text");
    EXPECT_EQ(TTSSpeechCopyStringSubsitutingTones(u"a\x1b\\audio=ding\\b\x1b\\audio=chime-2\\c"),
              u"a" + tone(tones_ + "/ding.wav") + u"b" + tone(tones_ + "/chime-2.wav") + u"c");
    struct Case {
        std::u16string in, out;
    };
    const Case cases[] = {
        {u"a\x1b\\audio=nope\\b", u"a b"},
        {u"a\x1b\\audio=\\b", u"a b"},                  // too short to name anything
        {u"a\x1b\\audio=ding", u"a\x1b\\audio=ding"},   // no closing backslash: left alone
        {u"a\x1b\\audio=link\\b", u"a b"},              // a link is no tone
        {u"a\x1b\\audio=../../secret\\b", u"a b"},      // names, never paths
        // the first sequence ends at the backslash of the next escape, which goes with it
        {u"a\x1b\\audio=\x1b\\audio=ding\\b", u"a audio=ding\\b"},
    };
    for (const Case &c : cases) EXPECT_EQ(TTSSpeechCopyStringSubsitutingTones(c.in), c.out);
}

TEST_F(ToneSubstitutionTest, TheCatalogueTakesOnlyFilesOfTheTonesFolder) {
    // A tone's own path comes back unchanged, while the link and the paths meant to leave the
    // folder give no value.
    EXPECT_EQ(platform::tones::toneFileForPath(tones_ + "/ding.wav"), tones_ + "/ding.wav");
    EXPECT_FALSE(platform::tones::toneFileForPath(tones_ + "/link.wav"));
    EXPECT_FALSE(platform::tones::toneFileForPath(root_.path() + "/secret.wav"));
    EXPECT_FALSE(platform::tones::toneFileForPath(tones_ + "/../../../secret.wav"));
    EXPECT_FALSE(platform::tones::copyFileNameForToneName(".hidden"));
}

}  // namespace
}  // namespace accessibility
