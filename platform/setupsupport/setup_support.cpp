/*
 * Finds the legal text that best fits a list of languages and returns its path or contents, and
 * looks up localized strings in a bundle. The legal-text functions share bestFile, which tries the
 * listed languages in order and then the fallback. A missing file comes back as nothing, not as an
 * error.
 */
#include "platform/setupsupport/setup_support.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"

namespace platform::setupsupport {

namespace {

// Language identifiers come from peers: only letters, digits, '-' and '_'
// reach a path.
bool isLanguageIdentifier(const std::string &language) {
    // An empty name would give a bare ".lproj" folder. Refusing '.' and '/' below keeps a name
    // such as "../en" from climbing out of the folder.
    if (language.empty() || language.size() > 64) return false;
    for (char c : language)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

std::optional<std::string> existingFile(const std::string &language, const char *name) {
    const std::string path = paths::resolve(std::string(kSetupSupportFolder) + "/" + language + ".lproj/" + name);
    std::error_code ec;
    // The error_code form reports a failed lookup as false instead of throwing; a directory of
    // that name doesn't count either.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::optional<std::string> bestFile(const std::optional<std::vector<std::string>> &languages, const char *name) {
    if (languages) {
        for (const std::string &language : *languages) {
            if (!isLanguageIdentifier(language)) continue;
            // An entry's bare language is tried before the next entry: for "fr-CA", "de-CH" the
            // order is fr-CA, fr, de-CH, de, en.
            if (auto path = existingFile(language, name)) return path;
            const auto cut = language.find_first_of("-_");
            if (cut != std::string::npos)
                if (auto path = existingFile(language.substr(0, cut), name)) return path;
        }
    }
    return existingFile(kSetupSupportFallbackLanguage, name);
}

std::optional<std::string> readText(const std::optional<std::string> &path) {
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file gives an empty string, which callers can tell from a missing file.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::string> PSTikoLicensePath(const std::optional<std::vector<std::string>> &languages) {
    return bestFile(languages, kLicenseFileName);
}

std::optional<std::string> PSTikoSignalAbsorptionRateHTML(const std::optional<std::vector<std::string>> &languages,
                                                          bool includeURL) {
    auto text = readText(bestFile(languages, kSignalAbsorptionRateFileName));
    // The link is added only to a statement that was found, so a missing one stays nothing.
    if (text && includeURL)
        *text += std::string("<p><a href=\"") + kSignalAbsorptionRateURL + "\">" + kSignalAbsorptionRateURL + "</a></p>";
    return text;
}

std::optional<std::string> PSTikoBuiltinAppsNoticeHTML(const std::optional<std::vector<std::string>> &languages) {
    return readText(bestFile(languages, kBuiltinAppsNoticeFileName));
}

std::string KWLocalizedStringFromTableInBundleForLanguage(const std::string &key, const std::string &table,
                                                          const std::string &bundlePath, const std::string &language) {
    auto bundle = bundle::Bundle::bundleWithPath(bundlePath);
    // A bundle that can't be opened yields the key, the same result as a key without a text.
    if (!bundle) return key;
    // The bundle falls back to the base language and its development region.
    return bundle->localizedStringForKeyValueTableLocalization(key, key, table, language.empty() ? kSetupSupportFallbackLanguage : language);
}

}  // namespace platform::setupsupport
