/*
 * Publishes one HID component of an accessory as a virtual HID device and carries reports both
 * ways. Input reports go straight into the device; output and get-report callbacks arrive on a
 * serial HID queue and become messages to the accessory. A get-report blocks that queue until the
 * response handler, shutdown or a timeout ends the wait. A registry listener tells the accessory
 * when the service appears. deviceMutex_ guards the device, connection and listener,
 * getReportMutex_ the pending request and shutdown flag. Shutdown must wake a waiting get-report
 * before it waits for the queue.
 */
#include "accessory/features/hid_descriptor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "accessory/identity/identification_info.h"
#include "accessory/session/logging.h"
#include "accessory/session/message.h"
#include "accessory/session/port.h"
#include "accessory/session/preferences.h"
#include "platform/base/format.h"
#include "platform/kdebug/kdebug.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
namespace devreg = platform::devreg;
namespace hid = platform::hid;

constexpr int kCategory = kAcp2LogCategoryHID;
constexpr const char *kTag = "#magenta";

// One second. Atomic because a test may change it while a HID queue reads it.
std::atomic<int64_t> getReportTimeoutNs{1'000'000'000};

// The result is published as the device's LocationID; an unlisted port type gives an empty string.
const char *portTypeName(int32_t type) {
    switch (type) {
        case kAcp2PortTypeUART: return "UART";
        case kAcp2PortTypeUSB: return "USB";
        case kAcp2PortTypeBluetooth: return "BT";
        case kAcp2PortTypeVPort: return "Virtual";
        case kAcp2PortTypeClientPort: return "ClientPort";
        case kAcp2PortTypeStellanUART: return "StellanSerialPort";
        default: return "";
    }
}

// "Acp2LogHIDAccessory", read once per process.
bool logHIDAccessory() {
    static const bool on = Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LogHIDAccessory");
    return on;
}

}  // namespace

void Acp2HIDDescriptor::setGetReportTimeoutForTesting(std::chrono::nanoseconds timeout) {
    // Applies to the whole process, and to waits that start afterwards; a wait under way keeps its
    // old limit.
    getReportTimeoutNs = timeout.count();
}

Acp2HIDDescriptor::Acp2HIDDescriptor(Private, uint16_t componentID, std::shared_ptr<Acp2Connection> connection)
    : _connection(std::move(connection)), _componentID(componentID) {}

std::shared_ptr<Acp2HIDDescriptor>
Acp2HIDDescriptor::initWithDescriptorIndexAndVIDAndPIDAndCountryCodeAndConnectionAndHIDDescriptor(
    uint16_t componentID, uint16_t vendorID, uint16_t productID, uint8_t countryCode,
    const std::shared_ptr<Acp2Connection> &connection, Bytes reportDescriptor) {
    // Null comes back in two cases: here, with nothing set up, and when the device cannot be
    // created, after what was set up has been undone.
    if (!connection) return nullptr;
    auto self = std::make_shared<Acp2HIDDescriptor>(Private{}, componentID, connection);

    auto port = connection->port();
    const char *locationID = port ? portTypeName(port->PortType()) : "";
    auto info = connection->IdentificationInfo();
    // This random ID is the link between the device and the listener: the device carries it as a
    // property and the listener matches on it, so two descriptors do not react to each other's
    // services.
    self->_hidDeviceUUIDStr = Value::Uuid::random().string();

    // Optional, so that a component that is not listed stays distinct from one whose function type
    // is 0. The first component with the ID decides.
    std::optional<uint8_t> functionType;
    if (info)
        for (const auto &[id, c] : info->nativeAcpHIDComponents())
            if (c && c->hidComponentID() == componentID) {
                functionType = c->hidComponentFunctionType();
                break;
            }

    // All callbacks hold this weak pointer. The descriptor owns the device and the listener, so a
    // strong one would form a cycle and the destructor would not run.
    std::weak_ptr<Acp2HIDDescriptor> weak = self;
    auto &center = platform::notify::Center::defaultCenter();
    // The returned tokens are not kept: both observers are registered under the object's address,
    // and the destructor removes them by it.
    center.addObserver(
        std::string("ACP2ConnectionQueuePriorityChangedHigh"), nullptr, nullptr,
        [weak](const platform::notify::Notification &note) {
            if (auto s = weak.lock()) s->_changeListenerQueuePriorityHigh(note);
        },
        self.get());
    center.addObserver(
        std::string("ACP2ServerQueuePriorityChangedDefault"), nullptr, nullptr,
        [weak](const platform::notify::Notification &note) {
            if (auto s = weak.lock()) s->_changeListenerQueuePriorityStop(note);
        },
        self.get());

    Value::Dictionary &props = self->hidProperties_;
    props["ReportDescriptor"] = Value(std::move(reportDescriptor));
    props["VendorID"] = Value(static_cast<uint64_t>(vendorID));
    props["ProductID"] = Value(static_cast<uint64_t>(productID));
    // The byte is read as signed before widening: 0x21 stays 33, while 0xF0 becomes -16.
    props["CountryCode"] = Value(static_cast<int64_t>(static_cast<int8_t>(countryCode)));
    props["Transport"] = Value("Acp");
    props["VersionNumber"] = Value(info ? info->accFirmwareVersion() : std::string());
    props["Manufacturer"] = Value(info ? info->accManufacturer() : std::string());
    props["Product"] = Value(info ? info->accModel() : std::string());
    props["SerialNumber"] = Value(info ? info->accSerialNumber() : std::string());
    props["LocationID"] = Value(locationID);
    props["Authenticated"] = Value(true);
    props["PhysicalDeviceUniqueID"] = Value(self->_hidDeviceUUIDStr);
    // Without a matching component the property is left out instead of being published as 0.
    if (functionType) {
        props["ACPHIDAccessoryCategory"] = Value(static_cast<uint64_t>(*functionType));
        if (logHIDAccessory())
            Acp2Log(kCategory, kTag, "%s:%s-%d adding HID function type info to the hidProperties dictionary %@",
                    "Acp2HIDDescriptor.m", __func__, __LINE__, Value(props));
    }

    // For an accessory named Pad and component 3 the queue is called PadHIDDeviceQueue3. It must
    // exist before the listener and the device, which both deliver on it.
    self->_hidCallbackQueue = platform::dispatch::Queue::createSerial(
        (info ? info->accName() : std::string()) + platform::format("HIDDeviceQueue%d", static_cast<int>(componentID)));

    // Started before the device is created, so that the device's first appearance is already being
    // watched.
    self->startHIDEventSystemListener(self->_hidDeviceUUIDStr);

    devreg::IOReturn status = devreg::kIOReturnError;
    auto device = hid::VirtualHIDDevice::createOnQueue(
        props,
        [weak](hid::IOHIDReportType type, uint32_t reportID, size_t capacity, Bytes &report) {
            // The callback takes its arguments in another order than the device hands them over:
            // the buffer comes before its capacity.
            return static_cast<devreg::IOReturn>(
                hidGetReportCallback(weak, static_cast<int32_t>(type), reportID, report, capacity));
        },
        [weak](hid::IOHIDReportType type, uint32_t reportID, const Bytes &report) {
            return static_cast<devreg::IOReturn>(hidSetReportCallback(weak, static_cast<int32_t>(type), reportID, report));
        },
        self->_hidCallbackQueue, &status);
    if (!device) {
        Acp2LogError(kCategory, "#red", "VirtualHIDDevice::createOnQueue failed for component %d: 0x%x",
                     static_cast<int>(componentID), static_cast<uint32_t>(status));
        // Undoes the listener started above and, if the accessory takes the message, reports the
        // service as disabled.
        self->shuttingDown(true);
        return nullptr;
    }
    // Callbacks may already be running on the HID queue, so storing the device takes the lock.
    std::lock_guard lock(self->deviceMutex_);
    self->_deviceRef = std::move(device);
    return self;
}

Acp2HIDDescriptor::~Acp2HIDDescriptor() {
    // The destructor also covers an object that was not shut down. It ends the observers and the
    // listener, but sends the accessory no message. After a shutdown both listener fields are
    // already null and nothing is released twice.
    platform::notify::Center::defaultCenter().removeObservers(this);
    devreg::IONotificationPortRef port;
    devreg::io_iterator_t notification;
    {
        std::lock_guard lock(deviceMutex_);
        port = std::exchange(_hidEventSystemClientRef, nullptr);
        notification = std::exchange(matchingNotification_, devreg::IO_OBJECT_NULL);
    }
    if (port) devreg::IONotificationPortDestroy(port);
    if (notification) devreg::IOObjectRelease(notification);
}

std::shared_ptr<Acp2Connection> Acp2HIDDescriptor::connection() const {
    // Hands out a strong copy, so a sender keeps the connection alive while it works. Null once
    // shutdown has taken the connection.
    std::lock_guard lock(deviceMutex_);
    return _connection;
}

bool Acp2HIDDescriptor::isShuttingDown() const {
    // The flag sits under the get-report mutex, not the device mutex, because the waiting
    // get-report tests it in its wake condition.
    std::lock_guard lock(getReportMutex_);
    return _shuttingDown;
}

uint64_t Acp2HIDDescriptor::deviceEntryID() const {
    std::lock_guard lock(deviceMutex_);
    return _deviceRef ? _deviceRef->entryID() : 0;
}

int32_t Acp2HIDDescriptor::getReportType() const {
    std::lock_guard lock(getReportMutex_);
    return _getReportType;
}

uint8_t Acp2HIDDescriptor::getReportID() const {
    std::lock_guard lock(getReportMutex_);
    return _getReportID;
}

int32_t Acp2HIDDescriptor::getReportResult() const {
    std::lock_guard lock(getReportMutex_);
    return _getReportResult;
}

std::optional<Bytes> Acp2HIDDescriptor::getReportBuffer() const {
    std::lock_guard lock(getReportMutex_);
    return _getReportBuffer;
}

// --- Shutting down ---

void Acp2HIDDescriptor::shuttingDown(bool notify) {
    {
        // The first caller does the work and later calls return at once, even if the first is
        // still running. The call waits for the HID queue further down, so it must not be made
        // from that queue.
        std::lock_guard lock(deviceMutex_);
        if (shutDownDone_) return;
        shutDownDone_ = true;
    }
    {
        // Set under the mutex of the waiting get-report. Otherwise the waiter could test the flag,
        // miss the wake-up and sleep until its timeout.
        std::lock_guard lock(getReportMutex_);
        _shuttingDown = true;
    }
    // A get-report waiting for the accessory holds the HID queue: it answers
    // the general error now, before anything below waits for that queue.
    getReportAnswered_.notify_all();
    // Has to come before the connection is moved out below, since the message is sent over it.
    handleHIDServiceEnabledNotify(false, notify);
    {
        // From here the device starts no new report callbacks; the empty block further down waits
        // for those already queued or running.
        std::lock_guard lock(deviceMutex_);
        if (_deviceRef) _deviceRef->clearReportHandlers();
    }
    stopHIDEventSystemListener();
    // No callback is still running on the HID queue after this.
    if (_hidCallbackQueue) _hidCallbackQueue->sync([] {});
    // Both are moved into locals under the lock and destroyed outside it, so their destructors do
    // not run with deviceMutex_ held.
    std::unique_ptr<hid::VirtualHIDDevice> device;
    std::shared_ptr<Acp2Connection> released;
    {
        std::lock_guard lock(deviceMutex_);
        device = std::move(_deviceRef);
        released = std::move(_connection);
    }
    // The device leaves the registry here.
    device.reset();
}

// --- Watching the device's own service ---

void Acp2HIDDescriptor::startHIDEventSystemListener(const std::string &uniqueID) {
    std::lock_guard lock(deviceMutex_);
    // A second start while a listener exists changes nothing.
    if (_hidEventSystemClientRef) return;
    auto port = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    if (!port) return;
    // Matches arrive on the same serial queue as the report callbacks, so the two do not overlap.
    devreg::IONotificationPortSetDispatchQueue(port, _hidCallbackQueue);
    Value matching = Value::dictionary();
    matching.set("PhysicalDeviceUniqueID", Value(uniqueID));
    // Works only once a shared_ptr owns the object, which is why the factory starts the listener
    // and not the constructor.
    std::weak_ptr<Acp2HIDDescriptor> weak = weak_from_this();
    devreg::io_iterator_t notification = devreg::IO_OBJECT_NULL;
    const devreg::IOReturn status = devreg::IOServiceAddMatchingNotification(
        port, devreg::kIOFirstMatchNotification, matching,
        [weak](devreg::io_iterator_t iterator) { hidDeviceMatchingCallback(weak, iterator); }, &notification);
    // A failure is logged and the port destroyed. The descriptor goes on without a listener, so
    // the accessory gets no enabled message.
    if (status != devreg::kIOReturnSuccess) {
        Acp2LogError(kCategory, "#red", "IOServiceAddMatchingNotification failed: 0x%x", static_cast<uint32_t>(status));
        devreg::IONotificationPortDestroy(port);
        return;
    }
    // Both fields are stored before the first drain is queued, because the callback ignores an
    // iterator that differs from matchingNotification_.
    _hidEventSystemClientRef = port;
    matchingNotification_ = notification;
    // What matches already is drained on the HID queue, as later matches are.
    _hidCallbackQueue->async([weak, notification] { hidDeviceMatchingCallback(weak, notification); });
}

void Acp2HIDDescriptor::stopHIDEventSystemListener() {
    devreg::IONotificationPortRef port;
    devreg::io_iterator_t notification;
    {
        // The handles are swapped for null under the lock and released outside it. A repeated stop
        // finds null, and a callback that comes late sees that its iterator has been given up.
        std::lock_guard lock(deviceMutex_);
        port = std::exchange(_hidEventSystemClientRef, nullptr);
        notification = std::exchange(matchingNotification_, devreg::IO_OBJECT_NULL);
    }
    if (port) devreg::IONotificationPortDestroy(port);
    if (notification) devreg::IOObjectRelease(notification);
}

void Acp2HIDDescriptor::hidDeviceMatchingCallback(const std::weak_ptr<Acp2HIDDescriptor> &context,
                                                  devreg::io_iterator_t iterator) {
    auto self = context.lock();
    if (!self) return;
    {
        std::lock_guard lock(self->deviceMutex_);
        // The notification ended: its iterator is no longer ours to drain.
        if (self->matchingNotification_ != iterator || iterator == devreg::IO_OBJECT_NULL) return;
    }
    bool matched = false;
    // By IOKit's rule the iterator must be run to its end, or the notification is not armed for
    // later matches. The caller owns each object it returns and releases it.
    while (devreg::io_object_t service = devreg::IOIteratorNext(iterator)) {
        matched = true;
        devreg::IOObjectRelease(service);
    }
    // Several services in one drain give one message, and an empty drain gives none.
    if (matched && !self->isShuttingDown()) self->handleHIDServiceEnabledNotify(true, true);
}

void Acp2HIDDescriptor::handleHIDServiceEnabledNotify(bool enabled, bool notify) {
    auto conn = connection();
    if (!conn || !notify) return;
    auto info = conn->IdentificationInfo();
    // Sent only if the accessory listed this message among those it receives.
    if (!info || info->messagesRcvdByAccessorySet().count(kAcp2MsgHIDServiceState) == 0) return;
    int status = 0;
    auto message = Acp2Message::createMsgWithID(kAcp2MsgHIDServiceState);
    if (!message) {
        status = kAcp2HIDError;
    } else {
        // The results are ORed, so one failure leaves a nonzero status and the message is not
        // sent. The logged number can therefore mix several error codes.
        status |= message->createParamWithIDAndDataU16(0, _componentID);
        status |= message->createParamWithIDAndDataBool(1, enabled ? 1 : 0);
        if (status == 0) status |= message->sendMessageOnConnection(conn);
    }
    if (status != 0)
        Acp2Log(kCategory, kTag, "handleHIDServiceEnabled failed to create or send update to accessory, error:%d",
                status);
}

// --- Input and output reports ---

bool Acp2HIDDescriptor::handleInReportWithLength(const uint8_t *report, size_t length) {
    platform::kdebug::kdebug_trace(kAcp2HIDInReportTraceCode, _componentID, length, 0, 0);
    devreg::IOReturn status = devreg::kIOReturnSuccess;
    {
        // The lock is held through handleReport, so shutdown cannot take the device away in the
        // middle of a report.
        std::lock_guard lock(deviceMutex_);
        // A missing device is reported before a bad argument. Accepted lengths run from 1 to
        // kMaxReportSize, both included.
        if (!_deviceRef)
            status = devreg::kIOReturnNoDevice;
        else if (!report || length == 0 || length > hid::kMaxReportSize)
            status = devreg::kIOReturnBadArgument;
        else
            _deviceRef->handleReport(Bytes(report, report + length));
    }
    if (status != devreg::kIOReturnSuccess) {
        Acp2LogError(kCategory, "#red", "ERROR - %s:%s - %d handling HID report failed 0x%x.", "Acp2HIDDescriptor.m",
                     __func__, __LINE__, static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

int32_t Acp2HIDDescriptor::hidSetReportCallback(const std::weak_ptr<Acp2HIDDescriptor> &context, int32_t,
                                                uint32_t, const Bytes &report) {
    auto self = context.lock();
    // The HID side gets success in each case: with the descriptor gone there is nobody to send
    // for, and a failed send is only logged.
    if (!self) return kAcp2HIDSuccess;
    // The report travels as the bytes given; its type and ID are not sent.
    self->handleOutReportWithLength(report.data(), report.size());
    return kAcp2HIDSuccess;
}

void Acp2HIDDescriptor::handleOutReportWithLength(const uint8_t *report, size_t length) {
    // A null report becomes an empty one and is still sent.
    Bytes copy = report ? Bytes(report, report + length) : Bytes();
    int status = 0;
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceHIDReport);
    auto conn = connection();
    if (!message || !conn) {
        status = kAcp2HIDError;
    } else {
        status |= message->createParamWithIDAndDataU16(0, _componentID);
        status |= message->createParamWithIDAndQFData(1, std::move(copy));
        if (status == 0) status = message->sendMessageOnConnection(conn);
    }
    if (status != 0)
        Acp2Log(kCategory, kTag, "Acp2HIDDescriptor failed to create or send HIDReport to accessory, error:%d", status);
}

// --- The get-report handshake ---

int32_t Acp2HIDDescriptor::hidGetReportCallback(const std::weak_ptr<Acp2HIDDescriptor> &context, int32_t type,
                                                uint32_t reportID, Bytes &report, size_t length) {
    // The strong pointer keeps the descriptor alive for the whole wait below.
    auto self = context.lock();
    if (!self || self->isShuttingDown()) return kAcp2HIDError;
    // Only the low 8 bits of the report ID are used: 0x102 is asked for as 2.
    return self->handleGetReportReportIDReportReportLength(type, static_cast<uint8_t>(reportID), report, length);
}

void Acp2HIDDescriptor::resetPendingLocked() {
    // The caller holds getReportMutex_. The result is left alone, so getReportResult() can still
    // be read after the request has ended.
    _getReportType = kAcp2HIDNoReportPending;
    _getReportID = 0;
    _getReportBuffer.reset();
    answered_ = false;
}

int32_t Acp2HIDDescriptor::handleGetReportReportIDReportReportLength(int32_t type, uint8_t reportID, Bytes &report,
                                                                     size_t reportLength) {
    // Runs on the HID queue and blocks it, so at most one request is pending. The response must
    // come in on another thread, or it could not be taken before the timeout.
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceHIDGetReport);
    auto conn = connection();
    if (!message || !conn) return kAcp2HIDError;
    {
        // Recorded before the request can be answered.
        std::lock_guard lock(getReportMutex_);
        // Checked again under the lock, because shutdown may have begun since the callback's own
        // check.
        if (_shuttingDown) return kAcp2HIDError;
        // Starts as an error and only an accepted response changes it, so after a timeout
        // getReportResult() reads as the general error.
        _getReportResult = kAcp2HIDError;
        _getReportType = type;
        _getReportID = reportID;
        // Its size is the limit for the response, which is cut to the length the HID side asked
        // for.
        _getReportBuffer = Bytes(reportLength, 0);
        answered_ = false;
    }
    int status = 0;
    status |= message->createParamWithIDAndDataU16(0, _componentID);
    status |= message->createParamWithIDAndDataU8(1, static_cast<uint8_t>(type));
    status |= message->createParamWithIDAndDataU8(2, reportID);
    // Sent without holding getReportMutex_, which the response handler needs. A response that
    // arrives before the wait starts is not lost: answered_ is already true and the wait ends at
    // once.
    if (status == 0) status = message->sendMessageOnConnection(conn);
    if (status != 0) {
        Acp2Log(kCategory, kTag, "Acp2HIDDescriptor failed to create or send HIDGetReport to accessory, error:%d",
                status);
        std::lock_guard lock(getReportMutex_);
        resetPendingLocked();
        return kAcp2HIDError;
    }
    std::unique_lock lock(getReportMutex_);
    // The condition guards against spurious wake-ups; woken is false only if the time ran out with
    // neither an answer nor a shutdown.
    const bool woken = getReportAnswered_.wait_for(lock, std::chrono::nanoseconds(getReportTimeoutNs.load()),
                                                   [&] { return answered_ || _shuttingDown; });
    int32_t result;
    // Shutdown wins even over an answer that has already arrived.
    if (_shuttingDown)
        result = kAcp2HIDError;
    else if (!woken)
        result = kAcp2HIDTimeout;
    else
        result = _getReportResult;
    // For a request of 8 bytes, an answer of 3 yields 3 bytes and an answer of 12 yields the first
    // 8. On an error or timeout the caller's report is left untouched.
    if (result == kAcp2HIDSuccess && _getReportBuffer) {
        const size_t n = std::min(reportLength, _getReportBuffer->size());
        report.assign(_getReportBuffer->begin(), _getReportBuffer->begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Once this has run, a late answer no longer matches a pending request and is refused.
    resetPendingLocked();
    return result;
}

int32_t Acp2HIDDescriptor::handleGetReportResponseReportIDReportReportLength(int32_t type, uint8_t reportID,
                                                                             const uint8_t *report, size_t length) {
    {
        std::lock_guard lock(getReportMutex_);
        // The response has to name the type and ID of the pending request; any other leaves the
        // waiter asleep.
        if (type != _getReportType || reportID != _getReportID) return kAcp2HIDError;
        // Catches a response that names the idle type and ID 0, which passes the comparison above
        // while nothing is pending.
        if (!_getReportBuffer) return kAcp2HIDError;
        _getReportResult = kAcp2HIDSuccess;
        // A null report counts as length 0, so the request succeeds with no bytes.
        const size_t m = std::min(_getReportBuffer->size(), report ? length : 0);
        _getReportBuffer->assign(report, report + m);
        answered_ = true;
    }
    // Notified after the lock is released, so the waiter does not wake only to block on the mutex.
    getReportAnswered_.notify_all();
    return kAcp2HIDSuccess;
}

// --- Queue priority ---

void Acp2HIDDescriptor::_changeListenerQueuePriorityHigh(const platform::notify::Notification &) {
    // The notification is only logged; no queue priority is changed here.
    Acp2LogTo(kCategory, Acp2LogHandleKind::Verbose, kTag, "%s component %d", __func__, static_cast<int>(_componentID));
}

void Acp2HIDDescriptor::_changeListenerQueuePriorityStop(const platform::notify::Notification &) {
    // Likewise only a verbose log entry, with the component ID to tell several descriptors apart.
    Acp2LogTo(kCategory, Acp2LogHandleKind::Verbose, kTag, "%s component %d", __func__, static_cast<int>(_componentID));
}

}  // namespace accessory
