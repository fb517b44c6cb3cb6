// Any transcript text and segments from the phone are formatted without
// fault: the result is valid text no longer than the blanks can make it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "telephony/alerts/alert_contents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Segments first (rating, location, length: a byte each), then the text.
    if (size < 1) return 0;
    const size_t count = std::min<size_t>(data[0], (size - 1) / 3);
    std::vector<telephony::TPHTranscriptSegment> segments;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *s = data + 1 + 3 * i;
        segments.push_back({s[0] % 4, int64_t(int8_t(s[1])), int64_t(int8_t(s[2]))});
    }
    const size_t textAt = 1 + 3 * count;
    const std::string text(reinterpret_cast<const char *>(data + textAt), size - textAt);
    auto formatted = telephony::PHVoicemailFormatTranscript(text, segments);
    // Each blanked unit grows to at most five bytes.
    if (!formatted || formatted->string().size() > 5 * text.size() + 8) abort();
    return 0;
}
