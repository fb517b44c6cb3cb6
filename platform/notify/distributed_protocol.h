#pragma once
// The wire of distributed notifications: every process's distributed centre
// (distributed.h) is a client of the relay globalnoticed on one service.
//
// Messages are dictionaries with "method" (string) and "version" (1; the
// relay ignores any other). Client to relay, none answered:
//   "register"    "token" (UInt, the client's own), "options" (UInt: a
//                 SuspensionBehavior), optional "name" and "object"
//                 (strings; absent or kNotificationAnyName /
//                 kNotificationAnyObject: any), optional "pn" (process name)
//   "unregister"  "tokens" (array of UInt)
//   "post"        "name", "object" (strings), "options" (UInt: PostOptions
//                 bits), optional "userinfo"
//   "suspend", "unsuspend"   hold deliveries per registration, then send them
//   "ping"        nothing (a probe, acknowledged like any message)
// Relay to client:
//   "post_token"  "token", "name", "object", and "userinfo" when the post had one.
//
// A message carrying kNeedsAcknowledgementKey = true, sent with a reply, is
// answered with an empty reply once the relay has it, before it is handled;
// since one client's messages are handled in order, a later post of any
// process sees what an acknowledged message did.

#include <cstdint>

namespace platform::notify {

inline constexpr const char *kDistributedNotificationServiceName = "com.ovrin.distributed_notifications@1v3";
// The relay's program, started on demand when no launcher holds its service
// (found as broker_launch.h says, through this environment variable first).
inline constexpr const char *kDistributedNotificationProgramName = "globalnoticed";
inline constexpr const char *kDistributedNotificationPathVariable = "CORVEL_GLOBALNOTICED";

inline constexpr const char *kDistributedKeyMethod = "method";
inline constexpr const char *kDistributedKeyVersion = "version";
inline constexpr const char *kDistributedKeyName = "name";
inline constexpr const char *kDistributedKeyObject = "object";
inline constexpr const char *kDistributedKeyToken = "token";
inline constexpr const char *kDistributedKeyTokens = "tokens";
inline constexpr const char *kDistributedKeyOptions = "options";
inline constexpr const char *kDistributedKeyUserInfo = "userinfo";
inline constexpr const char *kDistributedKeyProcessName = "pn";
inline constexpr const char *kNeedsAcknowledgementKey = "com.ovrin.QFNBX.msg_needs_ack";

inline constexpr const char *kDistributedMethodRegister = "register";
inline constexpr const char *kDistributedMethodUnregister = "unregister";
inline constexpr const char *kDistributedMethodPost = "post";
inline constexpr const char *kDistributedMethodSuspend = "suspend";
inline constexpr const char *kDistributedMethodUnsuspend = "unsuspend";
inline constexpr const char *kDistributedMethodPing = "ping";
inline constexpr const char *kDistributedMethodPostToken = "post_token";

inline constexpr uint64_t kDistributedProtocolVersion = 1;

// What a registration's deliveries do while its process is suspended.
enum class SuspensionBehavior : uint32_t {
    Immediate = 1,  // delivered at once, after what is held
    Drop = 2,
    Coalesce = 4,  // only the newest per token, name and object is held
    Hold = 8,
};

// Post options.
inline constexpr uint64_t kPostDeliverImmediately = 1;  // also to suspended processes
inline constexpr uint64_t kPostToAllSessions = 2;       // carried; one session here

}  // namespace platform::notify
