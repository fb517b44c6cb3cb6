#include "platform/hid/hid_device.h"

#include <set>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/devreg/io_types.h"
#include "platform/log/log.h"

namespace platform::hid {

using namespace platform::devreg;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.hid", "device");
    return h;
}

}  // namespace

// Client side

std::shared_ptr<HIDDevice> HIDDevice::create(io_service_t service) {
    if (!IOObjectConformsTo(service, kIOHIDDeviceClass)) return nullptr;
    uint64_t id = 0;
    IORegistryEntryGetRegistryEntryID(service, &id);
    IOObjectRetain(service);
    return std::make_shared<HIDDevice>(service, id);
}

HIDDevice::HIDDevice(io_service_t service, uint64_t entryID)
    : service_(service), entryID_(entryID), port_(IONotificationPortCreate(kIOMasterPortDefault)) {}

HIDDevice::~HIDDevice() {
    close();
    IONotificationPortDestroy(port_);
    IOObjectRelease(service_);
}

IOReturn HIDDevice::open() {
    std::lock_guard lock(mutex_);
    if (connect_) return kIOReturnSuccess;
    IOReturn status = IOServiceOpen(service_, 0, &connect_);
    if (status != kIOReturnSuccess) return status;
    if (callback_) return armInputReports();
    return kIOReturnSuccess;
}

IOReturn HIDDevice::close() {
    std::lock_guard lock(mutex_);
    if (!connect_) return kIOReturnNotOpen;
    IOServiceClose(connect_);
    connect_ = IO_OBJECT_NULL;
    armed_ = false;
    return kIOReturnSuccess;
}

IOReturn HIDDevice::armInputReports() {
    if (armed_ || !connect_) return kIOReturnSuccess;
    std::weak_ptr<HIDDevice> weak = weak_from_this();
    IONotificationPortSetAsyncHandler(port_, [weak](uint64_t, uint32_t type, const std::vector<uint64_t> &arguments,
                                                    const Bytes &data) {
        auto self = weak.lock();
        if (!self || type != kHIDInputReportMessage) return;
        InputReportCallback cb;
        {
            std::lock_guard lock(self->mutex_);
            cb = self->callback_;
        }
        if (!cb) return;
        uint32_t reportID = arguments.empty() ? (data.empty() ? 0 : data[0]) : static_cast<uint32_t>(arguments[0]);
        uint64_t time = arguments.size() > 1 ? arguments[1] : 0;
        cb(kIOReturnSuccess, reportID, data.data(), data.size(), time);
    });
    IOReturn status = IOConnectSetNotificationPort(connect_, kHIDInputReportMessage, port_, entryID_);
    armed_ = status == kIOReturnSuccess;
    return status;
}

IOReturn HIDDevice::getReport(IOHIDReportType type, uint32_t reportID, uint8_t *report, size_t *length) {
    if (!report || !length) return kIOReturnBadArgument;
    io_connect_t connect;
    {
        std::lock_guard lock(mutex_);
        connect = connect_;
    }
    if (!connect) return kIOReturnNotOpen;
    uint64_t in[2] = {type, reportID};
    return IOConnectCallMethod(connect, kHIDGetReportSelector, in, 2, nullptr, 0, nullptr, nullptr, report, length);
}

IOReturn HIDDevice::setReport(IOHIDReportType type, uint32_t reportID, const uint8_t *report, size_t length) {
    if ((!report && length) || length > kMaxReportSize) return kIOReturnBadArgument;
    io_connect_t connect;
    {
        std::lock_guard lock(mutex_);
        connect = connect_;
    }
    if (!connect) return kIOReturnNotOpen;
    uint64_t in[2] = {type, reportID};
    return IOConnectCallMethod(connect, kHIDSetReportSelector, in, 2, report, length, nullptr, nullptr, nullptr, nullptr);
}

void HIDDevice::registerInputReportCallback(InputReportCallback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    if (callback_) armInputReports();
}

void HIDDevice::scheduleWithDispatchQueue(std::shared_ptr<dispatch::Queue> queue) {
    IONotificationPortSetDispatchQueue(port_, std::move(queue));
}

void HIDDevice::scheduleWithRunLoop(dispatch::RunLoop &runLoop) { IONotificationPortSetRunLoop(port_, runLoop); }

Value HIDDevice::getProperty(std::string_view key) const { return IORegistryEntryCreateCFProperty(service_, key); }

// Owner side

struct VirtualHIDDevice::Clients {
    mutable std::mutex mutex;
    std::set<uint64_t> open;
    SizedGetReportHandler getReport;
    SetReportHandler setReport;
    bool cleared = false;
};

std::unique_ptr<VirtualHIDDevice> VirtualHIDDevice::create(Value::Dictionary properties, GetReportHandler getReport,
                                                           SetReportHandler setReport, IOReturn *status) {
    SizedGetReportHandler sized;
    if (getReport)
        sized = [getReport = std::move(getReport)](IOHIDReportType type, uint32_t id, size_t, Bytes &report) {
            return getReport(type, id, report);
        };
    return createOnQueue(std::move(properties), std::move(sized), std::move(setReport), nullptr, status);
}

std::unique_ptr<VirtualHIDDevice> VirtualHIDDevice::createOnQueue(Value::Dictionary properties,
                                                                  SizedGetReportHandler getReport,
                                                                  SetReportHandler setReport,
                                                                  std::shared_ptr<dispatch::Queue> queue,
                                                                  IOReturn *status) {
    auto clients = std::make_shared<Clients>();
    clients->getReport = std::move(getReport);
    clients->setReport = std::move(setReport);
    PublishSpec spec;
    spec.className = kIOHIDDeviceClass;
    spec.superclasses = {kIOServiceClass};
    auto product = properties.find(kIOHIDProductKey);
    spec.name = product != properties.end() && product->second.asString() ? *product->second.asString()
                                                                           : std::string("VirtualHIDDevice");
    if (!properties.count(kIOHIDTransportKey)) properties[kIOHIDTransportKey] = Value(kIOHIDTransportVirtual);
    spec.properties = std::move(properties);
    spec.userClients[0] = {kHIDGetReportSelector};

    PublishedEntry::Handlers h;
    h.open = [clients](uint64_t connect, uint32_t type, const EntryCaller &) {
        if (type != 0) return kIOReturnUnsupported;
        std::lock_guard lock(clients->mutex);
        clients->open.insert(connect);
        return kIOReturnSuccess;
    };
    h.close = [clients](uint64_t connect) {
        std::lock_guard lock(clients->mutex);
        clients->open.erase(connect);
    };
    h.call = [clients](const UserClientCall &call, const EntryCaller &) {
        UserClientResult result;
        SizedGetReportHandler getReport;
        SetReportHandler setReport;
        {
            std::lock_guard lock(clients->mutex);
            if (clients->cleared) {
                result.status = kIOReturnNoDevice;
                return result;
            }
            getReport = clients->getReport;
            setReport = clients->setReport;
        }
        if (call.scalars.size() < 2 || call.scalars[0] > kIOHIDReportTypeFeature || call.scalars[1] > 0xFF) {
            result.status = kIOReturnBadArgument;
            return result;
        }
        auto type = static_cast<IOHIDReportType>(call.scalars[0]);
        auto id = static_cast<uint32_t>(call.scalars[1]);
        if (call.selector == kHIDGetReportSelector) {
            if (!getReport) {
                result.status = kIOReturnUnsupported;
                return result;
            }
            Bytes report;
            result.status = getReport(type, id, static_cast<size_t>(call.structureOutputSize), report);
            if (result.status == kIOReturnSuccess && report.size() > call.structureOutputSize) {
                result.status = kIOReturnNoSpace;
                return result;
            }
            if (result.status == kIOReturnSuccess) result.structure = std::move(report);
            return result;
        }
        if (call.selector == kHIDSetReportSelector) {
            result.status = setReport ? setReport(type, id, call.structure) : kIOReturnUnsupported;
            return result;
        }
        result.status = kIOReturnUnsupported;
        return result;
    };
    IOReturn s = kIOReturnError;
    auto entry = PublishedEntry::publish(std::move(spec), std::move(h), std::move(queue), &s);
    if (status) *status = s;
    if (!entry) return nullptr;
    return std::make_unique<VirtualHIDDevice>(std::move(entry), std::move(clients));
}

VirtualHIDDevice::VirtualHIDDevice(std::shared_ptr<PublishedEntry> entry, std::shared_ptr<Clients> clients)
    : entry_(std::move(entry)), clients_(std::move(clients)) {}

VirtualHIDDevice::~VirtualHIDDevice() { entry_->terminate(); }

void VirtualHIDDevice::clearReportHandlers() {
    SizedGetReportHandler getReport;
    SetReportHandler setReport;
    std::lock_guard lock(clients_->mutex);
    clients_->cleared = true;
    // The handlers are released after the lock (declared before it).
    getReport = std::exchange(clients_->getReport, nullptr);
    setReport = std::exchange(clients_->setReport, nullptr);
}

size_t VirtualHIDDevice::handleReport(const Bytes &report) {
    if (report.empty() || report.size() > kMaxReportSize) {
        logger().error("not sending an input report of %zu bytes", report.size());
        return 0;
    }
    std::set<uint64_t> open;
    {
        std::lock_guard lock(clients_->mutex);
        open = clients_->open;
    }
    uint64_t time = clock::machAbsoluteTime();
    size_t reached = 0;
    for (uint64_t connect : open)
        if (entry_->sendAsync(connect, kHIDInputReportMessage, {report[0], time}, report) == kIOReturnSuccess) ++reached;
    return reached;
}

size_t VirtualHIDDevice::openCount() const {
    std::lock_guard lock(clients_->mutex);
    return clients_->open.size();
}

}  // namespace platform::hid
