// Bytes of a saved "PendedSyncState" through the controller's loader; what
// it gives prints and archives again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log/log.h"
#include "system/consent/sync_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    bool missingType = false;
    auto state = sys::unarchive_pended_sync_state(std::span<const uint8_t>(data, size), &missingType);
    if (state) {
        for (const auto &change : state->changes) (void)change->description();
        (void)sys::archive_pended_sync_state(*state);
    }
    return 0;
}
