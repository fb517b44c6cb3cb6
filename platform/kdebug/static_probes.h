#pragma once
// Static trace points: probe notes in the binary that a tracer attaches to.
// Each probe has a semaphore the tracer raises while it watches, so a
// probe's arguments are computed only then. A provider's header declares
// its semaphores (extern "C", PLATFORM_PROBE_SEMAPHORE) and one of its
// source files defines them (PLATFORM_PROBE_DEFINE). String arguments are C
// strings.

#include <string>

#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

#define PLATFORM_PROBE_SEMAPHORE(provider, name) provider##_##name##_semaphore

// The semaphores live in the section tracers look for them in.
#define PLATFORM_PROBE_DEFINE(provider, name) \
    __attribute__((section(".probes"))) volatile unsigned short PLATFORM_PROBE_SEMAPHORE(provider, name) = 0

// True while a tracer has the probe enabled.
#define PLATFORM_PROBE_ENABLED(provider, name) __builtin_expect(PLATFORM_PROBE_SEMAPHORE(provider, name) != 0, 0)

// Fires the probe; the argument expressions are evaluated only while it is
// enabled.
#define PLATFORM_PROBE1(provider, name, a)                                           \
    do {                                                                             \
        if (PLATFORM_PROBE_ENABLED(provider, name)) STAP_PROBE1(provider, name, a); \
    } while (0)
#define PLATFORM_PROBE2(provider, name, a, b)                                           \
    do {                                                                                \
        if (PLATFORM_PROBE_ENABLED(provider, name)) STAP_PROBE2(provider, name, a, b); \
    } while (0)

// The same with a last argument that is text built only while enabled:
// `text` is an expression giving a std::string, passed on as its C string.
#define PLATFORM_PROBE1_TEXT(provider, name, text)                           \
    do {                                                                     \
        if (PLATFORM_PROBE_ENABLED(provider, name)) {                        \
            const std::string platformProbeText_ = (text);                   \
            STAP_PROBE1(provider, name, platformProbeText_.c_str());         \
        }                                                                    \
    } while (0)
#define PLATFORM_PROBE2_TEXT(provider, name, a, text)                        \
    do {                                                                     \
        if (PLATFORM_PROBE_ENABLED(provider, name)) {                        \
            const std::string platformProbeText_ = (text);                   \
            STAP_PROBE2(provider, name, a, platformProbeText_.c_str());      \
        }                                                                    \
    } while (0)
#define PLATFORM_PROBE3_TEXT(provider, name, a, b, text)                     \
    do {                                                                     \
        if (PLATFORM_PROBE_ENABLED(provider, name)) {                        \
            const std::string platformProbeText_ = (text);                   \
            STAP_PROBE3(provider, name, a, b, platformProbeText_.c_str());   \
        }                                                                    \
    } while (0)
