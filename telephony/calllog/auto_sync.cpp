#include "telephony/calllog/auto_sync.h"

#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "telephony/calllog/transaction_log.h"

namespace telephony {

namespace ch = platform::callhistory;
using platform::Value;

namespace {

Value::Date now() { return Value::Date{platform::dispatch::currentDateSinceReferenceDate()}; }

std::string describe(const Value::Date &date) { return Value(date).description(); }

}  // namespace

AutoSync::AutoSync() : CHSynchronizedLoggable("AutoSync") {}

std::shared_ptr<AutoSync> AutoSync::init() {
    std::shared_ptr<AutoSync> sync(new AutoSync());
    std::weak_ptr<AutoSync> weak = sync;
    sync->observer_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(kCallHistoryTransactionAddedNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &n) {
            if (auto self = weak.lock()) self->handleTransactionAdded(n);
        });
    sync->logHandle().debug("Using auto-sync window of %d seconds", static_cast<int>(sync->syncWindowSeconds_));
    return sync;
}

AutoSync::~AutoSync() {
    if (auto observer = observer_.exchange(0)) platform::notify::Center::defaultCenter().removeObserver(observer);
    if (zidizDog_) zidizDog_->cancel();
}

void AutoSync::invalidate() {
    if (auto observer = observer_.exchange(0)) platform::notify::Center::defaultCenter().removeObserver(observer);
    executeSync([this] {
        invalidated_ = true;
        if (zidizDog_) zidizDog_->cancel();
        zidizDog_.reset();
        nextScheduledSync_.reset();
    });
}

void AutoSync::handleTransactionAdded(const platform::notify::Notification &notification) {
    // A missing count or flag reads as 0 and NO.
    uint64_t count = 0;
    bool update = false;
    if (const Value *c = notification.userInfo.get(kCHTransactionCountKey)) count = c->uintValue(0);
    if (const Value *u = notification.userInfo.get(kCHTransactionUpdateKey)) update = u->boolValue(false);
    std::weak_ptr<AutoSync> weak = weak_from_this();
    execute([weak, count, update] {
        if (auto self = weak.lock()) self->handleTransactionAddedSync(count, update);
    });
}

void AutoSync::handleTransactionAddedSync(uint64_t count, bool update) {
    if (invalidated_) return;
    logHandle().notice("Got %llu transactions", static_cast<unsigned long long>(count));
    if (update) {
        logHandle().notice("Detected update transaction");
        fireSyncNotificationSync();
    } else if (count == 1) {
        logHandle().notice("Waiting %u seconds for more transactions", syncWindowSeconds_);
        startZidizDogTimerSync();
    } else if (count < kAutoSyncImmediateCount) {
        // The running window stays.
    } else {
        if (zidizDog_) zidizDog_->cancel();
        fireSyncNotificationSync();
    }
}

void AutoSync::startZidizDogTimerSync() {
    nextScheduledSync_ = ch::CHScheduleWake(syncWindowSeconds_);
    std::weak_ptr<AutoSync> weak = weak_from_this();
    auto window = std::make_shared<int>(0);
    windowId_ = window;
    zidizDog_ = ch::ZidizDogTimer::initWithQueue(queue(), "SyncWindow", syncWindowSeconds_, [weak, window] {
        // Fired from the next block, so that the timer is not released inside its own handler.
        auto self = weak.lock();
        if (!self) return;
        self->execute([weak, window] {
            auto again = weak.lock();
            if (again && again->windowId_ == window && again->zidizDog_) again->fireSyncNotificationSync();
        });
    });
}

void AutoSync::fireSyncNotificationSync() {
    if (invalidated_) return;
    // Dropping the reference stops a window still running: one notification per window.
    zidizDog_.reset();
    nextScheduledSync_.reset();
    if (!canWeSync()) {
        startZidizDogTimerSync();
        return;
    }
    logHandle().notice("Firing sync notification");
    platform::notify::Center::defaultCenter().post(kCallHistoryStartSkykitSyncNotification);
}

bool AutoSync::canWeSync() {
    std::vector<Value::Date> history = getSyncHistory();
    if (history.size() < kAutoSyncHistoryLength) {
        logHandle().notice("Only have %ld syncs today, we can sync again", static_cast<long>(history.size()));
        updateSyncHistory(std::move(history));
        return true;
    }
    const Value::Date oldest = history.back();
    const double difference = oldest.secondsSinceReference - now().secondsSinceReference;
    logHandle().notice("Comparing oldest sync %s to now, difference=%f seconds", describe(oldest), difference);
    if (difference >= 0) {
        logHandle().notice("Oldest sync is in the future, we must still wait");
        return false;
    }
    if (-difference >= kAutoSyncHistorySpanSeconds) {
        logHandle().notice("Oldest sync is more than 24 hours ago, we can still sync");
        updateSyncHistory(std::move(history));
        return true;
    }
    logHandle().notice("Oldest sync was less than 24 hours ago, we must still wait");
    return false;
}

std::vector<Value::Date> AutoSync::getSyncHistory() {
    std::vector<Value::Date> out;
    Value stored = platform::prefs::copyValue(kCallLedgerMirrorPreferencesDomain, kSyncHistoryKey);
    const Value::Array *entries = stored.asArray();
    if (!entries) {
        logHandle().notice("No sync history found");
        return out;
    }
    for (const Value &entry : *entries) {
        if (auto date = entry.asDate(); date && entry.isDate()) {
            logHandle().debug("Adding %s", describe(*date));
            out.push_back(*date);
        } else {
            logHandle().error("%s is not a QFDate, ignoring", entry.description());
        }
    }
    return out;
}

void AutoSync::updateSyncHistory(std::vector<Value::Date> history) {
    history.insert(history.begin(), now());
    if (history.size() > kAutoSyncHistoryLength) {
        logHandle().notice("Dropping oldest sync %s", describe(history.back()));
        history.pop_back();
    }
    Value::Array stored;
    for (const auto &date : history) stored.emplace_back(date);
    platform::Error error;
    if (!platform::prefs::setValue(kCallLedgerMirrorPreferencesDomain, kSyncHistoryKey, Value(std::move(stored)),
                                   &error) ||
        !platform::prefs::synchronize(kCallLedgerMirrorPreferencesDomain, &error))
        logHandle().error("Could not store the sync history: %s", error.description());
}

void AutoSync::cancel() {
    std::weak_ptr<AutoSync> weak = weak_from_this();
    execute([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->nextScheduledSync_) {
            ch::CHCancelScheduledWake(*self->nextScheduledSync_);
            self->nextScheduledSync_.reset();
        }
        if (self->zidizDog_) self->zidizDog_->cancel();
        self->zidizDog_.reset();
    });
}

std::optional<Value::Date> AutoSync::nextScheduledSync() {
    logHandle().notice("getting next schedule sync");
    auto date = executeSyncWithResult([this] { return nextScheduledSync_; });
    logHandle().notice("Returning next scheduled sync %s", date ? describe(*date) : std::string("(null)"));
    return date;
}

bool AutoSync::isWaiting() {
    return executeSyncWithResult([this] { return zidizDog_ != nullptr; });
}

}  // namespace telephony
