// DiskZidizPlugin: paths, queue directories and path existence as launch
// events, a provider bundle of the stream "com.ovrin.DiskZidizPlugin"
// loaded by the event agent.

#include "system/events/diskzidiz/disk_zidiz.h"

extern "C" __attribute__((visibility("default"))) void init_DiskZidizPlugin() { sys::init_DiskZidizPlugin(); }
