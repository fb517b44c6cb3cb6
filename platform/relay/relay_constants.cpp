/*
 * Keeps two process-wide counts of initial-sync reports, and turns service names and error codes
 * into text or a verdict. The counts are separate atomics, so threads may report and read without
 * a lock, but reading both gives no single snapshot. The other functions hold no state and can be
 * called in any order.
 */
#include "platform/relay/relay_constants.h"

#include <atomic>

#include "platform/relay/relay_errors.h"

namespace platform::relay {

namespace {
std::atomic<uint64_t> initialLocalSyncStarted{0};
std::atomic<uint64_t> initialLocalSyncCompleted{0};
}

void RLYInitialLocalSyncStartedForServices() { ++initialLocalSyncStarted; }
uint64_t RLYInitialLocalSyncStartedCount() { return initialLocalSyncStarted.load(); }
void RLYInitialLocalSyncCompletedForServices() { ++initialLocalSyncCompleted; }
uint64_t RLYInitialLocalSyncCompletedCount() { return initialLocalSyncCompleted.load(); }

std::string RLYLaunchEventNameForService(std::string_view service) {
    return "com.ovrin.corvel-relayd.incoming." + std::string(service);
}

bool RLYIsValidServiceName(std::string_view service) {
    // The empty test must come before front(), which is undefined on an empty view. A dot is
    // refused only in first place: "a.b" passes, ".a" fails.
    if (service.empty() || service.size() > 200 || service.front() == '.') return false;
    for (char c : service) {
        // Explicit ASCII ranges keep the answer independent of the locale, and refuse every byte
        // of a multi-byte UTF-8 letter.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

const char *RLYErrorCodeName(int64_t code) {
    switch (code) {
        case kRLYErrorUnknown: return "unknown";
        case kRLYErrorInvalidArguments: return "invalid arguments";
        case kRLYErrorNotEntitled: return "not entitled";
        case kRLYErrorNoDevice: return "no device";
        case kRLYErrorServiceUnavailable: return "relay unavailable";
        case kRLYErrorCancelled: return "cancelled";
        case kRLYErrorDuplicateIdentifier: return "duplicate identifier";
        case kRLYErrorUnknownIdentifier: return "unknown identifier";
        case kRLYErrorRefused: return "refused";
        case kRLYErrorStoreFailed: return "store failed";
        case kRLYErrorUnpaired: return "unpaired";
        case kRLYErrorPayloadTooLarge: return "payload too large";
        case kRLYErrorTimedOut: return "timed out";
        case kRLYErrorReplacedByQueueOne: return "replaced";
        case kRLYErrorNoSpace: return "no space";
        case kRLYErrorRemoteTimedOut: return "timed out at the peer";
        // Codes between the listed ones, such as 12, land here and read the same as
        // kRLYErrorUnknown.
        default: return "unknown";
    }
}

}  // namespace platform::relay
