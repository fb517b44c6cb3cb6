// corvel-speechd as its clients meet it: the launcher starts it with
// VoiceRenderPlugin loaded and the voices under the root; an entitled client
// speaks with word marks in its own text and a WAVE file in its folder,
// hears a request queued behind another as it heard the first, stops at the
// next word, pauses and continues, stops a queued request, pauses a queued
// request without holding the spoken one's word marks; a
// client killed mid-speech leaves the service to the next one; a client
// without the entitlement, or naming a file outside its folder, is refused.

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/speech/speech_service.h"
#include "tests/support/launched_system.h"
#include "tests/support/by_hand.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace runtime = platform::runtime;
namespace speech = platform::speech;
using runtime::Id;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;
// The fastest pace a request may ask, for cases about what is spoken and
// marked, not about how long it sounds nor about what reaches a request
// while it speaks (a pause or stop must find it still speaking).
constexpr double kBriskRate = 4.0;
// Twice the normal pace, for a case that pauses a request while it speaks
// (its text still sounds for well over a second) and for the WAVE file's.
constexpr double kSteadyRate = 2.0;
// Set in the child that speaks until it is killed.
constexpr const char *kChildMarker = "SPEECHD_E2E_CHILD_MARKER";

// Boxes a plain integer the way requests and control messages carry it; integer below undoes it on
// the way back.
Id number(int64_t n) { return std::make_shared<runtime::QFNumber>(n); }
Id string(const std::string &s) { return std::make_shared<runtime::QFString>(s); }
// Anything that is not a number comes out as -1, which matches no request id used here, nor the
// success value 1, nor the error code 0, so a callback with a wrongly typed argument fails the
// checks instead of passing for a good one.
int64_t integer(const Id &o) {
    auto n = runtime::cast<runtime::QFNumber>(o);
    return n ? n->integerValue() : -1;
}

struct Mark {
    int64_t id, location, length;
};

// What the client hears, by request.
struct Heard {
    // Guards all the fields below. The connection's callbacks fill them while the test's thread
    // waits or reads, so a test takes this lock before it looks at them outside waitFor.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts rather than flags, so that a callback delivered twice shows up as 2 where a test
    // expects 1.
    std::map<int64_t, int> started, paused, continued;
    std::vector<Mark> marks;
    struct Stop {
        bool success;
        int64_t code;
        bool phonemes;
    };
    // An entry exists once the request has stopped, so waits ask count(id). Indexing a missing id
    // would insert a zeroed entry, which later reads as a stop that did not succeed.
    std::map<int64_t, Stop> stops;

    // Runs done with the mutex held, so done must not lock it again. The lock is released on
    // return, and a caller that goes on to read the fields takes it anew. False means that done
    // still failed after kWait.
    bool waitFor(const std::function<bool()> &done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, done);
    }
    // Takes no lock, because it is called from waitFor's conditions, where the mutex is already
    // held and cannot be taken twice. Marks keep the order of their arrival, and repeated ones are
    // kept.
    std::vector<std::pair<int64_t, int64_t>> marksOf(int64_t id) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto &m : marks)
            if (m.id == id) out.emplace_back(m.location, m.length);
        return out;
    }
};

// The object a client exports to the service. It turns the callbacks into entries in Heard and
// wakes whoever waits on them; it judges nothing itself.
class SpeechClientRecorder : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SpeechClientRecorder, runtime::QFObject)
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();

    template <class F>
    void note(F change) {
        // The change and the wake-up happen under one lock. A waiter thus cannot test its
        // condition, miss the change and then sleep through the notification.
        std::lock_guard lock(heard->mutex);
        change(*heard);
        heard->changed.notify_all();
    }
    void didStart(Id id) { note([&](Heard &h) { ++h.started[integer(id)]; }); }
    // The second argument, the kind of mark, is ignored, so marks of whatever kind land in one
    // list and would show in the counts the tests compare.
    void mark(Id id, Id, Id location, Id length) {
        note([&](Heard &h) { h.marks.push_back({integer(id), integer(location), integer(length)}); });
    }
    void didPause(Id id) { note([&](Heard &h) { ++h.paused[integer(id)]; }); }
    void didContinue(Id id) { note([&](Heard &h) { ++h.continued[integer(id)]; }); }
    void didStop(Id id, Id success, Id phonemes, Id code) {
        note([&](Heard &h) {
            // Only a boxed 1 counts as success. Of the phonemes just their presence is kept, since
            // the tests ask only whether a string came.
            h.stops[integer(id)] = {integer(success) == 1, integer(code), runtime::cast<runtime::QFString>(phonemes) != nullptr};
        });
    }
};

// Binds the selectors the service sends to the methods above. A selector has one colon for each
// argument, so a method's parameter count has to follow it: speechRequest:mark:didStartAt:length:
// has four, as mark does.
PLATFORM_RUNTIME_REGISTER(SpeechClientRecorder) {
    c.method<&SpeechClientRecorder::didStart>("speechRequestDidStart:");
    c.method<&SpeechClientRecorder::mark>("speechRequest:mark:didStartAt:length:");
    c.method<&SpeechClientRecorder::didPause>("speechRequestDidPause:");
    c.method<&SpeechClientRecorder::didContinue>("speechRequestDidContinue:");
    c.method<&SpeechClientRecorder::didStop>("speechRequest:didStopWithSuccess:phonemes:errorCode:");
    c.conformsTo(speech::kSpeechServiceClientProtocol);
}

// A client of the service: its connection and what it hears.
struct Client {
    std::shared_ptr<platform::proxy::Connection> connection;
    std::shared_ptr<SpeechClientRecorder> recorder = std::make_shared<SpeechClientRecorder>();

    // The interfaces and the recorder are set before resume, so that the connection does not go
    // live without a place to deliver its callbacks.
    Client() {
        connection = platform::proxy::Connection::createWithServiceName(speech::kSpeechServiceName);
        connection->setRemoteObjectInterface(speech::TTSSpeechServiceRemoteInterface());
        connection->setExportedInterface(speech::TTSSpeechServiceClientInterface());
        connection->setExportedObject(recorder);
        connection->resume();
    }
    // The tests declare their lock after the client, so it is released before this runs, and a
    // callback still in progress can finish.
    ~Client() { connection->invalidate(); }
    Heard &heard() { return *recorder->heard; }
    // The pace every request asks, when set (multiples of the normal one).
    std::optional<double> rate;

    // The reply's first value, or none when the call failed.
    std::optional<Id> call(const char *selector, std::vector<Id> arguments) {
        // These locals are shared with the reply handler, which may run on another thread; the
        // wait below keeps them alive until the answer has come.
        std::mutex mutex;
        std::condition_variable changed;
        // Two levels tell three states apart: the outer one empty is no answer yet, the inner one
        // empty is a failed call, and both filled is a value.
        std::optional<std::optional<Id>> result;
        connection->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), std::move(arguments),
            [&](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                std::lock_guard lock(mutex);
                // Both branches are an optional<Id>, so the assignment fills the outer level even
                // for a failure. A bare nullopt would leave it empty and the wait would run to its
                // limit.
                result = error || results.empty() ? std::optional<Id>() : std::optional<Id>(results[0]);
                changed.notify_all();
            });
        std::unique_lock lock(mutex);
        // A call without an answer fails the test here and also returns none. A refusal that a
        // test expects must therefore really arrive; silence does not pass for it.
        EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return result.has_value(); })) << selector;
        return result.value_or(std::nullopt);
    }
    bool speak(int64_t id, const std::string &text, std::optional<std::string> outputPath = std::nullopt,
               const std::string &language = "en-US") {
        // The output path and the rate are added only when set, so a plain request leaves both
        // keys out and the service applies its own defaults.
        runtime::QFDictionary::Entries e{{"id", number(id)}, {"text", string(text)}, {"language", string(language)}};
        if (outputPath) e["outputPath"] = string(*outputPath);
        if (rate) e["rate"] = std::make_shared<runtime::QFNumber>(*rate);
        const auto accepted = call("startSpeechRequest:reply:", {std::make_shared<runtime::QFDictionary>(std::move(e))});
        // Accepted means queued, not spoken: the reply comes before the speech ends. A failed call
        // and any reply other than 1 both count as refused.
        return accepted && integer(*accepted) == 1;
    }
    // The text with each (location, length) run marked as one class of text.
    bool speakAttributed(int64_t id, const std::string &text, const std::vector<std::pair<int64_t, int64_t>> &runs) {
        // A run such as {2, 4} becomes a dictionary with location 2, length 4 and the text class
        // attribute "word". The runs go out unchecked, so that a test can send one that does not
        // fit its text.
        std::vector<Id> items;
        for (const auto &[location, length] : runs)
            items.push_back(std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
                {"location", number(location)},
                {"length", number(length)},
                {"attributes", std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
                                   {speech::kTTSSpeechTextClassAttribute, string("word")}})}}));
        auto attributed = std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
            {"string", string(text)}, {"runs", std::make_shared<runtime::QFArray>(std::move(items))}});
        // The text travels under attributedText here and the plain text key is absent, so the
        // service has to take its words from the attributed form.
        runtime::QFDictionary::Entries e{{"id", number(id)}, {"attributedText", attributed}, {"language", string("en-US")}};
        if (rate) e["rate"] = std::make_shared<runtime::QFNumber>(*rate);
        const auto accepted = call("startSpeechRequest:reply:", {std::make_shared<runtime::QFDictionary>(std::move(e))});
        return accepted && integer(*accepted) == 1;
    }
    // No reply is asked for, so the effect of a stop, pause or continue can be seen only through
    // the recorder's callbacks.
    void send(const char *selector, std::vector<Id> arguments) {
        connection->remoteObjectProxy()->call(runtime::selector(selector), std::move(arguments));
    }
};

// The folder follows from this program's canonical path, the same path grant writes into the
// policy. It is a path inside the test root's view of the file system: requests carry it as it is,
// while the tests open files through root_.resolve.
std::string ownOutputFolder() {
    return *speech::speechOutputFolderForProgram(fs::canonical("/proc/self/exe").string());
}

// Seventeen words, which the stop case relies on: fewer than 17 marks shows that the speech was
// cut short.
const std::string kLong =
    "One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen";

class SpeechdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy, the bundle, the voices and the launch description are all in place before
        // the launcher starts, so the daemon finds them from its first moment.
        grant(true);
        const fs::path installed = root_.resolve("/System/Library/Speech/Services/VoiceRenderPlugin.bundle");
        // A recursive copy makes the target folder but not its parents, so those have to exist
        // first.
        fs::create_directories(installed.parent_path());
        fs::copy(VOICERENDER_BUNDLE, installed, fs::copy_options::recursive);
        // Merges the shipped voices into the System folder that the bundle's copy has already
        // made; hence the option to overwrite what exists.
        fs::copy(std::string(DELIVERABLES_DIR) + "/corvel-speechd/root/System", root_.resolve("/System"),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "corvel-speechd", std::string(DELIVERABLES_DIR) + "/corvel-speechd/launch.plist", SPEECHD_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        const std::string socket = platform::paths::runtimeDir() + "/" + speech::kSpeechServiceName;
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait)) << readFile(log_);
        // The daemon says when it serves.
        ASSERT_TRUE(waitUntil([&] { return readFile(log_).find("Serving") != std::string::npos; }, kWait))
            << readFile(log_);
    }
    void TearDown() override {
        // Test bodies have ended by now, so their clients are already disconnected when the
        // launcher is told to stop.
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    // Rewrites the policy with one entry, this program's. The entry goes by executable path, so
    // the child process of the killed-client case, which runs the same program, has the same
    // right.
    void grant(bool entitled) {
        Value::Dictionary mine;
        mine[speech::kSpeechServiceClientEntitlement] = Value(entitled);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }

    // Declared first and so destroyed last: the root outlives the launcher's handle.
    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string log_;
};

TEST_F(SpeechdE2ETest, AnEntitledClientSpeaksWithWordMarksAndAWaveFileInItsFolder) {
    Client client;
    // At twice the normal pace the file still holds well over the quarter
    // second it is held to below.
    client.rate = kSteadyRate;
    const std::string path = ownOutputFolder() + "/chess.wav";
    ASSERT_TRUE(client.speak(1, "I play chess", path));
    Heard &h = client.heard();
    // The stop and the marks are both waited for, so the case does not depend on which of them
    // arrives last.
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(1) && h.marksOf(1).size() >= 3; })) << readFile(log_);
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.started[1], 1);
    EXPECT_TRUE(h.stops[1].success);
    EXPECT_EQ(h.stops[1].code, 0);
    // The offsets count the spaces: "I" is at 0, "play" at 2 after the space at 1, and "chess" at
    // 7 after the space at 6.
    EXPECT_EQ(h.marksOf(1), (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {2, 4}, {7, 5}}));

    SF_INFO info{};
    SNDFILE *file = sf_open(root_.resolve(path).c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    // A quarter of a second at 22050 frames a second; the integer division gives 5512, so the file
    // needs at least 5513 frames.
    EXPECT_GT(info.frames, 22050 / 4);
    std::vector<short> samples(static_cast<size_t>(info.frames));
    // The call counts single samples, which equals frames here only because the file has one
    // channel.
    EXPECT_EQ(sf_read_short(file, samples.data(), info.frames), info.frames);
    // A file of the right length could still be silent, so at least one sample must differ from
    // zero.
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](short s) { return s != 0; }));
    sf_close(file);
}

TEST_F(SpeechdE2ETest, ARequestQueuedBehindAnotherIsHeardAsTheFirstWas) {
    Client client;
    client.rate = kBriskRate;
    Heard &h = client.heard();
    const std::string path = ownOutputFolder() + "/queued.wav";
    ASSERT_TRUE(client.speak(1, "Hello there"));
    // The first speak returned at acceptance, so this request arrives while "Hello there" is still
    // being handled and has to wait its turn.
    ASSERT_TRUE(client.speak(2, "I play chess", path));
    // Only the second request is waited for. Had the first not stopped, stops[1] below would be a
    // fresh zeroed entry and its success check would fail.
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(2) && h.marksOf(2).size() >= 3; })) << readFile(log_);
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.started[1], 1);
    EXPECT_TRUE(h.stops[1].success);
    EXPECT_EQ(h.started[2], 1);
    EXPECT_TRUE(h.stops[2].success);
    EXPECT_EQ(h.stops[2].code, 0);
    EXPECT_EQ(h.marksOf(2), (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {2, 4}, {7, 5}}));
    // Every mark of the first request comes before any of the second.
    ASSERT_FALSE(h.marks.empty());
    // From the first mark of request 2 onwards none may belong to request 1: ids in the order 1,
    // 1, 2, 2, 2 pass, while 1, 2, 1 fails.
    const auto firstOfSecond = std::find_if(h.marks.begin(), h.marks.end(), [](const Mark &m) { return m.id == 2; });
    EXPECT_TRUE(std::none_of(firstOfSecond, h.marks.end(), [](const Mark &m) { return m.id == 1; }));

    SF_INFO info{};
    SNDFILE *file = sf_open(root_.resolve(path).c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<size_t>(info.frames));
    EXPECT_EQ(sf_read_short(file, samples.data(), info.frames), info.frames);
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](short s) { return s != 0; }));
    sf_close(file);
}

TEST_F(SpeechdE2ETest, AStopAtTheNextWordEndsUnsuccessfulAndAQueuedStopAtOnce) {
    Client client;
    Heard &h = client.heard();
    // No rate is set, so the text sounds at the normal pace and is still going when both stops are
    // sent.
    ASSERT_TRUE(client.speak(1, kLong));
    ASSERT_TRUE(client.speak(2, "Never heard"));
    // The first mark proves that request 1 is being spoken, which leaves request 2 in the queue
    // when its stop goes out.
    ASSERT_TRUE(h.waitFor([&] { return !h.marksOf(1).empty(); })) << readFile(log_);
    client.send("stopSpeechRequest:atMark:", {number(2), number(0)});
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(2) > 0; }));
    {
        // A scope of its own, because the next waitFor locks the same mutex and would hang if this
        // lock were still held.
        std::lock_guard lock(h.mutex);
        EXPECT_FALSE(h.stops[2].success);
        EXPECT_EQ(h.stops[2].code, 0);
        EXPECT_FALSE(h.stops[2].phonemes);
        // The queued request ends without having started, and its stop must not end the one being
        // spoken.
        EXPECT_EQ(h.started.count(2), 0u);
        EXPECT_EQ(h.stops.count(1), 0u);
    }
    client.send("stopSpeechRequest:atMark:", {number(1), number(1)});
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(1) > 0; }));
    std::lock_guard lock(h.mutex);
    EXPECT_FALSE(h.stops[1].success);
    EXPECT_EQ(h.stops[1].code, 0);
    // All seventeen words would give seventeen marks; fewer means that the stop took effect before
    // the end of the text.
    EXPECT_LT(h.marksOf(1).size(), 17u);
}

TEST_F(SpeechdE2ETest, PauseAndContinueAreReportedAndEveryWordIsStillMarked) {
    Client client;
    client.rate = kSteadyRate;
    Heard &h = client.heard();
    // Thirteen words, one mark for each, which is where the 13 below comes from.
    ASSERT_TRUE(client.speak(1, "I play chess and then I read a long book about the sea"));
    ASSERT_TRUE(h.waitFor([&] { return !h.marksOf(1).empty(); })) << readFile(log_);
    client.send("pauseSpeechRequest:atMark:", {number(1), number(0)});
    // Waiting for the pause to be reported keeps the continue from being sent before there is a
    // pause to end.
    ASSERT_TRUE(h.waitFor([&] { return h.paused[1] == 1; }));
    client.send("continueSpeechRequest:", {number(1)});
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(1) && h.marksOf(1).size() >= 13; }));
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.continued[1], 1);
    EXPECT_TRUE(h.stops[1].success);
    // The wait accepts 13 or more, and this check wants exactly 13, so a word marked a second time
    // after the continue is caught.
    EXPECT_EQ(h.marksOf(1).size(), 13u);
}

TEST_F(SpeechdE2ETest, APauseOfAQueuedRequestLeavesTheSpokenOneMarked) {
    Client client;
    client.rate = kBriskRate;
    Heard &h = client.heard();
    // Ten words, about 0.8 s: the pause goes out at the first mark, so it
    // still comes while this request is spoken and has marks to tell.
    ASSERT_TRUE(client.speak(1, "One two three four five six seven eight nine ten"));
    ASSERT_TRUE(client.speak(2, "I play chess"));
    ASSERT_TRUE(h.waitFor([&] { return !h.marksOf(1).empty(); })) << readFile(log_);
    client.send("pauseSpeechRequest:atMark:", {number(2), number(0)});
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(1) && h.marksOf(1).size() >= 10; })) << readFile(log_);
    // No continue is sent, yet request 2 has to end as well. How it ends is not checked, only that
    // neither request was reported as paused.
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(2) > 0; })) << readFile(log_);
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(h.stops[1].success);
    EXPECT_EQ(h.paused.count(1), 0u);
    EXPECT_EQ(h.paused.count(2), 0u);
    EXPECT_EQ(h.marksOf(1).size(), 10u);
}

TEST_F(SpeechdE2ETest, AClientKilledMidSpeechSparesTheNextOne) {
    const std::string marker = root_.path() + "/child-started";
    // Runs this same program again with just the child case. That case is disabled so that
    // ordinary runs skip it, hence the second flag.
    ChildProcess child = ChildProcess::start(fs::canonical("/proc/self/exe").string(),
                                             {"--gtest_filter=SpeechdChild.DISABLED_SpeaksUntilKilled",
                                              "--gtest_also_run_disabled_tests"},
                                             {{kChildMarker, marker}});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }, kWait)) << readFile(log_);
    // SIGKILL cannot be handled, so the child gets no chance to invalidate its connection and the
    // service has to notice the loss by itself.
    child.signal(SIGKILL);
    child.wait(20s);

    Client client;
    client.rate = kBriskRate;
    Heard &h = client.heard();
    ASSERT_TRUE(client.speak(7, "I play chess"));
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(7) > 0; })) << readFile(log_);
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(h.stops[7].success);
    // Only the stop was waited for, so this also asks that the three marks have come by the time
    // the stop is seen.
    EXPECT_EQ(h.marksOf(7).size(), 3u) << readFile(log_);
}

TEST_F(SpeechdE2ETest, EveryShippedVoiceSpeaksAndIsListed) {
    Client client;
    client.rate = kBriskRate;
    Heard &h = client.heard();
    int64_t id = 100;
    std::vector<std::string> languages;
    // The languages are the folder names of the shipped voices, so a voice added there is covered
    // without a change here.
    for (const auto &entry : fs::directory_iterator(std::string(DELIVERABLES_DIR) + "/corvel-speechd/root/System/Library/Speech/Voices"))
        languages.push_back(entry.path().filename().string());
    // With no voices the loop below would check nothing and the case would pass.
    ASSERT_FALSE(languages.empty());
    for (const auto &language : languages) {
        // A new id for each language, from 101 on, so that the stop of an earlier voice cannot
        // satisfy the wait for this one.
        const int64_t mine = ++id;
        // One word makes the voice load, speak and end as any text does.
        ASSERT_TRUE(client.speak(mine, "1", std::nullopt, language)) << language;
        ASSERT_TRUE(h.waitFor([&] { return h.stops.count(mine) > 0; })) << language << readFile(log_);
        {
            // The lock ends with this block, before the next turn of the loop waits on the same
            // mutex.
            std::lock_guard lock(h.mutex);
            EXPECT_TRUE(h.stops[mine].success) << language;
            EXPECT_EQ(h.stops[mine].code, 0) << language;
            EXPECT_EQ(h.started[mine], 1) << language;
        }
        const auto voices = client.call("getVoicesForLanguage:reply:", {string(language)});
        ASSERT_TRUE(voices);
        auto list = runtime::cast<runtime::QFArray>(*voices);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->count(), 1u) << language;
        auto voice = runtime::cast<runtime::QFDictionary>(list->objectAtIndex(0));
        ASSERT_TRUE(voice);
        auto identifier = runtime::cast<runtime::QFString>(voice->objectForKey("identifier"));
        ASSERT_TRUE(identifier);
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(identifier->string().rfind("com.ovrin.ttsbundle.", 0), 0u) << identifier->string();
    }
}

TEST_F(SpeechdE2ETest, AnAttributedTextIsSpokenAndOneWithARunOutsideItsTextRefused) {
    Client client;
    client.rate = kBriskRate;
    // The text has 12 characters and the run ends at 9 + 4 = 13, one past the end.
    EXPECT_FALSE(client.speakAttributed(1, "I play chess", {{9, 4}}));
    // One byte over the limit and without runs, so the length alone is the reason to refuse it.
    EXPECT_FALSE(client.speakAttributed(2, std::string(speech::kMaxServiceTextBytes + 1, 'a'), {}));
    ASSERT_TRUE(client.speakAttributed(3, "I play chess", {{2, 4}}));
    Heard &h = client.heard();
    ASSERT_TRUE(h.waitFor([&] { return h.stops.count(3) && h.marksOf(3).size() >= 3; })) << readFile(log_);
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.started[3], 1);
    EXPECT_TRUE(h.stops[3].success);
    EXPECT_EQ(h.stops[3].code, 0);
    // Marks are in the client's own text, not the escaped one.
    EXPECT_EQ(h.marksOf(3), (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {2, 4}, {7, 5}}));
    // A refused request must not be followed by a stop callback either; the refusal in the reply
    // is all the client gets.
    EXPECT_FALSE(h.stops.count(1) || h.stops.count(2));
}

TEST_F(SpeechdE2ETest, AFileOutsideTheClientsFolderAndAnUnentitledClientAreRefused) {
    {
        Client client;
        client.rate = kBriskRate;
        EXPECT_FALSE(client.speak(1, "Hello", "/var/mobile/Library/Preferences/victim.wav"));
        // This path begins with the client's own folder and leaves it through "..", so comparing
        // prefixes of the raw string would let it pass.
        EXPECT_FALSE(client.speak(2, "Hello", ownOutputFolder() + "/../other/x.wav"));
        // The folder itself, with no file name after it.
        EXPECT_FALSE(client.speak(3, "Hello", ownOutputFolder() + "/"));
        EXPECT_FALSE(client.speak(4, std::string(speech::kMaxServiceTextBytes + 1, 'a')));
        // The bytes FF and FE do not occur in UTF-8, so this is not valid text.
        EXPECT_FALSE(client.speak(5, "\xff\xfe"));
        // A link in the folder is not written through.
        const std::string folder = root_.resolve(ownOutputFolder());
        // The requests so far were refused, so nothing has made the folder yet and the link needs
        // it.
        fs::create_directories(folder);
        const std::string victim = root_.path() + "/victim";
        std::ofstream(victim) << "keep";
        fs::create_symlink(victim, folder + "/link.wav");
        // The path itself lies within the folder, so the request is accepted. What matters is the
        // file behind the link, which is read only after the request has stopped.
        ASSERT_TRUE(client.speak(6, "Hello", ownOutputFolder() + "/link.wav"));
        Heard &h = client.heard();
        ASSERT_TRUE(h.waitFor([&] { return h.stops.count(6) > 0; }));
        EXPECT_EQ(readFile(victim), "keep");
    }
    // The policy changes while the daemon is running, so the next client has to be judged by the
    // new one.
    grant(false);
    Client refused;
    // Even a reply of "not active" would be a value and fail this; only an error or an empty reply
    // counts as the refusal.
    EXPECT_FALSE(refused.call("getSpeechIsActiveReply:", {}));
}

// Run by AClientKilledMidSpeechSparesTheNextOne in a process of its own.
TEST(SpeechdChild, DISABLED_SpeaksUntilKilled) {
    const char *marker = std::getenv(kChildMarker);
    // Without the marker's path, as when someone runs the disabled cases directly, it fails at
    // once instead of speaking on.
    ASSERT_TRUE(marker);
    Client client;
    // Fifty-one words at the normal pace, so that the kill finds the speech still under way.
    ASSERT_TRUE(client.speak(1, kLong + " " + kLong + " " + kLong));
    Heard &h = client.heard();
    ASSERT_TRUE(h.waitFor([&] { return h.started[1] > 0; }));
    // Written only after the start was heard, because the parent kills this process as soon as the
    // file exists.
    std::ofstream(marker) << "speaking";
    // Until the test kills it.
    h.waitFor([] { return false; });
    // The condition is never true, so each wait lasts the full 60 seconds. Two of them outlast the
    // parent's own 60 second wait for the marker, and after that the child ends by itself.
    h.waitFor([] { return false; });
}

// Run by hand with no bundle named, the speech daemon is bad use, as its
// usage says: it prints the usage and ends, neither crashing nor serving.
TEST(SpeechdByHand, WithoutABundleItPrintsTheUsageAndEnds) {
    corvel::testing::TempRoot root;
    // Two ways to leave out the bundle: no arguments at all, and an allowed folder with nothing
    // after it.
    for (const auto &run : corvel::testing::runByHand(SPEECHD_PATH, {{}, {"--allow", "/System/Library/Speech/Services"}}, root.path())) {
        EXPECT_FALSE(run.keptRunning) << run.output;
        // An exit status of 2 is asked for, so a crash by a signal or an ordinary success both
        // fail.
        EXPECT_TRUE(run.endedWith(2)) << (run.status ? *run.status : -1) << "\n" << run.output;
        EXPECT_NE(run.output.find("usage: corvel-speechd --allow FOLDER BUNDLE"), std::string::npos) << run.output;
    }
}

}  // namespace
