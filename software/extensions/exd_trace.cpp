#include "software/extensions/exd_trace.h"

// The semaphores live in the section tracers look for them in; a tracer
// raises one while it has its probe enabled.
#define EXD_TRACE_DEFINE(name) __attribute__((section(".probes"))) volatile unsigned short EXD_TRACE_SEMAPHORE(name) = 0

extern "C" {
EXD_TRACE_DEFINE(client__new);
EXD_TRACE_DEFINE(client__done);
EXD_TRACE_DEFINE(request__input);
EXD_TRACE_DEFINE(request);
EXD_TRACE_DEFINE(request__output);
EXD_TRACE_DEFINE(plugin__add);
EXD_TRACE_DEFINE(plugin__remove);
EXD_TRACE_DEFINE(plugin__ready);
EXD_TRACE_DEFINE(discover__raw);
EXD_TRACE_DEFINE(db__load);
}
