#include "telephony/voicemail/voicemail_replication.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/ipc/lifecycle.h"
#include "platform/launch/event_stream.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "telephony/voicemail/general_log.h"

namespace telephony {

namespace fs = std::filesystem;
namespace sync = platform::companionsync;
using platform::Value;
using platform::telephony::TPHVMSyncChange;

namespace {

const platform::log::Handle &log() { return tph_general_log(); }

// The recordings in the folder: path and size of each "amr" file.
template <class F>
void eachRecording(const char *method, F &&visit) {
    std::error_code ec;
    fs::directory_iterator it(platform::paths::resolve(kVoicemailFolder), ec);
    if (ec) {
        log().notice("%s contentsOfDirectoryAtURL error:%s", method, ec.message());
        return;
    }
    for (const auto &entry : it) {
        if (entry.path().extension() != ".amr") continue;
        std::error_code sizeError;
        const auto size = fs::file_size(entry.path(), sizeError);
        if (sizeError) log().notice("%s file attributes error:%s", method, sizeError.message());
        visit(entry.path(), sizeError ? int64_t(0) : static_cast<int64_t>(size), !sizeError);
    }
}

}  // namespace

std::shared_ptr<VoicemailQuibReplication> VoicemailQuibReplication::create(
    std::shared_ptr<TPHMutableVoicemailDb> db, std::shared_ptr<sync::SYService> service,
    std::shared_ptr<SyncServiceRemoteDelegate> delegate) {
    auto r = std::make_shared<VoicemailQuibReplication>();
    r->db_ = std::move(db);
    r->_syncServiceRemoteDelegate = std::move(delegate);
    r->_vmSyncSessionManager = std::make_shared<platform::telephony::TPHVMSyncSessionManager>();
    r->_vmSyncSessionManager->setVmSessionDelegate(r);
    r->_vmSyncServiceQueue =
        platform::dispatch::Queue::createSerial("com.ovrin.vocarra.VoicemailQuibReplication.vmSyncServiceQueue");
    r->_vmSyncServiceQueue->sync([&] { r->loadPending(); });
    if (!service) {
        platform::Error error;
        service = sync::SYService::createWithServiceNamePriorityAsMasterStoreOptions(kVoicemailSyncServiceName, 0,
                                                                                     false, {}, &error);
        if (!service) log().error("%s - cannot create the sync service: %@", "-[VoicemailQuibReplication init]", error);
    }
    r->_vmSyncService = std::move(service);
    if (r->_vmSyncService) {
        r->_vmSyncService->setDelegateQueue(r, r->_vmSyncServiceQueue);
        r->resume();
        // A store begun anew in place of a damaged one holds none of the
        // phone's voicemails: the phone is asked for all of them.
        if (r->db_ && r->db_->setAsideDamagedStore()) r->_vmSyncService->setNeedsResetSync();
        bool pending = false;
        r->_vmSyncServiceQueue->sync([&] { pending = !r->_pendingSyncChanges.empty(); });
        if (pending) r->_vmSyncService->setHasChangesAvailable();
    }
    return r;
}

void VoicemailQuibReplication::resume() {
    platform::Error error;
    if (_vmSyncService && !_vmSyncService->resume(&error))
        log().notice("%s - Error resuming _vmSyncService:%@", "-[VoicemailQuibReplication init]", error);
}

void VoicemailQuibReplication::setSyncServiceRemoteDelegate(std::shared_ptr<SyncServiceRemoteDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    _syncServiceRemoteDelegate = std::move(delegate);
}

std::shared_ptr<SyncServiceRemoteDelegate> VoicemailQuibReplication::syncServiceRemoteDelegate() const {
    std::lock_guard lock(delegateMutex_);
    return _syncServiceRemoteDelegate;
}

void VoicemailQuibReplication::_registerForNotifications() {
    std::weak_ptr<VoicemailQuibReplication> weak = weak_from_this();
    platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream,
                                            platform::dispatch::Queue::main(), [weak](const Value &event) {
                                                if (auto self = weak.lock()) self->handleLaunchEvent(event);
                                            });
    platform::Error error;
    cacheDelete_ = platform::cachedelete::registerService(
        kVoicemailCacheDeleteName,
        [weak](int urgency) -> int64_t {
            auto self = weak.lock();
            return self ? self->purgeableSpace(urgency) : 0;
        },
        [weak](int64_t, int urgency) -> int64_t {
            auto self = weak.lock();
            return self ? self->purge(urgency) : 0;
        },
        &error);
    log().notice("%s - cacheDeleteResult:%d", "-[VoicemailQuibReplication _registerForNotifications]",
                 cacheDelete_ ? 0 : 1);
}

void VoicemailQuibReplication::handleLaunchEvent(const Value &event) {
    const Value *name = event.get("name");
    const std::string text = name && name->isString() ? name->stringValue() : std::string();
    log().notice("Beginning NBX transaction for com.ovrin.ravavud.matching notification named %s", text);
    platform::ipc::Transaction transaction;
    if (text == kVoicemailTrashEvent) {
        log().notice("%s", text);
        db_->deleteAllVoicemailMetaAndBody();
    }
}

int64_t VoicemailQuibReplication::purgeableSpace(int urgency) {
    log().notice("%s - SpaceSweepPurgeableBlock urgency:%d", "-[VoicemailQuibReplication _registerForNotifications]",
                 urgency);
    const int64_t amount = urgency == 3 || urgency == 4 ? _maxReclaimableSpace() : 0;
    log().notice("%s - SpaceSweepPurgeableBlock - %lld", "-[VoicemailQuibReplication _registerForNotifications]",
                 static_cast<long long>(amount));
    return amount;
}

int64_t VoicemailQuibReplication::purge(int urgency) {
    log().notice("%s - SpaceSweepPurgeBlockWithInfo urgency:%d", "-[VoicemailQuibReplication _registerForNotifications]",
                 urgency);
    const int64_t amount = urgency == 3 || urgency == 4 ? _reclaimVoicemailSpaceAndResync() : 0;
    log().notice("%s - SpaceSweepPurgeBlock - %lld", "-[VoicemailQuibReplication _registerForNotifications]",
                 static_cast<long long>(amount));
    return amount;
}

int64_t VoicemailQuibReplication::_maxReclaimableSpace() {
    const char *method = "-[VoicemailQuibReplication _maxReclaimableSpace]";
    log().notice("%s", method);
    int64_t sum = 0;
    eachRecording(method, [&](const fs::path &, int64_t size, bool) { sum += size; });
    return sum;
}

int64_t VoicemailQuibReplication::_reclaimVoicemailSpaceAndResync() {
    const char *method = "-[VoicemailQuibReplication _reclaimVoicemailSpaceAndResync]";
    log().notice("%s", method);
    db_->deleteAllVoicemailMetaAndBody();
    int64_t sum = 0;
    eachRecording(method, [&](const fs::path &path, int64_t size, bool) {
        std::error_code ec;
        if (fs::remove(path, ec))
            sum += size;
        else if (ec)
            log().notice("%s file remove error:%s", method, ec.message());
    });
    if (_vmSyncService) _vmSyncService->setNeedsResetSync();
    return sum;
}

bool VoicemailQuibReplication::serviceStartSessionError(const std::shared_ptr<sync::SYService> &service,
                                                        const std::shared_ptr<sync::SYSession> &session,
                                                        platform::Error *) {
    const char *method = "-[VoicemailQuibReplication service:startSession:error:]";
    log().notice("%s", method);
    log().notice("service: %s", service ? service->name() : std::string());
    log().notice("session: %@", session);
    log().notice("session.state: %ld", static_cast<long>(session->state()));
    session->setDelegate(_vmSyncSessionManager);
    session->setSerializer(_vmSyncSessionManager);
    session->setTargetQueue(_vmSyncServiceQueue);
    session->setOptions({{platform::relay::RLYSendMessageOptionAllowCloudDeliveryKey, Value(true)}});
    if (session->isSending()) {
        log().notice("%s - _pendingSyncChanges:%zu", method, _pendingSyncChanges.size());
        _currentSyncChanges.clear();
        for (const Value &change : _pendingSyncChanges) {
            _currentSyncChanges.push_back(change);
            const Value *item = change.get(kSyncChangeItemKey);
            const Value *type = change.get(kSyncChangeTypeKey);
            auto record = TPHVoicemail::voicemailWithMessage(item ? *item : Value());
            _vmSyncSessionManager->enqueueVoicemailsWithChangeType(
                {record}, static_cast<sync::SYChangeType>(type ? type->intValue() : sync::SYChangeTypeUpdate));
        }
    }
    return true;
}

void VoicemailQuibReplication::serviceDidPairDevice(const std::shared_ptr<sync::SYService> &) {
    platform::Error error;
    if (_vmSyncService && !_vmSyncService->resume(&error))
        log().notice("%s - Error resuming _vmSyncService:%@", "-[VoicemailQuibReplication serviceDidPairDevice:]",
                     error);
}

void VoicemailQuibReplication::syncSessionApplyChangesCompletion(
    const std::shared_ptr<sync::SYSession> &, const std::vector<std::shared_ptr<TPHVMSyncChange>> &changes,
    sync::SYApplyCompletion completion) {
    log().notice("%s", "-[VoicemailQuibReplication syncSession:applyChanges:completion:]");
    platform::ipc::Transaction transaction;
    auto delegate = syncServiceRemoteDelegate();
    bool ok = delegate != nullptr;
    for (const auto &change : changes) {
        if (!delegate || !change->voicemail()) continue;
        switch (change->changeType()) {
            case sync::SYChangeTypeAdd: ok = delegate->syncSessionVoicemailAdded(change->voicemail()) && ok; break;
            case sync::SYChangeTypeUpdate: ok = delegate->syncSessionVoicemailUpdated(change->voicemail()) && ok; break;
            case sync::SYChangeTypeDelete: ok = delegate->syncSessionVoicemailDeleted(change->voicemail()) && ok; break;
            default: break;
        }
    }
    if (ok) return completion(true, std::nullopt);
    // The phone sends the batch again; what was written already stays as it is.
    completion(false, platform::Error::make(sync::SYErrorDomain, sync::SYErrorApplyFailed,
                                            "the voicemail store could not write the batch"));
}

void VoicemailQuibReplication::syncSessionDidEndWithError(const std::shared_ptr<sync::SYSession> &session,
                                                          const std::optional<platform::Error> &error) {
    const char *method = "-[VoicemailQuibReplication syncSession:didEndWithError:]";
    log().notice("%s - error:%s", method, error ? error->description() : std::string("(null)"));
    if (session->wasCancelled() && session->isSending()) {
        log().notice("%s - calling setHasChangesAvailable session.wasCancelled", method);
        if (_vmSyncService) _vmSyncService->setHasChangesAvailable();
    } else if (!error && session->isSending()) {
        for (const Value &done : _currentSyncChanges) {
            log().notice("%s - success; removing from _pendingSyncChanges", method);
            std::erase(_pendingSyncChanges, done);
        }
        _currentSyncChanges.clear();
        savePendingOnQueue();
    }
    log().notice("%s - done; _pendingSyncChanges:%zu", method, _pendingSyncChanges.size());
}

bool VoicemailQuibReplication::syncSessionResetDataStoreWithError(const std::shared_ptr<sync::SYSession> &,
                                                                  platform::Error *) {
    log().notice("%s", "-[VoicemailQuibReplication syncSession:resetDataStoreWithError:]");
    if (auto delegate = syncServiceRemoteDelegate()) delegate->syncSessionAllObjectsDeleted();
    return true;
}

void VoicemailQuibReplication::appendPending(const TPHVoicemail &record, int64_t type) {
    auto self = shared_from_this();
    Value change(Value::Dictionary{{kSyncChangeItemKey, record.asNbxObject()}, {kSyncChangeTypeKey, Value(type)}});
    _vmSyncServiceQueue->async([self, change] {
        self->_pendingSyncChanges.push_back(change);
        self->savePendingOnQueue();
        if (self->_vmSyncService) self->_vmSyncService->setHasChangesAvailable();
    });
}

void VoicemailQuibReplication::updateVoicemail(const TPHVoicemail &record) {
    appendPending(record, sync::SYChangeTypeUpdate);
}

void VoicemailQuibReplication::deleteVoicemail(const TPHVoicemail &record) {
    appendPending(record, sync::SYChangeTypeDelete);
}

Value::Array VoicemailQuibReplication::pendingSyncChanges() const {
    Value::Array out;
    _vmSyncServiceQueue->sync([&] { out = _pendingSyncChanges; });
    return out;
}

void VoicemailQuibReplication::savePendingOnQueue() {
    const std::string file = platform::paths::resolve(kVoicemailPendingChangesPath);
    std::error_code ec;
    if (_pendingSyncChanges.empty()) {
        fs::remove(file, ec);
        return;
    }
    fs::create_directories(fs::path(file).parent_path(), ec);
    platform::Error error;
    if (!platform::plist::writeFileAtomically(file, Value(_pendingSyncChanges), platform::plist::Format::Binary,
                                              &error, 0600))
        log().error("cannot keep the pending voicemail changes: %@", error);
}

void VoicemailQuibReplication::loadPending() {
    const std::string file = platform::paths::resolve(kVoicemailPendingChangesPath);
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    auto stored = platform::plist::readFile(file);
    if (!stored || !stored->asArray()) {
        log().error("the pending voicemail changes are unreadable; they are dropped");
        return;
    }
    for (const Value &change : *stored->asArray()) {
        const Value *item = change.get(kSyncChangeItemKey);
        const Value *type = change.get(kSyncChangeTypeKey);
        if (!item || !item->isDictionary() || !type || !type->isNumber()) continue;
        const int64_t t = type->intValue();
        if (t != sync::SYChangeTypeUpdate && t != sync::SYChangeTypeDelete) continue;
        _pendingSyncChanges.push_back(change);
    }
}

void TPHVoicemailNotifier::processMeta(const TPHVoicemail &record) {
    if (!(record.flags & platform::telephony::kVoicemailFlagDataAvailable)) return;
    if (record.dataPath.empty() || ::access(platform::paths::resolve(record.dataPath).c_str(), R_OK) != 0) return;
    if (auto d = delegate_.lock()) d->voicemailNotifierSendNotice(*this);
}

}  // namespace telephony
