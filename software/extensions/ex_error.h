#pragma once
// Errors of the extension registry: domain "AddonIndex", an integer code and,
// when a message is given, the message as the description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kEXErrorDomain = "AddonIndex";

// The codes the record model and its helpers use.
inline constexpr int64_t kEXErrorConfiguration = 12;
inline constexpr int64_t kEXErrorLocalizedValues = -1;
// A store file of another version.
inline constexpr int64_t kEXErrorDatabaseVersion = 7;

// The platform's read error for a file that is not there.
inline constexpr const char *kEXGeneralErrorDomain = "com.ovrin.error.general";
inline constexpr int64_t kEXFileReadNoSuchFileError = 260;

// No message: an error without details.
platform::Error EXMakeError(int64_t code, std::optional<std::string> message = std::nullopt);

template <class... A>
platform::Error EXMakeErrorWithFormat(int64_t code, std::string_view format, const A &...args) {
    return EXMakeError(code, platform::format(format, args...));
}

}  // namespace software
