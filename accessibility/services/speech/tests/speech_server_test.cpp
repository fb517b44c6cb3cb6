// The speech server speaking through the engine (espeak-ng voices under a
// temporary root) and the audio queue in real time: starts, word marks in
// the client's text, WAVE output, a request queued behind another spoken as
// the first was, stops at once, at the next word and while queued, pause and
// continue (the word marks held only while the request being spoken is
// paused), and the voice lists.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "accessibility/services/speech/speech_server.h"
#include "accessibility/services/speech/speech_server_private.h"
#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_engine.h"
#include "accessibility/services/speech/vocalizer_rules.h"
#include "platform/audio/audio_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

namespace speech = platform::speech;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, paused = 0, continued = 0, stops = 0;
    size_t marksAtPause = 0;
    std::vector<speech::TTSRange> marks;
    std::vector<Clock::time_point> markTimes;
    bool success = false;
    std::optional<platform::Error> error;
    std::optional<std::string> phonemes;
    Clock::time_point stopTime;

    template <class F>
    bool waitFor(F done, std::chrono::nanoseconds within = kWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, within, [&] { return done(); });
    }
};

// beforeStop runs on the speech thread as the request ends, before the stop
// is noted; beforeMark on the word-mark timer's queue, before a mark is noted.
std::shared_ptr<TTSSpeechRequest> makeRequest(const std::u16string &text, const std::shared_ptr<Heard> &heard,
                                              std::function<void()> beforeStop = {},
                                              std::function<void()> beforeMark = {}) {
    auto voice = std::make_shared<TTSSpeechVoice>();
    voice->language = "en-US";
    auto request = TTSSpeechRequest::initWithSpeechChannel(speech::TTSSpeechChannel::initWithVoice(voice));
    request->text = text;
    request->languageCode = "en-US";
    std::weak_ptr<Heard> weak = heard;
    auto note = [weak](auto change) {
        if (auto h = weak.lock()) {
            std::lock_guard lock(h->mutex);
            change(*h);
            h->changed.notify_all();
        }
    };
    speech::TTSSpeechRequestObserver observer;
    observer.didStart = [note] { note([](Heard &h) { ++h.started; }); };
    observer.mark = [note, beforeMark](int64_t mark, speech::TTSRange range) {
        if (beforeMark) beforeMark();
        note([&](Heard &h) {
            EXPECT_EQ(mark, 1);
            h.marks.push_back(range);
            h.markTimes.push_back(Clock::now());
        });
    };
    observer.didPause = [note] {
        note([](Heard &h) {
            ++h.paused;
            h.marksAtPause = h.marks.size();
        });
    };
    observer.didContinue = [note] { note([](Heard &h) { ++h.continued; }); };
    observer.didStop = [note, beforeStop](bool success, std::optional<std::string> phonemes,
                                          std::optional<platform::Error> error) {
        if (beforeStop) beforeStop();
        note([&](Heard &h) {
            ++h.stops;
            h.success = success;
            h.error = error;
            h.phonemes = phonemes;
            h.stopTime = Clock::now();
        });
    };
    request->setObserver(std::move(observer));
    return request;
}

// At the fastest pace a request may ask, for cases about what is spoken and
// marked, not about how long it sounds nor about what reaches a request
// while it speaks: a pause or stop must find the request still speaking,
// so those cases keep the normal pace, well past the audio queued ahead.
std::shared_ptr<TTSSpeechRequest> makeBriskRequest(const std::u16string &text, const std::shared_ptr<Heard> &heard) {
    auto request = makeRequest(text, heard);
    request->rate = 4.0f;
    return request;
}

// Twice the normal pace, for cases that pause a request while it speaks:
// the texts they speak still sound for well over the audio queued ahead.
std::shared_ptr<TTSSpeechRequest> makeSteadyRequest(const std::u16string &text, const std::shared_ptr<Heard> &heard) {
    auto request = makeRequest(text, heard);
    request->rate = 2.0f;
    return request;
}

class SpeechServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string folder = root_.resolve(kTTSBuiltInVoicesFolder) + "/en-US";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/broker.hdr") << "defAva\nlanguage en-US American English\nvoice Ava female compact\n";
        std::ofstream(folder + "/voice_Ava.dat") << "espeak en-us\n";
        server_ = TTSSpeechServer::init();
    }
    void TearDown() override {
        EXPECT_TRUE(TTSSpeechServerShutDownForTesting(60));
        server_.reset();
        // Voice listings made the engine class on this thread.
        TTSVocalizerDestroy();
        _TTSVocalizerForgetStoredRules();
    }
    // Waits until the word-mark timer has run every block due so far.
    void drainMarks() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        server_->wordCallbackTimer()->enqueueBlockWithDelayWithId([done] { *done = true; }, 0, -1);
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return done->load(); }, kWait));
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TTSSpeechServer> server_;
};

TEST_F(SpeechServerTest, ARequestStartsMarksEachWordInItsOwnTextAndWritesAWaveFile) {
    auto heard = std::make_shared<Heard>();
    auto request = makeRequest(u"I play chess", heard);
    // Twice the normal pace: the file still holds well over the quarter
    // second it is held to below.
    request->rate = 2.0f;
    const std::string out = root_.path() + "/out.wav";
    request->outputPath = out;
    server_->startSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1 && heard->marks.size() >= 3; }));
    drainMarks();
    std::unique_lock lock(heard->mutex);
    EXPECT_EQ(heard->started, 1);
    EXPECT_TRUE(heard->success);
    EXPECT_FALSE(heard->error);
    const std::vector<speech::TTSRange> words = {{0, 1}, {2, 4}, {7, 5}};
    EXPECT_EQ(heard->marks, words);
    ASSERT_TRUE(heard->phonemes);
    EXPECT_FALSE(heard->phonemes->empty());

    SF_INFO info{};
    SNDFILE *file = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
    EXPECT_GT(info.frames, 22050 / 4);
    sf_close(file);
    lock.unlock();

    // The flag drops right after the stop callback.
    EXPECT_TRUE(corvel::testing::waitUntil(
        [&] {
            bool active = true;
            server_->getSpeechIsActiveReply([&](bool a) { active = a; });
            return !active;
        },
        kWait));
}

TEST_F(SpeechServerTest, AStopAtTheNextWordEndsUnsuccessfulWithNoLaterMarks) {
    auto heard = std::make_shared<Heard>();
    auto request = makeRequest(
        u"One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen", heard);
    server_->startSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return !heard->marks.empty(); }));
    EXPECT_TRUE(TTSSpeechServerIsSpeechActiveForClient(server_, request));
    server_->stopSpeechRequestAtMark(request, 1);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1; }));
    drainMarks();
    std::lock_guard lock(heard->mutex);
    EXPECT_FALSE(heard->success);
    EXPECT_FALSE(heard->error);
    EXPECT_LT(heard->marks.size(), 16u);
    for (const auto &t : heard->markTimes) EXPECT_LE(t, heard->stopTime);
}

TEST_F(SpeechServerTest, PauseAndContinueAreReportedAndHoldTheLaterMarks) {
    auto heard = std::make_shared<Heard>();
    auto request = makeSteadyRequest(u"I play chess and then I read a long book about the sea", heard);
    server_->startSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return !heard->marks.empty(); }));
    server_->pauseSpeechRequestAtMark(request, 0);
    ASSERT_TRUE(heard->waitFor([&] { return heard->paused == 1; }));
    size_t before;
    {
        std::lock_guard lock(heard->mutex);
        before = heard->marks.size();
    }
    // The pause itself: marks due in it must wait for the continue.
    const auto pausedFor = 700ms;
    std::this_thread::sleep_for(pausedFor);
    size_t during;
    {
        std::lock_guard lock(heard->mutex);
        during = heard->marks.size();
    }
    EXPECT_EQ(during, before);
    server_->continueSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1; }));
    drainMarks();
    std::lock_guard lock(heard->mutex);
    EXPECT_EQ(heard->continued, 1);
    EXPECT_TRUE(heard->success);
    EXPECT_EQ(heard->marks.size(), 13u);
    EXPECT_GT(heard->marks.size(), before);
}

// A client told of a pause may ask the server at once; the pause is told
// with the server free to answer it.
TEST_F(SpeechServerTest, APauseIsToldWithTheServerFreeToAnswer) {
    auto heard = std::make_shared<Heard>();
    auto request = makeSteadyRequest(u"I play chess and then I read a long book about the sea", heard);
    std::atomic<int> answered{-1};
    // Kept past the callback: a question still waiting there must not be
    // waited for inside it.
    std::future<bool> asked;
    std::atomic<bool> started{false};
    speech::TTSSpeechRequestObserver observer;
    observer.didStart = [&] { started = true; };
    observer.didPause = [&] {
        asked = std::async(std::launch::async, [&] { return TTSSpeechServerIsSpeechActiveForClient(server_, request); });
        if (asked.wait_for(20s) == std::future_status::ready) answered = asked.get() ? 1 : 0;
        std::lock_guard lock(heard->mutex);
        ++heard->paused;
        heard->changed.notify_all();
    };
    observer.didStop = [&](bool, std::optional<std::string>, std::optional<platform::Error>) {
        std::lock_guard lock(heard->mutex);
        ++heard->stops;
        heard->changed.notify_all();
    };
    request->setObserver(observer);
    server_->startSpeechRequest(request);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return started.load(); }, kWait));
    server_->pauseSpeechRequestAtMark(request, 0);
    ASSERT_TRUE(heard->waitFor([&] { return heard->paused == 1; }));
    EXPECT_EQ(answered.load(), 1);
    server_->stopSpeechRequestAtMark(request, 0);
    EXPECT_TRUE(heard->waitFor([&] { return heard->stops == 1; }));
}

// A mark already being told when the pause comes is told before the pause.
TEST_F(SpeechServerTest, AMarkUnderWayWhenThePauseComesIsToldBeforeIt) {
    auto heard = std::make_shared<Heard>();
    std::atomic<bool> inMark = false, pauseAsked = false;
    // The first mark is held while the pause is asked for, and a little
    // longer once the pause has been reported: long enough for a pause
    // that did not wait for it to be reported first.
    auto request = makeRequest(
        u"I play chess and then I read a long book about the sea", heard, {}, [&] {
            if (inMark.exchange(true)) return;
            EXPECT_TRUE(corvel::testing::waitUntil([&] { return pauseAsked.load(); }, kWait));
            heard->waitFor([&] { return heard->paused > 0; }, 200ms);
        });
    request->rate = 2.0f;
    server_->startSpeechRequest(request);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return inMark.load(); }, kWait));
    pauseAsked = true;
    server_->pauseSpeechRequestAtMark(request, 0);
    ASSERT_TRUE(heard->waitFor([&] { return heard->paused == 1; }));
    server_->stopSpeechRequestAtMark(request, 0);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1; }));
    std::lock_guard lock(heard->mutex);
    EXPECT_GE(heard->marksAtPause, 1u);
}

TEST_F(SpeechServerTest, AQueuedStopEndsAtOnceWithoutErrorAndAStopNowCutsTheSpokenOne) {
    auto first = std::make_shared<Heard>(), second = std::make_shared<Heard>();
    auto a = makeRequest(u"One two three four five six seven eight nine ten eleven twelve", first);
    auto b = makeRequest(u"Never spoken", second);
    server_->startSpeechRequest(a);
    server_->startSpeechRequest(b);
    ASSERT_TRUE(first->waitFor([&] { return first->started == 1; }));
    EXPECT_FALSE(TTSSpeechServerIsSpeechActiveForClient(server_, b));
    server_->stopSpeechRequestAtMark(b, 0);
    ASSERT_TRUE(second->waitFor([&] { return second->stops == 1; }, 1s));
    {
        std::lock_guard lock(second->mutex);
        EXPECT_FALSE(second->success);
        EXPECT_FALSE(second->error);
        EXPECT_FALSE(second->phonemes);
        EXPECT_EQ(second->started, 0);
    }
    server_->stopSpeechRequestAtMark(a, 0);
    ASSERT_TRUE(first->waitFor([&] { return first->stops == 1; }));
    std::lock_guard lock(first->mutex);
    EXPECT_FALSE(first->success);
    EXPECT_FALSE(first->error);
    // An unknown request changes nothing.
    server_->stopSpeechRequestAtMark(makeRequest(u"x", std::make_shared<Heard>()), 0);
    auto empty = std::make_shared<Heard>();
    server_->startSpeechRequest(makeRequest(u"", empty));
    ASSERT_TRUE(empty->waitFor([&] { return empty->stops == 1; }));
    std::lock_guard emptyLock(empty->mutex);
    EXPECT_TRUE(empty->success);
}

// A client told of the stop of its queued request may ask the server at
// once; the stop is told with the server free to answer it.
TEST_F(SpeechServerTest, AQueuedStopIsToldWithTheServerFreeToAnswer) {
    auto first = std::make_shared<Heard>(), second = std::make_shared<Heard>();
    auto a = makeRequest(u"One two three four five six seven eight nine ten eleven twelve", first);
    std::atomic<int> answered{-1};
    // Kept past the callback: a question still waiting there must not be
    // waited for inside it.
    std::future<bool> asked;
    auto b = makeRequest(u"Never spoken", second, [&] {
        asked = std::async(std::launch::async, [&] { return TTSSpeechServerIsSpeechActiveForClient(server_, a); });
        if (asked.wait_for(20s) == std::future_status::ready) answered = asked.get() ? 1 : 0;
    });
    server_->startSpeechRequest(a);
    server_->startSpeechRequest(b);
    ASSERT_TRUE(first->waitFor([&] { return first->started == 1; }));
    server_->stopSpeechRequestAtMark(b, 0);
    ASSERT_TRUE(second->waitFor([&] { return second->stops == 1; }));
    EXPECT_EQ(answered.load(), 1);
    server_->stopSpeechRequestAtMark(a, 0);
    EXPECT_TRUE(first->waitFor([&] { return first->stops == 1; }));
}

// The nonzero samples of a WAVE file, or -1 when it cannot be read.
sf_count_t soundingFrames(const std::string &path) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -1;
    std::vector<short> samples(static_cast<size_t>(info.frames));
    const sf_count_t read = sf_read_short(file, samples.data(), info.frames);
    sf_close(file);
    return read != info.frames ? -1 : std::count_if(samples.begin(), samples.end(), [](short s) { return s != 0; });
}

// A request queued behind another is spoken as the first was, through the
// shared audio session and through a session of the client's own.
TEST_F(SpeechServerTest, ARequestQueuedBehindAnotherIsSpokenWithItsStartMarksAndAudio) {
    for (const bool ownSession : {false, true}) {
        SCOPED_TRACE(ownSession ? "own session" : "shared session");
        auto first = std::make_shared<Heard>(), second = std::make_shared<Heard>();
        auto a = makeBriskRequest(u"Hello there", first);
        auto b = makeBriskRequest(u"I play chess", second);
        const std::string out = root_.path() + "/queued-" + std::to_string(ownSession) + ".wav";
        b->outputPath = out;
        for (const auto &r : {a, b}) {
            r->audioSessionIDIsValid = ownSession;
            r->audioSessionID = ownSession ? 77 : 0;
        }
        server_->startSpeechRequest(a);
        server_->startSpeechRequest(b);
        ASSERT_TRUE(second->waitFor([&] { return second->stops == 1; }));
        drainMarks();
        {
            std::lock_guard lock(first->mutex);
            EXPECT_EQ(first->started, 1);
            EXPECT_TRUE(first->success);
            EXPECT_EQ(first->marks.size(), 2u);
        }
        std::lock_guard lock(second->mutex);
        EXPECT_EQ(second->started, 1);
        EXPECT_TRUE(second->success);
        EXPECT_FALSE(second->error);
        EXPECT_EQ(second->marks, (std::vector<speech::TTSRange>{{0, 1}, {2, 4}, {7, 5}}));
        EXPECT_GE(second->stopTime, first->stopTime);
        EXPECT_GT(soundingFrames(out), 0);
    }
}

TEST_F(SpeechServerTest, ARequestQueuedWhenTheThreadIsToldToEndIsSpokenByANewOne) {
    auto first = std::make_shared<Heard>(), second = std::make_shared<Heard>();
    server_->startSpeechRequest(makeBriskRequest(u"Hello there", first));
    server_->startSpeechRequest(makeBriskRequest(u"Hello", second));
    ASSERT_TRUE(first->waitFor([&] { return first->started == 1; }));
    speech::TTSThreadRegistryTerminateAll();
    ASSERT_TRUE(second->waitFor([&] { return second->stops == 1; }));
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(first->stops, 1);
    EXPECT_TRUE(second->success);
    EXPECT_EQ(second->started, 1);
}

TEST_F(SpeechServerTest, ARequestStartedWhileTheThreadEndsWaitsForItAndTheNextThreadKeepsAnswering) {
    auto first = std::make_shared<Heard>(), second = std::make_shared<Heard>(), third = std::make_shared<Heard>();
    auto secondRequest = makeBriskRequest(u"Hello", second);
    TTSSpeechServer *server = server_.get();
    std::atomic<bool> startedWhileEnding = false, spokenBesideIt = false;
    // As the first request ends on a thread told to end, the next one is
    // started: no second thread may speak it while the first still runs.
    auto firstRequest = makeRequest(
        u"One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen", first,
        [&] {
            {
                std::lock_guard lock(TTSSpeechServerLock());
                TTSSpeechActiveContext *active = TTSSpeechServerActiveContext();
                if (!active || !active->terminate || !*active->terminate) return;
            }
            startedWhileEnding = true;
            server->startSpeechRequest(secondRequest);
            spokenBesideIt = second->waitFor([&] { return second->started == 1; }, 1s);
        });
    server_->startSpeechRequest(firstRequest);
    ASSERT_TRUE(first->waitFor([&] { return first->started == 1; }));
    speech::TTSThreadRegistryTerminateAll();
    ASSERT_TRUE(first->waitFor([&] { return first->stops == 1; }));
    ASSERT_TRUE(startedWhileEnding);
    EXPECT_FALSE(spokenBesideIt);
    ASSERT_TRUE(second->waitFor([&] { return second->stops == 1; }));
    {
        std::lock_guard lock(second->mutex);
        EXPECT_TRUE(second->success);
        EXPECT_FALSE(second->error);
    }
    // The new thread, idle, is woken for the next request.
    server_->startSpeechRequest(makeBriskRequest(u"Hello", third));
    ASSERT_TRUE(third->waitFor([&] { return third->stops == 1; }));
    std::lock_guard lock(third->mutex);
    EXPECT_TRUE(third->success);
    EXPECT_EQ(third->started, 1);
}

TEST_F(SpeechServerTest, APauseAtTheNextWordWaitsForAWordAndContinues) {
    auto heard = std::make_shared<Heard>();
    auto request = makeSteadyRequest(u"One two three four five six seven eight nine ten eleven twelve thirteen", heard);
    server_->startSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return heard->started == 1; }));
    server_->pauseSpeechRequestAtMark(request, 1);
    ASSERT_TRUE(heard->waitFor([&] { return heard->paused == 1; }));
    server_->continueSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1 && heard->marks.size() >= 13; }));
    std::lock_guard lock(heard->mutex);
    EXPECT_EQ(heard->continued, 1);
    EXPECT_TRUE(heard->success);
    EXPECT_EQ(heard->marks.size(), 13u);
}

TEST_F(SpeechServerTest, AContinueOfAnotherRequestLeavesThePausedOnesMarksHeld) {
    // The word-mark timer over a queue of the test's own, to look at it.
    auto queue = platform::dispatch::Queue::createSerial("notify-queue");
    server_->setWordCallbackTimer(TTSTimer::initWithDispatchQueue(queue));
    const auto timer = server_->wordCallbackTimer();
    auto heard = std::make_shared<Heard>(), other = std::make_shared<Heard>();
    auto spoken = makeSteadyRequest(u"I play chess and then I read a long book about the sea", heard);
    auto queued = makeBriskRequest(u"Hello", other);
    server_->startSpeechRequest(spoken);
    server_->startSpeechRequest(queued);
    ASSERT_TRUE(heard->waitFor([&] { return !heard->marks.empty(); }));
    server_->pauseSpeechRequestAtMark(spoken, 0);
    ASSERT_TRUE(heard->waitFor([&] { return heard->paused == 1; }));
    // Marks of words not yet heard: on a loaded machine the speech thread
    // may still be making them, and those it adds now are held too.
    size_t held = 0;
    corvel::testing::waitUntil([&] {
        queue->sync([&] { held = timer->queuedCount(); });
        return held > 0;
    }, 5s);
    server_->continueSpeechRequest(queued);
    bool armed = true;
    size_t after = 0;
    queue->sync([&] {
        armed = !timer->paused();
        after = timer->queuedCount();
    });
    EXPECT_FALSE(armed);
    EXPECT_GE(after, held) << "a held mark was told";
    server_->continueSpeechRequest(spoken);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1 && heard->marks.size() >= 13; }));
    ASSERT_TRUE(other->waitFor([&] { return other->stops == 1; }));
    drainMarks();
    std::lock_guard lock(heard->mutex);
    EXPECT_EQ(heard->continued, 1);
    EXPECT_TRUE(heard->success);
    EXPECT_EQ(heard->marks.size(), 13u);
}

// A pause at the next word that comes once no word is left cannot take: the
// request ends as it would have, and the marks of the next one still flow.
TEST_F(SpeechServerTest, APauseAtTheNextWordAsARequestEndsHoldsNoMarksOfTheNext) {
    auto first = std::make_shared<Heard>(), next = std::make_shared<Heard>();
    std::shared_ptr<TTSSpeechRequest> ending;
    ending = makeRequest(u"I play chess", first, [&] { server_->pauseSpeechRequestAtMark(ending, 1); });
    ending->rate = 4.0f;
    server_->startSpeechRequest(ending);
    ASSERT_TRUE(first->waitFor([&] { return first->stops == 1; }));
    server_->startSpeechRequest(makeBriskRequest(u"I read a book", next));
    ASSERT_TRUE(next->waitFor([&] { return next->stops == 1 && next->marks.size() >= 4; }));
    drainMarks();
    std::lock_guard lock(first->mutex);
    EXPECT_TRUE(first->success);
    EXPECT_EQ(first->paused, 0);
    EXPECT_EQ(first->marks.size(), 3u);
}

TEST_F(SpeechServerTest, AVoiceInstalledMakesTheIdleThreadRecreateTheEngine) {
    platform::log::MemorySink sink;
    auto first = std::make_shared<Heard>();
    server_->startSpeechRequest(makeBriskRequest(u"Hello", first));
    ASSERT_TRUE(first->waitFor([&] { return first->stops == 1; }));
    ASSERT_EQ(platform::notify::post(speech::kTTSVoiceResourceInstalledNotification), platform::notify::kStatusOK);
    ASSERT_TRUE(corvel::testing::waitUntil(
        [&] { return sink.contains("Re-initializing vocalizer engine because new voice was installed"); }, kWait));
    auto next = std::make_shared<Heard>();
    server_->startSpeechRequest(makeBriskRequest(u"I play chess", next));
    ASSERT_TRUE(next->waitFor([&] { return next->stops == 1 && next->marks.size() >= 3; }));
    std::lock_guard lock(next->mutex);
    EXPECT_TRUE(next->success);
}

TEST_F(SpeechServerTest, ANilTextIsIgnoredAndAnUnknownLanguageEndsWithAnError) {
    auto ignored = std::make_shared<Heard>();
    auto none = makeRequest(u"", ignored);
    none->text.reset();
    server_->startSpeechRequest(none);

    auto heard = std::make_shared<Heard>();
    auto request = makeBriskRequest(u"Bonjour", heard);
    request->languageCode = "xx-XX";
    server_->startSpeechRequest(request);
    ASSERT_TRUE(heard->waitFor([&] { return heard->stops == 1; }));
    {
        std::lock_guard lock(heard->mutex);
        EXPECT_TRUE(heard->success);
        ASSERT_TRUE(heard->error);
        EXPECT_EQ(heard->error->domain(), speech::kTTSErrorDomain);
        EXPECT_LE(heard->error->code(), -4000);
    }
    // The next request prepares the engine again.
    auto next = std::make_shared<Heard>();
    server_->startSpeechRequest(makeBriskRequest(u"Hello", next));
    ASSERT_TRUE(next->waitFor([&] { return next->stops == 1; }));
    std::lock_guard lock(next->mutex);
    EXPECT_TRUE(next->success);
    EXPECT_EQ(ignored->stops, 0);
}

TEST_F(SpeechServerTest, TheIdleSpeechThreadPausesThePlaybackOnceAndThenWaits) {
    platform::log::MemorySink sink;
    // After a spoken request the playback is paused once the thread has
    // been idle a while.
    auto spoken = std::make_shared<Heard>();
    server_->startSpeechRequest(makeBriskRequest(u"Hello", spoken));
    ASSERT_TRUE(spoken->waitFor([&] { return spoken->stops == 1; }));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return sink.contains("speech became idle - pausing"); }, kWait));
    // Idle, the thread waits for the next request rather than pausing again
    // and again: by the end of the next request it has paused only once.
    std::atomic<size_t> pauses{0};
    auto next = std::make_shared<Heard>();
    auto request = makeRequest(u"Hello", next, [&] { pauses = sink.count("speech became idle - pausing"); });
    // Pauses again and again would come while the thread is idle, before it
    // takes this request: how long it sounds adds nothing.
    request->rate = 4.0f;
    server_->startSpeechRequest(request);
    ASSERT_TRUE(next->waitFor([&] { return next->stops == 1; }));
    EXPECT_EQ(pauses.load(), 1u);
}

TEST_F(SpeechServerTest, AnAttributedTextIsSpokenEscapedAndOneThatCannotBeEscapedEndsWithItsError) {
    const speech::TTSAttributedString::Run play{{2, 4}, {{speech::kTTSSpeechTextClassAttribute, "word"}}};
    auto spoken = std::make_shared<Heard>();
    auto request = makeBriskRequest(u"", spoken);
    request->text.reset();
    request->attributedText = std::make_shared<speech::TTSAttributedString>();
    request->attributedText->string = u"I play chess";
    request->attributedText->runs = {play};
    server_->startSpeechRequest(request);

    auto broken = std::make_shared<Heard>();
    auto bad = makeBriskRequest(u"I play chess", broken);
    bad->attributedText = std::make_shared<speech::TTSAttributedString>(*request->attributedText);
    bad->attributedText->runs[0].range = {9, 4};
    server_->startSpeechRequest(bad);

    ASSERT_TRUE(broken->waitFor([&] { return broken->stops == 1; }));
    ASSERT_TRUE(spoken->waitFor([&] { return spoken->stops == 1 && spoken->marks.size() >= 3; }));
    std::lock_guard lock(spoken->mutex);
    std::lock_guard lock2(broken->mutex);
    EXPECT_TRUE(spoken->success);
    EXPECT_FALSE(spoken->error);
    EXPECT_EQ(spoken->started, 1);
    const std::vector<speech::TTSRange> words = {{0, 1}, {2, 4}, {7, 5}};
    EXPECT_EQ(spoken->marks, words);
    ASSERT_TRUE(broken->error);
    EXPECT_EQ(broken->error->domain(), speech::kTTSErrorDomain);
    EXPECT_EQ(broken->error->code(), kTTSErrorAttributedText);
    EXPECT_TRUE(broken->marks.empty());
}

TEST_F(SpeechServerTest, VoicesOfALanguageAndWhetherAVoiceIsOurs) {
    std::vector<std::shared_ptr<TTSSpeechVoice>> voices;
    server_->getVoicesForLanguageReply("en-US", [&](auto list) { voices = std::move(list); });
    ASSERT_EQ(voices.size(), 1u);
    auto ours = std::dynamic_pointer_cast<TTSTennorSpeechVoice>(voices[0]);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->name, "Ava");
    EXPECT_EQ(ours->identifier, "com.ovrin.ttsbundle.Ava-compact");
    EXPECT_EQ(ours->voiceType(), 1);
    EXPECT_TRUE(ours->isDefault());
    EXPECT_FALSE(ours->canBeDownloaded);
    EXPECT_TRUE(server_->isVoiceValid(ours));
    auto other = std::make_shared<TTSSpeechVoice>();
    other->identifier = "com.ovrin.other.Voice";
    EXPECT_FALSE(server_->isVoiceValid(other));
    EXPECT_TRUE(server_->canInitializeSpeech("en-US"));

    // Archived and copied, a voice keeps its kind and default mark.
    ours->setVoiceType(4);
    const auto archived = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(ours);
    ASSERT_TRUE(archived);
    auto back = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<TTSTennorSpeechVoice>(*archived);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->voiceType(), 4);
    EXPECT_TRUE(back->overrideDefault());
    EXPECT_EQ(back->name, "Ava");
    EXPECT_EQ(back->identifier, ours->identifier);
    EXPECT_EQ(ours->copy()->voiceType(), 4);
    EXPECT_TRUE(ours->copy()->isDefault());

    // Installed assets: a combined one gives two voices without "-ml".
    auto asset = std::make_shared<TTSVoiceAsset>();
    asset->name = "Zoe-ml";
    asset->identifier = "asset.zoe";
    asset->languages = {"en-US"};
    asset->voiceType = 3;
    asset->gender = 2;
    asset->isInstalled = true;
    speech::TTSVoiceAssetManager::sharedInstance().addAsset(asset, root_.path());
    auto absent = std::make_shared<TTSVoiceAsset>(*asset);
    absent->isInstalled = false;
    speech::TTSVoiceAssetManager::sharedInstance().addAsset(absent, root_.path());
    std::vector<std::shared_ptr<TTSSpeechVoice>> combined;
    server_->_handleLoadingCombinedVoicesLanguageCode(combined, "en-US");
    speech::TTSVoiceAssetManager::sharedInstance().removeAll();
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_EQ(combined[0]->name, "Zoe");
    EXPECT_EQ(combined[0]->footprint, 1);
    EXPECT_EQ(combined[1]->footprint, 2);
    EXPECT_EQ(combined[0]->identifier, "com.ovrin.ttsbundle.Zoe-ml-compact");
    EXPECT_TRUE(std::dynamic_pointer_cast<TTSTennorSpeechVoice>(combined[0])->isCombinedFootprint());
}

}  // namespace
}  // namespace accessibility
