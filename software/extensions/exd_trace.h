#pragma once
// The daemon's static trace points, provider "extensionindexd": probe notes
// in the binary that a tracer attaches to. Each probe has a semaphore the
// tracer raises while it watches, so the arguments (descriptions of whole
// messages among them) are computed only then. A "-" in a probe's name is
// written "__" here, as tracers read it.

#include <string>

#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>

#define EXD_TRACE_SEMAPHORE(name) extensionindexd_##name##_semaphore

extern "C" {
extern volatile unsigned short EXD_TRACE_SEMAPHORE(client__new);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(client__done);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(request__input);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(request);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(request__output);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(plugin__add);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(plugin__remove);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(plugin__ready);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(discover__raw);
extern volatile unsigned short EXD_TRACE_SEMAPHORE(db__load);
}

// True while a tracer has the probe enabled.
#define EXD_TRACE_ENABLED(name) __builtin_expect(EXD_TRACE_SEMAPHORE(name) != 0, 0)

// Fires the probe; the argument expressions are evaluated only while it is
// enabled. String arguments are C strings.
#define EXD_TRACE1(name, a)                                                \
    do {                                                                   \
        if (EXD_TRACE_ENABLED(name)) STAP_PROBE1(extensionindexd, name, a); \
    } while (0)
#define EXD_TRACE2(name, a, b)                                                \
    do {                                                                      \
        if (EXD_TRACE_ENABLED(name)) STAP_PROBE2(extensionindexd, name, a, b); \
    } while (0)
// The same with a string built only while enabled: `text` is an expression
// giving a std::string, passed on as its C string.
#define EXD_TRACE1_TEXT(name, text)                              \
    do {                                                         \
        if (EXD_TRACE_ENABLED(name)) {                           \
            const std::string exdTraceText_ = (text);            \
            STAP_PROBE1(extensionindexd, name, exdTraceText_.c_str()); \
        }                                                        \
    } while (0)
#define EXD_TRACE2_TEXT(name, a, text)                              \
    do {                                                            \
        if (EXD_TRACE_ENABLED(name)) {                              \
            const std::string exdTraceText_ = (text);               \
            STAP_PROBE2(extensionindexd, name, a, exdTraceText_.c_str()); \
        }                                                           \
    } while (0)
