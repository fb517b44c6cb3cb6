#pragma once
// Small process-wide helpers of the accessory daemon: its identifier, the
// connection-ID generator, the hide-from-settings model list, the
// accessory-usage-logging switch, hex conversions and integer preferences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace accessory {

// The identifier of the running daemon ("com.ovrin.accylinkd" unless set);
// it names the daemon's preference domain and log subsystem and tags its
// connection IDs.
std::string Acp2MainBundleIdentifier();
void Acp2SetMainBundleIdentifier(std::string identifier);

// The next connection ID: a process-wide counter, seeded at random once,
// whose low 24 bits are never 0, with the daemon tag in the top byte (1 for
// "com.ovrin.acpd", 2 for "com.ovrin.accylinkd", 0xFF otherwise). Safe from
// any thread.
uint32_t Generate32BitConnectionID();
// The step of the generator: the ID that follows `previous` for `tag`.
uint32_t Acp2ConnectionIDAfter(uint32_t previous, uint8_t tag);
// The tag of a daemon identifier (0xFF, logged, for an unknown one).
uint8_t Acp2ConnectionIDTagForDaemon(std::string_view identifier);

// True when the model number equals, ignoring case, one of the maker's own
// accessories, which are kept out of the settings list.
bool shouldHideAccessoryFromSettings(const char *modelNumber);

// Whether the app registry lists the app as installed (false when it
// cannot be asked).
bool isApplicationInstalled(const char *bundleIdentifier);

// The boolean preference "Verdessa" of "com.ovrin.accycarrierd".
bool isAccessoryUsageLoggingEnabled();

// Every byte formatted with fmt (for example "%02X"), joined without separator.
std::string convertQFDataToHexString(const platform::Bytes &data, std::string_view fmt);
// Two hex digits per byte, high digit first; a character that is not a hex
// digit counts as 0 and a trailing odd digit is dropped. No string: none.
std::optional<platform::Bytes> convertQFStringToQFData(const std::string *string);

// The integer preference, 0 when absent or not a number.
int64_t getPreferenceIntegerValue(std::string_view domain, std::string_view key);

}  // namespace accessory
