/*
 * Reads and writes the language list and locale in the global preferences, falling back to the
 * environment's locale where nothing usable is stored. The two setters derive a new locale from
 * the choice and the stored values, write it, synchronize the domain and then post the change
 * notification, so that a watcher woken by it can read the new values. The keyboard entries go to
 * their own domain, and the archived preferences live in process memory behind a mutex.
 */
#include "platform/locale/locale_preferences.h"

#include <algorithm>
#include <mutex>

#include "platform/locale/international.h"
#include "platform/locale/locale.h"
#include "platform/locale/locale_change.h"
#include "platform/prefs/prefs.h"

namespace platform::locale {

namespace {

std::mutex &archiveMutex() {
    static std::mutex m;
    return m;
}

// The caller must hold archiveMutex() for as long as it uses the returned reference.
Value::Dictionary &archive() {
    static Value::Dictionary d;
    return d;
}

std::string environmentLanguage() {
    std::string id = currentLocaleIdentifier();
    std::replace(id.begin(), id.end(), '_', '-');
    const auto parts = componentsFromLocaleIdentifier(id);
    auto it = parts.find(kLocaleLanguageCode);
    return it != parts.end() && it->second.isString() ? *it->second.asString() : std::string("en");
}

// The region part of an identifier ("fr-CH", "fr_CH" → "CH"), empty when none.
std::string regionOf(const std::string &identifier) {
    std::string id = identifier;
    std::replace(id.begin(), id.end(), '-', '_');
    const auto parts = componentsFromLocaleIdentifier(id);
    auto it = parts.find(kLocaleCountryCode);
    return it != parts.end() && it->second.isString() ? *it->second.asString() : std::string();
}

// Joins the base language and the region with underscores: "zh-Hans-CN" with "CH" has the base
// "zh-Hans" and gives "zh_Hans_CH". An empty region leaves the base alone.
std::string localeFor(const std::string &language, const std::string &region) {
    std::string base = baseLanguageIdentifier(language);
    std::replace(base.begin(), base.end(), '-', '_');
    return region.empty() ? base : base + "_" + region;
}

}  // namespace

std::string deviceLanguageIdentifier() {
    const Value list = prefs::copyValue(kGlobalPreferencesDomain, kLanguagesKey);
    // Entry 0 alone is looked at; when it is missing, empty or not a string, the environment
    // decides.
    if (const Value *first = list.at(0); first && first->isString() && !first->asString()->empty()) return *first->asString();
    return environmentLanguage();
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> out;
    const Value list = prefs::copyValue(kGlobalPreferencesDomain, kLanguagesKey);
    if (const auto *array = list.asArray())
        for (const Value &v : *array)
            if (v.isString() && !v.asString()->empty()) out.push_back(*v.asString());
    if (out.empty()) out.push_back(environmentLanguage());
    return out;
}

std::string localePreference() {
    const Value locale = prefs::copyValue(kGlobalPreferencesDomain, kLocaleKey);
    if (locale.isString() && !locale.asString()->empty()) return *locale.asString();
    return currentLocaleIdentifier();
}

void setLocaleAfterLanguageChange(const std::string &identifier) {
    if (identifier.empty()) return;
    Value::Array languages{Value(identifier)};
    const Value stored = prefs::copyValue(kGlobalPreferencesDomain, kLanguagesKey);
    // The other languages follow in their old order, without the chosen one, so choosing a listed
    // language moves it to the front instead of listing it twice.
    if (const auto *array = stored.asArray())
        for (const Value &v : *array)
            if (v.isString() && !v.asString()->empty() && *v.asString() != identifier) languages.push_back(v);
    prefs::setValue(kGlobalPreferencesDomain, kLanguagesKey, Value(std::move(languages)));
    std::string region = regionOf(identifier);
    // The old locale has to be read before kLocaleKey is overwritten below: "de" chosen while
    // "fr_CH" is stored finds "CH" here and writes "de_CH".
    if (region.empty()) region = regionOf(localePreference());
    prefs::setValue(kGlobalPreferencesDomain, kLocaleKey, Value(localeFor(identifier, region)));
    prefs::synchronize(kGlobalPreferencesDomain);
    postCurrentLocaleDidChange();
}

void setLocaleAfterRegionChange(const std::string &countryCode) {
    std::string region = countryCode;
    for (char &c : region) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The language comes from the language list, not from the old locale: with "de" leading the
    // list, "at" writes "de_AT".
    prefs::setValue(kGlobalPreferencesDomain, kLocaleKey, Value(localeFor(deviceLanguageIdentifier(), region)));
    prefs::synchronize(kGlobalPreferencesDomain);
    postCurrentLocaleDidChange();
}

Value keyboardPreference(int entry) {
    return prefs::copyValue(kKeyboardPreferencesDomain, "Entry" + std::to_string(entry));
}

bool setKeyboardPreference(int entry, const Value &value) {
    // The domain is synchronized only if the value was set; true means that both steps succeeded.
    return prefs::setValue(kKeyboardPreferencesDomain, "Entry" + std::to_string(entry), value) &&
           prefs::synchronize(kKeyboardPreferencesDomain);
}

Value::Dictionary archivedLocalePreferences() {
    // The lock lasts until the returned copy is made, so a concurrent replacement cannot change it
    // halfway.
    std::lock_guard lock(archiveMutex());
    return archive();
}

void setArchivedLocalePreferences(Value::Dictionary preferences) {
    std::lock_guard lock(archiveMutex());
    archive() = std::move(preferences);
}

}  // namespace platform::locale
