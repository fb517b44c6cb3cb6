#include "platform/locale/locale.h"

#include <unicode/ucal.h>
#include <unicode/uenum.h>
#include <unicode/uloc.h>
#include <unicode/ures.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::locale {

namespace {

constexpr const char *kBuiltinSystemLanguages[] = {"en", "fr", "de", "es", "it", "ja", "zh-Hans", "zh-Hant",
                                                   "ko", "pt", "ru", "ar", "nl", "sv", "th", "hi"};

struct EnumerationCloser {
    void operator()(UEnumeration *e) const { uenum_close(e); }
};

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
    std::error_code ec;
    const std::string path = paths::resolve(kSystemLanguagesPath);
    if (std::filesystem::exists(path, ec)) {
        auto value = plist::readFile(path);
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
    identifiers.reserve(size_t(std::max(count, 0)));
    for (int32_t i = 0; i < count; ++i)
        if (const char *identifier = uloc_getAvailable(i)) identifiers.emplace_back(identifier);
    return identifiers;
}

Value::Dictionary componentsFromLocaleIdentifier(const std::string &identifier) {
    Value::Dictionary components;
    auto put = [&](const char *key, std::string value) {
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
    UEnumeration *e = ucal_getKeywordValuesForLocale("calendar", "", false, &status);
    return strings(e, status);
}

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
        UErrorCode keyStatus = U_ZERO_ERROR;
        int32_t length = 0;
        const UChar *name = U_SUCCESS(status) ? ures_getStringByKey(elements, kind, &length, &keyStatus) : nullptr;
        if (U_FAILURE(keyStatus) || !name || length <= 0) {
            if (std::string_view(kind) == "default") add("latn");
            continue;
        }
        std::string ascii;
        for (int32_t i = 0; i < length; ++i) ascii.push_back(name[i] < 0x80 ? char(name[i]) : '?');
        add(std::move(ascii));
    }
    ures_close(elements);
    ures_close(bundle);
    add("latn");
    return systems;
}

std::optional<std::string> defaultCalendarForLocaleID(const std::string &identifier) {
    UErrorCode status = U_ZERO_ERROR;
    auto preferred = strings(ucal_getKeywordValuesForLocale("calendar", identifier.c_str(), true, &status), status);
    if (preferred.empty()) return std::nullopt;
    return preferred.front();
}

}  // namespace platform::locale
