#pragma once
// Phone numbers as the dialer shows them: formatted as they are typed for a
// country, and the countries of the current network and of the user's home,
// which are settings of the domain kTelephonyCountryDomain
// ("NetworkCountryCode", "HomeCountryCode"; corvel-telephonyctl sets them).

#include <optional>
#include <string>

namespace platform::telephony {

inline constexpr const char *kTelephonyCountryDomain = "com.ovrin.telephony";
inline constexpr const char *kNetworkCountryCodeKey = "NetworkCountryCode";
inline constexpr const char *kHomeCountryCodeKey = "HomeCountryCode";
inline constexpr const char *kDefaultHomeCountryCode = "us";
// Longer input is shown as typed: no number is this long.
inline constexpr size_t kMaxFormattedNumberLength = 64;

// The display form of a number, partial or whole, for the two-letter
// country code (either case; an unknown one formats only international
// numbers). Input that is not UTF-8, holds control characters or is too
// long comes back unchanged.
std::string TUFormattedPhoneNumber(const std::string &number, const std::string &countryCode);

// The current network's country, lower-case; none when not set.
std::optional<std::string> TUNetworkCountryCode();
// The home country, lower-case; "us" when not set.
std::string TUHomeCountryCode();
// The country numbers are formatted for: the network's, else the home
// one, from one read of the settings. The answer is kept for a millisecond
// on each thread: this process's writes of preferences end it at once,
// other processes' show when it ends.
std::string TUFormattingCountryCode();

// Two ASCII letters, lower-cased; none for anything else.
std::optional<std::string> normalizedCountryCode(const std::string &code);

}  // namespace platform::telephony
