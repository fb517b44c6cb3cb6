// Whether this build runs under AddressSanitizer, for the few tests that
// widen a memory or time bound there. g++ says so with __SANITIZE_ADDRESS__,
// clang only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEL_SANITIZED 1
#endif
#endif
