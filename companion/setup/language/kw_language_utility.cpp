/*
 * Hands language and region choices to the platform's locale functions and keeps no state between
 * calls. The region path has the fixed order: set the country, read the resulting locale back,
 * then copy that value to the keyboard and setup preferences.
 */
#include "companion/setup/language/kw_language_utility.h"

#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/international.h"
#include "platform/locale/locale_preferences.h"
#include "platform/prefs/prefs.h"

namespace companion {

using namespace platform;

std::string KWLanguageUtility::languageCodeWithRegionFromLanguageCodeAndCountryCode(const std::string &language,
                                                                                   const std::string &country) {
    // With "fr" and no country the result is plain "fr"; an empty language comes back empty,
    // whatever the country.
    if (language.empty() || country.empty()) return language;
    return locale::languageIdentifierFromLanguageAndRegion(language, country);
}

void KWLanguageUtility::setLocaleAfterLanguageChange(const std::string &identifier) {
    locale::setLocaleAfterLanguageChange(identifier);
}

void KWLanguageUtility::setLocaleAfterRegionChangeWithCommitCompletion(const std::string &countryCode,
                                                                       std::function<void()> completion) {
    KWSetupLog("Setup Assistant Locale: Setting country code '%@'", countryCode);
    locale::setLocaleAfterRegionChange(countryCode);
    // Must follow the region change, or the previous locale would be mirrored.
    const Value localeValue = prefs::copyValue(locale::kGlobalPreferencesDomain, locale::kLocaleKey);
    KWSetupLog("Setup Assistant Locale: Setting locale '%@'", localeValue.stringValue());
    locale::setKeyboardPreference(locale::kKeyboardLocaleEntry, localeValue);
    // The block holds its own copy of the value, and an empty completion is allowed.
    dispatch::Queue::main()->async([localeValue, completion = std::move(completion)] {
        WelkoPreferencesController::welkoPreferences().setObjectForKey(localeValue, "Locale");
        if (completion) completion();
    });
}

}  // namespace companion
