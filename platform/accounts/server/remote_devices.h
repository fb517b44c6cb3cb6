#pragma once
// How corvel-accountsd tells the paired devices of a changed account: a
// dictionary {"command", "account"} on its relay service to the active
// paired phone only, sent in order off the caller's thread. The account goes
// without its credential.

namespace platform::accounts {

inline constexpr const char *kAccountsRelayService = "com.ovrin.private.accounts";
inline constexpr const char *kAccountsRelayCommandKey = "command";
inline constexpr const char *kAccountsRelayAccountKey = "account";

// Installs it as the account store's remote-device notifier.
void installRelayRemoteDeviceNotifier();

}  // namespace platform::accounts
