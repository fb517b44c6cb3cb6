#pragma once
// The assertion routine for broken internal invariants: it prints the
// function, source file, line and expression, then aborts. Never use it for
// outside input; that is rejected with an error instead.

namespace platform {

[[noreturn]] void assertionFailed(const char *function, const char *file, int line,
                                  const char *expression);

}  // namespace platform

#define PLATFORM_ASSERT(expr)                                                      \
    ((expr) ? static_cast<void>(0)                                                 \
            : ::platform::assertionFailed(__func__, __FILE__, __LINE__, #expr))
