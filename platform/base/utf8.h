#pragma once
// UTF-8 encoding of single code points, for code that decodes another
// encoding (UTF-16, UTF-32) itself.

#include <cstdint>
#include <string>

namespace platform {

// Appends the one to four bytes of codePoint, a Unicode scalar value (at
// most 0x10FFFF, no surrogate): callers replace or refuse the others first.
void appendUTF8(std::string &out, uint32_t codePoint);

}  // namespace platform
