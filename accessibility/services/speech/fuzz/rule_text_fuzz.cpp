// Any rule text parsed and stored: never a crash, and every stored rule a
// compiled expression within the store's bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accessibility/services/speech/vocalizer_rules.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    accessibility::TTSVocalizerResetStoredRuleset();
    accessibility::_TTSStoreUserRules(std::string(reinterpret_cast<const char *>(data), size));
    const auto stored = accessibility::TTSVocalizerStoredRules();
    if (!stored || stored->size() > accessibility::kTTSMaxStoredRules) std::abort();
    for (const auto &rule : *stored)
        if (!rule.expression) std::abort();
    return 0;
}
