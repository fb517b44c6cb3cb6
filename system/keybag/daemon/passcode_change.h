#pragma once
// Changing the passcode of the device bag, or of the foreground user's
// session bag, and saving the bag file at once, so that the file always
// holds the bag under the current passcode. Both run on the passcode queue.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/value/value.h"

namespace sys {

// The slot now current in the secure element and the bag's 16-byte reset
// token; each output only when asked for. 0, the key store's code, or -13
// when the bag has no token.
int KBGetSEStuff(int32_t handle, uint32_t *slot, std::optional<platform::Bytes> *resetToken);

// Why the change on the secure element stopped: the step code (2 session,
// 3 slot data, 4 unexpected slot, 6 allocation, 7 derivation, 8 counter
// reset, 9 derivations differ, 10 update authorisation; 0 a failure that
// is not recovered), the element's error and status word, and which
// passcode the key store holds now.
struct KBSEChangeFailure {
    int step = 0;
    uint32_t error = 0;
    uint16_t status = 0;
    bool useOldPasscode = true;
};
// The usage counter's value for a failed change.
uint64_t KBSEChangeRecoveryValue(const KBSEChangeFailure &failure);

// callerHandle 0 changes the device bag, -3 the foreground user's (uid)
// session bag. A missing passcode is (nullptr, 0); opaque is null for none.
// The save's result, or -1 when the change failed (nothing is saved then).
int KBChangeSystemSecret(int32_t callerHandle, int32_t uid, const uint8_t *oldPasscode, size_t oldLength,
                         const uint8_t *newPasscode, size_t newLength, const platform::Value *opaque);

// The device bag's passcode changed with the help of an escrow record;
// keepState has no effect. 0, or -1.
int KBChangeSystemSecretWithEscrow(const platform::Bytes *escrow, const uint8_t *oldPasscode, size_t oldLength,
                                   const uint8_t *newPasscode, size_t newLength, bool keepState,
                                   const platform::Value *opaque);

}  // namespace sys
