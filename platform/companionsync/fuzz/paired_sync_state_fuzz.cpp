// Any property list, as the sync service's state notification carries it,
// is taken or refused cleanly; what is taken keeps its bounds and reads the
// same again from its own dictionary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/companionsync/paired_sync_state.h"
#include "platform/value/plist.h"

using namespace platform;
using namespace platform::companionsync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    auto state = PairedSyncState::fromValue(*value);
    if (!state) return 0;
    if (state->globalProgress < 0 || state->globalProgress > 100 || state->activityLabel.size() > kPairedSyncMaxLabel)
        abort();
    auto again = PairedSyncState::fromValue(state->dictionary());
    if (!again || again->globalProgress != state->globalProgress || again->syncProgressState != state->syncProgressState ||
        again->activityLabel != state->activityLabel || again->migrationSync != state->migrationSync)
        abort();
    return 0;
}
