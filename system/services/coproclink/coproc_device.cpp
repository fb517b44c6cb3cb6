// OvrinGVUHIDDeviceClass: the co-processor's device object. It drives the
// user client's settings and reads two queues the co-processor fills in
// memory it shares with us: raw SPI packets (memory and notification type
// 0) and aggregate records (type 1), both in the registry's data-queue
// format.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <new>

#include "platform/bundle/plugin_factory.h"
#include "platform/devreg/data_queue.h"
#include "platform/log/log.h"
#include "system/services/coproclink/coproc_objects.h"

namespace sys {

namespace dr = platform::devreg;

namespace {

class OvrinGVUHIDDeviceClass {
  public:
    explicit OvrinGVUHIDDeviceClass(void *allocator);
    ~OvrinGVUHIDDeviceClass();
    OvrinGVUHIDDeviceClass(const OvrinGVUHIDDeviceClass &) = delete;
    OvrinGVUHIDDeviceClass &operator=(const OvrinGVUHIDDeviceClass &) = delete;

    static OvrinGVUHIDDeviceClass *of(void *self) { return static_cast<OvrinGVUHIDDeviceClass *>(self); }

    int32_t queryInterface(const char *uuid, void **out);
    uint32_t addRef() { return ++references_; }
    uint32_t release();
    IOReturn start(dr::io_service_t service);
    IOReturn stop();
    IOReturn structMethod(uint32_t selector) const {
        return dr::IOConnectCallStructMethod(connect_, selector, nullptr, 0, nullptr, nullptr);
    }
    IOReturn scalarMethod(uint32_t selector, const uint64_t *input, uint32_t count) const {
        return dr::IOConnectCallScalarMethod(connect_, selector, input, count, nullptr, nullptr);
    }
    IOReturn setRawSPIMode(uint64_t mode) const;
    IOReturn setRawSPICallback(OvrinGVURawSPICallback callback, void *context);
    IOReturn setTallystoreCallback(OvrinGVUTallystoreCallback callback, void *context);
    IOReturn scheduleWithRunLoop(platform::dispatch::RunLoop *runLoop);
    IOReturn unscheduleWithRunLoop();
    IOReturn scheduleWithDispatchQueue(platform::dispatch::Queue *queue);

  private:
    bool ensurePort();
    void setSignalHandler(bool wait);
    IOReturn queueSignal(bool wait);
    void dropPort();

    // The table first: the host reaches every slot through it, never this code.
    [[maybe_unused]] const OvrinGVUHIDDeviceInterface *vtbl_;
    void *allocator_;
    std::atomic<uint32_t> references_{1};
    dr::io_service_t service_ = dr::IO_OBJECT_NULL;
    dr::io_connect_t connect_ = dr::IO_OBJECT_NULL;
    uint32_t rawBufferSize_ = kOvrinGVURawBufferSize;
    uint8_t *rawBuffer_ = nullptr;
    void *rawQueue_ = nullptr;
    uint64_t rawQueueSize_ = 0;
    void *aggregateQueue_ = nullptr;
    uint64_t aggregateQueueSize_ = 0;
    dr::IONotificationPortRef port_;
    // The queue the port delivers on once scheduled on one.
    std::shared_ptr<platform::dispatch::Queue> source_;
    // Held by each signal while it reads the queues, and by whatever maps,
    // frees or sets what a signal uses: the host's thread and the port's
    // deliveries never meet in the middle. Recursive, so a callback may
    // call the setters or unschedule.
    std::recursive_mutex signal_;
    OvrinGVURawSPICallback rawCallback_ = nullptr;
    void *rawContext_ = nullptr;
    OvrinGVUTallystoreCallback aggregateCallback_ = nullptr;
    void *aggregateContext_ = nullptr;
    platform::log::Handle log_{"KOP", "OvrinGVUHIDDeviceClass"};
};

const OvrinGVUHIDDeviceInterface kDeviceInterface = {
    nullptr,
    [](void *self, const char *uuid, void **out) { return OvrinGVUHIDDeviceClass::of(self)->queryInterface(uuid, out); },
    [](void *self) { return OvrinGVUHIDDeviceClass::of(self)->addRef(); },
    [](void *self) { return OvrinGVUHIDDeviceClass::of(self)->release(); },
    1,
    [](void *, const platform::Value *, dr::io_service_t, int32_t *) { return dr::kIOReturnSuccess; },
    [](void *self, const platform::Value *, dr::io_service_t service) {
        return OvrinGVUHIDDeviceClass::of(self)->start(service);
    },
    [](void *self) { return OvrinGVUHIDDeviceClass::of(self)->stop(); },
    [](void *self) { return OvrinGVUHIDDeviceClass::of(self)->structMethod(4); },
    [](void *self) { return OvrinGVUHIDDeviceClass::of(self)->structMethod(5); },
    [](void *self) { return OvrinGVUHIDDeviceClass::of(self)->scalarMethod(0, nullptr, 0); },
    [](void *self, platform::dispatch::RunLoop *runLoop, const char *) {
        return OvrinGVUHIDDeviceClass::of(self)->scheduleWithRunLoop(runLoop);
    },
    [](void *self, platform::dispatch::RunLoop *, const char *) {
        return OvrinGVUHIDDeviceClass::of(self)->unscheduleWithRunLoop();
    },
    [](void *self, uint64_t mode) { return OvrinGVUHIDDeviceClass::of(self)->setRawSPIMode(mode); },
    [](void *self, OvrinGVURawSPICallback callback, void *context) {
        return OvrinGVUHIDDeviceClass::of(self)->setRawSPICallback(callback, context);
    },
    [](void *self, uint64_t value) { return OvrinGVUHIDDeviceClass::of(self)->scalarMethod(2, &value, 1); },
    [](void *self, uint64_t value) { return OvrinGVUHIDDeviceClass::of(self)->scalarMethod(3, &value, 1); },
    [](void *self, OvrinGVUTallystoreCallback callback, void *context) {
        return OvrinGVUHIDDeviceClass::of(self)->setTallystoreCallback(callback, context);
    },
    [](void *self, platform::dispatch::Queue *queue) {
        return OvrinGVUHIDDeviceClass::of(self)->scheduleWithDispatchQueue(queue);
    },
    [](void *, platform::dispatch::Queue *) { return dr::kIOReturnSuccess; },
};

OvrinGVUHIDDeviceClass::OvrinGVUHIDDeviceClass(void *allocator) : vtbl_(&kDeviceInterface), allocator_(allocator) {
    platform::bundle::PlugInAddInstanceForFactory(kCoprocLinkLibFactoryID);
}

OvrinGVUHIDDeviceClass::~OvrinGVUHIDDeviceClass() {
    // Nothing the registry delivers may reach the object once it is gone.
    dropPort();
    {
        std::lock_guard lock(signal_);
        if (rawQueue_) dr::IOConnectUnmapMemory(connect_, 0, 0, rawQueue_);
        if (aggregateQueue_) dr::IOConnectUnmapMemory(connect_, 1, 0, aggregateQueue_);
        std::free(rawBuffer_);
    }
    stop();
    platform::bundle::PlugInRemoveInstanceForFactory(kCoprocLinkLibFactoryID);
}

int32_t OvrinGVUHIDDeviceClass::queryInterface(const char *uuid, void **out) {
    if (!out) return platform::bundle::kPlugInResultNoInterface;
    for (const char *known : {kOvrinGVUHIDDeviceInterfaceID, platform::bundle::kPlugInInterfaceID,
                              platform::bundle::kPlugInBaseInterfaceID}) {
        if (uuid && sameUUID(uuid, known)) {
            addRef();
            *out = this;
            return platform::bundle::kPlugInResultOK;
        }
    }
    *out = nullptr;
    return platform::bundle::kPlugInResultNoInterface;
}

uint32_t OvrinGVUHIDDeviceClass::release() { return releaseObject(this, references_, allocator_); }

IOReturn OvrinGVUHIDDeviceClass::start(dr::io_service_t service) { return openService(service, service_, connect_); }

IOReturn OvrinGVUHIDDeviceClass::stop() {
    closeService(service_, connect_);
    return dr::kIOReturnSuccess;
}

IOReturn OvrinGVUHIDDeviceClass::setRawSPIMode(uint64_t mode) const {
    const uint8_t on = mode != 0 ? 1 : 0;
    return dr::IOConnectCallMethod(connect_, 1, &mode, 1, &on, 1, nullptr, nullptr, nullptr, nullptr);
}

IOReturn OvrinGVUHIDDeviceClass::setRawSPICallback(OvrinGVURawSPICallback callback, void *context) {
    std::lock_guard lock(signal_);
    rawCallback_ = callback;
    rawContext_ = context;
    return dr::kIOReturnSuccess;
}

IOReturn OvrinGVUHIDDeviceClass::setTallystoreCallback(OvrinGVUTallystoreCallback callback, void *context) {
    // The records are read where the dispatch source delivers: without one
    // there is nowhere to read them, so nothing is mapped.
    if (!source_) {
        log_.error("SetTallystoreCallback before ScheduleWithDispatchQueue");
        return dr::kIOReturnError;
    }
    if (!aggregateQueue_) {
        if (IOReturn r = dr::IOConnectSetNotificationPort(connect_, 1, port_, 0); r != dr::kIOReturnSuccess) return r;
        void *address = nullptr;
        uint64_t size = 0;
        if (IOReturn r = dr::IOConnectMapMemory(connect_, 1, 0, &address, &size, 0); r != dr::kIOReturnSuccess)
            return r;
        std::lock_guard lock(signal_);
        aggregateQueue_ = address;
        aggregateQueueSize_ = size;
    }
    std::lock_guard lock(signal_);
    aggregateCallback_ = callback;
    aggregateContext_ = context;
    return dr::kIOReturnSuccess;
}

bool OvrinGVUHIDDeviceClass::ensurePort() {
    if (!port_) port_ = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    return port_ != nullptr;
}

void OvrinGVUHIDDeviceClass::setSignalHandler(bool wait) {
    // The port is destroyed before the object goes, and no delivery runs after that.
    dr::IONotificationPortSetAsyncHandler(port_, [this, wait](uint64_t, uint32_t, const std::vector<uint64_t> &,
                                                              const platform::Bytes &) { queueSignal(wait); });
}

void OvrinGVUHIDDeviceClass::dropPort() {
    if (!port_) return;
    // Destroyed first, unlocked: a delivery running on the queue ends before it returns.
    dr::IONotificationPortDestroy(port_);
    std::lock_guard lock(signal_);
    port_.reset();
    source_.reset();
}

IOReturn OvrinGVUHIDDeviceClass::scheduleWithRunLoop(platform::dispatch::RunLoop *runLoop) {
    if (!runLoop) return dr::kIOReturnBadArgument;
    if (!ensurePort()) return dr::kIOReturnNoResources;
    if (IOReturn r = dr::IOConnectSetNotificationPort(connect_, 0, port_, 0); r != dr::kIOReturnSuccess) return r;
    if (!rawQueue_) {
        void *address = nullptr;
        uint64_t size = 0;
        if (IOReturn r = dr::IOConnectMapMemory(connect_, 0, 0, &address, &size, 0); r != dr::kIOReturnSuccess)
            return r;
        std::lock_guard lock(signal_);
        rawQueue_ = address;
        rawQueueSize_ = size;
    }
    if (!rawBuffer_) {
        auto *buffer = static_cast<uint8_t *>(std::malloc(rawBufferSize_));
        if (!buffer) return dr::kIOReturnNoMemory;
        std::lock_guard lock(signal_);
        rawBuffer_ = buffer;
    }
    setSignalHandler(false);
    dr::IONotificationPortSetRunLoop(port_, *runLoop);
    return dr::kIOReturnSuccess;
}

IOReturn OvrinGVUHIDDeviceClass::unscheduleWithRunLoop() {
    dropPort();
    std::lock_guard lock(signal_);
    std::free(rawBuffer_);
    rawBuffer_ = nullptr;
    if (rawQueue_) dr::IOConnectUnmapMemory(connect_, 0, 0, rawQueue_);
    rawQueue_ = nullptr;
    rawQueueSize_ = 0;
    return dr::kIOReturnSuccess;
}

IOReturn OvrinGVUHIDDeviceClass::scheduleWithDispatchQueue(platform::dispatch::Queue *queue) {
    if (!queue || !ensurePort()) return dr::kIOReturnError;
    source_ = queue->shared_from_this();
    setSignalHandler(true);
    dr::IONotificationPortSetDispatchQueue(port_, source_);
    return dr::kIOReturnSuccess;
}

IOReturn OvrinGVUHIDDeviceClass::queueSignal(bool wait) {
    std::lock_guard lock(signal_);
    // The notification that brought us here is taken, or it would wake the next wait.
    if (wait && aggregateQueue_) dr::IODataQueueWaitForAvailableData(aggregateQueue_, aggregateQueueSize_, port_);
    // Fields are read again after every callback: a callback may have unscheduled.
    while (aggregateQueue_ && dr::IODataQueueDataAvailable(aggregateQueue_, aggregateQueueSize_)) {
        uint8_t record[kOvrinGVUAggregateRecordSize];
        uint32_t size = sizeof record;
        if (IOReturn r = dr::IODataQueueDequeue(aggregateQueue_, aggregateQueueSize_, record, &size);
            r != dr::kIOReturnSuccess)
            return r;
        if (aggregateCallback_) aggregateCallback_(aggregateContext_, record, 1);
    }
    while (rawQueue_ && rawBuffer_ && dr::IODataQueueDataAvailable(rawQueue_, rawQueueSize_)) {
        uint32_t size = rawBufferSize_;
        const IOReturn r = dr::IODataQueueDequeue(rawQueue_, rawQueueSize_, rawBuffer_, &size);
        if (r == dr::kIOReturnSuccess) {
            if (rawCallback_) rawCallback_(rawBuffer_, size);
        } else if (r == dr::kIOReturnNoSpace) {
            log_.error("raw SPI entry of %u bytes is larger than the buffer; dropped", size);
            dr::IODataQueueDequeue(rawQueue_, rawQueueSize_, nullptr, &size);
        } else {
            // A damaged entry stays where it is: reading on would only find it again.
            log_.error("raw SPI queue unreadable: %s", dr::ioReturnName(r));
            return r;
        }
    }
    return dr::kIOReturnSuccess;
}

}  // namespace

void *createOvrinGVUHIDDevice(void *allocator) {
    void *memory = platform::bundle::PlugInAllocate(allocator, sizeof(OvrinGVUHIDDeviceClass));
    return memory ? new (memory) OvrinGVUHIDDeviceClass(allocator) : nullptr;
}

}  // namespace sys
