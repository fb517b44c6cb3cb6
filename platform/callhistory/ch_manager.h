#pragma once
// The call-history manager of apps: the visible recent calls, newest first,
// limited to the call kinds asked for and coalesced as the strategy says.
// The answer is kept until the store changes. While a manager lives, the
// store's distributed kCallHistoryDatabaseChangedNotification is also posted
// in the process's default notification centre.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/recent_call.h"
#include "platform/value/value.h"

namespace platform::callhistory {

enum CHCoalescingStrategy : int {
    kCHCoalescingStrategyNone = 0,
    // Calls in a row from one caller, of one type and status, are one
    // recent whose numberOfOccurrences counts them.
    kCHCoalescingStrategyRecents = 1,
};

class CHManager {
  public:
    using Calls = std::vector<std::shared_ptr<CHRecentCall>>;

    // The device's store, opened at first use (it may be shut until the
    // first unlock).
    CHManager();
    explicit CHManager(std::shared_ptr<CallHistoryDBClientHandle> database);
    ~CHManager();
    CHManager(const CHManager &) = delete;
    CHManager &operator=(const CHManager &) = delete;

    void setCoalescingStrategy(int strategy);
    int coalescingStrategy() const;
    // An array of dictionaries {kCHLimitServiceProviderKey: provider,
    // kCHLimitMediaTypeKey: media type}; a call of any of them is kept. A
    // call without a provider counts as a telephony call. Null or empty:
    // every kind.
    void setLimitingCallKinds(Value kinds);
    Value limitingCallKinds() const;

    Calls recentCalls();

  private:
    std::shared_ptr<CallHistoryDBClientHandle> databaseLocked();
    bool keeps(const CHRecentCall &call) const;

    mutable std::mutex mutex_;
    std::shared_ptr<CallHistoryDBClientHandle> database_;
    int strategy_ = kCHCoalescingStrategyNone;
    Value kinds_;
    std::optional<Calls> cache_;
    uint64_t cacheStamp_ = 0;
};

}  // namespace platform::callhistory
