#pragma once
// Rule texts: lines pairing a pattern with a replacement in the engine's
// rule format, the bundle's built-in rules per language, and rule texts
// parsed into regular expressions that the bundle applies itself (in every
// process but the screen reader's, where the engine gets them).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicode/regex.h>

namespace accessibility {

struct TTSVocalizerDataClass;

inline constexpr const char *kTTSRuleMimeType = "application/x-vocalizer-rettt+text";
// The most rules one text may store, and the largest rule text read.
inline constexpr size_t kTTSMaxStoredRules = 4096;
inline constexpr size_t kTTSMaxRuleTextBytes = 1024 * 1024;

struct TTSStoredRule {
    std::shared_ptr<const icu::RegexPattern> expression;
    std::u16string pattern;
    bool caseInsensitive = false;
    // As written right of the separator, up to the first '#'.
    std::u16string replacement;
};
using TTSStoredRules = std::vector<TTSStoredRule>;

std::string TTSNuanceRuleForLHP(const std::string &word, const std::string &phonemes, bool ignored,
                                bool caseInsensitive);
// Nothing when the language has no phoneme map.
std::optional<std::string> TTSNuanceRuleForIPA(const std::string &word, const std::string &ipa,
                                               const std::optional<std::string> &language, bool caseInsensitive);

// UTF-8 rule text; none for no data class.
std::optional<std::string> TTSVocalizerAddProgrammaticRules(const TTSVocalizerDataClass *dataClass,
                                                            const std::string &languageCode, bool withHeader);

void _TTSStoreUserRules(const std::string &data);
// A copy of the stored rules; none before the first reset.
std::optional<TTSStoredRules> TTSVocalizerStoredRules();
void TTSVocalizerResetStoredRuleset();
// Back to no stored rules at all (a fresh process, for tests).
void _TTSVocalizerForgetStoredRules();

// The process the bundle runs in: "snt" is the screen reader's own.
bool TTSVocalizerIsScreenReaderProcess();

}  // namespace accessibility
