#pragma once
// The assistant framework's view of what plays, for the playback commands:
// the now-playing information and its language options as assistant
// objects, and the answers and error codes of those commands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::assistant {

inline constexpr const char *kVANowPlayingGroup = "com.ovrin.ace.mediaplayer";
inline constexpr const char *kVANPLanguageOptionClass = "LanguageOption";
inline constexpr const char *kVANPVideoGetAudioTracksAndSubtitleOptionsCompletedClass =
    "VideoGetAudioTracksAndSubtitleOptionsCompleted";

inline constexpr int64_t VANPCommandFailedErrorCode = 1800;
inline constexpr int64_t VANPCommandUnsupportedByAppErrorCode = 1801;
inline constexpr int64_t VANPNoSuchContentErrorCode = 1802;
inline constexpr int64_t VANPVideoNothingPlayingErrorCode = 1803;

// The playing app's now-playing information, or its error (code 27 in the
// media-remote domain when nothing plays), on queue.
void VFGetNowPlayingInfoDictionary(std::shared_ptr<dispatch::Queue> queue,
                                   std::function<void(const Value &info, const std::optional<Error> &error)> closure);

// The information's language options as assistant objects ("LanguageOption":
// "identifier", "type", "displayName", "languageTag", "automatic"); empty
// when it has none or is no information.
Value::Array VFLanguageOptionsForNowPlayingInfo(const Value &info);

// VANPVideoGetAudioTracksAndSubtitleOptionsCompleted with its options.
class VANPVideoGetAudioTracksAndSubtitleOptionsCompleted {
  public:
    void setLanguageOptions(Value::Array options) { options_ = std::move(options); }
    Value dictionary() const;

  private:
    Value::Array options_;
};

}  // namespace platform::assistant
