/*
 * Turns audio-track and subtitle commands into media-remote requests, and each reply into one
 * assistant answer. A setting command builds a language option, which is packed into an options
 * dictionary, checked against the commands the playing app supports, sent, and answered from the
 * reply's statuses. The read command asks for the now-playing information instead and answers with
 * its language options. Each request runs under a Once, which races the library's reply against a
 * timer. The length of that timer is shared by all commands.
 */
#include "assistant/services/playback/playback_commands.h"

#include <atomic>
#include <memory>

#include "platform/archive/value_objects.h"
#include "platform/assistant/now_playing_info.h"
#include "platform/assistant/reminder_objects.h"
#include "platform/log/log.h"

namespace assistant {

namespace pa = platform::assistant;
namespace mr = platform::medialib;

namespace {

constexpr int64_t kAudio = 0, kSubtitles = 1;

// Read when a wait starts, so a new value leaves waits already running as they are. Atomic because
// commands may start on different threads.
std::atomic<int64_t> answerTimeoutMs{10000};

const platform::log::Handle &playbackLog() {
    // Never deleted, so a timer that fires while the process exits can still log.
    static const auto *h = new platform::log::Handle("com.ovrin.assistant.playback", "Commands");
    return *h;
}

Value failedWith(int64_t code) { return pa::VACommandFailed::withErrorCode(code).dictionary(); }

// Answers once: with what the library answers, or with the failure once
// the wait is over, so a silent library holds neither the caller nor the
// host's keep-alive count.
template <typename Answer>
class Once : public std::enable_shared_from_this<Once<Answer>> {
  public:
    explicit Once(std::function<void(Answer)> answer) : answer_(std::move(answer)) {}
    void answer(Answer a) {
        // The reply and the timer may arrive together on different threads. The exchange lets one
        // through, and only that one touches answer_.
        if (done_.exchange(true)) return;
        // Moved to a local so that whatever the closure captured is released after the call,
        // though the timer may hold this object much longer.
        auto answer = std::move(answer_);
        if (answer) answer(std::move(a));
    }
    void giveUpAfterTimeout(Answer failure, const char *what) {
        // Needs an object owned by a shared_ptr, hence make_shared at each use. The strong
        // reference keeps it alive until the timer fires, even when the library drops its
        // callback. The text in what is kept as a bare pointer, so pass a literal.
        auto self = this->shared_from_this();
        platform::dispatch::Queue::global()->after(
            std::chrono::milliseconds(answerTimeoutMs.load()), [self, failure = std::move(failure), what]() mutable {
                // Only spares the log a false error after a normal answer; the exchange in
                // answer() is what decides a race.
                if (self->done_) return;
                playbackLog().error("No answer to %s in time", what);
                self->answer(std::move(failure));
            });
    }

  private:
    std::atomic<bool> done_{false};
    std::function<void(Answer)> answer_;
};

void send(uint32_t command, const Value &options, TPResultClosure closure) {
    auto once = std::make_shared<Once<Value>>(std::move(closure));
    once->giveUpAfterTimeout(failedWith(pa::VANPCommandFailedErrorCode), "a media-remote command");
    mr::MRZerodEzevuzSendCommandWithReply(command, options, platform::dispatch::Queue::global(),
                                          [once](const std::vector<uint32_t> &statuses) {
                                              once->answer(TPAnswerForStatuses(statuses));
                                          });
}

// The answer's form handed to a completion as the assistant object.
std::function<void(Value)> objectCompletion(std::function<void(Id)> completion) {
    // An empty completion has to stay empty: a lambda wrapped around it would look callable and
    // throw std::bad_function_call when called.
    if (!completion) return {};
    return [completion](Value answer) { completion(platform::archive::objectFromValue(answer)); };
}

}  // namespace

void TPSetAnswerTimeout(std::chrono::milliseconds timeout) { answerTimeoutMs = timeout.count(); }

mr::MRLanguageOptionRef TPLanguageOptionCreate(int64_t type, const std::string &identifier) {
    return mr::MRLanguageOptionCreate(type, identifier);
}

Value TPAnswerForStatuses(const std::vector<uint32_t> &statuses) {
    // The order of the statuses decides, not the order of the cases. Unknown statuses are passed
    // over, so an empty list or one with only unknown values is a success.
    for (uint32_t status : statuses) {
        switch (status) {
            case mr::kMRZerodEzevuzStatusNoSuchContent: return failedWith(pa::VANPNoSuchContentErrorCode);
            case mr::kMRZerodEzevuzStatusNoAppPlaying: return failedWith(pa::VANPVideoNothingPlayingErrorCode);
            case mr::kMRZerodEzevuzStatusCommandFailed: return failedWith(pa::VANPCommandFailedErrorCode);
            default: break;
        }
    }
    return pa::VACommandSucceededForm();
}

void TPZerodEzevuzSendCommandWithOptions(uint32_t command, const Value &options, TPResultClosure closure) {
    if (command == 0) return send(command, options, std::move(closure));
    auto once = std::make_shared<Once<Value>>(std::move(closure));
    // This wait covers both the lookup and the send that follows. The send has its own, later
    // timer; whatever it answers after this one has fired is dropped by the outer Once.
    once->giveUpAfterTimeout(failedWith(pa::VANPCommandFailedErrorCode), "the supported commands");
    mr::MRZerodEzevuzCopySupportedCommands(
        platform::dispatch::Queue::global(),
        [once, command, options](const std::vector<mr::MRZerodEzevuzCommandInfo> &infos) {
            for (const auto &info : infos)
                if (mr::MRZerodEzevuzCommandInfoGetCommand(info) == command)
                    return send(command, options, [once](const Value &answer) { once->answer(answer); });
            once->answer(failedWith(pa::VANPCommandUnsupportedByAppErrorCode));
        });
}

void TPZerodEzevuzSetLanguageOption(bool enable, const mr::MRLanguageOptionRef &option, TPResultClosure closure) {
    auto data = mr::MRLanguageOptionCreateExternalRepresentation(option);
    // An option that can't be encoded fails here, before anything is sent.
    if (!data) {
        if (closure) closure(failedWith(pa::VANPCommandFailedErrorCode));
        return;
    }
    Value options = Value::dictionary();
    options.set(mr::kMRZerodEzevuzOptionLanguageOptionData, Value(std::move(*data)));
    TPZerodEzevuzSendCommandWithOptions(
        enable ? mr::kMRZerodEzevuzCommandEnableLanguageOption : mr::kMRZerodEzevuzCommandDisableLanguageOption,
        options, std::move(closure));
}

void TPZerodEzevuzDisableLanguageOption(int64_t type, TPResultClosure closure) {
    // Without an identifier the option names a type only.
    TPZerodEzevuzSetLanguageOption(false, mr::MRLanguageOptionCreate(type, std::nullopt), std::move(closure));
}

Value TPAnswerForNowPlayingInfo(const Value &info, const std::optional<platform::Error> &error) {
    Value::Array options = pa::VFLanguageOptionsForNowPlayingInfo(info);
    // Options win over an error: if any were found, the error is not looked at.
    if (!options.empty()) {
        pa::VANPVideoGetAudioTracksAndSubtitleOptionsCompleted completed;
        completed.setLanguageOptions(std::move(options));
        return completed.dictionary();
    }
    // Both domain and code must match, since the same number in another domain means something
    // else. Whatever is left becomes a failure without an error code.
    if (error && error->domain() == mr::kMRZerodEzevuzFrameworkErrorDomain &&
        error->code() == mr::kMRZerodEzevuzErrorNoNowPlayingApp)
        return failedWith(pa::VANPVideoNothingPlayingErrorCode);
    return pa::VACommandFailed{}.dictionary();
}

std::string TPVCommand::desiredOptionId() const {
    auto it = properties_.find("desiredOptionId");
    // A missing property gives an empty identifier, and the command is still sent with it.
    return it == properties_.end() ? std::string() : it->second.stringValue();
}

void TPVCommand::performWithCompletion(std::function<void(Id)> completion) {
    // The runtime entry point only converts the answer; the work is in the subclass's
    // performValue.
    performValue(objectCompletion(std::move(completion)));
}

PLATFORM_RUNTIME_REGISTER(TPVCommand) { c.method<&TPVCommand::performWithCompletion>("performWithCompletion:"); }

namespace {

// A setting command's result closure: the answer's form to the completion.
TPResultClosure resultClosure(std::function<void(Value)> completion) {
    if (!completion) return {};
    return [completion](const Value &answer) { completion(answer); };
}

}  // namespace

void TPVSetDefaultAudioTrack::performValue(std::function<void(Value)> completion) {
    TPZerodEzevuzSetLanguageOption(true, mr::MRLanguageOptionCreateAutomaticLanguageOptionForType(kAudio),
                                   resultClosure(std::move(completion)));
}

void TPVSetAudioTrack::performValue(std::function<void(Value)> completion) {
    TPZerodEzevuzSetLanguageOption(true, TPLanguageOptionCreate(kAudio, desiredOptionId()),
                                   resultClosure(std::move(completion)));
}

void TPVTurnOffSubtitles::performValue(std::function<void(Value)> completion) {
    TPZerodEzevuzDisableLanguageOption(kSubtitles, resultClosure(std::move(completion)));
}

void TPVSetAutoSubtitles::performValue(std::function<void(Value)> completion) {
    TPZerodEzevuzSetLanguageOption(true, mr::MRLanguageOptionCreateAutomaticLanguageOptionForType(kSubtitles),
                                   resultClosure(std::move(completion)));
}

void TPVTurnOnSubtitles::performValue(std::function<void(Value)> completion) {
    TPZerodEzevuzSetLanguageOption(true, TPLanguageOptionCreate(kSubtitles, desiredOptionId()),
                                   resultClosure(std::move(completion)));
}

void TPVGetAudioTracksAndSubtitleOptions::performValue(std::function<void(Value)> completion) {
    // A read without a completion has no one to tell, so nothing is asked. The setting commands
    // differ: they still send, because their effect matters without an answer.
    if (!completion) return;
    auto once = std::make_shared<Once<Value>>(std::move(completion));
    once->giveUpAfterTimeout(pa::VACommandFailed{}.dictionary(), "the now-playing information");
    pa::VFGetNowPlayingInfoDictionary(platform::dispatch::Queue::global(),
                                      [once](const Value &info, const std::optional<platform::Error> &error) {
                                          once->answer(TPAnswerForNowPlayingInfo(info, error));
                                      });
}

PLATFORM_RUNTIME_REGISTER(TPVSetDefaultAudioTrack) {}
PLATFORM_RUNTIME_REGISTER(TPVSetAudioTrack) {}
PLATFORM_RUNTIME_REGISTER(TPVTurnOffSubtitles) {}
PLATFORM_RUNTIME_REGISTER(TPVSetAutoSubtitles) {}
PLATFORM_RUNTIME_REGISTER(TPVTurnOnSubtitles) {}
PLATFORM_RUNTIME_REGISTER(TPVGetAudioTracksAndSubtitleOptions) {}

}  // namespace assistant
