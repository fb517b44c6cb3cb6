#pragma once
// How the last update ended, as osrefreshcleaner recorded it at the boot
// after it: "ota-result" ("success", "crash", "panic", or "<domain> <code>"
// parts joined by ';') and "ota-failure-reason".

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

inline constexpr const char *kLastUpdateResultPath = "/var/DiroziDurevivoDerazi/last_update_result.plist";
inline constexpr const char *kStavelErrorDomain = "StavelErrorDomain";

// The error the recorded result stands for; none for a success, a missing
// file or a file without "ota-result".
std::optional<platform::Error> last_update_error_from_result(const platform::Value &result);
// The same for the file at its device path.
std::optional<platform::Error> copy_last_update_error();

}  // namespace software::update
