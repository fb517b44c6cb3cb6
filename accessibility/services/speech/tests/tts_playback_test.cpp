// Speech playback over an output queue that plays at once: the buffer pool
// and its bounded wait, starts, pauses, completion, the next queued request,
// channels and the shared speech audio session.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "accessibility/services/speech/tts_playback.h"
#include "platform/audio/speech_audio_session.h"
#include "platform/dispatch/runloop.h"

namespace accessibility {
namespace {

namespace audio = platform::audio;
using namespace std::chrono_literals;

// Record of what the playback reported, reached through the callbacks' context pointer. An empty
// work makes perform succeed without enqueuing anything.
struct Calls {
    int started = 0, performed = 0;
    std::vector<uint32_t> running;
    std::function<std::optional<platform::Error>(TTSPlayback *)> work;
};

// The lambdas capture nothing and find their Calls through ctx, so whoever creates a playback with
// these must pass a Calls that outlives it. No shouldContinue is set here; the one test that needs
// it adds its own.
TTSPlaybackCallbacks callbacks() {
    TTSPlaybackCallbacks c;
    c.started = [](TTSPlayback *, void *ctx) { ++static_cast<Calls *>(ctx)->started; };
    c.perform = [](TTSPlayback *p, void *ctx) -> std::optional<platform::Error> {
        auto *calls = static_cast<Calls *>(ctx);
        ++calls->performed;
        // Calling an empty std::function throws, so a test that sets no work gets nullopt, meaning
        // no error.
        return calls->work ? calls->work(p) : std::nullopt;
    };
    c.runningChanged = [](TTSPlayback *, void *ctx, uint32_t r) { static_cast<Calls *>(ctx)->running.push_back(r); };
    return c;
}

class TTSPlaybackTest : public ::testing::Test {
  protected:
    void SetUp() override { audio::setPlaysAtOnce(true); }
    // The plays-at-once mode and the audio route are process-wide, so both are put back for the
    // next test. The fixture's playback is released first, while the queue still has the mode it
    // was used with.
    void TearDown() override {
        playback_.reset();
        audio::setPlaysAtOnce(false);
        audio::setCurrentAudioRoute({{"Speaker", {1, 2}}});
    }
    // A null session selects the shared speech session. Each call replaces playback_, so an
    // earlier playback lives on only while the test holds its own pointer.
    std::shared_ptr<TTSPlayback> make(const std::vector<TTSChannelDescription> &channels = {}, const uint32_t *session = nullptr) {
        const TTSPlaybackCallbacks c = callbacks();
        playback_ = TTSPlaybackCreate(session, 0, channels, &c, &calls_, 22050);
        return playback_;
    }
    // Writes the mono ramp 1, 2, 3 and so on, which makes sample order visible in the played
    // bytes. It does not check the capacity: samples * 2 bytes must fit, so 100 samples take 200
    // bytes.
    static void fill(audio::AudioQueueBufferRef b, uint32_t samples) {
        auto *s = static_cast<int16_t *>(b->mAudioData);
        for (uint32_t i = 0; i < samples; ++i) s[i] = static_cast<int16_t>(i + 1);
        b->mAudioDataByteSize = samples * 2;
    }
    // Tests the condition before each turn of the run loop, so one that already holds returns at
    // once. The 60 second limit turns a completion that never comes into a failed assertion
    // instead of a hang.
    bool runUntil(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            platform::dispatch::RunLoop::current().runFor(100ms, true);
        }
        return true;
    }
    Calls calls_;
    // Declared after calls_ so that it is destroyed first; the callbacks hold a pointer to calls_.
    std::shared_ptr<TTSPlayback> playback_;
};

TEST_F(TTSPlaybackTest, CreationNeedsPerformAndSetsTheFormat) {
    TTSPlaybackCallbacks none;
    EXPECT_FALSE(TTSPlaybackCreate(nullptr, 0, {}, &none, nullptr, 22050));
    EXPECT_FALSE(TTSPlaybackCreate(nullptr, 0, {}, nullptr, nullptr, 22050));
    auto p = make();
    ASSERT_TRUE(p);
    // A tenth of a second of 16-bit mono: 22050 / 10 = 2205 frames, at 2 bytes each 4410 bytes.
    // The 48000 rate below gives 9600 in the same way.
    EXPECT_EQ(p->bufferSize, 4410u);
    EXPECT_EQ(p->maxFramesPerSlice, 2205u);
    EXPECT_EQ(TTSPlaybackGetNumberOfChannels(p.get()), 1u);
    EXPECT_TRUE(TTSPlaybackIsUsingSharedSession(p.get()));
    EXPECT_EQ(TTSPlaybackAudioQueueFlags(p.get()) & kTTSPlaybackSharedSessionFlag, kTTSPlaybackSharedSessionFlag);
    EXPECT_TRUE(TTSPlaybackIsValid(p.get()));
    EXPECT_TRUE(TTSPlaybackIsValidForAudioSessionID(p.get(), nullptr, audio::speechSharedAudioSessionID()));
    // Restarting the audio server invalidates an existing playback without any call on the
    // playback itself.
    audio::restartSpeechAudioServer();
    EXPECT_FALSE(TTSPlaybackIsValid(p.get()));
    const uint32_t client = 77;
    const TTSPlaybackCallbacks c = callbacks();
    auto own = TTSPlaybackCreate(&client, 1, {}, &c, &calls_, 48000);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->bufferSize, 9600u);
    EXPECT_FALSE(TTSPlaybackIsUsingSharedSession(own.get()));
    EXPECT_TRUE(TTSPlaybackIsValidForAudioSessionID(own.get(), &client, 77));
}

TEST_F(TTSPlaybackTest, ARateNoBufferCanHoldGivesNoPlayback) {
    const TTSPlaybackCallbacks c = callbacks();
    // NaN, infinity and 1e300 have no integer value to convert to, so they must be refused before
    // a size is computed. 1e7 is an ordinary number, but a tenth of a second of it would need
    // 2,000,000 bytes.
    for (const double rate : {std::nan(""), -22050.0, 0.0, std::numeric_limits<double>::infinity(), 1e300, 1e7})
        EXPECT_FALSE(TTSPlaybackCreate(nullptr, 0, {}, &c, &calls_, rate)) << rate;
    // Two channels fill a buffer four times as fast.
    EXPECT_FALSE(TTSPlaybackCreate(nullptr, 0, {{"Speaker", 1}, {"Speaker", 2}}, &c, &calls_, 2e6));
    // The accepted side of the limit: 5e6 gives 500,000 frames, or 1,000,000 bytes.
    auto largest = TTSPlaybackCreate(nullptr, 0, {}, &c, &calls_, 5e6);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->bufferSize, 1000000u);
    EXPECT_EQ(largest->maxFramesPerSlice, 500000u);
}

TEST_F(TTSPlaybackTest, AWaitOfNoLengthEndsAtOnce) {
    auto p = make();
    std::vector<audio::AudioQueueBufferRef> taken;
    // Ten buffers empty the pool, so the next dequeue has to consult bufferWaitSeconds.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(taken.emplace_back(TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get())));
    // A comparison with NaN is false and -1e300 overflows a clock duration, so neither may reach
    // the deadline arithmetic unchecked.
    for (const double wait : {std::nan(""), -1.0, -1e300}) {
        p->bufferWaitSeconds = wait;
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get()), nullptr) << wait;
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << wait;
    }
}

TEST_F(TTSPlaybackTest, PerformPlaysWhatIsEnqueuedAndGetsEveryBufferBack) {
    auto p = make();
    ASSERT_TRUE(p);
    calls_.work = [](TTSPlayback *pb) -> std::optional<platform::Error> {
        for (int i = 0; i < 3; ++i) {
            auto *b = TTSPlaybackDequeueAvailableAudioQueueBuffer(pb);
            if (!b) return platform::Error::make("test", 1, "no buffer");
            fill(b, 100);
            TTSPlaybackEnqueueFullAudioQueueBuffer(pb, b);
        }
        return std::nullopt;
    };
    std::optional<platform::Error> error;
    EXPECT_TRUE(TTSPlaybackPerform(p.get(), 5, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(calls_.performed, 1);
    EXPECT_EQ(calls_.started, 1);
    // Holds whether or not playback has finished by now: completion may not be reported while
    // buffers exist but no free list has been made for them.
    EXPECT_FALSE(TTSPlaybackCompletedAndBuffersReturned(p.get()) && p->bufferCount > 0 && !p->freeBuffers);
    ASSERT_TRUE(runUntil([&] { return TTSPlaybackCompletedAndBuffersReturned(p.get()); }));
    // Three buffers of 100 samples at 2 bytes each.
    EXPECT_EQ(audio::AudioQueueCopyPlayedBytes(p->queue).size(), 600u);
    // Not idle: nothing performs.
    p->state = TTSPlaybackState::Playing;
    // The call still returns true, so only the unchanged count shows that the callback was
    // skipped.
    EXPECT_TRUE(TTSPlaybackPerform(p.get(), 5, nullptr));
    EXPECT_EQ(calls_.performed, 1);
}

TEST_F(TTSPlaybackTest, TheEleventhBufferWaitsAndTheWaitEnds) {
    auto p = make();
    // Nothing is playing, so no buffer can come back during the wait; a short one keeps the test
    // quick.
    p->bufferWaitSeconds = 0.2;
    std::vector<audio::AudioQueueBufferRef> taken;
    for (int i = 0; i < 10; ++i) taken.push_back(TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get()));
    for (auto *b : taken) ASSERT_TRUE(b);
    EXPECT_EQ(TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get()), nullptr);
    // An empty buffer goes straight back and starts nothing; so does a full
    // one while idle, which the pool keeps too.
    taken[0]->mAudioDataByteSize = 0;
    TTSPlaybackEnqueueFullAudioQueueBuffer(p.get(), taken[0]);
    fill(taken[1], 10);
    TTSPlaybackEnqueueFullAudioQueueBuffer(p.get(), taken[1]);
    EXPECT_FALSE(p->queueStarted);
    EXPECT_EQ(p->freeBuffers->size(), 2u);
    // The free list is first in, first out: taken[0] was returned before taken[1].
    EXPECT_EQ(TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get()), taken[0]);
    TTSPlaybackCallbacks c = callbacks();
    // taken[1] is still free at this point, so the null result comes from the refusal to continue
    // and not from an empty pool.
    c.shouldContinue = [](TTSPlayback *, void *) { return false; };
    p->callbacks = c;
    EXPECT_EQ(TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get()), nullptr);
}

TEST_F(TTSPlaybackTest, APausedPlaybackStartsAgainWithoutStarted) {
    auto p = make();
    // Set by hand in place of TTSPlaybackPerform, because a buffer enqueued while idle would not
    // start the queue.
    p->state = TTSPlaybackState::Performing;
    auto *a = TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get());
    fill(a, 50);
    TTSPlaybackEnqueueFullAudioQueueBuffer(p.get(), a);
    EXPECT_EQ(p->state, TTSPlaybackState::Playing);
    EXPECT_EQ(calls_.started, 1);
    TTSPlaybackFlushAndPause(p.get());
    EXPECT_TRUE(TTSPlaybackIsPaused(p.get()));
    auto *b = TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get());
    fill(b, 50);
    // Enqueuing is what resumes a paused playback. The started count stays at 1, since this is the
    // same request going on.
    TTSPlaybackEnqueueFullAudioQueueBuffer(p.get(), b);
    EXPECT_EQ(p->state, TTSPlaybackState::Playing);
    EXPECT_EQ(calls_.started, 1);
    TTSPlaybackStop(p.get());
    EXPECT_EQ(p->state, TTSPlaybackState::Idle);
    // The state is idle as soon as stop returns, but the queue's change to not running is waited
    // for on the run loop.
    ASSERT_TRUE(runUntil([&] { return !calls_.running.empty() && calls_.running.back() == 0; }));
}

TEST_F(TTSPlaybackTest, TwoChannelsDoubleEverySampleWithinTheCapacity) {
    auto p = make({{"Speaker", 1}, {"Speaker", 2}});
    ASSERT_EQ(p->channelCount, 2u);
    EXPECT_EQ(audio::AudioQueueCopyChannelAssignments(p->queue).size(), 2u);
    p->state = TTSPlaybackState::Performing;
    auto *b = TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get());
    // Four times the 4410 bytes of mono at this rate, which leaves room for doubling the samples
    // in place.
    ASSERT_EQ(b->mAudioDataBytesCapacity, 17640u);
    fill(b, 3);
    TTSPlaybackEnqueueFullAudioQueueBuffer(p.get(), b);
    // Three samples of 2 bytes become 12 bytes once doubled. Asserting the exact size also keeps
    // the memcpy below within the played data.
    ASSERT_TRUE(runUntil([&] { return audio::AudioQueueCopyPlayedBytes(p->queue).size() == 12; }));
    const auto played = audio::AudioQueueCopyPlayedBytes(p->queue);
    int16_t s[6];
    std::memcpy(s, played.data(), 12);
    EXPECT_EQ(std::vector<int16_t>(s, s + 6), (std::vector<int16_t>{1, 1, 2, 2, 3, 3}));
    // A full mono buffer: the last slot of the capacity stays empty.
    ASSERT_TRUE(runUntil([&] { return p->freeBuffers && !p->freeBuffers->empty(); }));
    b = TTSPlaybackDequeueAvailableAudioQueueBuffer(p.get());
    // 4410 samples are 8820 bytes and would double to the whole 17640; the expected 17638 is one
    // 16-bit sample less.
    fill(b, 4410);
    TTSPlaybackEnqueueFullAudioQueueBuffer(p.get(), b);
    EXPECT_EQ(b->mAudioDataByteSize, 17638u);

    // The route now has neither headphones nor a second speaker channel, yet both requested
    // channels must still get an assignment.
    audio::setCurrentAudioRoute({{"Speaker", {1}}});
    auto partial = make({{"Speaker", 1}, {"Headphones", 1}});
    EXPECT_EQ(audio::AudioQueueCopyChannelAssignments(partial->queue).size(), 2u);
}

// Between queued requests: the next one plays through the same playback,
// and the shared session stays active across them.
TEST_F(TTSPlaybackTest, APlaybackPreparedForTheNextRequestPlaysItAsItPlayedTheFirst) {
    const uint32_t own = 77;
    // The cast gives both list elements one type, without which the braced list could not be
    // deduced.
    for (const uint32_t *session : {static_cast<const uint32_t *>(nullptr), &own}) {
        SCOPED_TRACE(session ? "own session" : "shared session");
        calls_ = Calls{};
        auto p = make({}, session);
        ASSERT_TRUE(p);
        calls_.work = [](TTSPlayback *pb) -> std::optional<platform::Error> {
            auto *b = TTSPlaybackDequeueAvailableAudioQueueBuffer(pb);
            if (!b) return platform::Error::make("test", 1, "no buffer");
            fill(b, 100);
            TTSPlaybackEnqueueFullAudioQueueBuffer(pb, b);
            return std::nullopt;
        };
        ASSERT_TRUE(TTSPlaybackPerform(p.get(), 2, nullptr));
        ASSERT_TRUE(runUntil([&] { return TTSPlaybackCompletedAndBuffersReturned(p.get()); }));
        // Must follow completion, as it moves only a completed playback to idle, and perform does
        // its work only from idle.
        TTSPlaybackPrepareForNextRequest(p.get());
        EXPECT_EQ(p->state, TTSPlaybackState::Idle);
        EXPECT_TRUE(TTSPlaybackPerform(p.get(), 2, nullptr));
        EXPECT_EQ(calls_.performed, 2);
        // Unlike resuming after a pause, each new request reports started again.
        EXPECT_EQ(calls_.started, 2);
        ASSERT_TRUE(runUntil([&] {
            // The queue's played bytes add up across requests: 200 from the first and 200 from the
            // second.
            return TTSPlaybackCompletedAndBuffersReturned(p.get()) && audio::AudioQueueCopyPlayedBytes(p->queue).size() == 400u;
        }));
        if (!session) {
            // The token is the number given to TTSPlaybackPerform. It is still active after
            // completion, and only the reset below brings it to 0.
            EXPECT_EQ(audio::speechAudioSessionActiveToken(), 2u);
        }
        TTSPlaybackReset(p.get());
        EXPECT_EQ(audio::speechAudioSessionActiveToken(), 0u);
    }
    // Only a completed playback is made idle.
    auto p = make();
    p->state = TTSPlaybackState::Paused;
    TTSPlaybackPrepareForNextRequest(p.get());
    EXPECT_EQ(p->state, TTSPlaybackState::Paused);
}

TEST_F(TTSPlaybackTest, TheSharedSessionIsActiveWhileBuffersAreOut) {
    auto p = make();
    calls_.work = [](TTSPlayback *pb) -> std::optional<platform::Error> {
        auto *b = TTSPlaybackDequeueAvailableAudioQueueBuffer(pb);
        fill(b, 10);
        TTSPlaybackEnqueueFullAudioQueueBuffer(pb, b);
        return std::nullopt;
    };
    ASSERT_TRUE(TTSPlaybackPerform(p.get(), 9, nullptr));
    ASSERT_TRUE(runUntil([&] { return TTSPlaybackCompletedAndBuffersReturned(p.get()); }));
    TTSPlaybackReset(p.get());
    // The reset must clear both the playback's own record of the token and the session's, here
    // after performing with token 9.
    EXPECT_EQ(p->activeSessionToken, 0u);
    EXPECT_EQ(audio::speechAudioSessionActiveToken(), 0u);
    // Turning the booster on works after a reset too, and it is ready when the call returns.
    TTSPlaybackSetUseVoiceBooster(p.get(), true);
    EXPECT_TRUE(p->boosterReady);
}

}  // namespace
}  // namespace accessibility
