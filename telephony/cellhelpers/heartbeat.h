#pragma once
// The cellular heartbeat: while the telephony daemon asks for it, an ICMP
// echo request to the heartbeat target every two seconds, over "pdp_ip0"
// when that interface exists, with a wait of about a second for the answer.
// A running heartbeat holds a keep-alive token of the helper's server, so
// the helper stays when the daemon goes.
//
// The target is the setting "HeartbeatTarget" of the preference domain
// "com.ovrin.cellsidecar" (dotted IPv4 or a host name resolved at each
// probe), 127.0.0.1 when unset.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace telephony {

struct CellHelperServer;

inline constexpr size_t kHeartbeatProbeSize = 36;
inline constexpr const char *kHeartbeatQueueLabel = "com.ovrin.otaheartbeat";
inline constexpr const char *kHeartbeatSettingsDomain = "com.ovrin.cellsidecar";
inline constexpr const char *kHeartbeatTargetKey = "HeartbeatTarget";
inline constexpr const char *kHeartbeatDefaultTarget = "127.0.0.1";

// RFC 1071 over the bytes.
uint16_t InternetChecksum(const uint8_t *bytes, size_t length);
// The echo request: identifier in network order, the time in host order.
void BuildHeartbeatProbe(uint8_t (&packet)[kHeartbeatProbeSize], uint16_t identifier, const timeval &sent);
// Whether a received datagram is our answer: an echo reply of at least 36
// bytes of ICMP with our identifier. The datagram may start with its IPv4
// header (a raw socket) or with the ICMP message (a datagram ICMP socket).
bool IsHeartbeatAnswer(const uint8_t *datagram, size_t length, uint16_t identifier);

// Start or stop on the heartbeat queue, on behalf of the server.
void HeartbeatSetEnabled(CellHelperServer *server, bool enabled);
// One probe to the configured target; true when the answer came (tests).
bool SendHeartbeatProbe();

struct HeartbeatStateCopy {
    bool timerRunning = false;
    uint32_t token = 0;
};
// Waits for the queue's work so far, then copies the state (tests).
HeartbeatStateCopy HeartbeatCopyState();

}  // namespace telephony
