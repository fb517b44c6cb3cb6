#include "companion/agents/appregistry/tar_sync_coordinator.h"

#include <cmath>

#include "companion/agents/appregistry/tar_logging.h"
#include "companion/agents/appregistry/tar_pb_messages.h"
#include "companion/agents/appregistry/tar_sy_store_serializer.h"
#include "platform/base/format.h"
#include "platform/companionsync/sy_types.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"

namespace companion {

namespace sy = platform::companionsync;
using platform::Error;
using platform::Value;

namespace {

std::string anchorText(const std::optional<TARWorkspaceChangeLogAnchor> &anchor) {
    return anchor ? anchor->description() : "(null)";
}


}  // namespace

// ---- TARSyncSession ----

TARSyncSession::TARSyncSession(std::shared_ptr<sy::SYSession> session, TARChanges changes,
                               TARWorkspaceChangeLogAnchor anchor)
    : session_(std::move(session)), anchor_(anchor), changeQueue_(std::move(changes)) {}

std::shared_ptr<TARSyncSession> TARSyncSession::initWithSessionChangesAnchor(std::shared_ptr<sy::SYSession> session,
                                                                             const TARChanges &changes,
                                                                             TARWorkspaceChangeLogAnchor anchor) {
    auto s = std::make_shared<TARSyncSession>(session, changes, anchor);
    // Every session, delta or reset, ends with the anchor it brings the phone to.
    auto metadata = std::make_shared<TARPBWorkspaceMetadata>();
    metadata->setUUID(anchor.UUID().string());
    metadata->setSequenceNumber(static_cast<uint32_t>(anchor.sequenceNumber()));
    s->changeQueue_.push_back(metadata);

    Value meta = Value::dictionary();
    meta.set(TARSyncContextUUIDStringKey, anchor.UUID().string());
    meta.set(TARSyncContextSequenceNumberKey, anchor.sequenceNumber());
    meta.set(TARSyncContextChangeCountKey, static_cast<int64_t>(s->changeQueue_.size()));
    if (session) {
        session->setOptions({{platform::relay::RLYSendMessageOptionBypassPairenKey, Value(true)}});
        session->setSessionMetadata(std::move(meta));
        session->setSerializer(std::make_shared<TARSYStoreSerializer>());
        session->setDelegate(s);
    }
    return s;
}

int64_t TARSyncSession::syncSessionEnqueueChangesError(const std::shared_ptr<sy::SYSession> &,
                                                       const sy::SYEnqueue &enqueue, Error *) {
    size_t taken = 0;
    while (taken < changeQueue_.size() && enqueue(changeQueue_[taken])) ++taken;
    changeQueue_.erase(changeQueue_.begin(), changeQueue_.begin() + static_cast<std::ptrdiff_t>(taken));
    return changeQueue_.empty() ? sy::SYChangeEnqueueDone : sy::SYChangeEnqueueMore;
}

void TARSyncSession::syncSessionApplyChangesCompletion(const std::shared_ptr<sy::SYSession> &,
                                                       const std::vector<std::shared_ptr<sy::SYChange>> &,
                                                       sy::SYApplyCompletion completion) {
    // The wrist is the master store: nothing from the phone is applied.
    completion(false, std::nullopt);
}

bool TARSyncSession::syncSessionResetDataStoreWithError(const std::shared_ptr<sy::SYSession> &, Error *) {
    return false;
}

void TARSyncSession::syncSessionDidEndWithError(const std::shared_ptr<sy::SYSession> &,
                                                const std::optional<Error> &error) {
    if (error)
        tar_sync_log().error("syncSession:didEndWithError: %@", error->description());
    else
        tar_sync_log().info("syncSession:didEndWithError: no error");
}

// ---- TARSyncCoordinator ----

TARSyncCoordinator::TARSyncCoordinator(Private, std::shared_ptr<TARApplicationStore> store, Options options)
    : options_(std::move(options)),
      applicationStore_(std::move(store)),
      queue_(platform::dispatch::Queue::createSerial("com.ovrin.tikoappregistry.sync")) {}

TARSyncCoordinator::~TARSyncCoordinator() {
    if (fullSyncToken_ >= 0) platform::notify::cancel(fullSyncToken_);
}

std::shared_ptr<TARSyncCoordinator> TARSyncCoordinator::initWithApplicationStore(std::shared_ptr<TARApplicationStore> store,
                                                                               Options options) {
    auto c = std::make_shared<TARSyncCoordinator>(Private{}, std::move(store), std::move(options));
    c->start();
    return c;
}

bool TARSyncCoordinator::resumeService() {
    if (!service_) return false;
    Error error;
    if (!service_->resume(&error)) {
        tar_sync_log().error("Could not resume service: %@", error.description());
        return false;
    }
    return true;
}

void TARSyncCoordinator::start() {
    // The service may call its delegate as soon as it is resumed: nothing
    // runs on the queue until everything below is made.
    queue_->suspend();
    std::weak_ptr<TARSyncCoordinator> weak = weak_from_this();
    // Known before the service can start a session on the queue.
    const auto persisted = TARReadPersistedAnchor(options_.preferenceDomain);
    lastSyncAnchor_ = persisted;
    // 1. Any process may ask for a full sync.
    platform::notify::registerDispatch(kTARFullSyncNotification, &fullSyncToken_,
                                       platform::dispatch::Queue::createSerial("com.ovrin.tikoappregistry.fullsync"),
                                       [weak](int) {
                                           auto self = weak.lock();
                                           if (!self) return;
                                           tar_sync_log().notice("Forcing full sync");
                                           self->setNeedsResetSync();
                                       });
    // 2. The service, its delegate on the queue.
    Error error;
    if (options_.transport)
        service_ = sy::SYService::createWithTransport(options_.transport, kTARSyncServiceName, kTARSyncServicePriority, true);
    else
        service_ = sy::SYService::createWithServiceNamePriorityAsMasterStoreOptions(kTARSyncServiceName,
                                                                                    kTARSyncServicePriority, true, {},
                                                                                    &error);
    if (!service_) tar_sync_log().error("Could not create the sync service: %@", error.description());
    auto self = shared_from_this();
    if (service_) service_->setDelegateQueue(self, queue_);
    // 3.
    resumeService();
    // 4. Store changes.
    storeChangeSource_ = TARSyncSignalSource::initWithQueue(queue_);
    storeChangeSource_->setDelegate(self);
    storeChangeSource_->resume();
    applicationStore_->addObserver(self);
    // 5. Retries.
    auto policy = std::make_shared<TARExponentialThrottlingPolicy>();
    policy->setMaximumRetryCount(10);
    const Value initial = platform::prefs::copyValue(options_.preferenceDomain, kTARInitialThrottlingTimeKey);
    const double first = initial.isReal() ? initial.realValue() : initial.isInt() ? static_cast<double>(initial.intValue()) : 0;
    if (std::isfinite(first) && first > 0) policy->setInitialThrottlingTime(first);
    auto retrySource = TARSyncSignalSource::initWithQueue(queue_);
    retrySource->setDelegate(self);
    retrySource->resume();
    throttler_ = TARSyncThrottler::initWithSyncSignalSourceThrottlingPolicy(retrySource, policy);
    throttler_->setDelegate(self);
    // A log no session clears must not grow without bound: past its limit it
    // empties itself and the phone gets everything anew.
    const Value limit = platform::prefs::copyValue(options_.preferenceDomain, kTARMaximumChangeLogEntriesKey);
    auto log = applicationStore_->changeLog();
    log->performClientWorkWithBlock([&] {
        if (limit.isInt() && limit.intValue() > 0) log->setMaximumEntries(static_cast<size_t>(limit.intValue()));
        log->setOverflowHandler([weak] {
            if (auto s = weak.lock()) {
                tar_sync_log().notice("Resetting because the change log passed its entry limit");
                s->setNeedsResetSync();
            }
        });
    });
    // 6.-9. The anchor the phone has.
    tar_sync_log().info("TARSyncCoordinator initialized with persisted anchor: %@", anchorText(persisted));
    if (!persisted) {
        tar_sync_log().notice("No persisted anchor - setting reset flag");
        setNeedsResetSync();
    } else {
        bool truncated = false;
        std::optional<TARWorkspaceChangeLogAnchor> current;
        log->performClientWorkWithBlock([&] {
            truncated = log->changesSinceAnchor(persisted).isTruncated();
            current = log->lastAnchor();
        });
        if (truncated) {
            tar_sync_log().notice("Resetting because changelog is truncated from persistedAnchor: %@; currentAnchor: %@",
                                  anchorText(persisted), anchorText(current));
            setNeedsResetSync();
        }
    }
    queue_->resume();
}

void TARSyncCoordinator::setNeedsResetSync() {
    if (service_) service_->setNeedsResetSync();
}

bool TARSyncCoordinator::serviceStartSessionError(const std::shared_ptr<sy::SYService> &,
                                                  const std::shared_ptr<sy::SYSession> &session, Error *error) {
    tar_sync_log().info("Starting sync session");
    if (!session) {
        tar_sync_log().fault("Started sync session with a nil session");
        return false;
    }
    if (syncSession_) {
        // A broken contract of the framework: refuse the newcomer, keep the running session.
        const std::string text = platform::format(
            "TADSyncController received startSession with id %s while already in a session for %s.",
            session->identifier(), syncSession_->session() ? syncSession_->session()->identifier() : std::string());
        tar_sync_log().fault("%@", text);
        platform::setError(error, Error::make(TARSyncErrorDomain, TARSyncErrorAlreadyInSession, text));
        return false;
    }
    auto log = applicationStore_->changeLog();
    std::optional<TARWorkspaceChangeLogResult> answer;
    if (!session->isResetSync()) {
        bool truncated = false;
        log->performClientWorkWithBlock([&] {
            auto result = log->changesSinceAnchor(lastSyncAnchor_);
            if (result.isTruncated()) {
                truncated = true;
                tar_sync_log().notice(
                    "Declining delta sync because changelog was truncated. lastSyncAnchor=%@; changelog anchor=%@",
                    anchorText(lastSyncAnchor_), log->lastAnchor().description());
                log->clearAllChanges();
            } else {
                answer = std::move(result);
            }
        });
        if (truncated) {
            platform::setError(error, Error::make(TARSyncErrorDomain, TARSyncErrorChangeLogTruncated,
                                                  "Change log was truncated when starting a delta sync"));
            setNeedsResetSync();
            return false;
        }
    } else {
        log->performClientWorkWithBlock([&] { log->clearAllChanges(); });
        answer = applicationStore_->allItems();
    }
    syncSession_ = TARSyncSession::initWithSessionChangesAnchor(session, answer->changes().value_or(TARChanges{}),
                                                               answer->anchor());
    storeChangeSource_->suspend();
    throttler_->syncDidBegin();
    return true;
}

void TARSyncCoordinator::serviceSessionEndedError(const std::shared_ptr<sy::SYService> &,
                                                  const std::shared_ptr<sy::SYSession> &session,
                                                  const std::optional<Error> &error) {
    if (error)
        tar_sync_log().error("service:sessionEnded:error: %@", error->description());
    else
        tar_sync_log().info("service:sessionEnded:error:");
    if (!session) {
        tar_sync_log().fault("service session ended with nil session");
        return;
    }
    if (!syncSession_) {
        tar_sync_log().error("service session %@ ended but we don't have a sync session", session->identifier());
        return;
    }
    if (syncSession_->session() != session) {
        tar_sync_log().fault("service session %@ ended but doesn't match our currnet sync session %@",
                             session->identifier(),
                             syncSession_->session() ? syncSession_->session()->identifier() : std::string());
        return;
    }
    if (!error) {
        const TARWorkspaceChangeLogAnchor anchor = syncSession_->anchor();
        lastSyncAnchor_ = anchor;
        if (!TARWritePersistedAnchor(options_.preferenceDomain, anchor))
            tar_sync_log().error("Could not persist the anchor %@", anchor.description());
        auto log = applicationStore_->changeLog();
        log->performClientWorkWithBlock([&] { log->clearChangesUpToAnchor(anchor); });
    } else if (retryPolicyForError(*error) == 1) {
        tar_sync_log().info("Scheduling retry");
        throttler_->scheduleRetry(true);
    }
    syncSession_.reset();
    storeChangeSource_->resume();
    throttler_->syncDidComplete(!error);
}

void TARSyncCoordinator::serviceDidPairDevice(const std::shared_ptr<sy::SYService> &) {
    tar_sync_log().notice("serviceDidPairDevice:");
    std::weak_ptr<TARSyncCoordinator> weak = weak_from_this();
    platform::dispatch::Queue::global()->async([weak] {
        if (auto self = weak.lock()) self->resumeService();
    });
}

bool TARSyncCoordinator::shouldRescheduleForError(const Error &error) const {
    return error.domain() != TARSyncErrorDomain;
}

int TARSyncCoordinator::retryPolicyForError(const Error &error) {
    if (error.domain() != sy::SYErrorDomain) return 0;
    switch (error.code()) {
        case 1002: case 1003: case 1004: case 1005:
        case 2006: case 2007: case 2011: case 2015: case 2016:
            return 1;
        default:
            return 0;
    }
}

void TARSyncCoordinator::applicationStoreDidChange(const std::shared_ptr<TARApplicationStore> &) {
    storeChangeSource_->setHasChanges();
}

void TARSyncCoordinator::applicationStoreDidReset(const std::shared_ptr<TARApplicationStore> &) {
    storeChangeSource_->setNeedsReset();
}

void TARSyncCoordinator::syncSignalSourceHasChanges(const std::shared_ptr<TARSyncSignalSource> &) {
    if (service_) service_->setHasChangesAvailable();
}

void TARSyncCoordinator::syncSignalSourceNeedsReset(const std::shared_ptr<TARSyncSignalSource> &) {
    if (service_) service_->setNeedsResetSync();
}

void TARSyncCoordinator::syncThrottlerDidScheduleRetryWithTimeout(const std::shared_ptr<TARSyncThrottler> &,
                                                                  double seconds) {
    tar_sync_log().debug("Retry scheduled with timeout: %f", seconds);
}

}  // namespace companion
