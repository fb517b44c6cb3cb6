#pragma once
// What the routing agent reads of the preference store: values read through
// a cache that follows the domain's file (a scan asks for the same setting
// once per message), and the scans' watermarks, each checked once per
// process against the database's sequence number.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/value/value.h"

namespace messaging {

// The messaging daemon's domain ("MessageWatchdogDuration", "DowngradeSeconds").
inline constexpr const char *kChatrelDaemonDomain = "com.ovrin.chatrel";

// The log category of the routing agent and its rules.
const platform::log::Handle &message_services_log();

// The value, or null; re-read only when the domain's file changed.
platform::Value IMGetCachedDomainValueForKey(std::string_view domain, std::string_view key);

struct IMDWatermark {
    const char *domain;
    const char *key;
    const char *resetLog;  // "... (%d) was greater than sequence number (%d) - resetting"
};

inline constexpr IMDWatermark kExpireWatermark{"com.ovrin.messaging.expire", "expireWatermark_v2",
                                               "Expiring or expired watermark (%d) was greater than sequence number (%d) - resetting"};
inline constexpr IMDWatermark kWatchdogWatermark{"com.ovrin.messaging.watchdog", "watchdogWatermark",
                                                 "Watchdog watermark (%d) was greater than sequence number (%d) - resetting"};
inline constexpr IMDWatermark kDowngradeWatermark{"com.ovrin.messaging.downgrade.sms", "downgradeWatermark",
                                                  "Watermark (%d) was greater than sequence number (%d) - resetting"};

// The stored watermark (0 when absent). The first load of each in the
// process resets one above a positive sequence number to 0 and stores it.
int64_t IMDLoadWatermark(const IMDWatermark &watermark, int64_t sequenceNumber);
void IMDStoreWatermark(const IMDWatermark &watermark, int32_t value);
// Forgets the once-per-process checks (tests that start afresh).
void IMDResetWatermarkChecksForTesting();

}  // namespace messaging
