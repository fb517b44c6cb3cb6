/*
 * Runs one cloud sync operation at a time: it uploads local transactions batch by batch, then
 * fetches remote pages and passes each non-empty one to the merge. The operation then waits until
 * a notification reports the merge result, and goes on to the next page or completes. An operation
 * is open while callback_ is set; a marker in the preferences records it beyond the process, and
 * operation_ numbers it so that late answers can be told apart. Methods ending in Sync expect to
 * run on the engine's queue, where this state lives; backend answers and notifications are moved
 * there first. Every end of an open operation except invalidate passes through
 * handleOperationCompleteSync, which clears the state before calling back.
 */
#include "telephony/calllog/sync_engine.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/callhistory/call_history.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"
#include "telephony/calllog/merge_transactions.h"

namespace telephony {

namespace ch = platform::callhistory;
using platform::Value;

namespace {

Value::Date now() { return Value::Date{platform::dispatch::currentDateSinceReferenceDate()}; }

bool synchronizePrefs(const ch::CHLogger &logger) {
    platform::Error error;
    if (platform::prefs::synchronize(kCallLedgerMirrorPreferencesDomain, &error)) return true;
    logger.logHandle().error("Could not synchronise the preferences: %s", error.description());
    return false;
}

// A number (not a flag) 1 or 2 is that source; anything else 0.
int syncSourceOf(const Value *value) {
    // Flags and reals are refused before the integer is read, so true or 1.0 is not mistaken for
    // source 1. An integer such as 3 falls through to kSyncSourceUnknown at the end.
    if (!value || value->isBool() || value->isReal()) return kSyncSourceUnknown;
    auto n = value->asInt();
    if (!n) return kSyncSourceUnknown;
    return *n == kSyncSourceSkykit || *n == kSyncSourceRLY ? static_cast<int>(*n) : kSyncSourceUnknown;
}

// Keeps "no usable flag" apart from false, so the caller can log the missing key. An integer
// counts as true when it is not zero: 0 gives false, 2 gives true, while the real 1.0 or a string
// gives nothing.
std::optional<bool> flagOf(const Value *value) {
    if (!value) return std::nullopt;
    if (value->isBool()) return value->asBool();
    if (value->isInt() || value->isUInt()) return value->uintValue() != 0;
    return std::nullopt;
}

}  // namespace

const char *CHSyncResultName(uint8_t result) {
    switch (result) {
        case kSyncResultUnknown: return "kSyncResultUnknown";
        case kSyncResultSuccess: return "kSyncResultSuccess";
        case kSyncResultDeviceNotUnlocked: return "kSyncResultDeviceNotUnlocked";
        case kSyncResultNoActiveAccount: return "kSyncResultNoActiveAccount";
        case kSyncResultOperationInProgress: return "kSyncResultOperationInProgress";
        default: return "???";
    }
}

// ---- Skykit ----

std::shared_ptr<Skykit> Skykit::create() { return std::shared_ptr<Skykit>(new Skykit()); }

void Skykit::getUpdatesWithQualityOfService(int /*qualityOfService*/, UpdatesCallback callback) {
    if (callback) callback({}, false, std::nullopt, std::nullopt);
}

void Skykit::upload(const TransactionList & /*transactions*/, ErrorCallback callback) {
    if (callback) callback(std::nullopt);
}

void Skykit::deleteAndRecreateRecordZone(ErrorCallback callback) {
    if (callback) callback(std::nullopt);
}

// ---- SyncEngine ----

SyncEngine::SyncEngine(std::shared_ptr<SkykitProtocol> skykit, std::shared_ptr<TransactionLog> txLog,
                       std::shared_ptr<AutoSync> autoSync)
    : CHSynchronizedLoggable("SyncEngine"),
      skykit_(std::move(skykit)),
      txLog_(std::move(txLog)),
      autoSync_(std::move(autoSync)),
      unlocked_(&ch::GateKeeper::hasDeviceBeenUnlockedSinceBoot) {}

std::shared_ptr<SyncEngine> SyncEngine::initWithSkykit(std::shared_ptr<SkykitProtocol> skykit,
                                                       std::shared_ptr<TransactionLog> txLog,
                                                       std::shared_ptr<AutoSync> autoSync) {
    // The engine must be owned by a shared_ptr before registerObservers runs. In the constructor
    // weak_from_this would still be empty, and the observers would never reach the engine.
    std::shared_ptr<SyncEngine> engine(new SyncEngine(std::move(skykit), std::move(txLog), std::move(autoSync)));
    engine->registerObservers();
    // An operation a previous run left open is over.
    engine->executeSync([&] { engine->removeOperationInProgressSync(); });
    return engine;
}

SyncEngine::~SyncEngine() { removeObservers(); }

void SyncEngine::removeObservers() {
    auto &center = platform::notify::Center::defaultCenter();
    // exchange(0) hands each token out once, so running this from invalidate and again from the
    // destructor removes every observer a single time.
    for (auto *ref : {&autoSyncRef_, &fetchChangesRef_, &remoteTransactionsAppliedRef_})
        if (auto token = ref->exchange(0)) center.removeObserver(token);
}

void SyncEngine::invalidate() {
    // Set before the queue is entered, so work that is already queued but has not started sees the
    // flag and returns without opening an operation.
    invalidated_ = true;
    removeObservers();
    executeSync([this] {
        // Ends the open operation's keep-alive transaction; late answers find no operation.
        callback_ = nullptr;
        // Makes the number held by answers still under way differ from the current one. If
        // operation 4 was open, its answers arrive carrying 4, find 5 and are dropped. The
        // completion of the abandoned operation is not called.
        ++operation_;
    });
}

void SyncEngine::registerObservers() {
    auto &center = platform::notify::Center::defaultCenter();
    // The notification center keeps these blocks for as long as they are registered. A strong
    // reference in them would keep the engine alive, and the destructor that removes them would
    // never run.
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    autoSyncRef_ = center.addObserver(std::string(kCallHistoryStartSkykitSyncNotification), nullptr, nullptr,
                                      [weak](const platform::notify::Notification &) {
                                          auto self = weak.lock();
                                          if (!self) return;
                                          // A notification has no caller waiting for an answer, so
                                          // the outcome goes to the log, including a refusal
                                          // because another sync is open.
                                          self->begin([weak](uint8_t result, const std::string &message) {
                                              if (auto engine = weak.lock())
                                                  engine->logHandle().notice("Auto sync result (%s) message (%s)",
                                                                             CHSyncResultName(result), message);
                                          });
                                      });
    fetchChangesRef_ = center.addObserver(std::string(kCallHistoryFetchChangesNotification), nullptr, nullptr,
                                          [weak](const platform::notify::Notification &) {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              self->downloadChanges([weak](uint8_t result, const std::string &message) {
                                                  if (auto engine = weak.lock())
                                                      engine->logHandle().notice(
                                                          "Fetch changes result (%s) message (%s)",
                                                          CHSyncResultName(result), message);
                                              });
                                          });
    remoteTransactionsAppliedRef_ =
        center.addObserver(std::string(kCallHistoryRemoteTransactionsAppliedNotification), nullptr, nullptr,
                           [weak](const platform::notify::Notification &n) {
                               if (auto self = weak.lock()) self->handleRemoteTransactionsApplied(n);
                           });
}

int SyncEngine::fetchChangesQualityOfService() {
    // Reads on the queue because beginSync and removeOperationInProgressSync change the value
    // there.
    return executeSyncWithResult([this] { return fetchChangesQualityOfService_; });
}

SyncCompletion SyncEngine::wrapCompletion(SyncCompletion completion) {
    // The keep-alive transaction lasts until the operation's completion runs.
    auto keepAlive = std::make_shared<std::unique_ptr<platform::ipc::Transaction>>(
        std::make_unique<platform::ipc::Transaction>());
    // The keep-alive sits behind a shared_ptr since a std::function must be copyable and a
    // unique_ptr is not. It is released before the caller's completion runs; if the wrapper is
    // dropped without being called, as invalidate does, destroying its last copy releases it too.
    return [keepAlive, completion = std::move(completion)](uint8_t result, const std::string &message) {
        keepAlive->reset();
        if (completion) completion(result, message);
    };
}

void SyncEngine::begin(SyncCompletion completion) {
    if (invalidated_) return;
    // A missing check counts as locked. This test and the next one answer directly on the caller's
    // thread, before any marker is written, so a refused call leaves nothing to clean up.
    if (!unlocked_ || !unlocked_()) {
        if (completion) completion(kSyncResultDeviceNotUnlocked, "Device has not been unlocked since boot, cannot sync!");
        return;
    }
    if (!skykit_ || !skykit_->isActive()) {
        if (completion) completion(kSyncResultNoActiveAccount, "Cannot sync without an active account!");
        return;
    }
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    // Holds the engine weakly, so queued work does not prolong its life. The lambda is mutable
    // because the completion is moved out of its capture.
    execute([weak, completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->beginSync(std::move(completion));
    });
}

void SyncEngine::beginSync(SyncCompletion completion) {
    // The order matters: an invalidated engine must not reach the second test, which writes the
    // in-progress marker. That test takes the completion by reference, and if it answers true it
    // has already called it, so the completion may be moved from only after it returns false.
    if (invalidated_ || checkAndSetOperationInProgressSync(completion)) return;
    logHandle().notice("Syncing to Nimbra...");
    // Has to be set before uploadChangesSync, since the answer handlers drop whatever arrives
    // while callback_ is empty, and a backend may answer before its call returns.
    callback_ = wrapCompletion(std::move(completion));
    if (autoSync_) autoSync_->cancel();
    // Read later by downloadChangesSync for every page of this operation.
    // removeOperationInProgressSync puts the utility level back, which is what a fetch started by
    // downloadChanges uses.
    fetchChangesQualityOfService_ = kFetchQualityOfServiceUserInitiated;
    uploadChangesSync();
}

void SyncEngine::downloadChanges(SyncCompletion completion) {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    execute([weak, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self || self->invalidated_ || self->checkAndSetOperationInProgressSync(completion)) return;
        self->callback_ = self->wrapCompletion(std::move(completion));
        self->logHandle().notice("Fetching changes from Nimbra...");
        // Goes straight to the fetch: unlike beginSync, this path uploads nothing and leaves the
        // pending auto sync alone.
        self->downloadChangesSync();
    });
}

// True means busy, and the completion has already been told so. False means that the operation now
// belongs to the caller: the marker is set and operation_ has a new number. The caller must then
// set callback_ and see to it that the operation ends, or later syncs are refused.
bool SyncEngine::checkAndSetOperationInProgressSync(const SyncCompletion &completion) {
    Value since = platform::prefs::copyValue(kCallLedgerMirrorPreferencesDomain, kCHSyncInProgressKey);
    // Two signs of an open operation are checked. The marker also covers one that this object did
    // not start, and callback_ still blocks a second start when the marker could not be stored.
    if (!since.isNull() || callback_) {
        if (completion)
            completion(kSyncResultOperationInProgress,
                       platform::format("Sync currently in progress since %s", since.description()));
        return true;
    }
    platform::Error error;
    if (!platform::prefs::setValue(kCallLedgerMirrorPreferencesDomain, kCHSyncInProgressKey, Value(now()), &error))
        logHandle().error("Could not mark the sync in progress: %s", error.description());
    synchronizePrefs(*this);
    // Numbering each operation lets an answer that comes after its operation ended be recognised
    // even if a new one is already open.
    ++operation_;
    return false;
}

// lastToken has three cases. A null pointer leaves the stored change token as it is, a pointer to
// an empty optional removes it, and a pointer to bytes stores them. Failed operations pass null,
// so the token of the last page that was merged stays in place.
void SyncEngine::removeOperationInProgressSync(const std::optional<platform::Bytes> *lastToken) {
    Value since = platform::prefs::copyValue(kCallLedgerMirrorPreferencesDomain, kCHSyncInProgressKey);
    if (auto date = since.asDate(); date && since.isDate()) {
        // The clamp covers a clock that was set back during the sync, which would otherwise give a
        // negative duration. With 135.7 seconds elapsed, whole is 135 and the log says 2 minutes
        // and 15 seconds.
        double elapsed = std::max(0.0, now().secondsSinceReference - date->secondsSinceReference);
        long whole = static_cast<long>(std::floor(elapsed));
        logHandle().notice("Operation complete after %ld minutes and %ld seconds", whole / 60, whole % 60);
    } else if (!since.isNull()) {
        // A marker of another type would block every sync for good.
        logHandle().error("Removing a sync in progress marker that is no date: %s", since.description());
    } else {
        logHandle().debug("Did not find sync currently in progress token");
    }
    if (lastToken) {
        // One durable write of the preferences file where two would follow each other.
        Value::Dictionary set;
        std::vector<std::string> remove;
        if (*lastToken)
            set[kChangeTokenKey] = Value(**lastToken);
        else
            remove.emplace_back(kChangeTokenKey);
        // The marker joins the same write as the token, but only if one was found. A token can
        // thus be stored even when there is no marker to remove.
        if (!since.isNull()) remove.emplace_back(kCHSyncInProgressKey);
        platform::Error error;
        if (!platform::prefs::setMultiple(kCallLedgerMirrorPreferencesDomain, set, remove, &error))
            logHandle().error("Could not store the change token: %s", error.description());
        synchronizePrefs(*this);
    } else if (!since.isNull()) {
        platform::prefs::removeValue(kCallLedgerMirrorPreferencesDomain, kCHSyncInProgressKey);
        synchronizePrefs(*this);
    }
    // Everything that belongs to one operation is reset here, so a caller must take out the
    // counts, the message and the completion beforehand. operation_ is left alone: between
    // operations it is the empty callback_ that makes late answers fail the test.
    fetchIterations_ = 0;
    mergeResultInsertCount_ = mergeResultUpdateCount_ = mergeResultDeleteCount_ = 0;
    errorMessage_.reset();
    callback_ = nullptr;
    fetchChangesQualityOfService_ = kFetchQualityOfServiceUtility;
}

// Uploads one batch and calls itself again from the answer until the log has no more to give, then
// turns to the download. Local changes therefore go out before remote ones are fetched. With no
// log at all the batch is empty and the download starts at once.
void SyncEngine::uploadChangesSync() {
    TransactionList batch = txLog_ ? txLog_->getSomeTransactions() : TransactionList{};
    if (batch.empty()) {
        logHandle().debug("No local transactions to upload");
        downloadChangesSync();
        return;
    }
    const uint64_t operation = operation_;
    // Taken now because the answer has to confirm exactly this batch, and the list itself is not
    // carried into the callback.
    const auto count = static_cast<uint32_t>(batch.size());
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    skykit_->upload(batch, [weak, operation, count](std::optional<platform::Error> error) {
        auto engine = weak.lock();
        if (!engine) return;
        // Moves the answer to the engine's queue before any state is read. The engine is locked
        // again inside, since it may go away while the block waits.
        engine->execute([weak, operation, count, error] {
            auto self = weak.lock();
            // Both tests are needed. An answer from operation 4 is stale once 5 has begun, but if
            // 4 has merely ended, operation_ is still 4 and the empty callback_ is what shows it.
            if (!self || operation != self->operation_ || !self->callback_) return;
            if (error) {
                self->errorMessage_ = platform::format("Could not upload new records to Nimbra: %s", error->description());
                // The batch is read again by the next operation.
                self->txLog_->rewindToPersistedPosition();
                // A failed upload ends the whole operation without a download. Batches confirmed
                // earlier in the same operation stay confirmed.
                self->handleOperationCompleteSync();
                return;
            }
            // Confirmed after the backend has accepted the batch and before the next one is asked
            // for. A batch of 30 reports 30; confirming earlier would give up transactions whose
            // upload then fails.
            self->txLog_->readTransactionsProcessed(count);
            self->uploadChangesSync();
        });
    });
}

void SyncEngine::downloadChangesSync() {
    // Counts requests rather than pages with content: two full pages followed by an empty one make
    // 3 in the final log line.
    ++fetchIterations_;
    const uint64_t operation = operation_;
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    skykit_->getUpdatesWithQualityOfService(
        fetchChangesQualityOfService_,
        [weak, operation](TransactionList transactions, bool moreComing, std::optional<platform::Bytes> token,
                          std::optional<platform::Error> error) {
            auto engine = weak.lock();
            if (!engine) return;
            // The merge runs on the engine's queue, not the backend's thread.
            engine->execute([weak, operation, transactions = std::move(transactions), moreComing,
                             token = std::move(token), error = std::move(error)] {
                if (auto self = weak.lock())
                    self->handleFetchAnswerSync(operation, transactions, moreComing, token, error);
            });
        });
}

void SyncEngine::handleFetchAnswerSync(uint64_t operation, const TransactionList &transactions, bool moreComing,
                                       const std::optional<platform::Bytes> &token,
                                       const std::optional<platform::Error> &error) {
    // Same test as in the upload answer. It stands before the merge is posted, so a stale page is
    // neither merged nor allowed to touch the token of a newer operation.
    if (operation != operation_ || !callback_) {
        logHandle().notice("Ignoring changes fetched with no operation open");
        return;
    }
    if (error) {
        errorMessage_ = platform::format("Could not fetch changes from Nimbra: %s", error->description());
        handleOperationCompleteSync();
        return;
    }
    if (!transactions.empty()) {
        // The operation stays open after this return. The token and the moreComing flag travel
        // with the merge, and handleRemoteTransactionsAppliedSync picks them up from the
        // notification, so the token is stored after the page is merged and not before.
        postMergeRemoteTransactions(transactions, kSyncSourceSkykit, token, moreComing);
        return;
    }
    // An empty page needs no merge, so its token can be stored right away. The address of the
    // optional is passed, so an answer without a token removes the stored one instead of leaving
    // it.
    handleOperationCompleteSync(&token);
}

bool SyncEngine::storeChangeToken(const std::optional<platform::Bytes> &token) {
    platform::Error error;
    bool ok = token ? platform::prefs::setValue(kCallLedgerMirrorPreferencesDomain, kChangeTokenKey, Value(*token), &error)
                    : platform::prefs::removeValue(kCallLedgerMirrorPreferencesDomain, kChangeTokenKey, &error);
    if (!ok) logHandle().error("Could not store the change token: %s", error.description());
    // synchronizePrefs stands first so that it runs even after a failed write; with the operands
    // swapped, a failure would skip it. The result is true when both steps worked.
    return synchronizePrefs(*this) && ok;
}

void SyncEngine::handleRemoteTransactionsApplied(const platform::notify::Notification &notification) {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    // Copied because the block runs later, when the notification passed by reference may be gone.
    Value info = notification.userInfo;
    execute([weak, info = std::move(info)] {
        if (auto self = weak.lock(); self && !self->invalidated_) self->handleRemoteTransactionsAppliedSync(info);
    });
}

void SyncEngine::handleRemoteTransactionsAppliedSync(const Value &userInfo) {
    if (!userInfo.isDictionary()) {
        logHandle().error("Missing notification dictionary in %s", kCallHistoryRemoteTransactionsAppliedNotification);
        // Without a dictionary there is no token or flag to go on with. An open operation is ended
        // with an error so that its marker does not stay behind and refuse later syncs.
        if (callback_) {
            errorMessage_ = "Merged cloud changes came without their details";
            handleOperationCompleteSync();
        }
        return;
    }
    const int source = syncSourceOf(userInfo.get(kCHSyncSourceKey));
    if (source == kSyncSourceUnknown) {
        logHandle().notice("Expected valid %s key to be present in user info dictionary for %s notification",
                           kCHSyncSourceKey, kCallHistoryRemoteTransactionsAppliedNotification);
        return;
    }
    // Merges from the relay are announced by the same notification. They are no part of a cloud
    // operation, so one that arrives during an open fetch must not advance or end it.
    if (source != kSyncSourceSkykit) {
        logHandle().debug("Ignoring %s notification from source %s", kCallHistoryRemoteTransactionsAppliedNotification,
                          CHSyncSourceName(source));
        return;
    }
    if (!callback_) {
        logHandle().notice("Ignoring %s notification with no operation open",
                           kCallHistoryRemoteTransactionsAppliedNotification);
        return;
    }
    // Checked before the token, because the token of a page that was not stored must not be kept.
    if (const Value *failure = userInfo.get(kCHMergeTransactionsErrorKey)) {
        // The store did not keep the page: its token is not kept either, so
        // the next sync fetches the page again.
        errorMessage_ = platform::format("Could not store the changes fetched from Nimbra: %s",
                                         failure->isString() ? failure->stringValue() : failure->description());
        handleOperationCompleteSync();
        return;
    }
    const Value *token = userInfo.get(kCHChangeTokenKey);
    if (!token || !token->isData()) {
        logHandle().error("Expected %s key to be of type %s", kCHChangeTokenKey, "QFData");
        errorMessage_ = "Merged cloud changes came without a change token";
        handleOperationCompleteSync();
        return;
    }
    // A copy in an optional of its own, as handleOperationCompleteSync takes a pointer to one. The
    // object lives until the end of this method, which covers that call.
    const std::optional<platform::Bytes> lastToken = *token->asData();
    const Value *result = userInfo.get(kCHMergeTransactionsResultKey);
    if (result && result->isDictionary())
        updateMergeResultSync(*result);
    else
        logHandle().notice("Expected %s key to be of type %s", kCHMergeTransactionsResultKey, "QFDictionary");
    // A missing or unusable flag is logged and then read as false, so the page counts as the last
    // one and the operation completes instead of fetching on without end.
    auto more = flagOf(userInfo.get(kCHMoreTransactionsComingKey));
    if (!more) logHandle().notice("Expected %s key to be of type %s", kCHMoreTransactionsComingKey, "QFNumber");
    if (more.value_or(false)) {
        // Stored page by page, so a later failure does not lose the progress made. If pages 1 and
        // 2 are merged and page 3 fails, the token of page 2 remains, because the failure passes
        // no token.
        storeChangeToken(lastToken);
        downloadChangesSync();
    } else {
        handleOperationCompleteSync(&lastToken);
    }
}

void SyncEngine::updateMergeResultSync(const Value &result) {
    // The first argument is the key looked up, the second just its name in the log. A missing or
    // non-numeric count is taken as 0 and does not stop the sync.
    auto count = [&](const char *key, const char *name) -> uint32_t {
        const Value *v = result.get(key);
        if (!v || !v->isNumber()) {
            logHandle().notice("Expected %s key to be of type %s", name, "QFNumber");
            return 0;
        }
        return static_cast<uint32_t>(v->uintValue(0));
    };
    const uint32_t inserts = count("Insert", "insert"), updates = count("Update", "update"),
                   deletes = count("Delete", "delete");
    logHandle().notice("Merge result: %u insert %u update %u delete", inserts, updates, deletes);
    // Adds up over all pages of the operation: 3 inserts on the first page and 2 on the second end
    // in "Applied 0 update 5 insert 0 delete transactions" if nothing else was changed.
    mergeResultInsertCount_ += inserts;
    mergeResultUpdateCount_ += updates;
    mergeResultDeleteCount_ += deletes;
}

// Closes the operation. lastToken is passed through to removeOperationInProgressSync with its
// three meanings; leaving it out, as the error paths do, keeps the stored token.
void SyncEngine::handleOperationCompleteSync(const std::optional<platform::Bytes> *lastToken) {
    logHandle().notice("Sync result after %lu iterations", static_cast<unsigned long>(fetchIterations_));
    logHandle().notice("%lu inserts", static_cast<unsigned long>(mergeResultInsertCount_));
    logHandle().notice("%lu updates", static_cast<unsigned long>(mergeResultUpdateCount_));
    logHandle().notice("%lu deletes", static_cast<unsigned long>(mergeResultDeleteCount_));
    uint8_t result = kSyncResultSuccess;
    // Formatted before the cleanup below, which sets the counts to zero and clears errorMessage_.
    std::string message = platform::format("Applied %lu update %lu insert %lu delete transactions",
                                           static_cast<unsigned long>(mergeResultUpdateCount_),
                                           static_cast<unsigned long>(mergeResultInsertCount_),
                                           static_cast<unsigned long>(mergeResultDeleteCount_));
    // An error replaces the summary entirely, so counts of pages merged before the failure appear
    // in the log lines above but not in the caller's message.
    if (errorMessage_) {
        // A failed upload or fetch is no success.
        result = kSyncResultUnknown;
        message = *errorMessage_;
    }
    logHandle().notice("Calling back with result %s", message);
    // Taken out first because the cleanup empties callback_. Holding it locally also means that a
    // completion which starts a new operation does not overwrite the function being run.
    SyncCompletion callback = std::move(callback_);
    // The marker goes before the caller hears, so that it may start the next operation at once.
    removeOperationInProgressSync(lastToken);
    if (callback) callback(result, message);
}

}  // namespace telephony
