// Any text through the tone substitution: never a crash, and a text without
// the tone escape comes back as it was. The tones folder is empty, so every
// well-formed escape becomes a space.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "accessibility/services/speech/tts_timer.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("tone-fuzz");
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16 * 1024) return 0;
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const auto out = accessibility::TTSSpeechCopyStringSubsitutingTones(text);
    if (!out) std::abort();
    if (text.find(u"\x1b\\audio=") == std::u16string::npos && *out != text) std::abort();
    if (out->size() > text.size()) std::abort();
    return 0;
}
