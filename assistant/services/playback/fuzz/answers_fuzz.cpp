// Media-remote answers of any shape: statuses, language options in their
// external and dictionary forms, and now-playing information.

#include <cstddef>
#include <cstdint>

#include "assistant/services/playback/playback_commands.h"
#include "platform/assistant/now_playing_info.h"
#include "platform/value/plist.h"

// The same bytes go through every entry point in turn, raw and parsed. Results are dropped, since
// only a crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint32_t> statuses;
    // Four bytes make one little-endian status and a tail of one to three bytes is left out: 10
    // bytes give 2 statuses.
    for (size_t i = 0; i + 4 <= size && statuses.size() < 64; i += 4)
        statuses.push_back(uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                           uint32_t(data[i + 3]) << 24);
    assistant::TPAnswerForStatuses(statuses);

    const platform::Bytes bytes(data, data + size);
    if (auto option = platform::medialib::MRLanguageOptionCreateFromExternalRepresentation(bytes))
        platform::medialib::MRLanguageOptionCreateExternalRepresentation(option);
    if (auto value = platform::plist::parse(bytes)) {
        platform::medialib::MRLanguageOptionFromDictionary(*value);
        // The value serves first as the whole information, then as its language-options entry, so
        // odd shapes reach both levels.
        assistant::TPAnswerForNowPlayingInfo(*value, std::nullopt);
        platform::Value info = platform::Value::dictionary();
        info.set(platform::medialib::kMRNowPlayingInfoLanguageOptionsKey, *value);
        assistant::TPAnswerForNowPlayingInfo(info, std::nullopt);
    }
    return 0;
}
