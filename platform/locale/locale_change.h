#pragma once
// The user's current locale changed: one named notification across
// processes (notify/named.h), posted by whoever changes the locale (the
// settings, a test) and watched by those that keep text of the locale.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::locale {

inline constexpr const char *kCurrentLocaleDidChangeNotification = "com.ovrin.locale.current-locale-changed";

// notify's status (0 when posted).
uint32_t postCurrentLocaleDidChange();
// Calls the handler on the queue after each change; the token for
// notify::cancel, or -1 when the watch could not be set.
int observeCurrentLocaleDidChange(std::shared_ptr<dispatch::Queue> queue, std::function<void()> handler);

}  // namespace platform::locale
