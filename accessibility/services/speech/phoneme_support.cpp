/*
 * Turns IPA text into engine phonemes by looking up each character cluster in a JSON map chosen by
 * language. A request first tries the shared cache, then reads the map from the resource bundle,
 * stores it and converts. The bundle and the cache sit in one process-wide state behind a mutex,
 * which is held for short lookups and updates but not while a map file is read. Maps are immutable
 * once parsed, so conversion runs without the lock.
 */
#include "accessibility/services/speech/phoneme_support.h"

#include <dirent.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <fstream>
#include <map>
#include <vector>
#include <mutex>
#include <nlohmann/json.hpp>

#include "accessibility/services/speech/speech_log.h"
#include "platform/bundle/bundle.h"
#include "platform/locale/locale.h"

namespace accessibility {
namespace {

using Map = std::map<std::string, std::string, std::less<>>;

// The mutex guards both other fields. Maps are shared pointers so that a conversion under way
// keeps its map alive when another thread clears the cache.
struct State {
    std::mutex mutex;
    std::shared_ptr<platform::bundle::Bundle> bundle;
    std::map<std::string, std::shared_ptr<const Map>, std::less<>> maps;
};

State &state() {
    // Never deleted, so the state stays usable while other static objects are destroyed at exit.
    static auto *s = new State;
    return *s;
}

std::shared_ptr<platform::bundle::Bundle> resourceBundle() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // The default bundle is looked up only while none is set, so setting a null bundle brings the
    // default back on the next use.
    if (!s.bundle) s.bundle = platform::bundle::Bundle::bundleForClass(TTSPhonemeSupport::runtimeClass());
    return s.bundle;
}

// The code becomes part of a resource name, so slashes and dots are refused along with empty or
// overlong codes.
bool isLanguageCode(const std::string &language) {
    if (language.empty() || language.size() > 32) return false;
    for (char c : language)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::shared_ptr<const Map> parseMap(const std::string &text) {
    if (text.size() > TTSPhonemeSupport::kMaxMapBytes) return nullptr;
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the
    // next line.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return nullptr;
    auto map = std::make_shared<Map>();
    // Entries whose value is not a string are skipped; the rest of the map still counts.
    for (auto it = json.begin(); it != json.end(); ++it)
        if (it.value().is_string()) (*map)[it.key()] = it.value().get<std::string>();
    return map;
}

std::optional<std::string> convert(const std::string &ipa, const Map &map);

// _TTSLoadIPAToTennorMapForLanguage: the parsed map, or none.
std::shared_ptr<const Map> loadMap(const std::string &language) {
    auto bundle = resourceBundle();
    if (!bundle || !isLanguageCode(language)) return nullptr;
    const std::string path = bundle->pathForResourceOfType("phonemeMap-" + language, "json");
    if (path.empty()) return nullptr;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[8192];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount must
    // be tested too or the file's tail would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked per block, so an oversized file is given up early instead of being read whole.
        if (text.size() > TTSPhonemeSupport::kMaxMapBytes) return nullptr;
    }
    return parseMap(text);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TTSPhonemeSupport) {}

std::string TTSDefaultOutputLanguage() {
    std::string identifier = platform::locale::currentLocaleIdentifier();
    // Cuts locale keywords before the separator is changed: en_US@calendar=japanese becomes en-US.
    identifier = identifier.substr(0, identifier.find('@'));
    for (char &c : identifier)
        if (c == '_') c = '-';
    return identifier.empty() ? std::string("en-US") : identifier;
}

void TTSPhonemeSupport::setResourceBundle(std::shared_ptr<platform::bundle::Bundle> bundle) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.bundle = std::move(bundle);
    // The cached maps came from the previous bundle and would otherwise go on answering for the
    // new one.
    s.maps.clear();
}

void TTSPhonemeSupport::resetCache() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.maps.clear();
}

std::optional<std::string> TTSPhonemeSupport::phonemesFromIPALanguage(const std::string &ipa,
                                                                      const std::optional<std::string> &language) {
    const std::string code = language.value_or(TTSDefaultOutputLanguage());
    std::shared_ptr<const Map> map;
    {
        State &s = state();
        // The lock ends with this block because loadMap takes the same non-recursive mutex through
        // resourceBundle; holding it across the call would deadlock.
        std::lock_guard lock(s.mutex);
        if (auto it = s.maps.find(code); it != s.maps.end()) map = it->second;
    }
    if (!map) {
        map = loadMap(code);
        if (!map) return std::nullopt;
        State &s = state();
        std::lock_guard lock(s.mutex);
        // Two threads may load the same language at once; emplace keeps the first map, and both
        // can convert with their own. A failed load is not remembered, so the next request tries
        // again.
        s.maps.emplace(code, map);
    }
    return convert(ipa, *map);
}

namespace {

std::optional<std::string> convert(const std::string &ipa, const Map &map) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(ipa);
    // The secondary stress mark is removed before clustering, so it neither reaches the output nor
    // takes part in a key.
    text.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x02CC)), icu::UnicodeString());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) return std::nullopt;
    clusters->setText(text);
    std::vector<int32_t> boundaries;
    for (int32_t b = clusters->first(); b != icu::BreakIterator::DONE; b = clusters->next()) boundaries.push_back(b);
    std::string out;
    // Boundary 0 is the start of the text, so the search for a cluster's end begins at the second
    // one.
    size_t next = 1;
    for (int32_t pos = 0; pos < text.length();) {
        while (next < boundaries.size() && boundaries[next] <= pos) ++next;
        int32_t end = next < boundaries.size() ? boundaries[next] : text.length();
        // In t͡ʃ the first cluster is t with the tie bar, units 0 to 2. Being two code points
        // ending in U+0361, it takes the next code point too, and the key covers all three units.
        const icu::UnicodeString sequence(text, pos, end - pos);
        // A tied pair: the sequence and the character after the tie bar.
        if (sequence.countChar32() == 2 && sequence.char32At(sequence.moveIndex32(0, 1)) == 0x0361 &&
            end < text.length())
            end = text.moveIndex32(end, 1);
        std::string key;
        icu::UnicodeString(text, pos, end - pos).toUTF8String(key);
        auto it = map.find(key);
        // A sequence the map lacks passes through unchanged rather than failing the conversion.
        out += it != map.end() ? it->second : key;
        pos = end;
    }
    return out;
}

}  // namespace

// Works on the given text alone, touching neither the bundle nor the cache.
std::optional<std::string> TTSPhonemeSupport::_phonemesFromIPAWithMapText(const std::string &ipa, const std::string &mapText) {
    auto map = parseMap(mapText);
    if (!map) return std::nullopt;
    return convert(ipa, *map);
}

std::set<std::string> TTSPhonemeSupport::supportedIPAPhonemeLanguages() {
    std::set<std::string> languages;
    auto bundle = resourceBundle();
    if (!bundle) return languages;
    DIR *dir = ::opendir(bundle->bundlePath().c_str());
    if (!dir) return languages;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        if (name.find("phonemeMap") == std::string::npos) continue;
        const size_t at = name.rfind("phonemeMap-");
        // Drops the 11 characters of the prefix and then cuts at the first dot:
        // phonemeMap-en-US.json yields en-US.
        std::string rest = at == std::string::npos ? name : name.substr(at + 11);
        languages.insert(rest.substr(0, rest.find('.')));
    }
    ::closedir(dir);
    return languages;
}

}  // namespace accessibility
