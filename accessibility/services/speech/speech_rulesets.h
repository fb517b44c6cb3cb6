#pragma once
// Request texts rewritten by the stored rules, with the list of what was
// replaced so that word marks in the rewritten text reach the client in
// positions of its own text; and the markup strings of the speech service
// (engine escapes: ESC, a backslash, a command, a backslash). Positions and
// lengths are UTF-16 units.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/services/speech/vocalizer_rules.h"

namespace accessibility {

struct TTSRange {
    static constexpr int64_t kNotFound = std::numeric_limits<int64_t>::max();
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const TTSRange &) const = default;
};

struct TTSReplacement {
    TTSRange updatedRange;   // the first spoken word of the replacement, in the rewritten text
    TTSRange originalRange;  // the match in the client's text
    int64_t fullLength = 0;  // the inserted text, markup included
    int64_t markupOffset = 0;
    int64_t replacementLength = 0;  // the spoken replacement
    bool didSend = false;
};

// One request's list, shared by the word-mark blocks of its marks.
struct TTSReplacementList {
    std::mutex mutex;
    std::vector<TTSReplacement> entries;
};

// The rewritten text (none when no rule applied) and the list (always set,
// possibly empty).
std::optional<std::u16string> TTSApplyRulesetsToText(const std::u16string &text,
                                                     const std::optional<TTSStoredRules> &rules,
                                                     std::vector<TTSReplacement> &replacements);

// Where a word mark of the rewritten text lies in the client's text; none
// when nothing is to be sent (a replacement's word already reported).
std::optional<TTSRange> TTSWordMarkRangeForClient(TTSReplacementList &list, TTSRange word);

// The word-mark block: sends the client's range to `send` (mark 1, word)
// when there is one.
std::function<void()> TTSMakeWordMarkNotification(std::shared_ptr<TTSReplacementList> list, TTSRange word,
                                                  std::function<void(int mark, TTSRange range)> send);

// Markup of the speech service. voiceLanguage is the voice's language.
std::optional<std::u16string> speechMarkupStringForTypeVoice(int type, const std::string &voiceLanguage);
bool employSpeechMarkupForTypeLanguage(int type, const std::string &language);
std::u16string enclosedStringWithPhonemes(const std::u16string &phonemes);
inline bool requiresLHPPhonemes() { return false; }
// Only voices of type 4 take the commands.
std::u16string embeddedPitchMarkupForVoiceStringPitch(int voiceType, const std::u16string &string, float pitch);
std::u16string embeddedRateMarkupForVoiceStringRate(int voiceType, const std::u16string &string, float rate);
// The engine's rate scale for a rate in multiples of normal speed (the
// speech framework's conversion; kind 0 is the usual scale).
double TTSConvertRateToEngineScale(int kind, double rate);

}  // namespace accessibility
