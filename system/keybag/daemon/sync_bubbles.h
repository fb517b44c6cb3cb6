#pragma once
// Sync bubbles: a user who is not in the foreground, with sync services
// registered, gets the user's volume mounted, the home told to the sandbox,
// the bag opened by the user's sync bag and a persona domain of the
// launcher in which the sync-bubble daemon runs those services. Pending
// bubbles start by themselves a while after the daemon starts or a bubble
// ends. On the coordinator queue.

#include <cstdint>
#include <string>

namespace sys {

// 0, -1, or the launcher's error.
int load_syncdomain(int32_t uid);
// The launcher's result; notify posts the user-changed notification for a
// disabled, clean user.
int unload_syncdomain(int32_t uid, bool notify);

// Boot arguments: "stop_auto_bubblelaunch" and "bubblelaunch_delay=%d"
// (seconds, 120 when absent or unreadable).
inline constexpr int kDefaultBubbleLaunchDelay = 120;
bool autoBubbleLaunchStopped(const std::string &bootArgs);
int bubbleLaunchDelay(const std::string &bootArgs);

// Arms a one-shot timer that starts pending bubbles.
void startAutoLoadSyncBubbleSessions();
void autoLoadSyncBubbleSessions();

}  // namespace sys
