#pragma once
// TTSPhonemeSupport: IPA pronunciations in the engine's phonemes, from the
// bundle's maps "phonemeMap-<language>.json" (IPA symbol → engine
// phonemes), read on first use and kept for the process's life.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/runtime.h"

namespace platform::bundle {
class Bundle;
}

namespace accessibility {

class TTSPhonemeSupport : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSPhonemeSupport, platform::runtime::QFObject)

    // Largest map resource read.
    static constexpr size_t kMaxMapBytes = 1024 * 1024;

    // None when no map exists for the language; no language means the
    // default output language.
    static std::optional<std::string> phonemesFromIPALanguage(const std::string &ipa,
                                                              const std::optional<std::string> &language);
    static std::optional<std::string> lhPhonemesFromIPALanguage(const std::string &ipa,
                                                                const std::optional<std::string> &language) {
        return phonemesFromIPALanguage(ipa, language);
    }
    static std::set<std::string> supportedIPAPhonemeLanguages();

    // The bundle the maps come from: the one holding this class unless set.
    static void setResourceBundle(std::shared_ptr<platform::bundle::Bundle> bundle);
    // The conversion with a map given as its JSON text (none when it is no map).
    static std::optional<std::string> _phonemesFromIPAWithMapText(const std::string &ipa, const std::string &mapText);
    // Forgets the maps read so far (a test's fresh start).
    static void resetCache();
};

// The user's default output language ("en-US" form).
std::string TTSDefaultOutputLanguage();

}  // namespace accessibility
