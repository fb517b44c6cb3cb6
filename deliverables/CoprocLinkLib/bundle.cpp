// CoprocLinkLib: the sensor co-processor's plug-in, a factory of its device
// and driver objects for a host of the co-processor's HID service.

#include "system/services/coproclink/coproc_plugin.h"

extern "C" __attribute__((visibility("default"))) void *CoprocLinkLibFactory(void *allocator, const char *typeUUID) {
    return sys::CoprocLinkLibFactory(allocator, typeUUID);
}
