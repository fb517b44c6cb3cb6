#pragma once
// The process's view of system sleep, for the wake-aware timers
// (persistent_timer.h). The dispatch library has no power messages of its
// own: the power layer that hears them (platform/devreg's
// followSystemSleep) tells it here, and installs how a timer asks the
// system to wake. A process nobody tells is never asleep.

#include <functional>

namespace platform::dispatch {

// Asleep from the system's will-sleep to its powered-on message. Going
// awake delivers the fires that waited for it.
void setSystemAsleep(bool asleep);
bool isSystemAsleep();
// Called (on the timer's thread) when a waking timer comes due in sleep;
// none installed: the fire simply runs.
void setSystemWakeRequester(std::function<void()> requester);

namespace detail {
// A fire held for the next wake; run at once when the system is awake.
void runAfterSystemWake(std::function<void()> fire);
// Asks for a wake when asleep (waking timers).
void requestSystemWakeIfAsleep();
}  // namespace detail

}  // namespace platform::dispatch
