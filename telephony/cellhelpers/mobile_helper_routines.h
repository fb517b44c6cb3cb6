#pragma once
// cellsidecar's session routines, message numbers 8683549 to 8683549 + 22,
// run as the user "mobile" for the telephony daemon: preference values of
// any domain, the links and files of carrier bundles inside the carrier
// path policy, the cellular heartbeat, copies of crash logs, archive
// extraction and property-list reads. Numbers whose routine this helper
// does not serve answer MIG's bad-id code.
//
// Memory descriptors are this layer's 16 bytes, so the complex layouts are
// four bytes longer than with 12-byte descriptors: the set request is 568
// bytes (descriptor at 28, NDR record at 44, domain at 52, key at 308,
// payload length at 564) and a value reply 56 (descriptor at 28, NDR record
// at 44, length at 52).

#include <cstdint>
#include <string>

#include "platform/mig/port.h"

namespace telephony {

inline constexpr uint32_t kMobileHelperFirstRoutine = 8683549;
inline constexpr size_t kMobileHelperRoutineCount = 23;
inline constexpr const char *kMobileHelperServiceName = "com.ovrin.telvane.mobile-helper";
inline constexpr size_t kSetPreferenceValueRequestSize = 568;
inline constexpr size_t kValueReplySize = 56;
inline constexpr const char *kCrashReporterFolder = "Library/Logs/CrashReporter/";
// The largest file a property-list read takes in.
inline constexpr size_t kLoadPropertyListMaxBytes = 1024 * 1024;

platform::mig::Subsystem MobileHelperSessionTable();

// Whether the bytes are UTF-8 (no overlong forms, no surrogates).
bool IsValidUTF8(const std::string &text);

// The link routines' work, on device paths: 0, 5, or 8 when refused.
int32_t MobileHelperReplaceWithLink(const std::string &linkPath, const std::string &target);
int32_t MobileHelperRemoveInPolicy(const std::string &path);

}  // namespace telephony
