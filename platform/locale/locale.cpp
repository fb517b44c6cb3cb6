/*
 * Supplies the locale facts and locale-dependent texts that other code builds on: which languages,
 * calendars and digits exist, which locale is current, and how dates, numbers and units are
 * written. Most functions are stateless: they open an ICU object, copy its answer out, close it
 * and return a plain default on failure. Date formatting is the exception, since both of its entry
 * points share one locked store of formats and differ only in how they make a missing one.
 * Identifiers are handed to ICU as given, without a check of their form.
 */
#include "platform/locale/locale.h"

#include <unicode/dtfmtsym.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/ucal.h>
#include <unicode/ulocdata.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/unistr.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>
#include <unicode/uenum.h>
#include <unicode/uloc.h>
#include <unicode/ures.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/paths/paths.h"
#include "platform/timezone/timezone.h"
#include "platform/value/plist.h"

namespace platform::locale {

namespace {

// Used when no readable list is found on the system; the order is the order callers see.
constexpr const char *kBuiltinSystemLanguages[] = {"en", "fr", "de", "es", "it", "ja", "zh-Hans", "zh-Hant",
                                                   "ko", "pt", "ru", "ar", "nl", "sv", "th", "hi"};

struct EnumerationCloser {
    void operator()(UEnumeration *e) const { uenum_close(e); }
};

// Takes ownership of raw and closes it on every path, failed ones included. The caller's status
// comes in by value, so errors met while walking the list are not reported back; the strings read
// so far are returned.
std::vector<std::string> strings(UEnumeration *raw, UErrorCode status) {
    std::unique_ptr<UEnumeration, EnumerationCloser> e(raw);
    std::vector<std::string> out;
    if (U_FAILURE(status) || !e) return out;
    int32_t length = 0;
    while (const char *s = uenum_next(e.get(), &length, &status)) {
        if (U_FAILURE(status)) break;
        out.emplace_back(s, size_t(length));
    }
    return out;
}

// Runs one of ICU's uloc getters on the identifier. A missing part, a failure and a text that
// fills the buffer without its terminator all give an empty string.
template <class Get>
std::string part(const std::string &identifier, Get get) {
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = get(identifier.c_str(), buffer, int32_t(sizeof buffer), &status);
    if (U_FAILURE(status) || length <= 0 || length >= int32_t(sizeof buffer)) return {};
    return std::string(buffer, size_t(length));
}

}  // namespace

std::vector<std::string> systemLanguages() {
    // The error_code overload makes a failing file check count as absent instead of throwing.
    std::error_code ec;
    const std::string path = paths::resolve(kSystemLanguagesPath);
    if (std::filesystem::exists(path, ec)) {
        auto value = plist::readFile(path);
        // A missing file, an unreadable one or one whose top value is no array leads to the
        // built-in list. An array without strings does not: it gives an empty result.
        if (value && value->isArray()) {
            std::vector<std::string> languages;
            for (const Value &v : *value->asArray())
                if (v.isString()) languages.push_back(*v.asString());
            return languages;
        }
    }
    return {std::begin(kBuiltinSystemLanguages), std::end(kBuiltinSystemLanguages)};
}

std::vector<std::string> availableLocaleIdentifiers() {
    std::vector<std::string> identifiers;
    const int32_t count = uloc_countAvailable();
    // A negative count cast to size_t would ask for an enormous reserve, hence the clamp to 0.
    identifiers.reserve(size_t(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i)
        if (const char *identifier = uloc_getAvailable(i)) identifiers.emplace_back(identifier);
    return identifiers;
}

Value::Dictionary componentsFromLocaleIdentifier(const std::string &identifier) {
    Value::Dictionary components;
    auto put = [&](const char *key, std::string value) {
        // A part that the identifier lacks gets no key at all, rather than an empty string:
        // "zh_Hans_CN" yields language, script and country but no variant.
        if (!value.empty()) components[key] = Value(std::move(value));
    };
    put(kLocaleLanguageCode, part(identifier, uloc_getLanguage));
    put(kLocaleScriptCode, part(identifier, uloc_getScript));
    put(kLocaleCountryCode, part(identifier, uloc_getCountry));
    put(kLocaleVariantCode, part(identifier, uloc_getVariant));
    return components;
}

std::vector<std::string> supportedCalendars() {
    UErrorCode status = U_ZERO_ERROR;
    // The false asks for every calendar ICU knows, not just those in common use for a locale.
    UEnumeration *e = ucal_getKeywordValuesForLocale("calendar", "", false, &status);
    return strings(e, status);
}

// Lists digit systems with the locale's default first and without repeats. When default and native
// both name "arab", the result is "arab", "latn". A bundle that cannot be opened gives an empty
// list, without even "latn".
std::vector<std::string> numberingSystemsForLocaleID(const std::string &identifier) {
    std::vector<std::string> systems;
    auto add = [&](std::string name) {
        if (!name.empty() && std::find(systems.begin(), systems.end(), name) == systems.end())
            systems.push_back(std::move(name));
    };
    UErrorCode status = U_ZERO_ERROR;
    UResourceBundle *bundle = ures_open(nullptr, identifier.c_str(), &status);
    if (U_FAILURE(status) || !bundle) {
        ures_close(bundle);
        return systems;
    }
    UResourceBundle *elements = ures_getByKey(bundle, "NumberElements", nullptr, &status);
    // The locale's default, native, traditional and financial digits, as
    // its data (or its parents') names them; Latin digits serve everywhere.
    for (const char *kind : {"default", "native", "traditional", "finance"}) {
        // A fresh status for each kind, because many locales have no traditional or finance entry
        // and that must not stop the others.
        UErrorCode keyStatus = U_ZERO_ERROR;
        int32_t length = 0;
        const UChar *name = U_SUCCESS(status) ? ures_getStringByKey(elements, kind, &length, &keyStatus) : nullptr;
        if (U_FAILURE(keyStatus) || !name || length <= 0) {
            // Latin digits take the default's place at the front, so that the first entry can
            // still be read as the default.
            if (std::string_view(kind) == "default") add("latn");
            continue;
        }
        std::string ascii;
        for (int32_t i = 0; i < length; ++i) ascii.push_back(name[i] < 0x80 ? char(name[i]) : '?');
        add(std::move(ascii));
    }
    // Goes before the bundle it was taken from.
    ures_close(elements);
    ures_close(bundle);
    add("latn");
    return systems;
}

std::optional<std::string> defaultCalendarForLocaleID(const std::string &identifier) {
    UErrorCode status = U_ZERO_ERROR;
    // The true asks for the calendars in common use, which ICU lists by preference, so the front
    // one is the locale's default.
    auto preferred = strings(ucal_getKeywordValuesForLocale("calendar", identifier.c_str(), true, &status), status);
    if (preferred.empty()) return std::nullopt;
    return preferred.front();
}

namespace {

// Asks ICU for the length first, then converts into a string of exactly that size. The overflow
// error is the expected answer of the first call, so it is let through and status reset; otherwise
// the second call would do nothing. Ill-formed UTF-8 gives an empty string.
std::u16string toUtf16(const std::string &text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return u"";
    std::u16string out(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    return U_FAILURE(status) ? u"" : out;
}

// Works in the same two steps as toUtf16; an unpaired surrogate makes the result empty.
std::string toUtf8(const UChar *text, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t size = 0;
    u_strToUTF8(nullptr, 0, &size, text, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return "";
    std::string out(static_cast<size_t>(size), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), size, nullptr, text, length, &status);
    return U_FAILURE(status) ? "" : out;
}

}  // namespace

// Takes the first variable that names a real locale. "de_CH.UTF-8" is cut to "de_CH", while
// "C.UTF-8" is cut to "C" and passed over, so the next variable still gets its turn.
std::string currentLocaleIdentifier() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = std::getenv(name);
        if (!v || !*v) continue;
        std::string id(v);
        id = id.substr(0, id.find_first_of(".@"));
        if (id.empty() || id == "C" || id == "POSIX") continue;
        return id;
    }
    return "en_US";
}

namespace {
// Formats are kept (every clock asks each minute for the same few, and
// making one, with its zone's rules, costs far more than using it): by
// template or pattern, locale and zone, a bounded number, used under one
// lock since a format is not to be shared between threads.
struct KeptFormats {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<icu::DateFormat>> formats;
};

KeptFormats &keptFormats() {
    // Never deleted, so formats can still be used while other static objects are being destroyed
    // at exit.
    static auto *t = new KeptFormats;
    return *t;
}

// The zone a format shows its dates in: the system database's rules, as
// ICU's own copy of them is older; a name it does not hold is ICU's to
// take as it takes any.
icu::TimeZone *zoneNamed(const std::string &zone) {
    if (zone.empty()) return icu::TimeZone::createTimeZone(u"UTC");
    if (std::unique_ptr<icu::TimeZone> rules = timezone::icuTimeZone(zone)) return rules.release();
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone));
}

std::unique_ptr<icu::DateFormat> openFormat(const UChar *pattern, int32_t patternLength,
                                            const std::string &localeIdentifier, const std::string &zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, patternLength),
                                                          icu::Locale(localeIdentifier.c_str()), status);
    if (U_FAILURE(status)) return nullptr;
    // The format takes ownership of the zone; it must not be deleted here.
    format->adoptTimeZone(zoneNamed(zone));
    return format;
}

std::unique_ptr<icu::DateFormat> openTemplateFormat(const std::string &dateTemplate,
                                                    const std::string &localeIdentifier, const std::string &zone) {
    UErrorCode status = U_ZERO_ERROR;
    UDateTimePatternGenerator *generator = udatpg_open(localeIdentifier.c_str(), &status);
    if (U_FAILURE(status)) return nullptr;
    std::u16string skeleton = toUtf16(dateTemplate);
    UChar pattern[128];
    // Turns a list of wanted fields into the locale's own order and punctuation: "yMMMd" becomes
    // "MMM d, y" for en_US.
    int32_t patternLength = udatpg_getBestPattern(generator, skeleton.data(), static_cast<int32_t>(skeleton.size()),
                                                  pattern, 128, &status);
    // Closed before the status is looked at, so the failure path does not leak it.
    udatpg_close(generator);
    if (U_FAILURE(status) || patternLength >= 128) return nullptr;
    return openFormat(pattern, patternLength, localeIdentifier, zone);
}

// ICU's dates are milliseconds since 1970; a text longer than 255 units
// is none.
std::string formatted(const icu::DateFormat &format, double absoluteTime) {
    icu::UnicodeString text;
    // absoluteTime is in seconds and is shifted to ICU's epoch before scaling: 0 becomes
    // 978307200000 milliseconds.
    format.format((absoluteTime + 978307200.0) * 1000.0, text);
    if (text.length() >= 256) return "";
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

// The kept format for the key, made by open the first time.
template <typename Open>
std::string formatWithKept(double absoluteTime, const std::string &key, Open open) {
    constexpr size_t kMaxKept = 64;
    KeptFormats &kept = keptFormats();
    // Held through both making and using the format, as the returned text is produced by the
    // shared object. open must not call back into this function: the mutex is not recursive and
    // the thread would block itself.
    std::lock_guard lock(kept.mutex);
    auto it = kept.formats.find(key);
    if (it == kept.formats.end()) {
        std::unique_ptr<icu::DateFormat> format = open();
        // A failure is not kept, so the next call with the same key tries again.
        if (!format) return "";
        // A full store is emptied as a whole instead of tracking use. This invalidates every
        // iterator, which is why it is set anew from emplace.
        if (kept.formats.size() >= kMaxKept) kept.formats.clear();
        it = kept.formats.emplace(key, std::move(format)).first;
    }
    return formatted(*it->second, absoluteTime);
}
}  // namespace

std::string formatDateFromTemplate(double absoluteTime, const std::string &dateTemplate,
                                   const std::string &localeIdentifier, const std::string &zone) {
    // The leading 't' keeps a template apart from a pattern with the same letters, which is keyed
    // with 'p'. The NULs keep the parts apart, so text cannot move from one to the next and yield
    // the same key.
    return formatWithKept(absoluteTime, 't' + dateTemplate + '\0' + localeIdentifier + '\0' + zone,
                          [&] { return openTemplateFormat(dateTemplate, localeIdentifier, zone); });
}

std::string formatDecimal(int64_t number, const std::string &localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    UNumberFormat *format = unum_open(UNUM_DECIMAL, nullptr, 0, localeIdentifier.c_str(), nullptr, &status);
    if (U_FAILURE(status)) return "";
    UChar text[64];
    int32_t length = unum_formatInt64(format, number, text, 64, nullptr, &status);
    unum_close(format);
    if (U_FAILURE(status) || length >= 64) return "";
    return toUtf8(text, length);
}

// Formats a sample of 60 kg for the usage "person" and looks at the unit ICU chose, since that
// choice depends on the locale's region. Any failure or other unit counts as kilogram.
std::string personMassUnit(const std::string &localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(localeIdentifier.c_str());
    auto formatter = icu::number::NumberFormatter::withLocale(locale)
                         .unit(icu::MeasureUnit::getKilogram())
                         .usage("person");
    auto formatted = formatter.formatDouble(60.0, status);
    if (U_FAILURE(status)) return "kilogram";
    icu::MeasureUnit unit = formatted.getOutputUnit(status);
    if (U_FAILURE(status)) return "kilogram";
    std::string id = unit.getIdentifier() ? unit.getIdentifier() : "";
    // Must be tested before pound: the unit can be the mixed "stone-and-pound", which contains
    // both words.
    if (id.find("stone") != std::string::npos) return "stone";
    if (id.find("pound") != std::string::npos) return "pound";
    return "kilogram";
}

bool usesMetricSystem(const std::string &localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    UMeasurementSystem system = ulocdata_getMeasurementSystem(localeIdentifier.c_str(), &status);
    // Only the US system counts as not metric; the UK's mixed system and a failed lookup both give
    // true.
    return U_FAILURE(status) || system != UMS_US;
}

std::string datePatternForStyles(int64_t dateStyle, int64_t timeStyle, const std::string &localeIdentifier) {
    // ICU counts its styles the other way round: full 0 to short 3.
    auto icuStyle = [](int64_t style) {
        switch (style) {
            case 1: return UDAT_SHORT;
            case 2: return UDAT_MEDIUM;
            case 3: return UDAT_LONG;
            case 4: return UDAT_FULL;
            default: return UDAT_NONE;
        }
    };
    // With both styles off there is no pattern to ask for. With one off, the pattern holds the
    // other part alone.
    if (icuStyle(dateStyle) == UDAT_NONE && icuStyle(timeStyle) == UDAT_NONE) return "";
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes the time style before the date style, the reverse of this function's parameters.
    // The zone has no effect on the pattern.
    UDateFormat *format = udat_open(icuStyle(timeStyle), icuStyle(dateStyle), localeIdentifier.c_str(), u"UTC", 3,
                                    nullptr, 0, &status);
    if (U_FAILURE(status)) return "";
    UChar pattern[128];
    int32_t length = udat_toPattern(format, false, pattern, 128, &status);
    udat_close(format);
    if (U_FAILURE(status) || length >= 128) return "";
    return toUtf8(pattern, length);
}

std::string formatDateWithPattern(double absoluteTime, const std::string &pattern, const std::string &localeIdentifier,
                                  const std::string &zone) {
    // Unlike a template, the pattern is used literally, so its field order and punctuation stay
    // the same in every locale and only names and digits change.
    return formatWithKept(absoluteTime, 'p' + pattern + '\0' + localeIdentifier + '\0' + zone, [&] {
        std::u16string icuPattern = toUtf16(pattern);
        return openFormat(icuPattern.data(), static_cast<int32_t>(icuPattern.size()), localeIdentifier, zone);
    });
}

// Counts from 1 for Sunday to 7 for Saturday, so a locale whose week starts on Monday gives 2.
// Failures and values out of range give 1.
int64_t firstWeekdayForLocale(const std::string &localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    UCalendar *calendar = ucal_open(u"UTC", 3, localeIdentifier.c_str(), UCAL_GREGORIAN, &status);
    if (U_FAILURE(status)) return 1;
    const int32_t first = ucal_getAttribute(calendar, UCAL_FIRST_DAY_OF_WEEK);
    ucal_close(calendar);
    return first >= 1 && first <= 7 ? first : 1;
}

std::vector<std::string> veryShortWeekdaySymbols(const std::string &localeIdentifier) {
    UErrorCode status = U_ZERO_ERROR;
    icu::DateFormatSymbols symbols(icu::Locale(localeIdentifier.c_str()), status);
    std::vector<std::string> out;
    int32_t count = 0;
    const icu::UnicodeString *days =
        U_SUCCESS(status) ? symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::NARROW) : nullptr;
    // ICU counts from 1 (Sunday); entry 0 is empty.
    for (int32_t i = 1; days && i < count && out.size() < 7; ++i) {
        std::string day;
        days[i].toUTF8String(day);
        out.push_back(day);
    }
    // Callers can rely on exactly seven entries, Sunday first, so the value of
    // firstWeekdayForLocale less 1 is the index of the week's first day.
    if (out.size() != 7) out = {"S", "M", "T", "W", "T", "F", "S"};
    return out;
}

std::string localizedUppercaseString(const std::string &text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    // The locale changes the result: under Turkish "i" becomes a dotted capital. The text may also
    // grow, as "ß" becomes "SS", so lengths and offsets from before do not carry over.
    s.toUpper(icu::Locale(currentLocaleIdentifier().c_str()));
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace platform::locale
