#pragma once
// CoprocLinkLib's plug-in objects: the factory, the device object (the
// co-processor's user client with its raw-SPI and aggregate queues) and the
// driver object (commands and the historical sample buffer), each reached
// through interface tables that begin as every plug-in table does
// (platform/bundle/plugin_factory.h).
//
// Every object comes from the host's allocator and goes back to it when its
// last reference is released. Calls into the co-processor go through the
// device registry's user client of type kOvrinGVUConnectionType.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/hid/hid_event.h"
#include "platform/value/value.h"

namespace sys {

using IOReturn = platform::devreg::IOReturn;

inline constexpr const char *kCoprocLinkLibFactoryID = "44F6B535-C083-49EF-BFF0-138653A21786";
inline constexpr const char *kOvrinGVUHIDDeviceTypeID = "7ACF5332-1A35-4893-87CB-BA64E1887FAE";
inline constexpr const char *kOvrinGVUHIDDriverTypeID = "3BC5CC87-845E-48AB-A9C2-9436001BA68A";
inline constexpr const char *kOvrinGVUHIDDeviceInterfaceID = "016469D8-773B-46AC-909E-F90C4A6E7577";
inline constexpr const char *kOvrinGVUHIDDriverInterfaceV1ID = "6EBEBA6E-091E-452E-82EA-2979816FB1B5";
inline constexpr const char *kOvrinGVUHIDDriverInterfaceV2ID = "5979993C-85F5-4D59-8593-FF9215DA47AD";

// "oghd", its four characters read as one code.
inline constexpr uint32_t kOvrinGVUConnectionType = 0x6F676864;
// The registry service holding the sync point, and its property.
inline constexpr const char *kOvrinGVUTimesyncClass = "OvrinGVUTimesync";
inline constexpr const char *kOvrinGVUTimesyncKey = "timesync";
// Every version-1 driver command goes out as this one.
inline constexpr uint32_t kOvrinGVUDriverV1Command = 32;
inline constexpr uint32_t kOvrinGVURawBufferSize = 4096;
inline constexpr uint32_t kOvrinGVUAggregateRecordSize = 7;

// Raw SPI packets: (buffer, size); the aggregate records: (context, record, count).
using OvrinGVURawSPICallback = void (*)(void *buffer, uint32_t size);
using OvrinGVUTallystoreCallback = void (*)(void *context, void *record, uint32_t count);
// A historical event: the callee keeps it by copying the reference.
using OvrinGVUHistoricalCallback = void (*)(void *context, const platform::hid::IOHIDEventRef &event);

// Slots of the device interface, in table order. The run-loop mode is
// accepted and not used: the platform's run loops have one mode.
struct OvrinGVUHIDDeviceInterface {
    void *reserved;
    int32_t (*QueryInterface)(void *self, const char *interfaceUUID, void **out);
    uint32_t (*AddRef)(void *self);
    uint32_t (*Release)(void *self);
    uint32_t version;
    IOReturn (*Probe)(void *self, const platform::Value *properties, platform::devreg::io_service_t service,
                      int32_t *score);
    IOReturn (*Start)(void *self, const platform::Value *properties, platform::devreg::io_service_t service);
    IOReturn (*Stop)(void *self);
    IOReturn (*Open)(void *self);
    IOReturn (*Close)(void *self);
    IOReturn (*Reset)(void *self);
    IOReturn (*ScheduleWithRunLoop)(void *self, platform::dispatch::RunLoop *runLoop, const char *mode);
    IOReturn (*UnscheduleWithRunLoop)(void *self, platform::dispatch::RunLoop *runLoop, const char *mode);
    IOReturn (*SetRawSPIMode)(void *self, uint64_t mode);
    IOReturn (*SetRawSPICallback)(void *self, OvrinGVURawSPICallback callback, void *context);
    IOReturn (*SetLVBoost)(void *self, uint64_t value);
    IOReturn (*SetVinloCS)(void *self, uint64_t value);
    IOReturn (*SetTallystoreCallback)(void *self, OvrinGVUTallystoreCallback callback, void *context);
    IOReturn (*ScheduleWithDispatchQueue)(void *self, platform::dispatch::Queue *queue);
    IOReturn (*UnscheduleFromDispatchQueue)(void *self, platform::dispatch::Queue *queue);
};

// Slots of both driver interfaces; only the command slot differs.
template <class CommandSlot>
struct OvrinGVUHIDDriverInterfaceOf {
    void *reserved;
    int32_t (*QueryInterface)(void *self, const char *interfaceUUID, void **out);
    uint32_t (*AddRef)(void *self);
    uint32_t (*Release)(void *self);
    uint32_t version;
    IOReturn (*Probe)(void *self, const platform::Value *properties, platform::devreg::io_service_t service,
                      int32_t *score);
    IOReturn (*Start)(void *self, const platform::Value *properties, platform::devreg::io_service_t service);
    IOReturn (*Stop)(void *self);
    IOReturn (*Open)(void *self);
    IOReturn (*Close)(void *self);
    CommandSlot command;
    // Hands the caller a new array of the historical events (the caller's).
    IOReturn (*CopyEventMultiple)(void *self, std::vector<platform::hid::IOHIDEventRef> *out);
    IOReturn (*ApplyToHistorical)(void *self, OvrinGVUHistoricalCallback callback, void *context);
    IOReturn (*KopTimeToCalendar)(void *self, uint64_t coprocMicros, uint64_t *seconds, uint64_t *micros);
};
using OvrinGVUSendCommandV1 = IOReturn (*)(void *self, const void *input, size_t inputSize, void *output,
                                           size_t *outputSize);
using OvrinGVUSendCommandV2 = IOReturn (*)(void *self, uint32_t command, const void *input, size_t inputSize,
                                           void *output, size_t *outputSize);
using OvrinGVUHIDDriverInterfaceV1 = OvrinGVUHIDDriverInterfaceOf<OvrinGVUSendCommandV1>;
using OvrinGVUHIDDriverInterfaceV2 = OvrinGVUHIDDriverInterfaceOf<OvrinGVUSendCommandV2>;

// A pointer to one of the driver's interfaces: what its slots are given.
template <class Interface>
struct OvrinGVUHIDDriverInterfaceRef {
    const Interface *vtbl;
    void *owner;
};

// The factory (allocator: a platform::bundle::PlugInAllocator, or null for
// the heap): a device or driver object for their types, else null.
void *CoprocLinkLibFactory(void *allocator, const char *typeUUID);

}  // namespace sys
