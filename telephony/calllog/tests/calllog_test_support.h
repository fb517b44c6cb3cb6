/*
 * Builds calls and transactions in memory for the tests; tx() wraps what call() returns, and
 * storing or merging them is left to the test.
 */
#pragma once
// Small fixtures of the call-history core's tests.

#include <string>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/recent_call.h"
#include "platform/callhistory/transaction.h"

namespace calllog_testing {

namespace ch = platform::callhistory;

// Calls made with the defaults share caller and date, so a merge can match them even under
// different identifiers.
inline ch::CHRecentCall call(const std::string &id, const std::string &caller = "5551234", double date = 1000,
                             uint32_t status = ch::kCHCallStatusConnectedIncoming) {
    ch::CHRecentCall c;
    c.setUniqueId(id);
    c.setCallerId(caller);
    c.setDate(date);
    c.setCallStatus(status);
    c.setCallType(ch::kCHCallTypeTelephony);
    c.setCallCategory(ch::kCHCallCategoryAudio);
    c.setServiceProvider(std::string(ch::kCHServiceProviderTelephony));
    return c;
}

inline std::shared_ptr<ch::Transaction> tx(uint32_t kind, const ch::CHRecentCall &c) {
    return ch::transactionWithCall(kind, c);
}

}  // namespace calllog_testing
