#pragma once
// The international utility: language and region identifiers and their
// names, the languages a region prefers, the country lists and the
// locale-aware comparison of names (ICU's CLDR data). Identifiers use
// hyphens ("de-CH", "zh-Hans-CN").

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::locale {

// Capitalisation of a display name: as it stands in a sentence, at its
// start, as a list or menu item, standing alone.
enum Capitalization : int {
    kCapitalizationNone = 0,
    kCapitalizationMiddleOfSentence = 1,
    kCapitalizationBeginningOfSentence = 2,
    kCapitalizationListItem = 3,
    kCapitalizationStandalone = 4,
};

// The system languages reduced to their base identifiers, each once, in
// the system's order.
std::vector<std::string> baseSystemLanguages();
// The identifier without its region ("de-CH" → "de", "zh-Hans-CN" →
// "zh-Hans"), language in lower case; text that is no identifier comes
// back lower-cased.
std::string baseLanguageIdentifier(const std::string &identifier);
// The identifier one step more general ("fr-CH" → "fr"); none at the top.
std::optional<std::string> parentLocaleIdentifier(const std::string &identifier);
// The language given the region, its script kept ("pt-BR", "PT" → "pt-PT");
// text that is no identifier comes back as it is.
std::string languageIdentifierFromLanguageAndRegion(const std::string &language, const std::string &region);
// The languages spoken in the region, most preferred first: official ones
// before the rest, each by its share of speakers.
std::vector<std::string> preferredLanguagesForRegion(const std::string &region);
// Two-letter codes of every country, and those that are not offered.
std::vector<std::string> isoCountryCodes();
std::vector<std::string> restrictedCountryCodes();
// Display names in a language ("" when there is none); a language with an
// empty display language is named in its own language.
std::string displayNameForLanguage(const std::string &identifier, const std::string &displayLanguage = "");
std::string displayNameForRegion(const std::string &region, const std::string &displayLanguage,
                                 int capitalization = kCapitalizationNone);
// Whether the language is written right to left.
bool isRightToLeftLanguage(const std::string &identifier);

// Compares names as the locale orders them; numeric orders runs of digits
// by their value. One comparator is made once and used for many names.
class NameComparator {
  public:
    NameComparator(const std::string &localeIdentifier, bool numeric);
    ~NameComparator();
    NameComparator(const NameComparator &) = delete;
    NameComparator &operator=(const NameComparator &) = delete;
    // < 0, 0 or > 0.
    int compare(const std::string &a, const std::string &b) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::locale
