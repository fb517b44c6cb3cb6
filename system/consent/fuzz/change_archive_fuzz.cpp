// Bytes of a sync session's change through the change decoder; what it
// gives, if anything, prints and archives again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/log/log.h"
#include "system/consent/sync_actions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    auto change = sys::sync_change_from_data(std::span<const uint8_t>(data, size),
                                             platform::companionsync::SYChangeTypeUpdate);
    if (change) {
        (void)change->description();
        (void)change->syncId();
        (void)sys::sync_data_from_change(change);
    }
    return 0;
}
