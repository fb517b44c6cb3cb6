#pragma once
// Observing one key of a preference domain: the observer hears the key's
// value at once, then again after each write (by any process) that changes
// it; a removed or absent key is a null value. It is called on the queue
// given, one call at a time, never after removeKeyObserver has returned on
// that queue's thread or been called from the observer itself.
//
// Other processes' writes are heard through the domain's change
// notification (prefs.h); without a notification broker only the first
// value is heard.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::prefs {

using KeyObserver = std::function<void(const Value &value)>;

// The handle (never 0) by which removeKeyObserver ends it; 0 for an invalid
// domain or key, or without a queue or observer.
uint64_t addKeyObserver(std::string_view domain, std::string_view key, std::shared_ptr<dispatch::Queue> queue,
                        KeyObserver observer);
void removeKeyObserver(uint64_t handle);

}  // namespace platform::prefs
