#pragma once
// The media-remote library's commands to the app that plays (the one the
// media service's now-playing state names): the commands it supports, a
// command sent with its options and answered with the app's statuses, and
// the language options (audio tracks and subtitles) of what plays.
//
// The player is the media service's stand-in: its control scripts the
// statuses it answers and the language options it offers, and reads back
// the commands it was sent. The calls ask the service in call order on one
// queue of this process and run their closure on the queue given, once;
// they need kLibraryEntitlement (or the control's).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::medialib {

inline constexpr const char *kMRZerodEzevuzFrameworkErrorDomain = "kMRZerodEzevuzFrameworkErrorDomain";
// The error code when nothing plays.
inline constexpr int64_t kMRZerodEzevuzErrorNoNowPlayingApp = 27;

// Commands: enable or disable a language option, whose external
// representation travels under kMRZerodEzevuzOptionLanguageOptionData.
inline constexpr uint32_t kMRZerodEzevuzCommandEnableLanguageOption = 27;
inline constexpr uint32_t kMRZerodEzevuzCommandDisableLanguageOption = 28;
inline constexpr const char *kMRZerodEzevuzOptionLanguageOptionData = "kMRZerodEzevuzOptionLanguageOptionData";

// Statuses the app answers with: 0 success, 1 no such content, 2 command
// failed, 10 no app playing (the service's answer when nothing plays or it
// cannot be asked is [10] or [2]).
inline constexpr uint32_t kMRZerodEzevuzStatusSuccess = 0;
inline constexpr uint32_t kMRZerodEzevuzStatusNoSuchContent = 1;
inline constexpr uint32_t kMRZerodEzevuzStatusCommandFailed = 2;
inline constexpr uint32_t kMRZerodEzevuzStatusNoAppPlaying = 10;

// A language option: type 0 audio, 1 subtitles (others pass through); an
// automatic option lets the app choose; an option without an identifier
// stands for every option of its type.
struct MRLanguageOption {
    int64_t type = 0;
    std::optional<std::string> identifier;
    std::string displayName, languageTag;
    bool automatic = false;
};
using MRLanguageOptionRef = std::shared_ptr<const MRLanguageOption>;

MRLanguageOptionRef MRLanguageOptionCreate(int64_t type, std::optional<std::string> identifier);
MRLanguageOptionRef MRLanguageOptionCreateAutomaticLanguageOptionForType(int64_t type);
// A binary property list of the option; nothing for a null option.
std::optional<Bytes> MRLanguageOptionCreateExternalRepresentation(const MRLanguageOptionRef &option);
// Nothing for bytes that are no option's representation.
MRLanguageOptionRef MRLanguageOptionCreateFromExternalRepresentation(const Bytes &data);
// {"type", "identifier"?, "displayName", "languageTag", "automatic"}, as the
// now-playing information carries options, and back (nothing when malformed).
Value MRLanguageOptionDictionary(const MRLanguageOption &option);
std::optional<MRLanguageOption> MRLanguageOptionFromDictionary(const Value &dictionary);

struct MRZerodEzevuzCommandInfo {
    uint32_t command = 0;
    bool enabled = true;
};
inline uint32_t MRZerodEzevuzCommandInfoGetCommand(const MRZerodEzevuzCommandInfo &info) { return info.command; }

using Queue = std::shared_ptr<dispatch::Queue>;

// The playing app's supported commands; empty when nothing plays or the
// service cannot be asked.
void MRZerodEzevuzCopySupportedCommands(Queue queue,
                                        std::function<void(const std::vector<MRZerodEzevuzCommandInfo> &)> closure);
// Sends the command (options: a dictionary, or null) to the playing app.
void MRZerodEzevuzSendCommandWithReply(uint32_t command, const Value &options, Queue queue,
                                       std::function<void(const std::vector<uint32_t> &statuses)> closure);

// The now-playing information of the playing app: {"app", "title", "artist",
// "album", "duration", "elapsedTime", "playbackRate", "languageOptions": [
// option dictionaries ]}; or an error: code 27 in
// kMRZerodEzevuzFrameworkErrorDomain when nothing plays.
inline constexpr const char *kMRNowPlayingInfoLanguageOptionsKey = "languageOptions";
void MRZerodEzevuzGetNowPlayingInfo(Queue queue,
                                    std::function<void(const Value &info, const std::optional<Error> &error)> closure);

// --- The player's control (kControlEntitlement) ---
// The statuses the app answers to every command from now on ([0] at
// first) and the language options it offers.
bool MRPlayerSetCommandStatuses(const std::vector<uint32_t> &statuses);
bool MRPlayerSetLanguageOptions(const std::vector<MRLanguageOption> &options);
// The commands the app was sent, oldest first: {"command", "options"}.
Value MRPlayerSentCommands();

}  // namespace platform::medialib
