#pragma once
// avhostd's process: set-up (signals, the stop port, the sub-servers, the
// up notification, the orientation detector, the audio file server), the
// main run loop until SIGTERM, and teardown.

#include <cstdint>

namespace media {

inline constexpr const char *kAvhostdUpNotification = "com.ovrin.avhostd.up";
// The message the SIGTERM handler sends the stop port.
inline constexpr uint32_t kStopMessageID = 15;

// 0 after an orderly stop, 1 when set-up failed.
int avhostdMain();

// The stop port's receive callback: identifier 15 stops the main run loop,
// any other is ignored.
void stopPortCallback(uint32_t messageID);
bool stopRequested();
// Forgets a stop request (tests that call the callback themselves).
void clearStopRequest();

}  // namespace media
