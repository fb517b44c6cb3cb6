#pragma once
// The daemon's static trace points, provider "extensionindexd"; their
// arguments (descriptions of whole messages among them) are computed only
// while a tracer watches. A "-" in a probe's name is written "__" here, as
// tracers read it.

#include "platform/kdebug/static_probes.h"

#define EXD_TRACE_SEMAPHORE(name) PLATFORM_PROBE_SEMAPHORE(extensionindexd, name)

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

#define EXD_TRACE_ENABLED(name) PLATFORM_PROBE_ENABLED(extensionindexd, name)
#define EXD_TRACE1(name, a) PLATFORM_PROBE1(extensionindexd, name, a)
#define EXD_TRACE2(name, a, b) PLATFORM_PROBE2(extensionindexd, name, a, b)
#define EXD_TRACE1_TEXT(name, text) PLATFORM_PROBE1_TEXT(extensionindexd, name, text)
#define EXD_TRACE2_TEXT(name, a, text) PLATFORM_PROBE2_TEXT(extensionindexd, name, a, text)
