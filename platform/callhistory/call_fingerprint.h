#pragma once
// Whether two call records are the same call, recorded on two devices: the
// same caller (phone numbers by their digits, other handles without case),
// the same media, the same direction, and start dates within
// kCHFingerprintDateTolerance of each other.

#include <memory>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/recent_call.h"

namespace platform::callhistory {

inline constexpr double kCHFingerprintDateTolerance = 30.0;  // seconds

class CallFingerprint {
  public:
    static bool match(const CHRecentCall &a, const CHRecentCall &b);
    // The stored record of the same call (the closest in date), or null
    // (with the error when the store cannot be read).
    static std::shared_ptr<CHRecentCall> matchCallWithFingerprintWithDatabase(const CHRecentCall &call,
                                                                             CallHistoryDBClientHandle &database,
                                                                             Error *error = nullptr);
};

}  // namespace platform::callhistory
