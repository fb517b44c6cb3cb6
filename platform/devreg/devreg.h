#pragma once
// The device registry's client library, namespace platform::devreg: what a
// process calls to find device services, read and set their properties, be
// told when they appear or go, and call their user clients. The registry
// itself is the daemon corvel-devregd (protocol.h); built-in devices are
// described in server/builtin_devices.h.
//
// Objects (entries, iterators, notifications, user-client connections) are
// small integer handles, 0 for none. A handle a call hands out is the
// caller's to IOObjectRelease; releasing a notification's handle ends it.
// Entries are snapshots of identity (ID, class, name); properties are read
// from the daemon at each call.
//
// Every call waits for the daemon (at most 30 s). When it cannot be reached
// a call answers kIOReturnNotResponding (or an empty value or 0 handle).
// Should the daemon restart, notification ports register their
// notifications again and publishers publish again (new entry IDs); user
// clients opened before answer kIOReturnNotOpen.
//
// Notifications arrive on the port's dispatch queue or run loop (a private
// serial queue until one is set). A matching notification's callback gets
// the notification's own iterator, holding what appeared since it was last
// drained; IOServiceAddMatchingNotification fills it first with what
// matches already (nothing for IOServiceTerminate), for the caller to
// drain.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/value/value.h"

namespace platform::devreg {

using io_object_t = uint32_t;
using io_registry_entry_t = io_object_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = io_object_t;
using mach_port_t = uint32_t;
using io_name_t = char[128];
using io_string_t = char[512];

inline constexpr io_object_t IO_OBJECT_NULL = 0;
inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr mach_port_t kIOMasterPortDefault = 0;

// Whether the registry can be reached; masterPort is set to a non-zero
// value when it can.
IOReturn IOMasterPort(mach_port_t bootstrapPort, mach_port_t *masterPort);

IOReturn IOObjectRetain(io_object_t object);
IOReturn IOObjectRelease(io_object_t object);
// The entry's class; kIOReturnBadArgument for a handle that is no entry.
IOReturn IOObjectGetClass(io_object_t object, io_name_t className);
std::string IOObjectCopyClass(io_object_t object);
// The entry's class is className or inherits from it.
bool IOObjectConformsTo(io_object_t object, const char *className);
// Both handles name the same entry.
bool IOObjectIsEqualTo(io_object_t a, io_object_t b);

// The next entry (a new handle), or 0 when drained.
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
bool IOIteratorIsValid(io_iterator_t iterator);

// Matching dictionaries (matching.h has the keys).
Value IOServiceMatching(std::string_view className);
Value IOServiceNameMatching(std::string_view name);
Value IORegistryEntryIDMatching(uint64_t entryID);

io_service_t IOServiceGetMatchingService(mach_port_t masterPort, const Value &matching);
IOReturn IOServiceGetMatchingServices(mach_port_t masterPort, const Value &matching, io_iterator_t *existing);

io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);
// "IOService:/IOResources/OvrinKeyStore", "IODeviceTree:/options"; 0 when none.
io_registry_entry_t IORegistryEntryFromPath(mach_port_t masterPort, std::string_view path);
IOReturn IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
IOReturn IORegistryEntryGetPath(io_registry_entry_t entry, const char *plane, io_string_t path);
IOReturn IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t *entryID);
IOReturn IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char *plane, io_registry_entry_t *parent);
IOReturn IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char *plane, io_iterator_t *iterator);

// A property's value, or null when the entry has none.
Value IORegistryEntryCreateCFProperty(io_registry_entry_t entry, std::string_view key, uint32_t options = 0);
IOReturn IORegistryEntryCreateCFProperties(io_registry_entry_t entry, Value *properties, uint32_t options = 0);
// With kIORegistryIterateRecursively, below the entry in the plane (or
// above it, with kIORegistryIterateParents too).
Value IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char *plane, std::string_view key,
                                      uint32_t options);
// A data or string property's bytes into buffer (*size in: its capacity,
// out: the length); kIOReturnNoSpace when it does not fit, kIOReturnNotFound
// when absent, kIOReturnBadArgument for other types.
IOReturn IORegistryEntryGetProperty(io_registry_entry_t entry, const char *name, char *buffer, uint32_t *size);
IOReturn IORegistryEntrySetCFProperty(io_registry_entry_t entry, std::string_view key, const Value &value);
IOReturn IORegistryEntrySetCFProperties(io_registry_entry_t entry, const Value &properties);

class IONotificationPort;
using IONotificationPortRef = std::shared_ptr<IONotificationPort>;

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Ends every notification of the port; its callbacks are not called again.
void IONotificationPortDestroy(const IONotificationPortRef &port);
void IONotificationPortSetDispatchQueue(const IONotificationPortRef &port, std::shared_ptr<dispatch::Queue> queue);
// Deliveries are performed on the run loop's thread.
void IONotificationPortSetRunLoop(const IONotificationPortRef &port, dispatch::RunLoop &runLoop);

using IOServiceMatchingCallback = std::function<void(io_iterator_t iterator)>;
using IOServiceInterestCallback =
    std::function<void(io_service_t service, uint32_t messageType, intptr_t messageArgument)>;

IOReturn IOServiceAddMatchingNotification(const IONotificationPortRef &port, const char *notificationType,
                                          const Value &matching, IOServiceMatchingCallback callback,
                                          io_iterator_t *notification);
// interestType kIOGeneralInterest: every message the entry's owner sends,
// and kIOMessageServiceIsTerminated when it goes.
IOReturn IOServiceAddInterestNotification(const IONotificationPortRef &port, io_service_t service,
                                          const char *interestType, IOServiceInterestCallback callback,
                                          io_object_t *notification);

// User clients.
IOReturn IOServiceOpen(io_service_t service, uint32_t type, io_connect_t *connect);
IOReturn IOServiceClose(io_connect_t connect);
// Scalars in and out; an input structure; an output structure of at most
// *outputStructCnt bytes (set to the length given back).
IOReturn IOConnectCallMethod(io_connect_t connect, uint32_t selector, const uint64_t *input, uint32_t inputCnt,
                             const void *inputStruct, size_t inputStructCnt, uint64_t *output, uint32_t *outputCnt,
                             void *outputStruct, size_t *outputStructCnt);
IOReturn IOConnectCallScalarMethod(io_connect_t connect, uint32_t selector, const uint64_t *input, uint32_t inputCnt,
                                   uint64_t *output, uint32_t *outputCnt);
IOReturn IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void *inputStruct,
                                   size_t inputStructCnt, void *outputStruct, size_t *outputStructCnt);

// The user client's memory of a type (its owner's memory file), mapped
// shared and read-write into this process; options and the task are
// ignored. kIOReturnNoResources for memory that cannot be mapped here (not
// a regular file, empty, or over kMaxUserClientMemory). A memory file that
// takes seals (MFD_ALLOW_SEALING) is sealed against shrinking first, so its
// owner cannot cut it short under the mapping.
inline constexpr uint64_t kMaxUserClientMemory = 64ull << 20;
IOReturn IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, mach_port_t intoTask, void **address,
                            uint64_t *size, uint32_t options);
// Unmaps what IOConnectMapMemory mapped at address for the connection and
// type; kIOReturnBadArgument for anything else.
IOReturn IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, mach_port_t fromTask, void *address);

// The user client's asynchronous messages of the type go to the port,
// tagged with reference.
IOReturn IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, const IONotificationPortRef &port,
                                      uint64_t reference);
using IOAsyncCallback = std::function<void(uint64_t reference, uint32_t type, const std::vector<uint64_t> &arguments,
                                           const Bytes &data)>;
void IONotificationPortSetAsyncHandler(const IONotificationPortRef &port, IOAsyncCallback handler);

}  // namespace platform::devreg
