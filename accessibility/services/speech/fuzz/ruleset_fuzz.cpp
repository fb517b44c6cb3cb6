// Any rules over any request text: the rewritten text and the replacement
// list hold together, and every word mark maps to a place in the client's
// text. Input: the rule text, a NUL byte, the request text (UTF-8).

#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accessibility/services/speech/speech_rulesets.h"
#include "platform/log/log.h"

using namespace accessibility;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8 * 1024) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    if (cut == std::string::npos) return 0;
    TTSVocalizerResetStoredRuleset();
    _TTSStoreUserRules(input.substr(0, cut));
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(input.substr(cut + 1));
    const std::u16string text(u.getBuffer(), static_cast<size_t>(u.length()));
    TTSReplacementList list;
    const auto rewritten = TTSApplyRulesetsToText(text, TTSVocalizerStoredRules(), list.entries);
    const std::u16string &spoken = rewritten ? *rewritten : text;
    if (!rewritten && !list.entries.empty()) std::abort();
    for (const TTSReplacement &e : list.entries)
        if (e.originalRange.location < 0 || e.originalRange.location + e.originalRange.length > static_cast<int64_t>(text.size()))
            std::abort();
    for (int64_t at = 0; at < static_cast<int64_t>(spoken.size()); at += 3) {
        const auto r = TTSWordMarkRangeForClient(list, {at, 2});
        if (r && r->location < 0) std::abort();
    }
    return 0;
}
