#pragma once
// The space sweep of the cache-delete service: asked for an amount of
// bytes on a volume up to an urgency, it asks every registered daemon in
// turn (in order of registration, skipping those that do not answer) to
// give back what is still missing, and answers with what they freed. Every
// registerService adds its name to kSweepServicesRecord.
//
//   request { "SPACE_SWEEP_VOLUME": path, "SPACE_SWEEP_AMOUNT": bytes,
//             "SPACE_SWEEP_URGENCY_LIMIT": 1…4 }
//   answer  { "SPACE_SWEEP_AMOUNT": bytes freed }

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::cachedelete {

inline constexpr const char *kSweepVolumeKey = "SPACE_SWEEP_VOLUME";
inline constexpr const char *kSweepAmountKey = "SPACE_SWEEP_AMOUNT";
inline constexpr const char *kSweepUrgencyLimitKey = "SPACE_SWEEP_URGENCY_LIMIT";
inline constexpr const char *kSweepServicesRecord = "/var/db/cachedelete/services.plist";

// The answer, or none with kErrorRefused for a malformed request. The whole
// sweep takes at most timeout; daemons not asked by then are left out.
std::optional<Value> spaceSweep(const Value &request, std::chrono::milliseconds timeout, Error *error = nullptr);
// The names the sweep asks, in order.
std::vector<std::string> sweepServices();
// Adds the name to the record; false when the record cannot be read or
// written (it is then left as it is).
bool recordSweepService(const std::string &name);

}  // namespace platform::cachedelete
