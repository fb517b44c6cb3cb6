#pragma once
// The lock state as callers ask for it, and the bag a caller speaks for:
// the foreground user's session bag (-3) when a foreground user session
// exists and the caller runs as that user, the device bag (0) otherwise. A
// user's session bag is the negated user id.

#include <cstdint>

#include "platform/ipc/peer_identity.h"

namespace sys {

inline constexpr int32_t kKBNoUser = -1;
inline constexpr int32_t kKBForegroundSessionHandle = -3;
inline constexpr int32_t kKBDeviceBagHandle = 0;

// The foreground session's user id; kKBNoUser without user sessions. Set
// by the early boot and the daemon's start from the session table.
int32_t KBForegroundUserID();
void KBSetForegroundUserID(int32_t uid);
bool KBCallerIsForegroundUser(const platform::ipc::PeerIdentity &caller);
int32_t KBCallerBagHandle(const platform::ipc::PeerIdentity &caller);

// The lock-state word of the caller's bag (uid -1) or of the user's session
// bag; the extended query when asked. 0, or 22 with *state 0.
int KBDeviceLockState(int32_t uid, bool extended, int32_t callerHandle, uint32_t *state);

}  // namespace sys
