#pragma once
// The visual-voicemail store of the mobile user: the carrier's access
// tokens, kept in the keychain (generic passwords of the access group
// kVMStoreAccessGroup, never written elsewhere), the store's records under
// kVMStoreRecordsFolder, and the subscription query over the value the
// preference mirror copies from the phone.

#include <functional>
#include <optional>
#include <string>

namespace platform::visualvoicemail {

inline constexpr const char *kVMStoreAccessGroup = "com.ovrin.visualvoicemail";
inline constexpr const char *kVMStoreTokenService = "com.ovrin.visualvoicemail.token";
inline constexpr const char *kVMStoreKeyedTokenService = "com.ovrin.visualvoicemail.token-for-key";
inline constexpr const char *kVMStoreRecordsFolder = "/var/mobile/Library/VisualVoicemail";
inline constexpr const char *kVMSubscriptionDomain = "com.ovrin.vocarra";
inline constexpr const char *kVMSubscriptionKey = "TPHIsVisualVoicemailServiceSubscribedKey";

// No token, or an empty one, removes it. False when the keychain refuses.
bool VMStoreSetToken(const std::optional<std::string> &token);
bool VMStoreSetTokenForKey(const std::optional<std::string> &token, const std::string &key);
// None when there is no token or the keychain cannot give it.
std::optional<std::string> VMStoreCopyToken();
std::optional<std::string> VMStoreCopyTokenForKey(const std::string &key);

// Removes every record of the store (links are removed, not followed).
// False when one is left.
bool VMStoreRemoveAllRecords();

// The mirrored subscription value of the active pairing; false while
// unpaired or when the value is missing or not boolean-like.
bool VMIsVisualVoicemailServiceSubscribed();

// Where the pairing's data store is, in place of the paired-device registry
// (an empty function restores it).
void VMSetPairingDataStoreSourceForTesting(std::function<std::optional<std::string>()> source);

}  // namespace platform::visualvoicemail
