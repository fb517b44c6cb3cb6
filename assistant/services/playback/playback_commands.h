#pragma once
// PlaybackVoicePlugin: the assistant's commands about the audio track and
// subtitles of the video that plays, sent to the playing app through the
// media-remote library. Each command answers once, on the global queue,
// with the dictionary form of one assistant answer.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/assistant/provider_service.h"
#include "platform/medialib/media_remote.h"

namespace assistant {

using platform::Value;
using platform::runtime::Id;

// An answer of a playback command: the form of VACommandSucceeded or
// VACommandFailed. May be empty.
using TPResultClosure = std::function<void(const Value &answer)>;

// A language option of the type and identifier, with no other attributes.
platform::medialib::MRLanguageOptionRef TPLanguageOptionCreate(int64_t type, const std::string &identifier);
// Command 27 enables the option, 28 disables it.
void TPZerodEzevuzSetLanguageOption(bool enable, const platform::medialib::MRLanguageOptionRef &option,
                                    TPResultClosure closure);
// Disables every option of the type.
void TPZerodEzevuzDisableLanguageOption(int64_t type, TPResultClosure closure);
// Sends the command when the playing app supports it (command 0 always).
void TPZerodEzevuzSendCommandWithOptions(uint32_t command, const Value &options, TPResultClosure closure);

// The statuses' answer: the first status with a meaning fails the command.
Value TPAnswerForStatuses(const std::vector<uint32_t> &statuses);
// The options' answer to a read of what plays.
Value TPAnswerForNowPlayingInfo(const Value &info, const std::optional<platform::Error> &error);

// How long a command waits for the media-remote library before it answers
// that the command failed (10 s).
void TPSetAnswerTimeout(std::chrono::milliseconds timeout);

class TPVCommand : public platform::assistant::VFServiceCommand {
  public:
    PLATFORM_RUNTIME_CLASS(TPVCommand, platform::assistant::VFServiceCommand)
    // completion may be empty.
    void performWithCompletion(std::function<void(Id)> completion);
    // The same with the answer as a value (tests); completion may be empty.
    virtual void performValue(std::function<void(Value)> completion) = 0;

  protected:
    std::string desiredOptionId() const;
};

#define TPV_COMMAND(Name)                                                       \
    class Name : public TPVCommand {                                            \
      public:                                                                   \
        PLATFORM_RUNTIME_CLASS(Name, TPVCommand)                                \
        void performValue(std::function<void(Value)> completion) override;      \
    };

TPV_COMMAND(TPVSetDefaultAudioTrack)
TPV_COMMAND(TPVSetAudioTrack)
TPV_COMMAND(TPVTurnOffSubtitles)
TPV_COMMAND(TPVSetAutoSubtitles)
TPV_COMMAND(TPVTurnOnSubtitles)
TPV_COMMAND(TPVGetAudioTracksAndSubtitleOptions)
#undef TPV_COMMAND

}  // namespace assistant
