#pragma once
// The user's language and locale choices as the system keeps them: the
// global preferences' language list ("OvrinLanguages") and locale
// ("OvrinLocale"), the keyboard's preference entries, and the locale
// preferences a process was handed. A change posts the current-locale
// notification (locale_change.h).

#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::locale {

inline constexpr const char *kGlobalPreferencesDomain = ".GlobalPreferences";
inline constexpr const char *kLanguagesKey = "OvrinLanguages";
inline constexpr const char *kLocaleKey = "OvrinLocale";
// The keyboard's preferences store: one key per numbered entry.
inline constexpr const char *kKeyboardPreferencesDomain = "com.ovrin.keyboard.preferences";
inline constexpr int kKeyboardLocaleEntry = 3;

// The language the device runs in: the first of the language list, else
// the language of the environment's locale.
std::string deviceLanguageIdentifier();
// The language list, most preferred first; the device language alone when unset.
std::vector<std::string> preferredLanguages();
// The locale preference ("fr_CH"), else the environment's locale.
std::string localePreference();

// A language was chosen: it leads the language list, and the locale takes
// its language, keeping its region unless the identifier names one.
void setLocaleAfterLanguageChange(const std::string &identifier);
// A region was chosen: the locale becomes the device language in it.
void setLocaleAfterRegionChange(const std::string &countryCode);

Value keyboardPreference(int entry);
bool setKeyboardPreference(int entry, const Value &value);

// The locale preferences installed in this process (none at start).
Value::Dictionary archivedLocalePreferences();
void setArchivedLocalePreferences(Value::Dictionary preferences);

}  // namespace platform::locale
