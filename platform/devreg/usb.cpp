#include "platform/devreg/usb.h"

#include <cstring>

#include "platform/devreg/handles.h"
#include "platform/devreg/protocol.h"

namespace platform::devreg {
namespace {

using namespace usbwire;

// A synchronous transfer without a time-out of its own waits this long for
// a device that does not answer at all (its simulator gone).
constexpr std::chrono::milliseconds kUnansweredWait{30000};

std::optional<uint64_t> numberProperty(io_service_t service, const char *key) {
    Value v = IORegistryEntryCreateCFProperty(service, key);
    return v.asUInt();
}

IOReturn call(io_connect_t connect, uint32_t selector, std::vector<uint64_t> in, std::vector<uint64_t> *out = nullptr,
              uint32_t outCount = 0, const void *structIn = nullptr, size_t structInSize = 0, void *structOut = nullptr,
              size_t *structOutSize = nullptr) {
    std::vector<uint64_t> scalars(outCount);
    uint32_t count = outCount;
    IOReturn status = IOConnectCallMethod(connect, selector, in.data(), static_cast<uint32_t>(in.size()), structIn,
                                          structInSize, scalars.data(), &count, structOut, structOutSize);
    if (out) {
        scalars.resize(count);
        *out = std::move(scalars);
    }
    return status;
}

}  // namespace

// ---- device

std::shared_ptr<USBDevice> USBDevice::create(io_service_t service, IOReturn *status) {
    auto fail = [&](IOReturn s) {
        if (status) *status = s;
        return nullptr;
    };
    if (!service || !IOObjectConformsTo(service, kUSBDeviceClass)) return fail(kIOReturnBadArgument);
    uint64_t id = 0;
    if (IOReturn s = IORegistryEntryGetRegistryEntryID(service, &id); s != kIOReturnSuccess) return fail(s);
    io_connect_t connect = 0;
    if (IOReturn s = IOServiceOpen(service, kUserClientType, &connect); s != kIOReturnSuccess) return fail(s);
    IOObjectRetain(service);
    if (status) *status = kIOReturnSuccess;
    return std::make_shared<USBDevice>(service, id, connect);
}

USBDevice::~USBDevice() {
    IOServiceClose(connect_);
    IOObjectRelease(service_);
}

IOReturn USBDevice::getDeviceSpeed(uint8_t *speed) {
    if (!speed) return kIOReturnBadArgument;
    auto v = numberProperty(service_, kUSBDeviceSpeedKey);
    if (!v || *v > kUSBDeviceSpeedHigh) return kIOReturnNotReadable;
    *speed = static_cast<uint8_t>(*v);
    return kIOReturnSuccess;
}

IOReturn USBDevice::deviceRequest(USBDeviceRequest &request) {
    request.lengthDone = 0;
    if (request.length && !request.data) return kIOReturnBadArgument;
    size_t size = request.length;
    IOReturn status = call(connect_, kDeviceRequest,
                           {request.requestType, request.request, request.value, request.index, request.length},
                           nullptr, 0, nullptr, 0, request.data, &size);
    if (status == kIOReturnSuccess) request.lengthDone = static_cast<uint32_t>(size);
    return status;
}

IOReturn USBDevice::createInterfaceIterator(const USBInterfaceMatch &match, io_iterator_t *iterator) {
    if (!iterator) return kIOReturnBadArgument;
    *iterator = IO_OBJECT_NULL;
    io_iterator_t children = 0;
    if (IOReturn s = IORegistryEntryGetChildIterator(service_, kIOServicePlane, &children); s != kIOReturnSuccess)
        return s;
    auto all = detail::HandleTable::shared().getAs<detail::IteratorObject>(children);
    auto found = std::make_shared<detail::IteratorObject>();
    if (all) {
        std::vector<Value> items;
        {
            std::lock_guard lock(all->mutex);
            items = all->items;
        }
        auto fits = [](io_service_t s, const char *key, uint16_t want) {
            return want == kUSBFindDontCare || numberProperty(s, key) == std::optional<uint64_t>(want);
        };
        for (const Value &item : items) {
            io_object_t child = detail::entryHandle(item);
            if (!child) continue;
            if (IOObjectConformsTo(child, kUSBInterfaceClass) &&
                fits(child, kUSBInterfaceClassKey, match.interfaceClass) &&
                fits(child, kUSBInterfaceSubClassKey, match.interfaceSubClass) &&
                fits(child, kUSBInterfaceProtocolKey, match.interfaceProtocol) &&
                fits(child, kUSBAlternateSettingKey, match.alternateSetting))
                found->items.push_back(item);
            IOObjectRelease(child);
        }
    }
    IOObjectRelease(children);
    *iterator = detail::HandleTable::shared().add(std::move(found));
    return kIOReturnSuccess;
}

IOReturn USBDevice::setProperties(const Value::Dictionary &properties) {
    return IORegistryEntrySetCFProperties(service_, Value(properties));
}

// ---- interface

struct USBInterface::Pending {
    bool in = false;
    void *buffer = nullptr;
    uint32_t size = 0;
    USBCompletion completion;  // empty for a synchronous transfer
    uint64_t epoch = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    IOReturn status = kIOReturnSuccess;
    uint32_t length = 0;
};

struct USBInterface::Shared {
    io_service_t service = 0;
    uint64_t entryID = 0;
    io_connect_t connect = 0;
    IONotificationPortRef port;
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<Pending>> pending;
    std::shared_ptr<USBEventSource> source;
    uint64_t nextTag = 1;
    // Bumped by close: completions of transfers started before do not run.
    std::shared_ptr<std::atomic<uint64_t>> epoch = std::make_shared<std::atomic<uint64_t>>(1);

    void finish(const std::shared_ptr<Pending> &p, IOReturn status, uint32_t length) {
        if (!p->completion) {
            std::lock_guard lock(p->mutex);
            p->done = true;
            p->status = status;
            p->length = length;
            p->cv.notify_all();
        }
    }
    // Every outstanding transfer ends: synchronous waiters with status,
    // asynchronous ones without a completion.
    void abandon(IOReturn status) {
        std::map<uint64_t, std::shared_ptr<Pending>> gone;
        {
            std::lock_guard lock(mutex);
            epoch->fetch_add(1);
            gone.swap(pending);
        }
        for (auto &[tag, p] : gone) finish(p, status, 0);
    }
    // On the port's queue.
    void onCompletion(const std::vector<uint64_t> &arguments, const Bytes &data) {
        if (arguments.size() < 3) return;
        const uint64_t tag = arguments[0];
        const auto status = static_cast<IOReturn>(static_cast<uint32_t>(arguments[1]));
        auto length = static_cast<uint32_t>(arguments[2]);
        std::shared_ptr<Pending> p;
        std::shared_ptr<USBEventSource> to;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(tag);
            if (it == pending.end()) return;
            p = it->second;
            pending.erase(it);
            // Copied under the lock: once close() returns nothing writes
            // into the caller's buffer.
            if (p->in) {
                length = std::min<uint32_t>({length, p->size, static_cast<uint32_t>(data.size())});
                if (length) std::memcpy(p->buffer, data.data(), length);
            }
            to = source;
        }
        if (!p->completion) return finish(p, status, length);
        if (!to) return;
        to->post([startedIn = p->epoch, now = epoch, completion = p->completion, status, length] {
            if (now->load() == startedIn) completion(status, length);
        });
    }
};

USBInterface::USBInterface(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

namespace {
// The registry ends the user clients of an entry that goes: what they are
// then asked answers that the device is gone.
IOReturn gone(IOReturn status, uint64_t entryID) {
    if (status != kIOReturnNotOpen) return status;
    io_service_t still = IOServiceGetMatchingService(kIOMasterPortDefault, IORegistryEntryIDMatching(entryID));
    if (!still) return kIOReturnNoDevice;
    IOObjectRelease(still);
    return status;
}
}  // namespace

std::shared_ptr<USBInterface> USBInterface::create(io_service_t service, IOReturn *status) {
    auto fail = [&](IOReturn s) {
        if (status) *status = s;
        return nullptr;
    };
    if (!service || !IOObjectConformsTo(service, kUSBInterfaceClass)) return fail(kIOReturnBadArgument);
    auto shared = std::make_shared<Shared>();
    if (IOReturn s = IOServiceOpen(service, kUserClientType, &shared->connect); s != kIOReturnSuccess) return fail(s);
    IOObjectRetain(service);
    shared->service = service;
    IORegistryEntryGetRegistryEntryID(service, &shared->entryID);
    shared->port = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(shared->port, dispatch::Queue::createSerial("com.ovrin.devreg.usb.completions"));
    std::weak_ptr<Shared> weak = shared;
    IONotificationPortSetAsyncHandler(
        shared->port, [weak](uint64_t, uint32_t type, const std::vector<uint64_t> &arguments, const Bytes &data) {
            if (type != kCompletionMessage) return;
            if (auto s = weak.lock()) s->onCompletion(arguments, data);
        });
    if (IOReturn s = IOConnectSetNotificationPort(shared->connect, kCompletionMessage, shared->port, 0);
        s != kIOReturnSuccess) {
        IONotificationPortDestroy(shared->port);
        IOServiceClose(shared->connect);
        IOObjectRelease(service);
        return fail(s);
    }
    if (status) *status = kIOReturnSuccess;
    return std::make_shared<USBInterface>(std::move(shared));
}

USBInterface::~USBInterface() {
    shared_->abandon(kIOReturnAborted);
    if (shared_->source) shared_->source->invalidate();
    IONotificationPortDestroy(shared_->port);
    IOServiceClose(shared_->connect);
    IOObjectRelease(shared_->service);
}

io_service_t USBInterface::service() const {
    return shared_->service;
}

IOReturn USBInterface::getDevice(io_service_t *device) {
    if (!device) return kIOReturnBadArgument;
    *device = IO_OBJECT_NULL;
    io_service_t parent = 0;
    if (IOReturn s = IORegistryEntryGetParentEntry(shared_->service, kIOServicePlane, &parent); s != kIOReturnSuccess)
        return s;
    if (!IOObjectConformsTo(parent, kUSBDeviceClass)) {
        IOObjectRelease(parent);
        return kIOReturnNoDevice;
    }
    *device = parent;
    return kIOReturnSuccess;
}

IOReturn USBInterface::getInterfaceNumber(uint8_t *number) {
    auto v = numberProperty(shared_->service, kUSBInterfaceNumberKey);
    if (!number || !v) return number ? kIOReturnNotReadable : kIOReturnBadArgument;
    *number = static_cast<uint8_t>(*v);
    return kIOReturnSuccess;
}

IOReturn USBInterface::getStringIndex(uint8_t *index) {
    auto v = numberProperty(shared_->service, kUSBInterfaceStringIndexKey);
    if (!index || !v) return index ? kIOReturnNotReadable : kIOReturnBadArgument;
    *index = static_cast<uint8_t>(*v);
    return kIOReturnSuccess;
}

IOReturn USBInterface::open() {
    return gone(call(shared_->connect, kOpen, {}), shared_->entryID);
}

IOReturn USBInterface::close() {
    IOReturn status = gone(call(shared_->connect, kClose, {}), shared_->entryID);
    shared_->abandon(kIOReturnAborted);
    return status;
}

IOReturn USBInterface::setAlternateInterface(uint8_t alternateSetting) {
    IOReturn status = gone(call(shared_->connect, kSetAlternate, {alternateSetting}), shared_->entryID);
    if (status == kIOReturnSuccess) shared_->abandon(kIOReturnAborted);
    return status;
}

IOReturn USBInterface::getNumEndpoints(uint8_t *count) {
    if (!count) return kIOReturnBadArgument;
    std::vector<uint64_t> out;
    IOReturn status = gone(call(shared_->connect, kNumEndpoints, {}, &out, 1), shared_->entryID);
    if (status == kIOReturnSuccess) {
        if (out.empty()) return kIOReturnError;
        *count = static_cast<uint8_t>(out[0]);
    }
    return status;
}

IOReturn USBInterface::getPipeProperties(uint8_t pipeRef, USBPipeProperties *properties) {
    if (!properties) return kIOReturnBadArgument;
    std::vector<uint64_t> out;
    IOReturn status = gone(call(shared_->connect, kPipeProperties, {pipeRef}, &out, 5), shared_->entryID);
    if (status != kIOReturnSuccess) return status;
    if (out.size() < 5) return kIOReturnError;
    properties->direction = static_cast<uint8_t>(out[0]);
    properties->number = static_cast<uint8_t>(out[1]);
    properties->transferType = static_cast<uint8_t>(out[2]);
    properties->maxPacketSize = static_cast<uint16_t>(out[3]);
    properties->interval = static_cast<uint8_t>(out[4]);
    return kIOReturnSuccess;
}

IOReturn USBInterface::getPipeStatus(uint8_t pipeRef) {
    return gone(call(shared_->connect, kPipeStatus, {pipeRef}), shared_->entryID);
}

IOReturn USBInterface::clearPipeStallBothEnds(uint8_t pipeRef) {
    return gone(call(shared_->connect, kClearStall, {pipeRef}), shared_->entryID);
}

std::shared_ptr<USBEventSource> USBInterface::createAsyncEventSource(IOReturn *status) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->source) shared_->source = std::make_shared<USBEventSource>();
    if (status) *status = kIOReturnSuccess;
    return shared_->source;
}

IOReturn USBInterface::start(uint8_t pipeRef, bool in, void *buffer, uint32_t size, uint32_t noDataTimeout,
                             uint32_t completionTimeout, std::shared_ptr<Pending> pending) {
    if (!buffer || size == 0 || size > kMaxStructureSize) return kIOReturnBadArgument;
    pending->in = in;
    pending->buffer = buffer;
    pending->size = size;
    uint64_t tag = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (pending->completion && !shared_->source) return kIOReturnNotReady;
        tag = shared_->nextTag++;
        pending->epoch = shared_->epoch->load();
        // Registered first: the completion may come before the call's answer.
        shared_->pending[tag] = pending;
    }
    IOReturn status = in ? gone(call(shared_->connect, kRead, {pipeRef, size, noDataTimeout, completionTimeout, tag}),
                                shared_->entryID)
                         : gone(call(shared_->connect, kWrite, {pipeRef, noDataTimeout, completionTimeout, tag},
                                     nullptr, 0, buffer, size),
                                shared_->entryID);
    if (status != kIOReturnSuccess) {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.erase(tag);
    }
    return status;
}

IOReturn USBInterface::readPipeAsync(uint8_t pipeRef, void *buffer, uint32_t size, uint32_t noDataTimeout,
                                     uint32_t completionTimeout, USBCompletion completion) {
    if (!completion) return kIOReturnBadArgument;
    auto p = std::make_shared<Pending>();
    p->completion = std::move(completion);
    return start(pipeRef, true, buffer, size, noDataTimeout, completionTimeout, std::move(p));
}

IOReturn USBInterface::writePipeAsync(uint8_t pipeRef, const void *buffer, uint32_t size, uint32_t noDataTimeout,
                                      uint32_t completionTimeout, USBCompletion completion) {
    if (!completion) return kIOReturnBadArgument;
    auto p = std::make_shared<Pending>();
    p->completion = std::move(completion);
    return start(pipeRef, false, const_cast<void *>(buffer), size, noDataTimeout, completionTimeout, std::move(p));
}

IOReturn USBInterface::waitFor(const std::shared_ptr<Pending> &p, uint32_t completionTimeout, uint32_t *length) {
    auto limit = kUnansweredWait + std::chrono::milliseconds(completionTimeout);
    std::unique_lock lock(p->mutex);
    if (!p->cv.wait_for(lock, limit, [&] { return p->done; })) {
        lock.unlock();
        std::lock_guard guard(shared_->mutex);
        for (auto it = shared_->pending.begin(); it != shared_->pending.end(); ++it)
            if (it->second == p) {
                shared_->pending.erase(it);
                break;
            }
        return kIOReturnTimeout;
    }
    if (length) *length = p->length;
    return p->status;
}

IOReturn USBInterface::readPipe(uint8_t pipeRef, void *buffer, uint32_t *size, uint32_t noDataTimeout,
                                uint32_t completionTimeout) {
    if (!size) return kIOReturnBadArgument;
    auto p = std::make_shared<Pending>();
    IOReturn status = start(pipeRef, true, buffer, *size, noDataTimeout, completionTimeout, p);
    if (status != kIOReturnSuccess) return status;
    return waitFor(p, completionTimeout, size);
}

IOReturn USBInterface::writePipe(uint8_t pipeRef, const void *buffer, uint32_t size, uint32_t noDataTimeout,
                                 uint32_t completionTimeout) {
    auto p = std::make_shared<Pending>();
    IOReturn status = start(pipeRef, false, const_cast<void *>(buffer), size, noDataTimeout, completionTimeout, p);
    if (status != kIOReturnSuccess) return status;
    return waitFor(p, completionTimeout, nullptr);
}

// ---- event source

void USBEventSource::attach(dispatch::RunLoop &loop) {
    std::lock_guard lock(mutex_);
    if (!valid_ || source_) return;
    // The loop keeps the handler: it must not keep this source alive.
    std::weak_ptr<USBEventSource> weak = weak_from_this();
    source_ = loop.addSource([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    if (!queue_.empty()) source_->signal();
}

void USBEventSource::invalidate() {
    std::shared_ptr<dispatch::RunLoopSource> source;
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        queue_.clear();
        source.swap(source_);
    }
    if (source) source->invalidate();
}

bool USBEventSource::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void USBEventSource::post(std::function<void()> completion) {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    queue_.push_back(std::move(completion));
    if (source_) source_->signal();
}

void USBEventSource::drain() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (!valid_ || queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
}

}  // namespace platform::devreg
