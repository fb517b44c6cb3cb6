// A request of any shape through osrefreshd's dispatcher from a caller with
// no entitlements: dropped or refused, never served or crashed.

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/update/osrefreshd_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v) return 0;
    const auto &table = software::update::osrefreshd_commands();
    software::update::dispatch_update_command(nullptr, *v, table.data(), table.size());
    return 0;
}
