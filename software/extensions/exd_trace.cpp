#include "software/extensions/exd_trace.h"

#define EXD_TRACE_DEFINE(name) PLATFORM_PROBE_DEFINE(extensionindexd, name)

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
