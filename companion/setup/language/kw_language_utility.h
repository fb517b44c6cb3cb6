#pragma once
// How language and region choices reach the platform locale.

#include <functional>
#include <string>

namespace companion {

class KWLanguageUtility {
  public:
    // The language in the region when both are given, else the language.
    static std::string languageCodeWithRegionFromLanguageCodeAndCountryCode(const std::string &language,
                                                                           const std::string &country);
    static void setLocaleAfterLanguageChange(const std::string &identifier);
    // Sets the region (on the caller's queue), mirrors the resulting locale
    // to the keyboard and, on the main queue, into the setup preferences
    // under "Locale"; then the completion runs there.
    static void setLocaleAfterRegionChangeWithCommitCompletion(const std::string &countryCode,
                                                               std::function<void()> completion);
};

}  // namespace companion
