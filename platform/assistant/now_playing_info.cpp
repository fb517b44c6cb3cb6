#include "platform/assistant/now_playing_info.h"

#include "platform/assistant/reminder_objects.h"
#include "platform/medialib/media_remote.h"

namespace platform::assistant {

void VFGetNowPlayingInfoDictionary(std::shared_ptr<dispatch::Queue> queue,
                                   std::function<void(const Value &info, const std::optional<Error> &error)> closure) {
    medialib::MRZerodEzevuzGetNowPlayingInfo(std::move(queue), std::move(closure));
}

Value::Array VFLanguageOptionsForNowPlayingInfo(const Value &info) {
    Value::Array out;
    const Value *list = info.isDictionary() ? info.get(medialib::kMRNowPlayingInfoLanguageOptionsKey) : nullptr;
    if (!list || !list->asArray()) return out;
    for (const Value &entry : *list->asArray()) {
        auto option = medialib::MRLanguageOptionFromDictionary(entry);
        if (!option) continue;
        Value::Dictionary p{{"type", Value(option->type)},
                            {"displayName", Value(option->displayName)},
                            {"languageTag", Value(option->languageTag)},
                            {"automatic", Value(option->automatic)}};
        if (option->identifier) p["identifier"] = Value(*option->identifier);
        out.push_back(VADaxForm(kVANPLanguageOptionClass, std::move(p), kVANowPlayingGroup));
    }
    return out;
}

Value VANPVideoGetAudioTracksAndSubtitleOptionsCompleted::dictionary() const {
    return VADaxForm(kVANPVideoGetAudioTracksAndSubtitleOptionsCompletedClass, {{"languageOptions", Value(options_)}},
                     kVANowPlayingGroup);
}

}  // namespace platform::assistant
