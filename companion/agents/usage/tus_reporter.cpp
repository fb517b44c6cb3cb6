/*
 * Turns a list of category sizes into a runtime dictionary and looks up text in the bundle that
 * holds a class.
 */
#include "companion/agents/usage/tus_reporter.h"

#include "platform/bundle/bundle.h"

namespace companion {

namespace rt = platform::runtime;

rt::Id TUSUsageDictionary(const std::vector<std::pair<std::string, uint64_t>> &categories) {
    rt::QFDictionary::Entries entries;
    // Assigned by name, so a name listed twice keeps its last count.
    for (const auto &[name, bytes] : categories) entries[name] = std::make_shared<rt::QFNumber>(bytes);
    return std::make_shared<rt::QFDictionary>(std::move(entries));
}

std::string TUSLocalizedString(const rt::Class *cls, std::string_view key, std::string_view table) {
    auto bundle = platform::bundle::Bundle::bundleForClass(cls);
    // Without a bundle the key itself is the text.
    if (!bundle) return std::string(key);
    return bundle->localizedStringForKeyValueTable(key, "", table.empty() ? platform::bundle::kDefaultStringsTable : table);
}

}  // namespace companion
