#pragma once
// A diagnostic dump of bytes to standard output: 16 per line, the offset,
// the bytes in hex and as text.

#include <cstddef>
#include <cstdint>

namespace sys {

void hexdump(const void *bytes, size_t length);

}  // namespace sys
