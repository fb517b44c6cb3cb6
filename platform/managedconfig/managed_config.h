#pragma once
// The device-management profile's effective settings, answered by key from
// the settings file kSettingsFile under the data root (a dictionary of key
// → boolean), which the control command corvel-managedconfigctl writes. A
// key the file does not hold has no answer: whatever it would allow stays
// not allowed. The file is read at every question, so a change counts at
// once; a file that does not parse answers nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::managedconfig {

inline constexpr const char *kSettingsFile = "/var/db/managedconfig/settings.plist";
inline constexpr const char *kAllowHealthDataSubmission = "allowHealthDataSubmission";
inline constexpr const char *kAllowWheelchairDataSubmission = "allowWheelchairDataSubmission";

std::optional<bool> effectiveBoolValueForSetting(std::string_view key);

// Whether a host may pair, from the integer setting kHostMayPairSetting:
// 0 no, 1 yes with the user's prompt (also when the setting is absent or
// out of range), 2 yes without a prompt, 3 only after a challenge.
inline constexpr const char *kHostMayPairSetting = "hostMayPair";
enum HostMayPair : int { kHostMayPairNo = 0, kHostMayPairWithPrompt = 1, kHostMayPairWithoutPrompt = 2,
                         kHostMayPairChallenge = 3 };
int hostMayPairWithOptions(const Value &options, const Value &challenge);
bool setHostMayPair(std::optional<int> answer, Error *error = nullptr);
// Sets the key (none removes it), written whole and atomically.
bool setBoolValueForSetting(std::string_view key, std::optional<bool> value, Error *error = nullptr);
// A setting of any property-list value (a number, say), read and written as
// the boolean ones are: null when the file holds none.
Value effectiveValueForSetting(std::string_view key);
bool setValueForSetting(std::string_view key, std::optional<Value> value, Error *error = nullptr);
// Whether activities may be continued on another device (boolean), and the
// passcode keyboard's complexity (0 simple digits, 1 full keyboard).
inline constexpr const char *MCFeatureActivityContinuationAllowed = "allowActivityContinuation";
inline constexpr const char *MCSettingPasscodeKeyboardComplexity = "passcodeKeyboardComplexity";

// Kinds of settings parameters and restrictions: each maps feature
// identifiers to values (booleans, numbers, or sets of strings).
inline constexpr const char *MCRestrictedBoolKey = "restrictedBool";
inline constexpr const char *MCRestrictedValueKey = "restrictedValue";
inline constexpr const char *MCIntersectionKey = "intersection";
inline constexpr const char *MCUnionKey = "union";

// Feature identifiers.
inline constexpr const char *MCFeatureVoiceDialingAllowed = "allowVoiceDialing";
inline constexpr const char *MCFeatureAlphanumericPasscodeRequired = "requireAlphanumeric";
inline constexpr const char *MCFeatureAppAnalyticsAllowed = "allowAppAnalytics";
inline constexpr const char *MCFeatureAppInstallationAllowed = "allowAppInstallation";
inline constexpr const char *MCFeatureAppRemovalAllowed = "allowAppRemoval";
inline constexpr const char *MCFeatureAssistantAllowed = "allowAssistant";
inline constexpr const char *MCFeatureAssistantProfanityFilterForced = "forceAssistantProfanityFilter";
inline constexpr const char *MCFeatureAssistantUserGeneratedContentAllowed = "allowAssistantUserGeneratedContent";
inline constexpr const char *MCFeatureAssistantWhileLockedAllowed = "allowAssistantWhileLocked";
inline constexpr const char *MCFeatureAudioConferencingAllowed = "allowAudioConferencing";
inline constexpr const char *MCFeatureCameraAllowed = "allowCamera";
inline constexpr const char *MCFeatureChatAllowed = "allowChat";
inline constexpr const char *MCFeatureCloudBackupAllowed = "allowCloudBackup";
inline constexpr const char *MCFeatureCloudBackupPasswordRequired = "forceEncryptedBackup";
inline constexpr const char *MCFeatureCloudDocumentSyncAllowed = "allowCloudDocumentSync";
inline constexpr const char *MCFeatureCloudKeychainSyncAllowed = "allowCloudKeychainSync";
inline constexpr const char *MCFeatureCloudPhotoLibraryAllowed = "allowCloudPhotoLibrary";
inline constexpr const char *MCFeatureDiagnosticSubmissionAllowed = "allowDiagnosticSubmission";
inline constexpr const char *MCFeatureDeviceNameModificationAllowed = "allowDeviceNameModification";
inline constexpr const char *MCFeatureExplicitContentAllowed = "allowExplicitContent";
inline constexpr const char *MCFeatureFindMyDeviceAllowed = "allowFindMyDevice";
inline constexpr const char *MCFeatureFindMyFriendsAllowed = "allowFindMyFriends";
inline constexpr const char *MCFeatureFindMyFriendsModificationAllowed = "allowFindMyFriendsModification";
inline constexpr const char *MCFeatureHealthDataSubmissionAllowed = "allowHealthDataSubmission";
inline constexpr const char *MCFeatureHealthDataSubmission2Allowed = "allowHealthDataSubmission2";
inline constexpr const char *MCFeatureHomeAutomationAllowed = "allowHomeAutomation";
inline constexpr const char *MCFeatureMediaStoreAllowed = "allowMediaStore";
inline constexpr const char *MCFeatureManagedAppsCloudSyncAllowed = "allowManagedAppsCloudSync";
inline constexpr const char *MCFeatureNewsAllowed = "allowNews";
inline constexpr const char *MCFeatureNewsTodayAllowed = "allowNewsToday";
inline constexpr const char *MCFeatureOpenFromManagedToUnmanagedAllowed = "allowOpenFromManagedToUnmanaged";
inline constexpr const char *MCFeatureOpenFromUnmanagedToManagedAllowed = "allowOpenFromUnmanagedToManaged";
inline constexpr const char *MCFeaturePasscodeModificationAllowed = "allowPasscodeModification";
inline constexpr const char *MCFeaturePasscodeRequired = "forcePIN";
inline constexpr const char *MCFeaturePodcastsAllowed = "allowPodcasts";
inline constexpr const char *MCFeatureWebBrowserAllowed = "allowWebBrowser";
inline constexpr const char *MCFeatureScreenShotAllowed = "allowScreenShot";
inline constexpr const char *MCFeatureSimplePasscodeAllowed = "allowSimple";
inline constexpr const char *MCFeatureVideoConferencingAllowed = "allowVideoConferencing";
inline constexpr const char *MCFeatureWristDetectionRequired = "forceWristDetection";
inline constexpr const char *MCFeatureWheelchairDataSubmissionAllowed = "allowWheelchairDataSubmission";
inline constexpr const char *MCFeatureWiFiWhitelistingForced = "forceWiFiWhitelisting";
inline constexpr const char *MCFeatureMaximumAppRating = "ratingApps";
inline constexpr const char *MCFeatureMaximumFailedPasscodeAttempts = "maxFailedAttempts";
inline constexpr const char *MCFeatureMaximumPasscodeAgeDays = "maxPINAgeInDays";
inline constexpr const char *MCFeatureMinimumPasscodeLength = "minLength";
inline constexpr const char *MCFeaturePasscodeHistoryCount = "pinHistory";
inline constexpr const char *MCFeatureAppLockBundleIDs = "appLockBundleIDs";
inline constexpr const char *MCFeatureManagedEmailDomains = "managedEmailDomains";
inline constexpr const char *MCFeatureBlacklistedAppBundleIDs = "blacklistedAppBundleIDs";
inline constexpr const char *MCFeatureRemovedSystemAppBundleIDs = "removedSystemAppBundleIDs";
inline constexpr const char *MCFeatureTrustedCodeSigningIdentities = "trustedCodeSigningIdentities";

inline constexpr const char *kParametersFile = "/var/db/managedconfig/parameters.plist";
inline constexpr const char *kClientRestrictionsFile = "/var/db/managedconfig/client_restrictions.plist";

// Settings parameters by kind (kind -> feature -> value): each feature given
// replaces its value, the others stay. False when it is not such a
// dictionary or cannot be written.
bool setParametersForSettingsByType(const Value &parameters, Error *error = nullptr);
Value parametersForSettingsByType();
// One client's restriction set, replacing the one it applied before; the
// description, warning and change flags are accepted and not used here.
bool applyRestrictionDictionaryClientTypeClientUUIDLocalizedClientDescriptionLocalizedWarningMessageOutRestrictionChangedOutEffectiveSettingsChangedOutError(
    const Value &restrictions, const std::string &clientType, const std::string &clientUUID,
    const std::optional<std::string> &localizedClientDescription, const std::optional<std::string> &localizedWarningMessage,
    bool *outRestrictionChanged, bool *outEffectiveSettingsChanged, Error *outError);
// What the client applied last; null when nothing.
Value restrictionDictionaryForClient(const std::string &clientType, const std::string &clientUUID);

}  // namespace platform::managedconfig
