/*
 * Finds the display's backlight in the registry, keeps its handle in a shared transaction and
 * writes the brightness curve level through that handle.
 */
#include "platform/devreg/backlight.h"

#include "platform/devreg/io_types.h"

namespace platform::devreg {

BDSDisplayBrightnessTransactionRef BDSDisplayBrightnessTransactionCreate() {
    io_service_t backlight = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kOvrinBacklightClass));
    if (backlight == IO_OBJECT_NULL) return nullptr;
    // The transaction takes over the handle and releases it with its last reference.
    return std::make_shared<BDSDisplayBrightnessTransaction>(backlight);
}

IOReturn BDSDisplayBrightnessCurveSet(const BDSDisplayBrightnessTransactionRef &transaction, int64_t level) {
    if (!transaction) return kIOReturnBadArgument;
    return IORegistryEntrySetCFProperty(transaction->backlight(), kBrightnessCurveLevelProperty, Value(level));
}

}  // namespace platform::devreg
