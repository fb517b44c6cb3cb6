/*
 * Gives the speech code one log handle, made on first use and never destroyed, and formats engine
 * failures for it.
 */
#include "accessibility/services/speech/speech_log.h"

#include <cstdio>

namespace accessibility {

const platform::log::Handle &speechLogger() {
    static const auto *h = new platform::log::Handle("com.ovrin.Accessibility", "TTS");
    return *h;
}

void TTSLogEngineError(uint32_t status, int line, const std::string &what) {
    char text[256];
    std::snprintf(text, sizeof text, "Speech: Error (hex)%x (int)%d at %s:%d (%s)\n", status, static_cast<int>(status),
                  "TTSVocalizer", line, what.c_str());
    // Passed as an argument, so percent signs in the message are not read as formats.
    speechLogger().error("%s", std::string(text));
}

}  // namespace accessibility
