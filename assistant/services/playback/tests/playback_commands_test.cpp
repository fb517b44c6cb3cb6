// The playback commands against the media service in process: the player's
// supported commands, statuses and language options are the control's.

#include "assistant/services/playback/playback_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/archive/value_objects.h"
#include "platform/assistant/now_playing_info.h"
#include "platform/assistant/reminder_objects.h"
#include "platform/ipc/listener.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/now_playing.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace assistant {
namespace {

namespace pa = platform::assistant;
namespace mr = platform::medialib;
using namespace std::chrono_literals;

// A missing code reads as 0, so success and a plain failure look alike here. Tests that must tell
// them apart also check the answer's class.
int64_t errorCodeOf(const Value &answer) {
    const Value *code = pa::VAProperty(answer, "errorCode");
    return code ? code->intValue() : 0;
}

class Playback : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service_.running());
        store_ = mr::NowPlayingStore::open();
        ASSERT_TRUE(store_);
    }
    // The timeout belongs to the process, not to the fixture, so it is put back for the tests that
    // follow.
    void TearDown() override { TPSetAnswerTimeout(10s); }

    // The list becomes the player's supported commands, which the lookup checks before a send:
    // {27, 28} allows both enabling and disabling, {28} only disabling.
    void play(std::vector<int32_t> commands) {
        mr::Playback p{"com.ovrin.Videos", "Videos", 77, true, 1.0, 0, 0, 0, std::move(commands)};
        ASSERT_TRUE(store_->play(p, {{9, true, "Film", "", "", 5400, {}}}));
    }

    template <typename Command>
    Value run(Value::Dictionary properties = {}) {
        auto command = std::make_shared<Command>();
        command->initWithDictionary(
            platform::archive::objectFromValue(pa::VADaxForm("Command", std::move(properties), "g")));
        std::promise<Value> answer;
        command->performValue([&answer](Value v) { answer.set_value(std::move(v)); });
        auto future = answer.get_future();
        // Far longer than the command's own 10 s wait, so a silent library shows up as the
        // command's failure. The string is returned only if the command never answers at all.
        if (future.wait_for(60s) != std::future_status::ready) return Value("no answer");
        return future.get();
    }
    const Value::Array &sent() {
        // The array lives in sent_, so a reference taken from it lasts only until the next call of
        // sent().
        sent_ = mr::MRPlayerSentCommands();
        return *sent_.asArray();
    }

    // The service is built on root_ and so must be declared after it. Members go in reverse order,
    // so the store is closed before the service, and the service before the directory.
    corvel::testing::TempRoot root_;
    mr::testing::InProcessMediaService service_{root_};
    std::unique_ptr<mr::NowPlayingStore> store_;
    Value sent_;
};

// Calls the mapping directly, with nothing playing. The pairs show that a status without a meaning
// is skipped and that later ones don't override the first hit.
TEST_F(Playback, StatusesMapToTheFirstThatMeansSomething) {
    struct Case {
        std::vector<uint32_t> statuses;
        int64_t code;  // 0: success
    } cases[] = {{{0}, 0},
                 {{}, 0},
                 {{3, 2}, pa::VANPCommandFailedErrorCode},
                 {{1, 10}, pa::VANPNoSuchContentErrorCode},
                 {{4, 10, 2}, pa::VANPVideoNothingPlayingErrorCode}};
    for (const Case &c : cases) {
        const Value answer = TPAnswerForStatuses(c.statuses);
        EXPECT_EQ(pa::VAClassOf(answer), c.code ? "CommandFailed" : "CommandSucceeded");
        EXPECT_EQ(errorCodeOf(answer), c.code);
    }
}

TEST_F(Playback, TurnOnSubtitlesSendsTheOptionAndAnswersThePlayersStatuses) {
    play({27, 28});
    EXPECT_EQ(pa::VAClassOf(run<TPVTurnOnSubtitles>({{"desiredOptionId", Value("sub-fr")}})), "CommandSucceeded");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].get("command")->intValue(), 27);
    const Value *data = sent()[0].get("options")->get(mr::kMRZerodEzevuzOptionLanguageOptionData);
    ASSERT_TRUE(data && data->asData());
    // Decoding the bytes that were sent checks the whole path, from the command's property to the
    // packed option.
    auto option = mr::MRLanguageOptionCreateFromExternalRepresentation(*data->asData());
    ASSERT_TRUE(option);
    EXPECT_EQ(option->type, 1);
    EXPECT_EQ(option->identifier, "sub-fr");

    // The player now reports a failure for a command it supports, so the code must come from the
    // reply's statuses and not from the lookup.
    ASSERT_TRUE(mr::MRPlayerSetCommandStatuses({1, 10}));
    EXPECT_EQ(errorCodeOf(run<TPVSetAudioTrack>({{"desiredOptionId", Value("en")}})), pa::VANPNoSuchContentErrorCode);
    // Back to a status that counts as success.
    ASSERT_TRUE(mr::MRPlayerSetCommandStatuses({0}));
}

TEST_F(Playback, EachSettingCommandSendsItsOption) {
    play({27, 28});
    struct Case {
        std::function<Value()> run;
        uint32_t command;
        int64_t type;
        // Turning subtitles off is the one row that is neither automatic nor identified: it
        // carries the type alone and goes out as 28.
        bool automatic, identified;
    } cases[] = {{[&] { return run<TPVSetDefaultAudioTrack>(); }, 27, 0, true, false},
                 {[&] { return run<TPVSetAudioTrack>({{"desiredOptionId", Value("a2")}}); }, 27, 0, false, true},
                 {[&] { return run<TPVTurnOffSubtitles>(); }, 28, 1, false, false},
                 {[&] { return run<TPVSetAutoSubtitles>(); }, 27, 1, true, false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(pa::VAClassOf(cases[i].run()), "CommandSucceeded") << i;
        // The player's list grows by one with each command, so the option of case i is at index i.
        ASSERT_EQ(sent().size(), i + 1);
        const Value &entry = sent()[i];
        EXPECT_EQ(entry.get("command")->intValue(), cases[i].command) << i;
        auto option = mr::MRLanguageOptionCreateFromExternalRepresentation(
            *entry.get("options")->get(mr::kMRZerodEzevuzOptionLanguageOptionData)->asData());
        ASSERT_TRUE(option) << i;
        EXPECT_EQ(option->type, cases[i].type) << i;
        EXPECT_EQ(option->automatic, cases[i].automatic) << i;
        EXPECT_EQ(option->identifier.has_value(), cases[i].identified) << i;
    }
}

TEST_F(Playback, UnsupportedCommandIsNotSentAndNothingPlayingFails) {
    // Turning subtitles on needs 27, which this player lacks, so the lookup answers and the send
    // is never reached.
    play({28});
    EXPECT_EQ(errorCodeOf(run<TPVTurnOnSubtitles>({{"desiredOptionId", Value("s")}})),
              pa::VANPCommandUnsupportedByAppErrorCode);
    EXPECT_TRUE(sent().empty());

    // Command 0 goes out without asking what the app supports.
    std::promise<Value> zero;
    TPZerodEzevuzSendCommandWithOptions(0, Value(), [&zero](const Value &v) { zero.set_value(v); });
    EXPECT_EQ(pa::VAClassOf(zero.get_future().get()), "CommandSucceeded");
    EXPECT_EQ(sent().size(), 1u);

    ASSERT_TRUE(store_->stop());
    std::promise<Value> nothing;
    // Command 0 skips the lookup, so this code can only come from the statuses of the reply; a
    // timeout would give the command-failed code instead.
    TPZerodEzevuzSendCommandWithOptions(0, Value(), [&nothing](const Value &v) { nothing.set_value(v); });
    EXPECT_EQ(errorCodeOf(nothing.get_future().get()), pa::VANPVideoNothingPlayingErrorCode);
}

TEST_F(Playback, ASettingCommandWithoutCompletionStillSends) {
    play({27});
    auto command = std::make_shared<TPVSetAutoSubtitles>();
    // Goes through the lookup and the send with an empty closure, which Once must accept without
    // calling it.
    command->performValue({});
    // With no answer to wait for, the test polls the player's list.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return sent().size() == 1; }, 60s));
}

TEST_F(Playback, OptionsOfWhatPlays) {
    play({27});
    mr::MRLanguageOption english{0, "en", "English", "en", false}, french{1, "fr", "Français", "fr", false};
    ASSERT_TRUE(mr::MRPlayerSetLanguageOptions({english, french}));
    // Both types come back in one answer, in the order they were set, so the French subtitles are
    // at index 1.
    const Value answer = run<TPVGetAudioTracksAndSubtitleOptions>();
    ASSERT_EQ(pa::VAClassOf(answer), pa::kVANPVideoGetAudioTracksAndSubtitleOptionsCompletedClass);
    const Value::Array &options = *pa::VAProperty(answer, "languageOptions")->asArray();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(pa::VAStringProperty(options[1], "identifier"), "fr");
    EXPECT_EQ(pa::VAStringProperty(options[1], "displayName"), "Français");

    ASSERT_TRUE(store_->stop());
    // With the player stopped there are no options, so the error decides and gives the
    // nothing-playing code.
    EXPECT_EQ(errorCodeOf(run<TPVGetAudioTracksAndSubtitleOptions>()), pa::VANPVideoNothingPlayingErrorCode);
    // Playing without options is a plain failure.
    play({27});
    const Value plain = run<TPVGetAudioTracksAndSubtitleOptions>();
    EXPECT_EQ(pa::VAClassOf(plain), "CommandFailed");
    EXPECT_EQ(errorCodeOf(plain), 0);
}

TEST(PlaybackErrors, AnotherErrorIsAPlainFailure) {
    // The number 27 is the no-app error in the framework's domain, as the second check shows.
    // Under another domain it must not be taken for that. The empty information holds no options,
    // so the error is reached.
    const Value answer = TPAnswerForNowPlayingInfo(Value(), platform::Error::make("elsewhere", 27, "x"));
    EXPECT_EQ(pa::VAClassOf(answer), "CommandFailed");
    EXPECT_EQ(errorCodeOf(answer), 0);
    EXPECT_EQ(errorCodeOf(TPAnswerForNowPlayingInfo(
                  Value(), platform::Error::make(mr::kMRZerodEzevuzFrameworkErrorDomain, 27, "nothing"))),
              pa::VANPVideoNothingPlayingErrorCode);
}

// A media service that takes requests and never answers: the command gives
// up after its own wait, well before the library's.
TEST(PlaybackErrors, ASilentMediaServiceFailsTheCommandInTime) {
    corvel::testing::TempRoot root;
    // The policy names the running test binary by its real path, which gives this process both
    // media entitlements.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(), mr::testing::bothMediaEntitlements()}}));
    auto listener = platform::ipc::Listener::create(mr::kServiceName, nullptr);
    ASSERT_TRUE(listener);
    std::mutex mutex;
    std::vector<std::shared_ptr<platform::ipc::Connection>> peers;
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // Requests are taken and dropped. Keeping each peer in the list holds its connection open,
        // so the client sees silence and not a disconnect.
        event.peer->setEventHandler([](const Value &) {});
        event.peer->activate();
        // The handler may run on another thread than the test body, which reads the list at the
        // end.
        std::lock_guard lock(mutex);
        peers.push_back(event.peer);
    });
    listener->activate();

    TPSetAnswerTimeout(200ms);
    std::promise<Value> answer;
    const auto start = std::chrono::steady_clock::now();
    // Not initialised with a dictionary, so the identifier is empty. That doesn't matter here, as
    // the supported-commands lookup already gets no reply.
    auto command = std::make_shared<TPVTurnOnSubtitles>();
    command->performValue([&answer](Value v) { answer.set_value(std::move(v)); });
    const Value got = answer.get_future().get();
    // The bound lies under the default 10 s, so passing it shows that the 200 ms setting took
    // effect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(errorCodeOf(got), pa::VANPCommandFailedErrorCode);
    // This test doesn't use the Playback fixture, so it restores the timeout itself.
    TPSetAnswerTimeout(10s);

    // The library's own wait ends with the peers.
    listener->cancel();
    std::lock_guard lock(mutex);
    for (auto &peer : peers) peer->cancel();
}

}  // namespace
}  // namespace assistant
