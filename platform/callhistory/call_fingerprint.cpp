/*
 * Decides whether two call records describe one call, and finds the stored record that best fits a
 * given one. Both records are reduced to a caller key and a direction, which match compares along
 * with the date and the category. The database lookup narrows by date first, then runs match on
 * what comes back.
 */
#include "platform/callhistory/call_fingerprint.h"

#include <cctype>
#include <cmath>

#include "platform/callhistory/call_history.h"

namespace platform::callhistory {

namespace {

std::string callerKey(const CHRecentCall &call) {
    const std::string &id = call.callerId().value_or("");
    uint32_t type = call.handleType() ? call.handleType() : CHRecentCall::handleTypeForCallerId(id);
    std::string key;
    // "+1 (555) 010-0123" gives 15550100123, cut to 5550100123, which is also the key of "(555)
    // 010-0123".
    if (type == kCHHandleTypePhoneNumber) {
        for (char ch : id)
            if (std::isdigit(static_cast<unsigned char>(ch))) key.push_back(ch);
        // A national and an international form of one number share their end.
        if (key.size() > 10) key = key.substr(key.size() - 10);
    } else {
        for (char ch : id) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    return key;
}

int direction(uint32_t status) {
    // Missed (0x08) and answered elsewhere (0x04) both give 2, so differing outcomes on two
    // devices still match.
    if (status & kCHCallStatusOutgoing) return 1;
    if (status & kCHCallStatusIncoming) return 2;
    return 0;
}

}  // namespace

bool CallFingerprint::match(const CHRecentCall &a, const CHRecentCall &b) {
    if (!a.date() || !b.date()) return false;
    if (std::fabs(*a.date() - *b.date()) > kCHFingerprintDateTolerance) return false;
    if (a.callCategory() != b.callCategory()) return false;
    if (direction(a.callStatus()) != direction(b.callStatus())) return false;
    std::string ka = callerKey(a), kb = callerKey(b);
    // Two calls without a usable identifier would have equal empty keys, so an empty key matches
    // nothing.
    return !ka.empty() && ka == kb;
}

std::shared_ptr<CHRecentCall> CallFingerprint::matchCallWithFingerprintWithDatabase(const CHRecentCall &call,
                                                                                   CallHistoryDBClientHandle &database,
                                                                                   Error *error) {
    if (!call.date()) return nullptr;
    std::shared_ptr<CHRecentCall> best;
    for (auto &stored : database.fetchCallsDatedBetween(*call.date() - kCHFingerprintDateTolerance,
                                                        *call.date() + kCHFingerprintDateTolerance, error)) {
        if (!match(call, *stored)) continue;
        // On a tie the first one fetched stays, which is the earlier.
        if (!best || std::fabs(*stored->date() - *call.date()) < std::fabs(*best->date() - *call.date()))
            best = stored;
    }
    return best;
}

}  // namespace platform::callhistory
