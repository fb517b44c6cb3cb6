#pragma once
// The flash-storage controller's health statistics as the NAND info
// dictionary: counters under "com.ovrin.NANDInfo.<name>", read through the
// device registry from the first storage exporter present.

#include <optional>

#include "platform/value/value.h"

namespace diagnostics {

inline constexpr const char *kNANDInfoErrorKey = "com.ovrin.NANDInfo.Error";
inline constexpr const char *kNANDInfoErrorMessageKey = "com.ovrin.NANDInfo.ErrorMessage";

// The NAND info dictionary, or one holding the error keys.
std::optional<platform::Value::Dictionary> CopyNANDInfo();
// Adds the NAND info pairs (merge form) to target; nothing when the query fails.
void DumpNANDInfo(platform::Value::Dictionary &target);

}  // namespace diagnostics
