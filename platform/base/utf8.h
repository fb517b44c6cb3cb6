#pragma once
// UTF-8 encoding of single code points, for code that decodes another
// encoding (UTF-16, UTF-32) itself, and text checked or made valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends the one to four bytes of codePoint, a Unicode scalar value (at
// most 0x10FFFF, no surrogate): callers replace or refuse the others first.
void appendUTF8(std::string &out, uint32_t codePoint);

// The text with each byte that starts no UTF-8 sequence (overlong forms,
// surrogates and what lies past U+10FFFF included) replaced by U+FFFD; the
// valid characters are kept as they are.
std::string withBadUTF8Replaced(std::string_view text);
// Whether the text is UTF-8 through and through, by the same rules.
bool isValidUTF8(std::string_view text);

}  // namespace platform
