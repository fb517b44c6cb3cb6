#pragma once
// The daemon's reads of the preference store and its registrations for
// system-wide named notifications, in one place so the rest of the session
// layer stays free of the platform calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

// The preference domains the daemon reads.
inline constexpr const char *kAcp2LinkPreferencesDomain = "com.ovrin.acpd";
inline constexpr const char *kAcp2DaemonPreferencesDomain = "com.ovrin.accylinkd";

// The stored value, or null when the domain has none.
platform::Value Acp2CopyPreferenceValue(std::string_view domain, std::string_view key);
// A boolean preference: a boolean, or a number (nonzero is true); def when
// absent or of another type.
bool Acp2GetPreferenceBool(std::string_view domain, std::string_view key, bool def = false);
// Forgets what this process holds of the domain, so the next read comes from
// the store.
void Acp2SynchronizePreferences(std::string_view domain);

// Calls the handler on the queue after every post of the system-wide name.
// Returns the registration token, or -1 when the notification service
// cannot be reached (the caller then simply hears nothing).
int Acp2ObserveSystemNotification(std::string_view name, std::shared_ptr<platform::dispatch::Queue> queue,
                                  std::function<void()> handler);
void Acp2CancelSystemNotification(int token);

}  // namespace accessory
