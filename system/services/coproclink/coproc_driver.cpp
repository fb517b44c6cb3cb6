// OvrinGVUHIDDriverClass: the co-processor's driver object. It sends
// commands and reads the historical sample buffer, a GVUDataQueue the
// co-processor writes in memory it shares for one read at a time, turning
// its records into HID events stamped in host ticks.

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>

#include "platform/bundle/plugin_factory.h"
#include "platform/clock/clock.h"
#include "platform/log/log.h"
#include "system/services/coproclink/coproc_objects.h"
#include "system/services/coproclink/gvu_data_queue.h"
#include "system/services/coproclink/historical_record.h"

namespace sys {

namespace dr = platform::devreg;

namespace {

class OvrinGVUHIDDriverClass;
using InterfaceV1 = OvrinGVUHIDDriverInterfaceRef<OvrinGVUHIDDriverInterfaceV1>;
using InterfaceV2 = OvrinGVUHIDDriverInterfaceRef<OvrinGVUHIDDriverInterfaceV2>;

class OvrinGVUHIDDriverClass {
  public:
    explicit OvrinGVUHIDDriverClass(void *allocator);
    ~OvrinGVUHIDDriverClass();
    OvrinGVUHIDDriverClass(const OvrinGVUHIDDriverClass &) = delete;
    OvrinGVUHIDDriverClass &operator=(const OvrinGVUHIDDriverClass &) = delete;

    // Either interface pointer leads to its owner.
    static OvrinGVUHIDDriverClass *of(void *self) {
        return static_cast<OvrinGVUHIDDriverClass *>(static_cast<InterfaceV1 *>(self)->owner);
    }

    int32_t queryInterface(const char *uuid, void **out);
    uint32_t addRef() { return ++references_; }
    uint32_t release();
    IOReturn start(dr::io_service_t service);
    IOReturn stop();
    IOReturn structMethod(uint32_t selector) const {
        return dr::IOConnectCallStructMethod(connect_, selector, nullptr, 0, nullptr, nullptr);
    }
    IOReturn sendCommand(uint32_t command, const void *input, size_t inputSize, void *output, size_t *outputSize) const;
    IOReturn copyEventMultiple(std::vector<platform::hid::IOHIDEventRef> *out);
    IOReturn applyToHistorical(OvrinGVUHistoricalCallback callback, void *context);
    IOReturn kopTimeToCalendar(uint64_t coprocMicros, uint64_t *seconds, uint64_t *micros) const;

  private:
    // The first field: what the factory hands out is the version-1 pointer.
    InterfaceV1 v1_;
    InterfaceV2 v2_;
    void *allocator_;
    std::atomic<uint32_t> references_{1};
    dr::io_service_t service_ = dr::IO_OBJECT_NULL;
    dr::io_connect_t connect_ = dr::IO_OBJECT_NULL;
    platform::log::Handle log_{"KOP", "OvrinGVUHIDDeviceClass"};
};

template <class Command>
OvrinGVUHIDDriverInterfaceOf<Command> driverTable(Command command) {
    return {
        nullptr,
        [](void *self, const char *uuid, void **out) { return OvrinGVUHIDDriverClass::of(self)->queryInterface(uuid, out); },
        [](void *self) { return OvrinGVUHIDDriverClass::of(self)->addRef(); },
        [](void *self) { return OvrinGVUHIDDriverClass::of(self)->release(); },
        1,
        [](void *, const platform::Value *, dr::io_service_t, int32_t *) { return dr::kIOReturnSuccess; },
        [](void *self, const platform::Value *, dr::io_service_t service) {
            return OvrinGVUHIDDriverClass::of(self)->start(service);
        },
        [](void *self) { return OvrinGVUHIDDriverClass::of(self)->stop(); },
        [](void *self) { return OvrinGVUHIDDriverClass::of(self)->structMethod(3); },
        [](void *self) { return OvrinGVUHIDDriverClass::of(self)->structMethod(4); },
        command,
        [](void *self, std::vector<platform::hid::IOHIDEventRef> *out) {
            return OvrinGVUHIDDriverClass::of(self)->copyEventMultiple(out);
        },
        [](void *self, OvrinGVUHistoricalCallback callback, void *context) {
            return OvrinGVUHIDDriverClass::of(self)->applyToHistorical(callback, context);
        },
        [](void *self, uint64_t time, uint64_t *seconds, uint64_t *micros) {
            return OvrinGVUHIDDriverClass::of(self)->kopTimeToCalendar(time, seconds, micros);
        },
    };
}

const OvrinGVUHIDDriverInterfaceV1 kDriverInterfaceV1 =
    driverTable<OvrinGVUSendCommandV1>([](void *self, const void *input, size_t inputSize, void *output,
                                          size_t *outputSize) {
        return OvrinGVUHIDDriverClass::of(self)->sendCommand(kOvrinGVUDriverV1Command, input, inputSize, output,
                                                             outputSize);
    });
const OvrinGVUHIDDriverInterfaceV2 kDriverInterfaceV2 =
    driverTable<OvrinGVUSendCommandV2>([](void *self, uint32_t command, const void *input, size_t inputSize,
                                          void *output, size_t *outputSize) {
        return OvrinGVUHIDDriverClass::of(self)->sendCommand(command, input, inputSize, output, outputSize);
    });

OvrinGVUHIDDriverClass::OvrinGVUHIDDriverClass(void *allocator)
    : v1_{&kDriverInterfaceV1, this}, v2_{&kDriverInterfaceV2, this}, allocator_(allocator) {
    platform::bundle::PlugInAddInstanceForFactory(kCoprocLinkLibFactoryID);
}

OvrinGVUHIDDriverClass::~OvrinGVUHIDDriverClass() {
    stop();
    platform::bundle::PlugInRemoveInstanceForFactory(kCoprocLinkLibFactoryID);
}

int32_t OvrinGVUHIDDriverClass::queryInterface(const char *uuid, void **out) {
    if (!out) return platform::bundle::kPlugInResultNoInterface;
    void *found = nullptr;
    if (sameUUID(uuid, kOvrinGVUHIDDriverInterfaceV1ID))
        found = &v1_;
    else if (sameUUID(uuid, kOvrinGVUHIDDriverInterfaceV2ID) || sameUUID(uuid, platform::bundle::kPlugInInterfaceID) ||
             sameUUID(uuid, platform::bundle::kPlugInBaseInterfaceID))
        found = &v2_;
    *out = found;
    if (!found) return platform::bundle::kPlugInResultNoInterface;
    addRef();
    return platform::bundle::kPlugInResultOK;
}

uint32_t OvrinGVUHIDDriverClass::release() { return releaseObject(this, references_, allocator_); }

IOReturn OvrinGVUHIDDriverClass::start(dr::io_service_t service) { return openService(service, service_, connect_); }

IOReturn OvrinGVUHIDDriverClass::stop() {
    closeService(service_, connect_);
    return dr::kIOReturnSuccess;
}

IOReturn OvrinGVUHIDDriverClass::sendCommand(uint32_t command, const void *input, size_t inputSize, void *output,
                                             size_t *outputSize) const {
    const uint64_t scalar = command;
    return dr::IOConnectCallMethod(connect_, 0, &scalar, 1, input, inputSize, nullptr, nullptr, output, outputSize);
}

// The sync point the time-sync service publishes; nothing without one.
std::optional<GVUTimesync> readTimesync(bool needCalendar) {
    const dr::io_service_t service =
        dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(kOvrinGVUTimesyncClass));
    if (service == dr::IO_OBJECT_NULL) return std::nullopt;
    const platform::Value timesync = dr::IORegistryEntryCreateCFProperty(service, kOvrinGVUTimesyncKey);
    dr::IOObjectRelease(service);
    return GVUTimesyncFromValue(timesync, needCalendar);
}

struct HistoricalPass {
    GVUTimesync sync;
    uint32_t numer = 1, denom = 1;
    OvrinGVUHistoricalCallback callback = nullptr;
    void *context = nullptr;
};

void ApplyToHistoricalCallback(void *context, uint32_t, const void *payload, uint32_t length, uint32_t) {
    auto *pass = static_cast<HistoricalPass *>(context);
    if (auto event = GVUHistoricalEvent(payload, length, pass->sync, pass->numer, pass->denom); event && pass->callback)
        pass->callback(pass->context, event);
}

IOReturn OvrinGVUHIDDriverClass::applyToHistorical(OvrinGVUHistoricalCallback callback, void *context) {
    if (service_ == dr::IO_OBJECT_NULL || connect_ == dr::IO_OBJECT_NULL) return dr::kIOReturnError;
    HistoricalPass pass;
    auto sync = readTimesync(false);
    if (!sync) {
        log_.error("no \"%s\" to stamp the historical records with", kOvrinGVUTimesyncKey);
        return dr::kIOReturnError;
    }
    pass.sync = *sync;
    pass.callback = callback;
    pass.context = context;
    platform::clock::machTimebase(&pass.numer, &pass.denom);

    IOReturn result = dr::IOConnectCallScalarMethod(connect_, 1, nullptr, 0, nullptr, nullptr);
    if (result != dr::kIOReturnSuccess) return result;
    void *address = nullptr;
    uint64_t size = 0;
    result = dr::IOConnectMapMemory(connect_, 0, 0, &address, &size, 0);
    if (result == dr::kIOReturnSuccess) {
        GVUDataQueueAccessor queue;
        if (size <= UINT32_MAX && queue.init(address, static_cast<uint32_t>(size), false, 64))
            queue.dequeue_all(ApplyToHistoricalCallback, &pass);
        else
            log_.error("historical region of %llu bytes cannot hold a queue", static_cast<unsigned long long>(size));
        dr::IOConnectUnmapMemory(connect_, 0, 0, address);
    }
    // The co-processor's read ends whatever the mapping gave.
    const IOReturn ended = dr::IOConnectCallScalarMethod(connect_, 2, nullptr, 0, nullptr, nullptr);
    return result != dr::kIOReturnSuccess ? result : ended;
}

IOReturn OvrinGVUHIDDriverClass::copyEventMultiple(std::vector<platform::hid::IOHIDEventRef> *out) {
    if (service_ == dr::IO_OBJECT_NULL || connect_ == dr::IO_OBJECT_NULL) return dr::kIOReturnError;
    if (!out) return dr::kIOReturnBadArgument;
    std::vector<platform::hid::IOHIDEventRef> events;
    const IOReturn r = applyToHistorical(
        [](void *context, const platform::hid::IOHIDEventRef &event) {
            static_cast<std::vector<platform::hid::IOHIDEventRef> *>(context)->push_back(event);
        },
        &events);
    if (r == dr::kIOReturnSuccess) *out = std::move(events);
    return r;
}

IOReturn OvrinGVUHIDDriverClass::kopTimeToCalendar(uint64_t coprocMicros, uint64_t *seconds, uint64_t *micros) const {
    auto sync = readTimesync(true);
    if (!sync) return dr::kIOReturnError;
    GVUCalendarTime(coprocMicros, *sync, seconds, micros);
    return dr::kIOReturnSuccess;
}

}  // namespace

void *createOvrinGVUHIDDriver(void *allocator) {
    void *memory = platform::bundle::PlugInAllocate(allocator, sizeof(OvrinGVUHIDDriverClass));
    return memory ? new (memory) OvrinGVUHIDDriverClass(allocator) : nullptr;
}

void *CoprocLinkLibFactory(void *allocator, const char *typeUUID) {
    if (sameUUID(typeUUID, kOvrinGVUHIDDeviceTypeID)) return createOvrinGVUHIDDevice(allocator);
    if (sameUUID(typeUUID, kOvrinGVUHIDDriverTypeID)) return createOvrinGVUHIDDriver(allocator);
    return nullptr;
}

}  // namespace sys
