#pragma once
// The setup-support library's legal texts: the licence document, the SAR
// statement and the built-in apps notice, one set per language in
// kSetupSupportFolder/<language>.lproj/ under the root. A language list is
// matched entry by entry, each as given and then by its bare language
// ("en-GB" then "en"); when none fits, the fallback language's set is used.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::setupsupport {

inline constexpr const char *kSetupSupportFolder = "/System/Library/SetupSupport";
inline constexpr const char *kSetupSupportFallbackLanguage = "en";

// The setup state the setup app writes at completion, in its own domain.
inline constexpr const char *kSetupDoneKey = "SetupDone";
inline constexpr const char *kSetupVersionKey = "SetupVersion";
inline constexpr const char *kSetupFinishedAllStepsKey = "SetupFinishedAllSteps";
// This release's setup version.
inline constexpr int64_t kCurrentSetupVersion = 6;
inline constexpr const char *kLicenseFileName = "License.html";
inline constexpr const char *kSignalAbsorptionRateFileName = "SAR.html";
inline constexpr const char *kBuiltinAppsNoticeFileName = "BuiltinApps.html";
// Where the SAR statement points for the measured figures.
inline constexpr const char *kSignalAbsorptionRateURL = "https://www.ovrin.com/legal/rfexposure/";

// The host path of the licence document that best fits the languages.
std::optional<std::string> PSTikoLicensePath(const std::optional<std::vector<std::string>> &languages);
// The SAR statement, with a closing paragraph linking its URL when asked.
std::optional<std::string> PSTikoSignalAbsorptionRateHTML(const std::optional<std::vector<std::string>> &languages,
                                                          bool includeURL);
std::optional<std::string> PSTikoBuiltinAppsNoticeHTML(const std::optional<std::vector<std::string>> &languages);

// The text of key in a bundle's table in the given language: its own
// table, then its base language's ("de-CH" then "de"), then the bundle's
// development region's; the key itself when none has it.
std::string KWLocalizedStringFromTableInBundleForLanguage(const std::string &key, const std::string &table,
                                                          const std::string &bundlePath, const std::string &language);

}  // namespace platform::setupsupport
