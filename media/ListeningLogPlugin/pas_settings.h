#pragma once
// The settings the paired phone and the wrist exchange: the active store
// account, its storefront and whether play activity may be reported.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace media {

// The client's preferences, beside the logging levels of "PlayActivitySync".
inline constexpr const char *kPASDefaultsDomain = "com.ovrin.PlayActivitySync";
inline constexpr const char *kPASMessagesDataClass = "PlayActivity-SyncMessages";
inline constexpr const char *kPASUpdateSettingsCommand = "PASM-US";
inline constexpr const char *kPASSettingsAccountIDKey = "PASM-US-SAID";
inline constexpr const char *kPASSettingsStorefrontIDKey = "PASM-US-SFID";
inline constexpr const char *kPASSettingsReportingKey = "PASM-US-SRPAE";

inline constexpr const char *kPASActiveStoreAccountIDDefault = "PASActiveStoreAccountID";
inline constexpr const char *kPASActiveStoreFrontIDDefault = "PASActiveStoreFrontID";
inline constexpr const char *kPASShouldReportDefault = "PASShouldReportPlayActivityEvents";
inline constexpr const char *kPASDefaultsDidChangeNotification =
    "com.ovrin.PlayActivitySync.userDefaultsDidChangeNotification";

// Storefront identifiers are short printable codes ("143441-1,29").
inline constexpr size_t kPASMaxStorefrontLength = 64;

struct PASSettings {
    uint64_t accountID = 0;  // 0: none
    std::optional<std::string> storefrontID;
    bool shouldReport = false;
    bool operator==(const PASSettings &) const = default;
};

struct PASSettingsEvaluation {
    bool valid = true;
    std::string problem;  // why a message was refused
    PASSettings settings;
    bool changed = false;
};

// What a received settings message makes of the stored settings. A value
// of the wrong type, or a storefront that is too long or not printable,
// refuses the whole message.
PASSettingsEvaluation PASEvaluateSettings(const platform::Value::Dictionary &params, const PASSettings &stored);

// The stored settings, and writing them (synchronised, the change posted).
PASSettings PASReadStoredSettings();
bool PASWriteStoredSettings(const PASSettings &settings);

}  // namespace media
