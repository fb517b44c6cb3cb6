#pragma once
// Base64 (RFC 4648) and its URL-safe form, without line breaks.

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/random.h"

namespace platform::crypto {

std::string base64Encode(ByteView bytes);
// Standard alphabet with padding; whitespace is skipped. Empty on any other
// character or a bad length.
std::optional<Bytes> base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_"), padding optional.
std::string base64URLEncode(ByteView bytes);
std::optional<Bytes> base64URLDecode(std::string_view text);

}  // namespace platform::crypto
