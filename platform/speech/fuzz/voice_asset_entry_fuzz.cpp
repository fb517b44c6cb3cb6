// A catalogue entry as catalogfetchd hands it over: any property list. A
// voice made of it keeps every field inside its bounds.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/speech/voice_assets.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    if (size > 64 * 1024) return 0;
    const auto value = plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    const auto voice = speech::TTSVoiceAssetFromCatalogAttributes(*value);
    if (!voice) return 0;
    if (!voice->name || voice->name->empty() || voice->name->size() > speech::kTTSMaxVoiceAssetTextBytes) std::abort();
    if (!voice->identifier || voice->identifier->size() > speech::kTTSMaxVoiceAssetTextBytes) std::abort();
    if (voice->languages.empty() || voice->languages.size() > speech::kTTSMaxVoiceAssetLanguages) std::abort();
    if (voice->voiceType < 2 || voice->voiceType > 4 || voice->gender < 0 || voice->gender > 2 || voice->footprint < 0 ||
        voice->footprint > 6 || voice->isInstalled)
        std::abort();
    return 0;
}
