/*
 * Answers an app's recent calls out of the call-history store and keeps the answer together with
 * the change stamp it was read at. Each manager's constructor and destructor count it in and out
 * of one process-wide relay, which carries the store's distributed change notice into the default
 * centre. recentCalls() runs its whole path under the manager's mutex: open the store, compare
 * stamps, fetch, filter, coalesce, keep. The setters drop the kept answer themselves, because the
 * stamp tells of the store's changes and not of theirs.
 */
#include "platform/callhistory/ch_manager.h"

#include <mutex>
#include <utility>

#include "platform/archive/predicate.h"
#include "platform/callhistory/call_history.h"
#include "platform/notify/center.h"
#include "platform/notify/distributed.h"

namespace platform::callhistory {

namespace {

// The relay of the store's change notice into the default centre, one per
// process while a manager lives. Left behind the last one, its registration
// would have the relay (started again should it end) serve a process that
// no longer asked for it.
struct ChangeRelay {
    std::mutex mutex;
    size_t managers = 0;
    // Zero means not registered: if addObserver gives 0, the next manager to be made tries again.
    notify::DistributedCenter::Token token = 0;
};

ChangeRelay &changeRelay() {
    static auto *relay = new ChangeRelay;  // managers may outlive static destruction
    return *relay;
}

void holdChangeRelay() {
    ChangeRelay &relay = changeRelay();
    std::lock_guard lock(relay.mutex);
    ++relay.managers;
    if (relay.token) return;
    relay.token = notify::DistributedCenter::defaultCenter().addObserver(
        kCallHistoryDatabaseChangedNotification, nullptr, [](const notify::Notification &notification) {
            notify::Center::defaultCenter().post(notification.name, nullptr, notification.userInfo);
        });
}

void releaseChangeRelay() {
    ChangeRelay &relay = changeRelay();
    std::lock_guard lock(relay.mutex);
    // With two managers the first release takes the count to 1 and stops here; the second takes it
    // to 0 and unregisters.
    if (--relay.managers > 0 || !relay.token) return;
    // The exchange clears the token, so that a manager made later registers anew.
    notify::DistributedCenter::defaultCenter().removeObserver(std::exchange(relay.token, 0));
}

std::shared_ptr<archive::QFPredicate> everyCall() {
    // unique_id != "" holds for every stored call.
    return std::make_shared<archive::QFComparisonPredicate>(
        archive::QFExpression::expressionForKeyPath(kCHCallRecordUniqueIdKey),
        archive::QFExpression::expressionForConstantValue(Value("")),
        archive::QFComparisonPredicate::Operator::kNotEqualTo);
}

// Two calls without a caller identifier are never the same recent, since nothing shows that they
// came from one caller.
bool sameRecent(const CHRecentCall &a, const CHRecentCall &b) {
    return a.callerId() && b.callerId() && *a.callerId() == *b.callerId() && a.callType() == b.callType() &&
           a.callStatus() == b.callStatus() && a.serviceProvider() == b.serviceProvider();
}

}  // namespace

CHManager::CHManager() { holdChangeRelay(); }

CHManager::CHManager(std::shared_ptr<CallHistoryDBClientHandle> database) : database_(std::move(database)) {
    holdChangeRelay();
}

CHManager::~CHManager() { releaseChangeRelay(); }

void CHManager::setCoalescingStrategy(int strategy) {
    std::lock_guard lock(mutex_);
    if (strategy_ != strategy) cache_.reset();
    strategy_ = strategy;
}

int CHManager::coalescingStrategy() const {
    std::lock_guard lock(mutex_);
    return strategy_;
}

void CHManager::setLimitingCallKinds(Value kinds) {
    std::lock_guard lock(mutex_);
    kinds_ = std::move(kinds);
    cache_.reset();
}

Value CHManager::limitingCallKinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
}

std::shared_ptr<CallHistoryDBClientHandle> CHManager::databaseLocked() {
    // A failed open leaves the pointer null, so the next request tries again.
    if (!database_) database_ = CallHistoryDBClientHandle::createForClient();
    return database_;
}

bool CHManager::keeps(const CHRecentCall &call) const {
    const Value::Array *kinds = kinds_.asArray();
    if (!kinds || kinds->empty()) return true;
    const std::string provider = call.serviceProvider().value_or(kCHServiceProviderTelephony);
    for (const Value &kind : *kinds) {
        const Value *p = kind.get(kCHLimitServiceProviderKey);
        const Value *m = kind.get(kCHLimitMediaTypeKey);
        // A key that an entry lacks does not limit: an entry with a provider alone keeps that
        // provider's calls of any media type.
        if (p && p->stringValue() != provider) continue;
        if (m && m->uintValue() != call.mediaType()) continue;
        return true;
    }
    return false;
}

CHManager::Calls CHManager::recentCalls() {
    std::lock_guard lock(mutex_);
    auto database = databaseLocked();
    if (!database) return {};
    // Read before the fetch: a change landing between the two costs one more fetch next time,
    // where a stamp read afterwards would mark older rows as current.
    uint64_t stamp = database->changeStamp();
    if (cache_ && stamp == cacheStamp_) return *cache_;
    auto visible = database->fetchCallsWithPredicate(*everyCall());
    // A failed fetch answers the last kept list and leaves the stamp alone, so the next call
    // fetches again.
    if (!visible) return cache_.value_or(Calls{});
    Calls out;
    for (auto &call : *visible) {
        if (!keeps(*call)) continue;
        // The comparison is with the last call kept, so a call filtered out between two equal ones
        // does not part them.
        if (strategy_ == kCHCoalescingStrategyRecents && !out.empty() && sameRecent(*out.back(), *call)) {
            out.back()->setNumberOfOccurrences(out.back()->numberOfOccurrences() + 1);
            continue;
        }
        auto recent = call->copy();
        recent->setNumberOfOccurrences(1);
        out.push_back(std::move(recent));
    }
    cache_ = out;
    cacheStamp_ = stamp;
    return out;
}

}  // namespace platform::callhistory
