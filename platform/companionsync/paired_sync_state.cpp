#include "platform/companionsync/paired_sync_state.h"

#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/prefs/prefs.h"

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
    Value stored = Value::dictionary();
    for (const char *key : {kPairedSyncGlobalProgressKey, kPairedSyncProgressStateKey, kPairedSyncActivityLabelKey,
                            kPairedSyncMigrationKey}) {
        Value v = prefs::copyValue(kPairedSyncStateDomain, key);
        if (!v.isNull()) stored.set(key, v);
    }
    return PairedSyncState::fromValue(stored).value_or(PairedSyncState{});
}

bool publishPairedSyncState(const PairedSyncState &state, Error *error) {
    Value d = state.dictionary();
    for (const auto &[key, value] : *d.asDictionary()) prefs::setValue(kPairedSyncStateDomain, key, value);
    if (state.syncProgressState == kPairedSyncProgressStateComplete)
        prefs::setValue(kPairedSyncStateDomain, kPairedSyncInitialSyncCompleteKey, Value(true));
    prefs::synchronize(kPairedSyncStateDomain);
    return notify::DistributedCenter::defaultCenter().post(kPairedSyncStateNotification, d, error);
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
    return std::unique_ptr<PairedSyncStateObserver>(new PairedSyncStateObserver(token));
}

PairedSyncStateObserver::~PairedSyncStateObserver() { notify::DistributedCenter::defaultCenter().removeObserver(token_); }

}  // namespace platform::companionsync
