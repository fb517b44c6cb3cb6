// Any bytes as a property list taken for a message of the daemon's
// service: its operation, day and activated apps.
#include <cstddef>
#include <cstdint>
#include <span>

#include "diagnostics/dailystats/daily_stats.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    auto message = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!message) return 0;
    diagnostics::DailyStatsRequestFromMessage(*message);
    if (const platform::Value *apps = message->get("app_data")) diagnostics::ActivatedAppInfoFromAppData(*apps);
    return 0;
}
