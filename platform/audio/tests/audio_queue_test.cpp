// Output queues: buffers play in order into the sink and come back on the
// owner's run loop; stop, reset and the running state; the booster.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/audio_processing.h"
#include "platform/audio/audio_queue.h"
#include "tests/support/thread_starts.h"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// What the callbacks were told, in order of arrival. The queue gets a pointer to it as the
// callback data, so it has to outlive the queue.
struct Owner {
    std::vector<AudioQueueBufferRef> back;
    std::vector<uint32_t> running;
};

void bufferDone(void *data, AudioQueueRef, AudioQueueBufferRef b) { static_cast<Owner *>(data)->back.push_back(b); }
// The state is asked of the queue when the callback runs, so what is recorded is the state at that
// moment, not a value sent along with the notice.
void runningChanged(void *data, AudioQueueRef q, uint32_t) {
    uint32_t r = 0;
    AudioQueueGetIsRunning(q, &r);
    static_cast<Owner *>(data)->running.push_back(r);
}

class AudioQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Takes no queue, so it is not a setting of one queue alone. It is set before the queue is
        // made, and TearDown puts it back for the tests that follow.
        setPlaysAtOnce(true);
        // Callbacks are bound to this thread's run loop, so a test has to run that loop, through
        // runUntil, before it can see a buffer or a running state in owner_.
        ASSERT_EQ(AudioQueueNewOutputWithAudioSession(linearPCMFormat(22050, 1, false), bufferDone, &owner_,
                                                      &dispatch::RunLoop::current(), 0, 1, &queue_),
                  kAudioNoErr);
        ASSERT_EQ(AudioQueueAddPropertyListener(queue_, kAudioQueueProperty_IsRunning, runningChanged, &owner_), kAudioNoErr);
    }
    void TearDown() override {
        // Done here, while owner_ still exists, because the queue holds its address.
        AudioQueueDispose(queue_, true);
        setPlaysAtOnce(false);
    }
    // The buffer has room for 4410 bytes, that is 2205 samples, and the caller must stay within
    // that. mAudioDataByteSize says how much of it counts: filled(1, 10) sets 20. Failures are
    // reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
    AudioQueueBufferRef filled(int16_t value, uint32_t samples) {
        AudioQueueBufferRef b = nullptr;
        EXPECT_EQ(AudioQueueAllocateBuffer(queue_, 4410, &b), kAudioNoErr);
        auto *s = static_cast<int16_t *>(b->mAudioData);
        for (uint32_t i = 0; i < samples; ++i) s[i] = value;
        b->mAudioDataByteSize = samples * 2;
        return b;
    }
    // Runs the loop until the condition holds (60 s at most).
    bool runUntil(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            // Giving up with false lets the caller's ASSERT_TRUE fail the test, where a lost
            // callback would otherwise hang it.
            if (std::chrono::steady_clock::now() > end) return false;
            dispatch::RunLoop::current().runFor(100ms, true);
        }
        return true;
    }
    Owner owner_;
    AudioQueueRef queue_ = nullptr;
};

TEST_F(AudioQueueTest, BuffersPlayInOrderAndComeBackOnTheOwnersLoop) {
    AudioQueueBufferRef a = filled(1, 10), b = filled(2, 5);
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, a), kAudioNoErr);
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, b), kAudioNoErr);
    // The queue has not been started yet, so a is certain to be still waiting in it.
    EXPECT_EQ(AudioQueueEnqueueBuffer(queue_, a), kAudioQueueErr_InvalidBuffer);  // already queued
    ASSERT_EQ(AudioQueueStart(queue_), kAudioNoErr);
    ASSERT_TRUE(runUntil([&] { return owner_.back.size() == 2; }));
    EXPECT_EQ(owner_.back, (std::vector<AudioQueueBufferRef>{a, b}));
    // 10 and 5 samples of two bytes: 20 + 10 = 30.
    EXPECT_EQ(AudioQueueCopyPlayedBytes(queue_).size(), 30u);
    // The running notice is waited for separately, as the buffers coming back do not show that it
    // has arrived.
    ASSERT_TRUE(runUntil([&] { return !owner_.running.empty(); }));
    EXPECT_EQ(owner_.running.front(), 1u);
    // A stop after playing out: the queue stops running.
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, a), kAudioNoErr);
    // With false the queue plays what it holds before it stops: a adds its 20 bytes to the 30, and
    // the second notice finds the queue not running.
    ASSERT_EQ(AudioQueueStop(queue_, false), kAudioNoErr);
    ASSERT_TRUE(runUntil([&] { return owner_.running.size() == 2; }));
    EXPECT_EQ(owner_.running.back(), 0u);
    EXPECT_EQ(AudioQueueCopyPlayedBytes(queue_).size(), 50u);
    // The buffer still has its full capacity; it is the count of valid bytes, now zero, that gets
    // it refused.
    a->mAudioDataByteSize = 0;
    EXPECT_EQ(AudioQueueEnqueueBuffer(queue_, a), kAudioQueueErr_BufferEmpty);
}

TEST_F(AudioQueueTest, AStopAtOnceOrAResetGivesTheQueuedBuffersBackUnplayed) {
    AudioQueueBufferRef a = filled(1, 10), b = filled(2, 10);
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, a), kAudioNoErr);
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, b), kAudioNoErr);
    // The queue was never started, yet a reset must still hand both buffers back.
    ASSERT_EQ(AudioQueueReset(queue_), kAudioNoErr);
    ASSERT_TRUE(runUntil([&] { return owner_.back.size() == 2; }));
    EXPECT_TRUE(AudioQueueCopyPlayedBytes(queue_).empty());
    // Once it has come back, a may be queued again.
    ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, a), kAudioNoErr);
    ASSERT_EQ(AudioQueueStop(queue_, true), kAudioNoErr);
    // back is not cleared between the steps: two from the reset and one from the stop make 3.
    ASSERT_TRUE(runUntil([&] { return owner_.back.size() == 3; }));
    EXPECT_TRUE(AudioQueueCopyPlayedBytes(queue_).empty());
    EXPECT_EQ(AudioQueueFreeBuffer(queue_, a), kAudioNoErr);
    // After the first call the buffer no longer belongs to the queue, so the same pointer is
    // refused and not freed twice.
    EXPECT_EQ(AudioQueueFreeBuffer(queue_, a), kAudioQueueErr_InvalidBuffer);
}

// A queue kept for one request after another plays for as long as its
// process runs: what it played is kept only as far back as the sink holds.
TEST_F(AudioQueueTest, TheSinkKeepsOnlyTheLatestOfWhatPlayed) {
    AudioQueueBufferRef big = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(queue_, kAudioQueueMaxBufferBytes, &big), kAudioNoErr);
    big->mAudioDataByteSize = kAudioQueueMaxBufferBytes;
    // Started with nothing queued; each buffer below is added while the queue runs.
    ASSERT_EQ(AudioQueueStart(queue_), kAudioNoErr);
    // Two plays more than the sink has room for, so the oldest must have been dropped by the end.
    const size_t plays = kAudioQueuePlayedBytesKept / kAudioQueueMaxBufferBytes + 2;
    for (size_t i = 0; i < plays; ++i) {
        // Each play is filled with its own number, counted from 1, so a kept byte tells which play
        // it came from. memset stores just the low byte, which is why the checks below cast to
        // uint8_t.
        std::memset(big->mAudioData, static_cast<int>(i + 1), kAudioQueueMaxBufferBytes);
        ASSERT_EQ(AudioQueueEnqueueBuffer(queue_, big), kAudioNoErr);
        // One buffer serves every play, so it must have come back before it is filled and queued
        // again.
        ASSERT_TRUE(runUntil([&] { return owner_.back.size() == i + 1; }));
    }
    const std::vector<uint8_t> played = AudioQueueCopyPlayedBytes(queue_);
    // Were the sink to hold four buffers, there would be 6 plays, plays 3 to 6 would be kept, and
    // the first byte would be 6 - 4 + 1 = 3.
    ASSERT_EQ(played.size(), kAudioQueuePlayedBytesKept);
    // The oldest kept is the first byte of the play as far back as fits.
    EXPECT_EQ(played.front(), static_cast<uint8_t>(plays - kAudioQueuePlayedBytesKept / kAudioQueueMaxBufferBytes + 1));
    EXPECT_EQ(played.back(), static_cast<uint8_t>(plays));
}

// The owner's callback may dispose of the queue, or free a buffer that came
// back with the one it is told of: nothing freed is handed to it after that.
TEST(AudioQueueCallbackTest, ACallbackThatDisposesOrFreesIsToldOfNothingGone) {
    // The callback's instructions and its record in one. dispose picks what the first call does,
    // and other is the buffer it frees if it does not dispose.
    struct Told {
        AudioQueueRef queue = nullptr;
        AudioQueueBufferRef other = nullptr;
        bool dispose = false;
        std::vector<AudioQueueBufferRef> back;
    };
    for (bool dispose : {true, false}) {
        SCOPED_TRACE(dispose ? "dispose" : "free");
        Told told;
        told.dispose = dispose;
        // Captures nothing, so that it converts to the plain function pointer the queue takes; all
        // state comes through data.
        auto done = [](void *data, AudioQueueRef q, AudioQueueBufferRef b) {
            auto *t = static_cast<Told *>(data);
            t->back.push_back(b);
            // Later calls are still recorded but do nothing more, so a queue that wrongly calls
            // again fails the check below without a second dispose or free.
            if (t->back.size() > 1) return;
            if (t->dispose) {
                AudioQueueDispose(q, true);
                // Tells the end of the round that the queue is gone, so it is not disposed of
                // twice.
                t->queue = nullptr;
            } else {
                // The reset has already given this buffer back, so it may be freed although its
                // own callback has not run yet.
                EXPECT_EQ(AudioQueueFreeBuffer(q, t->other), kAudioNoErr);
            }
        };
        ASSERT_EQ(AudioQueueNewOutputWithAudioSession(linearPCMFormat(22050, 1, false), done, &told,
                                                      &dispatch::RunLoop::current(), 0, 1, &told.queue),
                  kAudioNoErr);
        AudioQueueBufferRef a = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(told.queue, 64, &a), kAudioNoErr);
        ASSERT_EQ(AudioQueueAllocateBuffer(told.queue, 64, &told.other), kAudioNoErr);
        a->mAudioDataByteSize = told.other->mAudioDataByteSize = 64;
        ASSERT_EQ(AudioQueueEnqueueBuffer(told.queue, a), kAudioNoErr);
        ASSERT_EQ(AudioQueueEnqueueBuffer(told.queue, told.other), kAudioNoErr);
        // Both come back together, unplayed.
        ASSERT_EQ(AudioQueueReset(told.queue), kAudioNoErr);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (told.back.empty() && std::chrono::steady_clock::now() < end)
            dispatch::RunLoop::current().runFor(100ms, true);
        // A second entry would be the buffer that went with the queue or was freed. Pointers alone
        // are compared, so nothing freed is touched here.
        EXPECT_EQ(told.back, std::vector<AudioQueueBufferRef>{a});
        if (told.queue) AudioQueueDispose(told.queue, true);
    }
}

TEST(AudioQueueFormatTest, AQueueNeedsARateThatIsAPositiveNumber) {
    // Not-a-number compares false with everything, so a check for rate <= 0 alone would let it
    // pass.
    for (double rate : {0.0, -22050.0, std::nan("")}) {
        SCOPED_TRACE(rate);
        AudioQueueRef queue = nullptr;
        EXPECT_EQ(AudioQueueNewOutputWithAudioSession(linearPCMFormat(rate, 1, false), bufferDone, nullptr,
                                                      &dispatch::RunLoop::current(), 0, 1, &queue),
                  kAudioParamError);
        // A refusal must leave the caller's pointer null, not aimed at a half-made queue.
        EXPECT_EQ(queue, nullptr);
        if (queue) AudioQueueDispose(queue, true);
    }
}

// A queue whose player thread cannot start (the system has none to give) is
// refused, rather than ending its maker. Made in a process of its own, in
// which no thread may start.
TEST(AudioQueueFormatTest, AQueueWhosePlayerCannotStartIsRefused) {
    // In this style the test binary is started afresh for the child, so the child does not inherit
    // the state of a process with threads already running. Exit code 0 means refused with a null
    // queue, 1 any other outcome, 2 that thread starts could not be blocked; a hang is ended by
    // the alarm's signal, which also fails the check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(10);
            if (!corvel::testing::refuseThreadStarts()) std::_Exit(2);
            AudioQueueRef queue = nullptr;
            const OSStatus status = AudioQueueNewOutputWithAudioSession(
                linearPCMFormat(22050, 1, false), bufferDone, nullptr, &dispatch::RunLoop::current(), 0, 1, &queue);
            std::_Exit(status == kAudioQueueErr_CannotStart && !queue ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AudioProcessingTest, ConversionAndTheBoosterStayInRange) {
    const int16_t in[] = {0, 32767, -32768, 16384};
    float f[4];
    convertInt16ToFloat(in, f, 4);
    // 16384 becoming 0.5 means a scale of 32768, by which -32768 would be -1.0 and 32767 just
    // under 1.0.
    EXPECT_FLOAT_EQ(f[3], 0.5f);
    int16_t back[4];
    convertFloatToInt16(f, back, 4);
    // The samples include both ends of the 16-bit range, where rounding or overflow on the way
    // back would show first.
    EXPECT_EQ(std::vector<int16_t>(back, back + 4), std::vector<int16_t>(in, in + 4));
    VoiceBooster booster;
    EXPECT_EQ(booster.render(f, 4), kAudioParamError);  // not initialised
    // Threshold, slice size and stream format are all set before initialize; only after that does
    // render accept frames.
    ASSERT_EQ(booster.setParameter(kVoiceBoosterParam_Threshold, -12.0f), kAudioNoErr);
    ASSERT_EQ(booster.setMaximumFramesPerSlice(4), kAudioNoErr);
    ASSERT_EQ(booster.setStreamFormat(linearPCMFormat(22050, 1, true)), kAudioNoErr);
    ASSERT_EQ(booster.initialize(), kAudioNoErr);
    std::vector<float> loud = {0.9f, -0.9f, 0.05f, 0.0f};
    ASSERT_EQ(booster.render(loud.data(), 4), kAudioNoErr);
    // Whatever gain is applied, no sample may leave the range from -1 to 1.
    for (float v : loud) EXPECT_LE(std::abs(v), 1.0f);
    EXPECT_LT(std::abs(loud[0]), 0.9f);  // a peak is compressed
    // One frame more than the maximum of 4 set above.
    EXPECT_EQ(booster.render(loud.data(), 5), kAudioParamError);
}

TEST(AudioProcessingTest, ASampleThatIsNoNumberLeavesTheBoosterWorking) {
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        SCOPED_TRACE(bad);
        VoiceBooster booster;
        ASSERT_EQ(booster.setMaximumFramesPerSlice(4), kAudioNoErr);
        ASSERT_EQ(booster.setStreamFormat(linearPCMFormat(22050, 1, true)), kAudioNoErr);
        ASSERT_EQ(booster.initialize(), kAudioNoErr);
        // A bad sample comes first and again third, each followed by an ordinary one, so what it
        // leaves behind in the booster meets good input within the same slice.
        std::vector<float> frames = {bad, 0.1f, bad, 0.1f};
        ASSERT_EQ(booster.render(frames.data(), 4), kAudioNoErr);
        for (float v : frames) EXPECT_TRUE(std::isfinite(v) && std::abs(v) <= 1.0f) << v;
        // What follows is still boosted and its peaks compressed.
        std::vector<float> after = {0.9f, 0.9f, 0.9f, 0.9f};
        // The same booster takes a second slice. Arithmetic on a NaN gives NaN, so one left in the
        // state kept between samples would spoil all that follows.
        ASSERT_EQ(booster.render(after.data(), 4), kAudioNoErr);
        for (float v : after) {
            EXPECT_TRUE(std::isfinite(v)) << v;
            EXPECT_LT(std::abs(v), 0.9f);
        }
    }
}

}  // namespace
}  // namespace platform::audio

