#pragma once
// The passcode bound to the secure element's passcode application
// (Quillan): its debug mask, its usage reports, and the element steps other
// work shares. The element is reached through the near-field framework,
// loaded at run time; without it the feature is absent and no operation
// touches an element.

#include <cstddef>
#include <cstdint>
#include <string>

#include "system/keybag/daemon/passcode_change.h"

namespace sys {

inline constexpr const char *kQuillanRecoveryRequiredMetric = "com.ovrin.mobile.protclassd.quillan.recovery_required";
inline constexpr const char *kQuillanDebugMetric = "com.ovrin.mobile.protclassd.quillan.debug";

// The process-wide debug mask (0 at start).
uint64_t KBQuillanDebugMask();
// Replaces the mask with the signed argument widened to 64 bits and reports
// it (that report is sent whatever the mask). Always 0.
int QuillanDebugWithDebugMask(int32_t mask);

// A usage report of the feature: with a non-zero debug mask it is only
// logged. As KBPostTallyScalar.
int KBPostQuillanTally(const std::string &name, int operation, uint32_t divisor, int64_t value);

// Whether the device has the element and the framework loads.
bool is_quillan_supported();

// The change of a bound device bag's passcode on the element (sub-steps 1
// to 13 of the change): true when the key store holds the new passcode;
// otherwise *failure tells the step to recover from (0: none).
bool KBChangeSecretOnSE(int32_t handle, const uint8_t *oldPasscode, size_t oldLength, const uint8_t *newPasscode,
                        size_t newLength, KBSEChangeFailure *failure);

}  // namespace sys
