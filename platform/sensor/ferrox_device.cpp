/*
 * Carries HID input reports from a sensor to its delegate, and commands back to it as feature
 * reports. A factory makes the object under a shared_ptr, then attach hooks up the callback and
 * opens the device. For the older sensor, each report goes through handleInputReport, which checks
 * its size, copies it and passes the delegate call to deliver, to run at once or on the async
 * queue. Commands go through setFeature and getFeature, which fail cleanly when there is no
 * device. The queue pointer is guarded by mutex_ and the drop count is atomic.
 */
#include "platform/sensor/ferrox_device.h"

#include <cstring>

#include "platform/base/format.h"
#include "platform/devreg/io_types.h"
#include "platform/log/log.h"
#include "platform/sensor/sensor_hid.h"

namespace platform::sensor {

namespace {

// Built on first use, which the language makes thread-safe, so there is no dependence on static
// initialization order.
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.sensor", "device");
    return h;
}

constexpr const char *kErrorDomain = "com.ovrin.platform.sensor";

// Flags copied from the wire hold whatever byte came; a bool must be 0 or 1.
void normalizeFlags(uint8_t *bytes, size_t offset, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[offset + i] = bytes[offset + i] != 0;
}

// Reads sizeof(S) bytes, so the caller must have checked the length. The flags are fixed in a byte
// buffer first, because reading a bool that holds anything but 0 or 1 is undefined behaviour. A
// bool added to the record needs its own line here.
OvrinElementsFerroxInputSummary summaryFrom(const uint8_t *bytes) {
    using S = OvrinElementsFerroxInputSummary;
    uint8_t raw[sizeof(S)];
    std::memcpy(raw, bytes, sizeof raw);
    normalizeFlags(raw, offsetof(S, greenVoltageYanked), 1);
    normalizeFlags(raw, offsetof(S, emitterActive), sizeof(S::emitterActive));
    normalizeFlags(raw, offsetof(S, slotUpdated), sizeof(S::slotUpdated));
    normalizeFlags(raw, offsetof(S, signalConverged), 1);
    normalizeFlags(raw, offsetof(S, adcProfile), 1);
    // One whole ADCProfile past the flag just above.
    normalizeFlags(raw, offsetof(S, adcProfile) + sizeof(ADCProfile), 1);
    normalizeFlags(raw, offsetof(S, accelValid), 1);
    S summary;
    // The cast to void * tells the compiler that a bytewise copy over the object is meant.
    std::memcpy(static_cast<void *>(&summary), raw, sizeof summary);
    return summary;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(OvrinElementsDevice) {
    c.method<&OvrinElementsDevice::isVirtual>("isVirtual");
    c.method<&OvrinElementsDevice::deviceName>("deviceName");
}

// The callback goes before the device is closed. By now the derived part is already destroyed, but
// the callback's weak pointer can no longer be locked, so no report reaches the virtual handler.
OvrinElementsDevice::~OvrinElementsDevice() {
    if (device_) {
        device_->registerInputReportCallback(nullptr);
        device_->close();
    }
}

// Leaves *configId untouched on failure. A value too wide is refused, not cut down: 4294967296
// would otherwise come out as 0.
bool OvrinElementsDevice::getDeviceConfigIdWithHIDDevice(uint32_t *configId,
                                                         const std::shared_ptr<hid::HIDDevice> &device) {
    if (!configId || !device) return false;
    Value v = device->getProperty(kConfigIDKey);
    std::optional<uint64_t> id = v.isNumber() && !v.isReal() ? v.asUInt() : std::nullopt;
    if (!id || *id > UINT32_MAX) return false;
    *configId = static_cast<uint32_t>(*id);
    return true;
}

bool OvrinElementsDevice::isVirtual() const {
    return device_ && device_->getProperty(kVirtualDeviceKey).asBool().value_or(false);
}

std::string OvrinElementsDevice::deviceName() const {
    if (!device_) return {};
    Value v = device_->getProperty(hid::kIOHIDProductKey);
    return v.asString() ? *v.asString() : std::string();
}

// Applies to reports delivered from now on; work already queued stays where it is. A null queue
// brings back direct calls.
void OvrinElementsDevice::setAsyncQueue(std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(mutex_);
    asyncQueue_ = std::move(queue);
}

// The object must already be owned by a shared_ptr, or shared_from_this throws; this is why it is
// not done in a constructor. On failure device_ stays set, and the destructor clears the callback
// and closes the device.
bool OvrinElementsDevice::attach(std::shared_ptr<hid::HIDDevice> device, dispatch::RunLoop *runLoop) {
    if (!device) return false;
    device_ = std::move(device);
    if (runLoop) device_->scheduleWithRunLoop(*runLoop);
    // The HID device keeps the callback and this object keeps the device, so a strong pointer here
    // would be a cycle and neither would be freed.
    std::weak_ptr<OvrinElementsDevice> weak = std::static_pointer_cast<OvrinElementsDevice>(shared_from_this());
    // Registered before open, so that a report arriving as soon as the device opens finds its
    // handler.
    device_->registerInputReportCallback([weak](devreg::IOReturn result, uint32_t, const uint8_t *report, size_t length,
                                                uint64_t) {
        if (result != devreg::kIOReturnSuccess) return;
        if (auto self = weak.lock()) self->handleInputReport(report, length);
    });
    devreg::IOReturn status = device_->open();
    if (status != devreg::kIOReturnSuccess) {
        logger().error("cannot open the sensor: %s", devreg::ioReturnName(status));
        return false;
    }
    return true;
}

// The lock covers only the copy of the queue pointer. Work run directly may therefore call
// setAsyncQueue without deadlock, and a queue replaced meanwhile lives until the call is done.
void OvrinElementsDevice::deliver(std::function<void()> work) {
    std::shared_ptr<dispatch::Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = asyncQueue_;
    }
    if (queue) queue->async(std::move(work));
    else work();
}

// The first byte is the report ID; it is passed on its own and also sent as part of the data.
bool OvrinElementsDevice::setFeature(const std::vector<uint8_t> &report) {
    if (!device_ || report.empty()) return false;
    devreg::IOReturn status = device_->setReport(hid::kIOHIDReportTypeFeature, report[0], report.data(), report.size());
    if (status != devreg::kIOReturnSuccess) {
        logger().error("the sensor refused report 0x%02x: %s", report[0], devreg::ioReturnName(status));
        return false;
    }
    return true;
}

// Writes to out only when everything matched, which lets callers pass their own record directly.
bool OvrinElementsDevice::getFeature(uint8_t reportID, uint8_t *out, size_t size, Error *error) {
    if (!device_) {
        setError(error, Error::make(kErrorDomain, devreg::kIOReturnNotOpen, "no device"));
        return false;
    }
    // One byte more than asked for, since the answer starts with its report ID: a 2-byte value
    // must come back as exactly 3 bytes.
    std::vector<uint8_t> report(size + 1, 0);
    size_t length = report.size();
    devreg::IOReturn status = device_->getReport(hid::kIOHIDReportTypeFeature, reportID, report.data(), &length);
    if (status != devreg::kIOReturnSuccess || length != size + 1 || report[0] != reportID) {
        // A read that succeeded with the wrong length or ID has status 0, which would look like
        // success in an error, so an I/O error code takes its place.
        setError(error, Error::make(kErrorDomain, status ? status : devreg::kIOReturnIOError,
                                    format("feature report 0x%02x: %s, %zu bytes", reportID,
                                           devreg::ioReturnName(status), length)));
        return false;
    }
    std::memcpy(out, report.data() + 1, size);
    return true;
}

// The test sees the count before the increment, so the 1st, 1001st and 2001st drops are logged.
void OvrinElementsDevice::countDropped(uint8_t reportID, size_t length) {
    // The first, then every thousandth: a sensor gone wrong must not flood the log.
    if (dropped_++ % 1000 == 0)
        logger().error("dropped report 0x%02x of %zu bytes (%llu so far)", reportID, length,
                       static_cast<unsigned long long>(dropped_.load()));
}

// ---- the older sensor ----

PLATFORM_RUNTIME_REGISTER(AENacrelFerroxDevice) {}

// make_shared comes first because attach needs a shared owner. If attach fails, the object is
// destroyed on return.
std::shared_ptr<AENacrelFerroxDevice> AENacrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
    std::shared_ptr<hid::HIDDevice> device, dispatch::RunLoop *runLoop, const std::vector<std::string> &) {
    auto out = std::make_shared<AENacrelFerroxDevice>();
    if (!out->attach(std::move(device), runLoop)) return nullptr;
    return out;
}

void AENacrelFerroxDevice::setInputDelegate(std::weak_ptr<AENacrelFerroxDeviceDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

// Sizes are checked before the delegate, so bad reports count even when nobody listens. Everything
// the work needs is copied, as it may run after the report buffer is gone. The delegate is
// captured weakly: one that has gone by the time the queue runs is skipped.
void AENacrelFerroxDevice::handleInputReport(const uint8_t *report, size_t length) {
    if (!report || length == 0) return;
    std::shared_ptr<AENacrelFerroxDeviceDelegate> delegate = delegate_.lock();
    const uint8_t id = report[0];
    switch (id) {
        case kReportRawPacket: {
            // The delegate takes a 16-bit length, in which 65536 would turn into 0.
            if (length > UINT16_MAX) return countDropped(id, length);
            if (!delegate) return;
            // Keeps the ID byte at the front, unlike the two records below, which start after it.
            std::vector<uint8_t> packet(report, report + length);
            std::weak_ptr<AENacrelFerroxDeviceDelegate> weak = delegate;
            deliver([weak, packet = std::move(packet)] {
                auto d = weak.lock();
                if (!d) return;
                // The header call comes first, and only when the packet is long enough to hold a
                // whole header.
                if (packet.size() >= kDranholtHeaderSize) d->ovrinElementsFerroxInputHeader(packet.data());
                d->ovrinElementsFerroxRawPacketWithLength(packet.data(), static_cast<uint16_t>(packet.size()));
            });
            return;
        }
        case kReportInputSummary: {
            if (length != 1 + sizeof(OvrinElementsFerroxInputSummary)) return countDropped(id, length);
            if (!delegate) return;
            auto summary = summaryFrom(report + 1);
            std::weak_ptr<AENacrelFerroxDeviceDelegate> weak = delegate;
            // The delegate gets a bare device pointer, so the work holds the device until it has
            // run. The summary lives inside the work and is valid only during the call.
            auto self = std::static_pointer_cast<AENacrelFerroxDevice>(shared_from_this());
            deliver([weak, self, summary] {
                if (auto d = weak.lock()) d->ovrinElementsFerroxInputDevice(&summary, self.get());
            });
            return;
        }
        case kReportReset: {
            if (length != 1 + sizeof(OvrinElementsFerroxResetPacket)) return countDropped(id, length);
            if (!delegate) return;
            OvrinElementsFerroxResetPacket packet;
            // Copied because report + 1 need not be aligned for the record.
            std::memcpy(&packet, report + 1, sizeof packet);
            std::weak_ptr<AENacrelFerroxDeviceDelegate> weak = delegate;
            deliver([weak, packet] {
                if (auto d = weak.lock()) d->ovrinElementsFerroxResetPacket(&packet);
            });
            return;
        }
        // A report of unknown kind counts as dropped too, whatever its size.
        default:
            return countDropped(id, length);
    }
}

bool AENacrelFerroxDevice::getDigipotBounds(AENacrelDigipotBounds *bounds) {
    if (!bounds) return false;
    uint8_t raw[sizeof(AENacrelDigipotBounds)];
    if (!getFeature(kReportDigipotBounds, raw, sizeof raw)) return false;
    std::memcpy(bounds, raw, sizeof raw);
    return true;
}

bool AENacrelFerroxDevice::setDigipotSource(uint8_t source) { return setFeature({kReportDigipotSource, source}); }

// Seven bytes: the ID, then the six in the order given.
bool AENacrelFerroxDevice::setDigipotFixedConfiguration(const std::array<uint8_t, 6> &configuration) {
    std::vector<uint8_t> report(1 + configuration.size());
    report[0] = kReportDigipotFixedConfiguration;
    std::copy(configuration.begin(), configuration.end(), report.begin() + 1);
    return setFeature(report);
}

// Ten bytes: ID, operation, then the configuration with its lowest byte first, so 0x0102 puts 0x02
// in report[2] and 0x01 in report[3]. A plain start or stop sends the same length with zeros.
bool AENacrelFerroxDevice::stream(uint8_t op, uint64_t configuration) {
    std::vector<uint8_t> report(10);
    report[0] = kReportStream;
    report[1] = op;
    for (int i = 0; i < 8; ++i) report[2 + i] = static_cast<uint8_t>(configuration >> (8 * i));
    return setFeature(report);
}

bool AENacrelFerroxDevice::startInputDataStream() { return stream(kStreamStart, 0); }

bool AENacrelFerroxDevice::startInputDataStreamWithDeviceConfig(uint64_t configuration) {
    return stream(kStreamStartWithConfig, configuration);
}

bool AENacrelFerroxDevice::stopInputDataStream() { return stream(kStreamStop, 0); }

bool AENacrelFerroxDevice::setSamplingRate(uint32_t hertz) {
    if (hertz != 64 && hertz != 256) {
        logger().error("no sampling rate of %u Hz", hertz);
        return false;
    }
    // Low byte first: 64 goes out as 0x40 0x00 and 256 as 0x00 0x01, which is why one byte would
    // not do.
    return setFeature({kReportSamplingRate, static_cast<uint8_t>(hertz & 0xFF), static_cast<uint8_t>(hertz >> 8)});
}

bool AENacrelFerroxDevice::setScheduleIndex(uint8_t index) {
    if (index != 3 && index != 4) {
        logger().error("no scan schedule %u", index);
        return false;
    }
    return setFeature({kReportScheduleIndex, index});
}

// ---- the newer sensor ----

PLATFORM_RUNTIME_REGISTER(AEAmbrelFerroxDevice) {}

std::shared_ptr<AEAmbrelFerroxDevice> AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
    std::shared_ptr<hid::HIDDevice> device, dispatch::RunLoop *runLoop, const std::vector<std::string> &) {
    auto out = std::make_shared<AEAmbrelFerroxDevice>();
    if (!out->attach(std::move(device), runLoop)) return nullptr;
    return out;
}

void AEAmbrelFerroxDevice::setInputDelegate(std::weak_ptr<AEAmbrelFerroxDeviceDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

// A delegate that held this device strongly would form a cycle. Setting another delegate later
// does not release this one: the slot keeps it until the device goes.
void AEAmbrelFerroxDevice::setRetainedInputDelegate(std::shared_ptr<AEAmbrelFerroxDeviceDelegate> delegate) {
    delegate_.retain(std::move(delegate));
}


// Fills the caller's record directly, so its layout must match the report byte for byte. A null
// record gives false without a request and leaves error unset.
bool AEAmbrelFerroxDevice::getOPCStatsError(AEAmbrelFerroxOPCStats *stats, Error *error) {
    return stats && getFeature(kReportOPCStats, reinterpret_cast<uint8_t *>(stats), sizeof *stats, error);
}

bool AEAmbrelFerroxDevice::getHRMSessionStatsError(AEAmbrelFerroxHRMSessionStats *stats, Error *error) {
    return stats && getFeature(kReportHRMSessionStats, reinterpret_cast<uint8_t *>(stats), sizeof *stats, error);
}

// Builds the number from its bytes, low one first, so host byte order does not matter: 0x2C 0x01
// is 300.
bool AEAmbrelFerroxDevice::getBghrWalkingDailyBudgetError(uint16_t *budget, Error *error) {
    uint8_t raw[2];
    if (!budget || !getFeature(kReportBghrWalkingDailyBudget, raw, 2, error)) return false;
    *budget = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    return true;
}

bool AEAmbrelFerroxDevice::getBGHRWalkingHourlyBudgetExceededCountError(uint16_t *count, Error *error) {
    uint8_t raw[2];
    if (!count || !getFeature(kReportBghrWalkingHourlyExceeded, raw, 2, error)) return false;
    *count = static_cast<uint16_t>(raw[0] | raw[1] << 8);
    return true;
}

// The resets share one report ID, and the second byte picks the counter. They return nothing, so a
// refusal by the sensor shows only in the log entry from setFeature.
void AEAmbrelFerroxDevice::resetFALStats() { setFeature({kReportResetCounters, kResetFALStats}); }
void AEAmbrelFerroxDevice::resetOPCStats() { setFeature({kReportResetCounters, kResetOPCStats}); }
void AEAmbrelFerroxDevice::resetHRMSessionStats() { setFeature({kReportResetCounters, kResetHRMSessionStats}); }
void AEAmbrelFerroxDevice::resetBGHRWalkingHourlyBudgetExceededCount() {
    setFeature({kReportResetCounters, kResetHourlyExceeded});
}

}  // namespace platform::sensor
