// Bytes of the sync tuning file through the controller's loader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log/log.h"
#include "system/consent/sync_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    sys::SyncTuning tuning;
    (void)sys::load_sync_tuning(std::span<const uint8_t>(data, size), tuning);
    return 0;
}
