#include "platform/base/assert.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void assertionFailed(const char *function, const char *file, int line, const char *expression) {
    std::fprintf(stderr, "assertion failed: %s (%s:%d): %s\n", function, file, line, expression);
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform
