#pragma once
// The countries the device is probably in, and their languages: one Wi-Fi
// scan counts the 802.11d country codes the access points report (aliases
// mapped, codes no locale uses dropped), and the codes with the most votes
// are the guess. A guess younger than two hours is kept in the app's
// defaults and spares the scan. The languages follow from the countries:
// the system languages their regions prefer, merged by rank. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "platform/wifi/wifi.h"

namespace companion {

inline constexpr const char *WelkoLocationGuessedLanguagesChangedNotifications =
    "WelkoLocationGuessedLanguagesChangedNotifications";
inline constexpr const char *kGuessedCountryKey = "GuessedCountry";
inline constexpr const char *kForceCountryForLanguageKey = "ForceCountryForLanguage";
inline constexpr const char *kWiFiLanguageScanActivity = "WiFi-LanguageScan";
inline constexpr double kGuessedCountryMaximumAge = 7200;

using Countries = std::vector<std::string>;

class WelkoLocationController {
  public:
    static std::shared_ptr<WelkoLocationController> sharedWelkoLocationController();
    // Tests put an instance of their own in the shared place (null: the
    // next call makes one again).
    static void _setSharedWelkoLocationController(std::shared_ptr<WelkoLocationController> controller);
    // A new controller: the stored guess, else a scan started.
    static std::shared_ptr<WelkoLocationController> create();
    ~WelkoLocationController();

    const std::optional<Countries> &guessedCountries() const { return guessedCountries_; }
    void setGuessedCountries(std::optional<Countries> countries) { guessedCountries_ = std::move(countries); }
    const std::optional<std::vector<std::string>> &firstGuessedLanguages() const { return firstGuessedLanguages_; }
    void setFirstGuessedLanguages(std::optional<std::vector<std::string>> l) { firstGuessedLanguages_ = std::move(l); }
    // None when no country is guessed.
    std::optional<std::vector<std::string>> guessedLanguages();

    const platform::Value &aliasDict();
    // Stands in for the alias resource (tests and fuzzing).
    void _setAliasDict(platform::Value aliases) { aliasDict_ = std::move(aliases); }
    // Replaces aliases in place; none for no array.
    Countries *_checkForAliases(Countries *codes);
    Countries _checkForAliasesOrInvalid(const Countries &codes);
    std::optional<Countries> _countriesFromDefaults();
    void _setGuessedCountryDefault(const Countries &countries);

    void _startWifiScan();
    void _scanComplete(const std::vector<platform::wifi::Network> &networks, bool error);
    void _closeWifiConnection();
    bool scanning() const { return client_ != nullptr; }

  private:
    WelkoLocationController() = default;
    void init();

    std::optional<Countries> guessedCountries_;
    std::optional<std::vector<std::string>> firstGuessedLanguages_;
    std::optional<platform::Value> aliasDict_;
    std::optional<std::set<std::string>> validCountries_;
    std::optional<std::vector<std::string>> systemLanguages_;
    std::shared_ptr<platform::wifi::Client> client_;
    std::string device_;
    std::weak_ptr<WelkoLocationController> self_;
};

}  // namespace companion
