/*
 * Converts the paired-sync state to a dictionary and back, keeps the latest one in preferences and
 * posts it to observers as a distributed notification. The stored domain and the notification
 * share four keys, and fromValue checks what comes back from either: a bad stored state reads as
 * the default one, while a bad posted one is logged and dropped. Publishing writes the domain
 * before it posts, so once the write has succeeded an observer that asks for the current state
 * does not find an older one.
 */
#include "platform/companionsync/paired_sync_state.h"

#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"

namespace platform::companionsync {

namespace {
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.pairedsync", "state");
    return h;
}
}  // namespace

Value PairedSyncState::dictionary() const {
    Value d = Value::dictionary();
    d.set(kPairedSyncGlobalProgressKey, Value(globalProgress));
    d.set(kPairedSyncProgressStateKey, Value(syncProgressState));
    d.set(kPairedSyncActivityLabelKey, Value(activityLabel));
    d.set(kPairedSyncMigrationKey, Value(migrationSync));
    return d;
}

// One bad key voids the whole state. Progress 100 with a state and no label gives an empty label
// and no migration; progress 101 gives null.
std::optional<PairedSyncState> PairedSyncState::fromValue(const Value &value) {
    if (!value.asDictionary()) return std::nullopt;
    const Value *progress = value.get(kPairedSyncGlobalProgressKey);
    const Value *state = value.get(kPairedSyncProgressStateKey);
    if (!progress || !state) return std::nullopt;
    const auto p = progress->asInt();
    const auto st = state->asUInt();
    if (!p || *p < 0 || *p > 100 || !st) return std::nullopt;
    PairedSyncState s;
    s.globalProgress = *p;
    s.syncProgressState = *st;
    if (const Value *label = value.get(kPairedSyncActivityLabelKey)) {
        // The size is in bytes, not characters: 256 pass, 257 void the state.
        if (!label->isString() || label->stringValue().size() > kPairedSyncMaxLabel) return std::nullopt;
        s.activityLabel = label->stringValue();
    }
    if (const Value *migration = value.get(kPairedSyncMigrationKey)) {
        if (!migration->isBool()) return std::nullopt;
        s.migrationSync = migration->boolValue();
    }
    return s;
}

PairedSyncState currentPairedSyncState() {
    // One read of the domain, so the keys are of one published state.
    const Value::Dictionary all = prefs::copyAll(kPairedSyncStateDomain);
    Value stored = Value::dictionary();
    // Picks out just the state's own keys. A null entry counts as missing; passed on, a null label
    // would fail the string check and void the rest.
    for (const char *key : {kPairedSyncGlobalProgressKey, kPairedSyncProgressStateKey, kPairedSyncActivityLabelKey,
                            kPairedSyncMigrationKey}) {
        auto it = all.find(key);
        if (it != all.end() && !it->second.isNull()) stored.set(key, it->second);
    }
    return PairedSyncState::fromValue(stored).value_or(PairedSyncState{});
}

bool publishPairedSyncState(const PairedSyncState &state, Error *error) {
    Value d = state.dictionary();
    // The state's keys are kept in one write: a reader never sees half of one.
    Value::Dictionary kept = *d.asDictionary();
    // Written on completion and not taken back to false by later states. It goes into the copy, so
    // the notification does not carry it.
    if (state.syncProgressState == kPairedSyncProgressStateComplete) kept[kPairedSyncInitialSyncCompleteKey] = Value(true);
    Error keepError;
    const bool stored = prefs::setMultiple(kPairedSyncStateDomain, kept, {}, &keepError);
    if (!stored) logger().error("Cannot keep the sync state: %@", keepError);
    // Observers still hear of the change; the caller learns it was not kept.
    if (!notify::DistributedCenter::defaultCenter().post(kPairedSyncStateNotification, d, error)) return false;
    // Reached once the post has gone through. When the post fails too, the caller gets that error
    // and this one is just logged.
    if (!stored) setError(error, keepError);
    return stored;
}

std::unique_ptr<PairedSyncStateObserver> PairedSyncStateObserver::createWithDelegateQueue(
    std::weak_ptr<PairedSyncStateObserverDelegate> delegate, std::shared_ptr<dispatch::Queue> queue, Error *error) {
    auto token = notify::DistributedCenter::defaultCenter().addObserver(
        kPairedSyncStateNotification, std::move(queue),
        [delegate](const notify::Notification &n) {
            auto state = PairedSyncState::fromValue(n.userInfo);
            if (!state) {
                logger().error("Dropped a malformed sync state");
                return;
            }
            if (auto d = delegate.lock()) d->syncStateObserverDidChangeSyncState(*state);
        },
        error);
    if (!token) return nullptr;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<PairedSyncStateObserver>(new PairedSyncStateObserver(token));
}

PairedSyncStateObserver::~PairedSyncStateObserver() { notify::DistributedCenter::defaultCenter().removeObserver(token_); }

}  // namespace platform::companionsync
