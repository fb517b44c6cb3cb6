#pragma once
// What the wrist's setup link and the phone's setup app say to each other:
// dictionary messages on one relay service, each naming its operation under
// kSetupLinkOp. The phone's asks for the language and region are answered
// with a message naming the ask under RLYSendMessageOptionPeerResponseIdentifierKey.

#include <cstddef>

namespace platform::setuplink {

inline constexpr const char *kSetupLinkService = "com.ovrin.private.setuplink";
inline constexpr const char *kSetupLinkOp = "op";

// From the wrist.
inline constexpr const char *kOpLanguageRequest = "languageRequest";  // answered by kOpLanguage
inline constexpr const char *kOpRegionRequest = "regionRequest";      // answered by kOpRegion
inline constexpr const char *kOpSuppressReachabilityTimeout = "suppressReachabilityTimeout";  // kKeySuppress
inline constexpr const char *kOpResetReachabilityTimer = "resetReachabilityTimer";
inline constexpr const char *kOpBeginTransaction = "beginTransaction";
inline constexpr const char *kOpEndTransaction = "endTransaction";
inline constexpr const char *kOpLanguageCompleted = "languageCompleted";  // kKeyStatus
inline constexpr const char *kOpPasscodeSet = "passcodeSet";              // kKeySuccess, kKeyIsLong; never the passcode
inline constexpr const char *kOpUnlockPairingStarted = "unlockPairingStarted";
inline constexpr const char *kOpUnlockPairingFinished = "unlockPairingFinished";  // kKeySuccess
inline constexpr const char *kOpPerformanceResults = "performanceResults";

// From the phone.
inline constexpr const char *kOpLanguage = "language";  // kKeyValue
inline constexpr const char *kOpRegion = "region";      // kKeyValue
inline constexpr const char *kOpRemoteAvailable = "remoteAvailable";
inline constexpr const char *kOpTransportReachable = "transportReachable";
inline constexpr const char *kOpTransportUnreachable = "transportUnreachable";
inline constexpr const char *kOpShowLockedOnAnimation = "showLockedOnAnimation";
inline constexpr const char *kOpSetCrownOrientation = "setCrownOrientation";  // kKeyRight
inline constexpr const char *kOpPrepareForInitialSync = "prepareForInitialSync";
inline constexpr const char *kOpPushController = "pushController";    // kKeyType, kKeyFireTime
inline constexpr const char *kOpPopToController = "popToController";  // kKeyType, kKeyFireTime
inline constexpr const char *kOpLocalePreferences = "localePreferences";  // kKeyPreferences
inline constexpr const char *kOpSelectLanguage = "selectLanguage";        // kKeyLanguages, kKeyLocale
inline constexpr const char *kOpSyncProgress = "syncProgress";            // kKeyProgress, kKeyState
inline constexpr const char *kOpConnectionActive = "connectionActive";
inline constexpr const char *kOpConnectionInactive = "connectionInactive";

inline constexpr const char *kKeyValue = "value";
inline constexpr const char *kKeySuppress = "suppress";
inline constexpr const char *kKeyStatus = "status";
inline constexpr const char *kKeySuccess = "success";
inline constexpr const char *kKeyIsLong = "isLong";
inline constexpr const char *kKeyRight = "right";
inline constexpr const char *kKeyType = "type";
inline constexpr const char *kKeyFireTime = "fireTime";
inline constexpr const char *kKeyPreferences = "preferences";
inline constexpr const char *kKeyLanguages = "languages";
inline constexpr const char *kKeyLocale = "locale";
inline constexpr const char *kKeyProgress = "progress";
inline constexpr const char *kKeyState = "state";

// Bounds on what the phone may send.
inline constexpr size_t kSetupLinkMaxEntries = 16;       // keys of one message
inline constexpr size_t kSetupLinkMaxString = 256;       // bytes of any text
inline constexpr size_t kSetupLinkMaxListEntries = 64;   // languages; preference entries and their lists

}  // namespace platform::setuplink
