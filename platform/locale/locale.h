#pragma once
// The locale data of the running system, from ICU's CLDR data: the system's
// languages, the available locale identifiers and their components, and
// the international preferences' calendars and numbering systems.

#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::locale {

inline constexpr const char *kGregorianCalendar = "gregorian";
// Keys of componentsFromLocaleIdentifier's dictionary; a missing part has
// no key.
inline constexpr const char *kLocaleLanguageCode = "languageCode";
inline constexpr const char *kLocaleScriptCode = "scriptCode";
inline constexpr const char *kLocaleCountryCode = "countryCode";
inline constexpr const char *kLocaleVariantCode = "variantCode";
// Where the system's own languages may be listed (an array of strings);
// without it the built-in list stands.
inline constexpr const char *kSystemLanguagesPath = "/System/Library/Locale/SystemLanguages.plist";

// The languages the system can run in, in its order of preference.
std::vector<std::string> systemLanguages();
// Every locale identifier there is data for ("en_GB", "sr_Latn_RS"), in ICU's order.
std::vector<std::string> availableLocaleIdentifiers();
Value::Dictionary componentsFromLocaleIdentifier(const std::string &identifier);

// The calendar identifiers the system supports.
std::vector<std::string> supportedCalendars();
// The numbering systems available for the locale: its default first, then
// its native, traditional and financial ones, and the Latin digits.
std::vector<std::string> numberingSystemsForLocaleID(const std::string &identifier);
// The default calendar of the locale's region, or nothing.
std::optional<std::string> defaultCalendarForLocaleID(const std::string &identifier);

// The user's current locale: its identifier from the environment (LC_ALL,
// then LC_MESSAGES, then LANG; "en_US" when none names one), the encoding
// and modifier dropped ("de_DE.UTF-8" → "de_DE").
std::string currentLocaleIdentifier();

// The text in capitals as the current locale writes them.
std::string localizedUppercaseString(const std::string &text);

// A date (seconds since 2001-01-01 UTC) as the locale writes the fields of
// a template ("mmss", "jmm"): the template is made the locale's own
// pattern first, with its digits and separators. zone: a zone name, or
// empty for UTC. Empty on failure.
std::string formatDateFromTemplate(double absoluteTime, const std::string &dateTemplate,
                                   const std::string &localeIdentifier, const std::string &zone = "");

// An integer in the locale's decimal style with its own digits ("30", or
// the Arabic-Indic numerals in an Arabic locale). Empty on failure.
std::string formatDecimal(int64_t number, const std::string &localeIdentifier);

// The unit the locale weighs a person in, by ICU's unit preferences for
// person mass: "pound", "stone" (also when ICU mixes stones and pounds) or
// "kilogram" (also when the locale is unknown).
std::string personMassUnit(const std::string &localeIdentifier);

// Whether the locale measures in the metric system (all but the US system).
bool usesMetricSystem(const std::string &localeIdentifier);

// The locale's own date and time patterns for a date style and a time style
// (0 none, 1 short, 2 medium, 3 long, 4 full): "h:mm a", "HH:mm". Empty when
// both are none or on failure.
std::string datePatternForStyles(int64_t dateStyle, int64_t timeStyle, const std::string &localeIdentifier);
// A date (seconds since 2001-01-01 UTC) in a pattern of the locale. Empty on failure.
std::string formatDateWithPattern(double absoluteTime, const std::string &pattern, const std::string &localeIdentifier,
                                  const std::string &zone = "");
// The first day of the week of the locale's Gregorian calendar: 1 Sunday to 7 Saturday.
int64_t firstWeekdayForLocale(const std::string &localeIdentifier);
// The locale's very short (narrow) weekday symbols, Sunday first: "S", "M", …
std::vector<std::string> veryShortWeekdaySymbols(const std::string &localeIdentifier);

}  // namespace platform::locale
