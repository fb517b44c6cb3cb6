/*
 * Finds a plug-in's string in the assistant's language, reading tables from the bundle on first
 * use. A lookup runs as one block on the serial queue_: it gets the language, picks a
 * localisation, reads the table and caches the result, even a failed one. The language
 * notification clears the cache on the same queue, which is why the cached fields have no lock and
 * the private helpers must be called only from there.
 */
#include "assistant/services/host/localization.h"

#include <algorithm>
#include <filesystem>

#include "platform/assistant/provider_service.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"

namespace assistant {

namespace {

const platform::log::Handle &localizationLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Localization");
    return log;
}

// A strings table larger than this is not read.
constexpr std::uintmax_t kMaxTableBytes = 4 << 20;

// The bundle's localisation closest to the language: the language itself,
// its other spelling or base language, then the development region, then
// "Base".
std::optional<std::string> bestLocalization(const platform::bundle::Bundle &bundle, const std::string &language) {
    const auto &available = bundle.localizations();
    auto has = [&](const std::string &l) { return std::find(available.begin(), available.end(), l) != available.end(); };
    // Returns the spelling the bundle lists, since it becomes a folder name. With "pt-BR" and "pt"
    // available, "pt_BR" gives "pt-BR"; with "pt" alone it gives "pt". The base is cut at the
    // first separator, so "zh-Hans-CN" falls back to "zh" and does not try "zh-Hans".
    auto withBase = [&](const std::string &l) -> std::optional<std::string> {
        if (l.empty()) return std::nullopt;
        if (has(l)) return l;
        std::string other = l;
        for (char &ch : other) ch = ch == '-' ? '_' : ch == '_' ? '-' : ch;
        if (has(other)) return other;
        size_t cut = l.find_first_of("-_");
        if (cut != std::string::npos && has(l.substr(0, cut))) return l.substr(0, cut);
        return std::nullopt;
    };
    if (auto l = withBase(language)) return l;
    const platform::Value *region = bundle.objectForInfoDictionaryKey(platform::bundle::kDevelopmentRegionKey);
    // The region gets the same fallbacks as the language, so "en_US" finds "en". A missing or
    // non-string region counts as "en".
    if (auto l = withBase(region && region->isString() ? region->stringValue() : std::string("en"))) return l;
    if (has("Base")) return std::string("Base");
    return std::nullopt;
}

std::optional<platform::Value::Dictionary> readTable(const platform::bundle::Bundle &bundle,
                                                     const std::string &localization, const std::string &table) {
    const std::string path = bundle.bundlePath() + "/" + localization + ".lproj/" + table + ".strings";
    std::error_code ec;
    // The error_code overloads don't throw. If the size can't be read, file_size returns the
    // largest uintmax_t, which is over the limit, so the table is refused.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > kMaxTableBytes ||
        !platform::bundle::isPathInside(path, bundle.bundlePath()))
        return std::nullopt;
    std::optional<platform::Value> value = platform::plist::readFile(path);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
}

}  // namespace

ASLocalization &ASLocalization::sharedLocalization() {
    static auto *shared = new ASLocalization;  // plug-ins may ask while the process exits
    return *shared;
}

ASLocalization::ASLocalization() : queue_(platform::dispatch::Queue::createSerial("")) {
    platform::notify::registerDispatch(platform::assistant::VFLanguageCodeDidChangePellowNotification, &token_,
                                       queue_, [this](int) { _languageCodeChanged(); });
}

// Cancelling comes first so that no new callbacks are queued; the empty block then waits for those
// already on the serial queue, which use this object's fields.
ASLocalization::~ASLocalization() {
    if (token_ >= 0) platform::notify::cancel(token_);
    queue_->sync([] {});
}

void ASLocalization::_languageCodeChanged() { _clearTableCache(); }

// Both go together: tables are keyed by bundle and name but not by language, so one left behind
// would keep answering in the old language.
void ASLocalization::_clearTableCache() {
    languageCode_.reset();
    stringTables_.clear();
}

std::optional<std::string> ASLocalization::_languageCode() {
    if (!languageCode_) {
        std::string code = platform::assistant::VFPreferences::languageCode();
        // An empty code is not remembered, so the next lookup asks again.
        if (code.empty()) return std::nullopt;
        languageCode_ = code;
        localizationLog().info("%s Using new language code %@", "-[ASLocalization _languageCode]", code);
    }
    return languageCode_;
}

std::optional<std::string> ASLocalization::localizedStringForKeyTableBundle(
    const std::string &key, const std::string &table, const std::shared_ptr<platform::bundle::Bundle> &bundle) {
    if (!bundle) return std::nullopt;
    std::optional<std::string> answer;
    // The block may capture locals by reference because sync returns only after it has run. A
    // return inside leaves just the block, with answer still empty.
    queue_->sync([&] {
        const std::string name = table.empty() ? std::string(platform::bundle::kDefaultStringsTable) : table;
        // Table names are file names in the bundle, nothing more.
        if (name.find('/') != std::string::npos || name == "." || name == "..") return;
        // Checked before the cache is touched; otherwise a lookup made while no language is set
        // would store the table as unreadable until the next language change.
        std::optional<std::string> language = _languageCode();
        if (!language) return;
        // A bundle without an identifier is cached under its folder.
        std::string id = bundle->bundleIdentifier();
        if (id.empty()) id = bundle->bundlePath();
        auto &tables = stringTables_[id];
        auto it = tables.find(name);
        if (it == tables.end()) {
            std::optional<std::string> localization = bestLocalization(*bundle, *language);
            std::optional<platform::Value::Dictionary> read;
            if (localization) read = readTable(*bundle, *localization, name);
            // Counts cache misses, including those where no table was found. Two keys asked of the
            // same absent table add 1, as the second finds the stored nullopt.
            ++tablesRead_;
            it = tables.emplace(name, std::move(read)).first;
        }
        if (!it->second) return;
        auto found = it->second->find(key);
        // A value that is not a string is treated like a missing key.
        if (found != it->second->end() && found->second.isString()) answer = found->second.stringValue();
    });
    return answer;
}

size_t ASLocalization::tablesRead() const {
    size_t n = 0;
    // Goes through the queue so the count is not read while a lookup is changing it.
    queue_->sync([&] { n = tablesRead_; });
    return n;
}

}  // namespace assistant
