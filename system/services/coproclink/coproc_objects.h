#pragma once
// What the factory and the two objects share inside the bundle.

#include <strings.h>

#include <atomic>
#include <cstdint>

#include "platform/bundle/plugin_factory.h"
#include "platform/devreg/devreg.h"
#include "system/services/coproclink/coproc_plugin.h"

namespace sys {

// UUID texts are one whatever their case.
inline bool sameUUID(const char *a, const char *b) { return a && b && ::strcasecmp(a, b) == 0; }

// A new object with one reference, from the allocator; null when it has no memory.
void *createOvrinGVUHIDDevice(void *allocator);
void *createOvrinGVUHIDDriver(void *allocator);

// Drops one of an object's references; the last one destroys it and gives its
// memory back to the allocator it came from.
template <class Object>
uint32_t releaseObject(Object *object, std::atomic<uint32_t> &references, void *allocator) {
    const uint32_t left = --references;
    if (left == 0) {
        object->~Object();
        platform::bundle::PlugInDeallocate(allocator, object);
    }
    return left;
}

// An object's user client: the service it was started on is held while the
// connection is open.
inline void closeService(platform::devreg::io_service_t &service, platform::devreg::io_connect_t &connect) {
    namespace dr = platform::devreg;
    if (connect != dr::IO_OBJECT_NULL) dr::IOServiceClose(connect);
    connect = dr::IO_OBJECT_NULL;
    if (service != dr::IO_OBJECT_NULL) dr::IOObjectRelease(service);
    service = dr::IO_OBJECT_NULL;
}

inline IOReturn openService(platform::devreg::io_service_t target, platform::devreg::io_service_t &service,
                            platform::devreg::io_connect_t &connect) {
    namespace dr = platform::devreg;
    closeService(service, connect);
    if (target != dr::IO_OBJECT_NULL && dr::IOObjectRetain(target) == dr::kIOReturnSuccess) service = target;
    return dr::IOServiceOpen(target, kOvrinGVUConnectionType, &connect);
}

}  // namespace sys
