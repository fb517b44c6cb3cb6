// The store demo's device list: any bytes give a list within its bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/assert.h"
#include "platform/remoteui/remote_ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Lets through one byte more than the limit, so that the size check in demoPlistWithData is
    // reached as well.
    if (size > platform::remoteui::TRUDemoPlist::kMaxFileSize + 1) return 0;
    auto plist = platform::remoteui::TRUDemoPlist::demoPlistWithData(std::span<const uint8_t>(data, size));
    if (!plist) return 0;
    const auto players = platform::remoteui::TRUDemoPlayersFromPlist(plist->value());
    PLATFORM_ASSERT(players.size() <= platform::remoteui::kMaxRemotePlayers);
    for (const auto &p : players) {
        PLATFORM_ASSERT(p.available);
        // This also covers the made-up "demo-N" identifiers, which do not pass through the
        // validity check when TRUDemoPlayersFromPlist builds them.
        PLATFORM_ASSERT(platform::remoteui::isValidPlayerIdentifier(p.identifier));
        PLATFORM_ASSERT(platform::remoteui::isValidPlayerName(p.name));
    }
    return 0;
}
