/*
 * Logs each force-off request and appends its argument to one process-wide list, which
 * recordedForceOffBus copies out under the same mutex.
 */
#include "platform/devreg/usb_device_controller.h"

#include <mutex>

#include "platform/log/log.h"

namespace platform::devreg {
namespace {

std::mutex gMutex;
std::vector<int> gForced;

}  // namespace

std::shared_ptr<USBDeviceController> USBDeviceController::create(IOReturn *result) {
    if (result) *result = kIOReturnSuccess;
    return std::make_shared<USBDeviceController>();
}

IOReturn USBDeviceController::forceOffBus(int force) {
    static const log::Handle h("com.ovrin.platform.devreg", "usb-device");
    h.notice("USB device controller forced off the bus (%d)", force);
    // Logging is done before the lock is taken, so the mutex covers just the append.
    std::lock_guard lock(gMutex);
    gForced.push_back(force);
    return kIOReturnSuccess;
}

std::vector<int> recordedForceOffBus() {
    std::lock_guard lock(gMutex);
    return gForced;
}

}  // namespace platform::devreg
