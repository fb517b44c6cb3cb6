/*
 * Answers questions about languages and regions by first normalising the caller's text to ICU's
 * identifier form and then asking ICU. Nearly every lookup passes through the same check, so text
 * that is no identifier ends in an empty, false or unchanged result instead of reaching ICU. ICU
 * handles are held by owning pointers, and results go back with hyphens where ICU uses
 * underscores. The name comparator is the one lasting object: it opens its collator once and keeps
 * it for all its comparisons.
 */
#include "platform/locale/international.h"

#include <unicode/ucol.h>
#include <unicode/udisplaycontext.h>
#include <unicode/uldnames.h>
#include <unicode/uloc.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "platform/locale/locale.h"

namespace platform::locale {

namespace {

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Admits 1 to 64 letters, digits, hyphens and underscores. This keeps out ICU's keyword syntax
// ("@calendar=...") and embedded NULs, which would cut the text short at c_str().
bool plainTag(const std::string &s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// ICU's form of an identifier ("de_CH"), empty when it is none.
std::string icuID(const std::string &identifier) {
    if (!plainTag(identifier)) return {};
    std::string tag = identifier;
    // uloc_forLanguageTag reads hyphenated tags, so "de_CH" and "de-CH" must be made alike first.
    std::replace(tag.begin(), tag.end(), '_', '-');
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t parsed = 0;
    const int32_t n = uloc_forLanguageTag(tag.c_str(), buffer, int32_t(sizeof buffer), &parsed, &status);
    // ICU stops quietly at the first part it cannot read, so the parsed length must cover the
    // whole tag; otherwise a malformed tail would be dropped unnoticed.
    if (U_FAILURE(status) || n <= 0 || n >= int32_t(sizeof buffer) || parsed != int32_t(tag.size())) return {};
    return std::string(buffer, size_t(n));
}

// Runs one of ICU's uloc getters on an identifier already in ICU's form. A missing part and a
// failure both come back as an empty string.
std::string field(const std::string &id, int32_t (*get)(const char *, char *, int32_t, UErrorCode *)) {
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = get(id.c_str(), buffer, int32_t(sizeof buffer), &status);
    if (U_FAILURE(status) || n <= 0 || n >= int32_t(sizeof buffer)) return {};
    return std::string(buffer, size_t(n));
}

std::string utf8(const UChar *text, int32_t length) {
    if (!text || length <= 0) return {};
    // Three bytes per UTF-16 unit are enough: a single unit needs at most 3, and a surrogate pair
    // takes 4 for its two units.
    std::string out(size_t(length) * 3 + 1, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &written, text, length, &status);
    if (U_FAILURE(status)) return {};
    out.resize(size_t(written));
    return out;
}

// UTF-8 never has fewer bytes than the UTF-16 has units, so the byte count is room enough.
// Ill-formed sequences become U+FFFD instead of failing, so compare still has text to work on.
std::u16string utf16(const std::string &text) {
    std::u16string out(text.size() + 1, u'\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out.data()), int32_t(out.size()), &written, text.data(),
                         int32_t(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    out.resize(size_t(written));
    return out;
}

struct NamesCloser {
    void operator()(ULocaleDisplayNames *n) const { uldn_close(n); }
};
using Names = std::unique_ptr<ULocaleDisplayNames, NamesCloser>;

// Opens the name tables in the display language. An unknown capitalization value counts as none;
// the result is null when ICU cannot open them, which callers must check.
Names openNames(const std::string &displayID, int capitalization) {
    UDisplayContext contexts[] = {UDISPCTX_STANDARD_NAMES, UDISPCTX_CAPITALIZATION_NONE};
    switch (capitalization) {
        case kCapitalizationMiddleOfSentence: contexts[1] = UDISPCTX_CAPITALIZATION_FOR_MIDDLE_OF_SENTENCE; break;
        case kCapitalizationBeginningOfSentence: contexts[1] = UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE; break;
        case kCapitalizationListItem: contexts[1] = UDISPCTX_CAPITALIZATION_FOR_UI_LIST_OR_MENU; break;
        case kCapitalizationStandalone: contexts[1] = UDISPCTX_CAPITALIZATION_FOR_STANDALONE; break;
        default: break;
    }
    UErrorCode status = U_ZERO_ERROR;
    Names names(uldn_openForContext(displayID.c_str(), contexts, 2, &status));
    if (U_FAILURE(status)) return nullptr;
    return names;
}

struct ResourceCloser {
    void operator()(UResourceBundle *r) const { ures_close(r); }
};
using Resource = std::unique_ptr<UResourceBundle, ResourceCloser>;

}  // namespace

std::vector<std::string> baseSystemLanguages() {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string &language : systemLanguages()) {
        // Regions fall away here, so "de-CH" followed by "de-AT" leaves a single "de" at the place
        // of the first.
        std::string base = baseLanguageIdentifier(language);
        if (!base.empty() && seen.insert(base).second) out.push_back(base);
    }
    return out;
}

std::string baseLanguageIdentifier(const std::string &identifier) {
    const std::string id = icuID(identifier);
    if (id.empty()) return lower(identifier);
    std::string base = lower(field(id, uloc_getLanguage));
    // An identifier may be valid yet name no language: "und-CH" has only a region, and comes back
    // as "und-ch".
    if (base.empty()) return lower(identifier);
    if (std::string script = field(id, uloc_getScript); !script.empty()) base += "-" + script;
    return base;
}

std::optional<std::string> parentLocaleIdentifier(const std::string &identifier) {
    const std::string id = icuID(identifier);
    if (id.empty()) return std::nullopt;
    // ICU drops the last part: "zh_Hans_CN" gives "zh_Hans", returned as "zh-Hans". For a bare
    // "de" nothing is left, which ends the chain with nullopt.
    const std::string parent = field(id, uloc_getParent);
    if (parent.empty() || parent == "root") return std::nullopt;
    std::string tag = parent;
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::string languageIdentifierFromLanguageAndRegion(const std::string &language, const std::string &region) {
    if (language.empty() || icuID(language).empty()) return language;
    // A region already in the language is replaced, not kept: "zh-Hans-CN" with "tw" gives
    // "zh-Hans-TW". With an empty or malformed region the old one is still removed.
    std::string base = baseLanguageIdentifier(language);
    if (region.empty() || !plainTag(region)) return base;
    return base + "-" + upper(region);
}

std::vector<std::string> preferredLanguagesForRegion(const std::string &region) {
    std::vector<std::string> out;
    if (region.size() != 2 || !plainTag(region)) return out;
    UErrorCode status = U_ZERO_ERROR;
    Resource data(ures_openDirect(nullptr, "supplementalData", &status));
    if (U_FAILURE(status)) return out;
    Resource info(ures_getByKey(data.get(), "territoryInfo", nullptr, &status));
    // ICU calls do nothing once status holds a failure, so the one check below covers both
    // lookups, including a region the data does not list.
    Resource territory(ures_getByKey(info.get(), upper(region).c_str(), nullptr, &status));
    if (U_FAILURE(status)) return out;
    struct Entry {
        std::string language;
        bool official;
        int32_t share;
    };
    std::vector<Entry> entries;
    for (int32_t i = 0; i < ures_getSize(territory.get()); ++i) {
        // Each entry and each key has its own status, so one missing value does not spoil the
        // rest: without a share the language counts as 0 and stays in the list.
        UErrorCode e = U_ZERO_ERROR;
        Resource language(ures_getByIndex(territory.get(), i, nullptr, &e));
        if (U_FAILURE(e) || ures_getType(language.get()) != URES_TABLE) continue;
        Entry entry{ures_getKey(language.get()), false, 0};
        UErrorCode es = U_ZERO_ERROR;
        Resource share(ures_getByKey(language.get(), "populationShareF", nullptr, &es));
        if (U_SUCCESS(es)) entry.share = ures_getInt(share.get(), &es);
        UErrorCode eo = U_ZERO_ERROR;
        Resource official(ures_getByKey(language.get(), "officialStatus", nullptr, &eo));
        // The presence of the key is what counts; its value is not read.
        entry.official = U_SUCCESS(eo);
        std::replace(entry.language.begin(), entry.language.end(), '_', '-');
        entries.push_back(std::move(entry));
    }
    // The shares are encoded so that their order is the order of the numbers.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.official != b.official) return a.official;
        return a.share > b.share;
    });
    for (auto &entry : entries) out.push_back(std::move(entry.language));
    return out;
}

std::vector<std::string> isoCountryCodes() {
    std::vector<std::string> out;
    // ICU's array ends with a null pointer, not with a count.
    for (const char *const *code = uloc_getISOCountries(); code && *code; ++code) out.emplace_back(*code);
    return out;
}

std::vector<std::string> restrictedCountryCodes() {
    // Places without residents to set a device up for.
    return {"AQ", "BV", "HM", "UM"};
}

std::string displayNameForLanguage(const std::string &identifier, const std::string &displayLanguage) {
    const std::string id = icuID(identifier);
    // With no display language the identifier serves as both, so "de" is named in German.
    const std::string display = icuID(displayLanguage.empty() ? identifier : displayLanguage);
    if (id.empty() || display.empty()) return {};
    Names names = openNames(display, kCapitalizationStandalone);
    if (!names) return {};
    UChar buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uldn_localeDisplayName(names.get(), id.c_str(), buffer, 256, &status);
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || n <= 0 || n >= 256) return {};
    std::string name = utf8(buffer, n);
    // ICU hands back the identifier itself when it knows no name, and callers are promised an
    // empty string for that.
    return name == id ? std::string() : name;
}

std::string displayNameForRegion(const std::string &region, const std::string &displayLanguage, int capitalization) {
    if (region.size() != 2 || !plainTag(region)) return {};
    const std::string display = icuID(displayLanguage.empty() ? std::string("en") : displayLanguage);
    if (display.empty()) return {};
    Names names = openNames(display, capitalization);
    if (!names) return {};
    UChar buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    // Upper case is needed for the lookup and also for the comparison below, where an echoed code
    // means that there is no name.
    const std::string code = upper(region);
    const int32_t n = uldn_regionDisplayName(names.get(), code.c_str(), buffer, 256, &status);
    if (U_FAILURE(status) || n <= 0 || n >= 256) return {};
    std::string name = utf8(buffer, n);
    return name == code ? std::string() : name;
}

// ICU decides by the script, given or likely, so "az-Arab" is right to left though "az" alone is
// not. Text that is no identifier gives false.
bool isRightToLeftLanguage(const std::string &identifier) {
    const std::string id = icuID(identifier);
    return !id.empty() && uloc_isRightToLeft(id.c_str());
}

struct NameComparator::Impl {
    UCollator *collator = nullptr;
    ~Impl() {
        if (collator) ucol_close(collator);
    }
};

// A collator that cannot be opened is not an error to the caller: the pointer stays null and
// compare falls back to byte order.
NameComparator::NameComparator(const std::string &localeIdentifier, bool numeric) : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string id = icuID(localeIdentifier);
    impl_->collator = ucol_open(id.c_str(), &status);
    if (U_FAILURE(status)) {
        impl_->collator = nullptr;
        return;
    }
    // Runs of digits then compare by value, so "file 2" comes before "file 10".
    if (numeric) ucol_setAttribute(impl_->collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
NameComparator::~NameComparator() = default;

// Returns exactly -1, 0 or 1, and 0 only for identical bytes, so a sort does not depend on the
// input order of names the collator ties.
int NameComparator::compare(const std::string &a, const std::string &b) const {
    if (!impl_->collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    const std::u16string x = utf16(a), y = utf16(b);
    const UCollationResult r = ucol_strcoll(impl_->collator, reinterpret_cast<const UChar *>(x.data()), int32_t(x.size()),
                                            reinterpret_cast<const UChar *>(y.data()), int32_t(y.size()));
    if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
    // Forced ordering: names the collator holds equal still have an order.
    return a < b ? -1 : (a == b ? 0 : 1);
}

}  // namespace platform::locale
