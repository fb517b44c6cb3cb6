#include "system/consent/sync_controller.h"

#include "system/consent/message_controller.h"
#include "system/consent/sync_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/archive/keyed_archive.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_errors.h"
#include "platform/runtime/boxes.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"
#include "system/consent/consent_log.h"
#include "system/consent/sync_database.h"

namespace sys {

namespace cs = platform::companionsync;
namespace archive = platform::archive;
namespace runtime = platform::runtime;
using platform::Error;
using platform::Value;

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<CNSDSyncController> g_shared;

Error sync_error(int64_t code, std::string description = {}) {
    if (description.empty()) return Error(kCNSDSyncControllerErrorDomain, code);
    return Error::make(kCNSDSyncControllerErrorDomain, code, std::move(description));
}

// Change objects as the sync service carries them.
class ChangeSerializer : public cs::SYSerializer {
  public:
    std::optional<platform::Bytes> dataFromChange(const std::shared_ptr<cs::SYChange> &change) override {
        return sync_data_from_change(change);
    }
    std::shared_ptr<cs::SYChange> changeFromDataOfType(const platform::Bytes &data, cs::SYChangeType type) override {
        return sync_change_from_data(data, type);
    }
};

const char *yes_no(bool b) { return b ? "Yes" : "No"; }

// The pairing's data folder joined with consentd's own.
std::string storage_root_of(std::string dataStore) {
    while (dataStore.size() > 1 && dataStore.back() == '/') dataStore.pop_back();
    return dataStore.empty() ? std::string() : dataStore + "/" + kConsentdPairingFolder;
}

std::optional<platform::Bytes> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return platform::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Synced before it is renamed into place: a power cut after a save finds
// the saved state or the one before it, never an empty file.
bool write_file_atomically(const std::string &path, const platform::Bytes &data, Error *error) {
    const std::string_view text(reinterpret_cast<const char *>(data.data()), data.size());
    if (platform::paths::writeFileWhole(path, text)) return true;
    const int e = errno;
    if (error) *error = Error::make("com.ovrin.posix", e, std::strerror(e));
    return false;
}

}  // namespace

const char *sync_type_text(uint32_t type) {
    switch (type) {
        case kCNSDSyncTypeNone: return "None";
        case kCNSDSyncTypeReset: return "Reset";
        case kCNSDSyncTypeDelta: return "Delta";
        default: return "<Unknown CNSDSyncType>";
    }
}

const char *sync_result_text(int32_t result) {
    switch (result) {
        case 0: return "Nothing to sync";
        case 1: return "Completed Delta Sync";
        case 2: return "Completed Reset Sync";
        case 3: return "Session Cancelled";
        case 4: return "Session Failed";
        case 5: return "Retry Failure";
        case 6: return "Max Retry Count Reached";
        case 7: return "Shutdown";
        default: return "<Unknown>";
    }
}

const char *sy_change_type_text(int64_t type) {
    switch (type) {
        case cs::SYChangeTypeAdd: return "Addition";
        case cs::SYChangeTypeUpdate: return "Update";
        case cs::SYChangeTypeDelete: return "Deletion";
        default:
            cns_sync_log().info("Unknown SYChangeType: 0x%lx", static_cast<unsigned long>(type));
            return "<Unknown>";
    }
}

bool load_sync_tuning(std::span<const uint8_t> bytes, SyncTuning &tuning) {
    auto value = platform::plist::parse(bytes);
    if (!value || !value->isDictionary()) return false;
    auto take = [&](const char *key, uint64_t &field) {
        auto v = value->get(key);
        if (!v) return;
        if (v->isInt() || v->isUInt()) {
            field = v->asUInt() ? *v->asUInt() : 0;
        } else if (v->isReal()) {
            const double d = v->realValue();
            // A real past the largest count (infinity too) is the largest count.
            field = !(d > 0) ? 0 : d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
        }
    };
    take("maxRetry", tuning.maxRetryCount);
    take("retryInverval", tuning.retryIntervalSecs);
    take("messageTimeout", tuning.sessionPerMessageTimeoutSecs);
    take("eventRetryInverval", tuning.eventRetryIntervalSecs);
    return true;
}

std::optional<platform::Bytes> archive_pended_sync_state(const PendedSyncState &state) {
    runtime::QFDictionary::Entries entries;
    if (state.type == kCNSDSyncTypeDelta) {
        std::vector<runtime::Id> objects(state.changes.begin(), state.changes.end());
        entries["SyncType"] = std::make_shared<runtime::QFString>("Delta");
        entries["SyncChanges"] = std::make_shared<runtime::QFArray>(std::move(objects));
    } else {
        entries["SyncType"] = std::make_shared<runtime::QFString>("Reset");
    }
    return archive::QFKeyedArchiver::archivedDataWithRootObject(
        std::make_shared<runtime::QFDictionary>(std::move(entries)));
}

std::optional<PendedSyncState> unarchive_pended_sync_state(std::span<const uint8_t> bytes, bool *missingType) {
    if (missingType) *missingType = false;
    auto root = archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {runtime::QFDictionary::runtimeClass(), runtime::QFArray::runtimeClass(), runtime::QFString::runtimeClass(),
         CNSDSyncUpdateAccessAction::runtimeClass(), CNSDSyncOverrideAccessAction::runtimeClass()},
        bytes);
    auto dict = runtime::cast<runtime::QFDictionary>(root);
    if (!dict) return std::nullopt;
    PendedSyncState state;
    auto type = runtime::cast<runtime::QFString>(dict->objectForKey("SyncType"));
    if (type && type->string() == "Reset") {
        state.type = kCNSDSyncTypeReset;
        return state;
    }
    if (type && type->string() == "Delta") {
        auto list = runtime::cast<runtime::QFArray>(dict->objectForKey("SyncChanges"));
        if (!list) return state;  // type None: the changes are missing
        for (const auto &object : list->objects()) {
            auto change = runtime::cast<CNSDSyncAccessAction>(object);
            if (!change || (!std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(change) &&
                            !std::dynamic_pointer_cast<CNSDSyncOverrideAccessAction>(change))) {
                return std::nullopt;
            }
            state.changes.push_back(change);
        }
        state.type = kCNSDSyncTypeDelta;
        return state;
    }
    if (missingType) *missingType = true;
    return state;
}

CNSDSyncController::Environment CNSDSyncController::defaultEnvironment() {
    Environment env;
    env.unlockedSinceBoot = [] {
        if (platform::keystore::deviceLockState() < 0) return -1;
        return platform::keystore::deviceHasBeenUnlockedSinceBoot() ? 1 : 0;
    };
    env.makeService = [](Error *error) {
        return cs::SYService::createWithServiceNamePriorityAsMasterStoreOptions(
            kConsentdSyncServiceName, kConsentdSyncServicePriority, false, {}, error);
    };
    auto getRegistry = [] {
        static std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> shared;
        static std::once_flag once;
        std::call_once(once, [] { shared = platform::pairing::TRPairedDeviceRegistry::create(); });
        return shared;
    };
    env.activeDevice = [getRegistry]() -> std::pair<std::string, std::string> {
        auto registry = getRegistry();
        auto device = registry ? registry->getActivePairedDevice() : nullptr;
        if (!device || !device->pairingID()) return {};
        return {device->pairingID()->string(), device->pairingDataStore()};
    };
    env.dataStoreOfPairing = [getRegistry](const std::string &pairingID) mutable -> std::string {
        auto registry = getRegistry();
        auto uuid = Value::Uuid::fromString(pairingID);
        auto device = registry && uuid ? registry->deviceForPairingID(*uuid) : nullptr;
        return device ? device->pairingDataStore() : std::string();
    };
    const char *home = ::getenv("HOME");
    env.home = home ? home : "";
    env.messageController = [] {
        return std::shared_ptr<CNSDMessageController>(CNSDMessageController::sharedMessageControllerForCurrentPlatform());
    };
    return env;
}

std::shared_ptr<CNSDSyncController> CNSDSyncController::sharedSyncController() {
    std::lock_guard lock(g_sharedMutex);
    return g_shared;
}

void CNSDSyncController::setSharedSyncController(std::shared_ptr<CNSDSyncController> controller) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(controller);
}

CNSDSyncController::CNSDSyncController(Private, Environment environment)
    : env_(std::move(environment)),
      queue_(platform::dispatch::Queue::createSerial("CNSDSyncController")),
      syncSessionsQueue_(platform::dispatch::Queue::createSerial("CNSDSyncSessions")) {}

CNSDSyncController::~CNSDSyncController() {
    if (lockToken_ >= 0) platform::notify::cancel(lockToken_);
    if (stateDumpHandle_) platform::statedump::removeHandler(stateDumpHandle_);
    if (retryBlock_) retryBlock_->cancel();
    if (eventRetryBlock_) eventRetryBlock_->cancel();
}

std::shared_ptr<CNSDSyncController> CNSDSyncController::initWithAsyncSyncEngineInitialization(Environment environment) {
    if (!environment.unlockedSinceBoot || !environment.makeService || !environment.activeDevice) return nullptr;
    auto controller = std::make_shared<CNSDSyncController>(Private{}, std::move(environment));
    // The sync version is read once, before anything syncs.
    consentd_sync_get_version();
    controller->isMaster_ = false;
    std::weak_ptr<CNSDSyncController> weak = controller;
    controller->queue_->async([weak] {
        if (auto self = weak.lock()) self->_initializeSyncEngine();
    });
    return controller;
}

void CNSDSyncController::onQueue(std::function<void()> block) {
    if (queue_->isCurrent()) {
        block();
    } else {
        queue_->sync(block);
    }
}

void CNSDSyncController::drain() {
    queue_->sync([] {});
}

bool CNSDSyncController::isSyncingEnabled() {
    bool enabled = false;
    onQueue([&] { enabled = isSyncingEnabled_; });
    return enabled;
}

CNSDSyncController::Snapshot CNSDSyncController::snapshot() {
    Snapshot s;
    onQueue([&] {
        s.syncingEnabled = isSyncingEnabled_;
        s.started = started_;
        s.pendingSyncType = pendingSyncType_;
        s.pendingDeltaChanges = pendingDeltaSyncChanges_.size();
        s.sessionChanges = sessionSyncChanges_.size();
        s.pendingConfirmation = sessionPendingConfirmationSyncChanges_.size();
        s.retryCount = retryCount_;
        s.retryScheduled = retryBlock_ != nullptr;
        s.holdsTransaction = syncTransaction_ != nullptr;
        s.storageRoot = pairedDeviceStorageRoot_;
        s.tuning = tuning_;
        s.results = results_;
    });
    return s;
}

// Start-up.

void CNSDSyncController::_initializeSyncEngine() {
    cns_sync_log().info("Beginning SyncEngine initialization.");
    pendingSyncType_ = kCNSDSyncTypeNone;
    retryCount_ = 0;
    tuning_ = SyncTuning{};
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    stateDumpHandle_ = platform::statedump::addHandler(queue_, [weak]() -> std::optional<platform::Bytes> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        auto data = platform::plist::serialize(Value(self->_statusText()), platform::plist::Format::Binary);
        if (!data) return std::nullopt;
        platform::statedump::StateRecord record;
        record.title = std::string("consentd Sync State (why: Request)").substr(0, 63);
        record.data = std::move(*data);
        return platform::statedump::makeRecord(record);
    });
    const std::string config = env_.home.empty() ? std::string() : env_.home + "/" + kConsentdSyncConfigPath;
    if (!config.empty()) {
        if (auto bytes = read_file(config)) {
            if (load_sync_tuning(*bytes, tuning_)) {
                cns_sync_log().info(
                    "SyncEngine init: Using config file values: maxRetryCount: %llu, retryIntervalSecs: %llu, "
                    "sessionPerMessageTimeoutSecs: %llu, eventRetryIntervalSecs %llu",
                    static_cast<unsigned long long>(tuning_.maxRetryCount),
                    static_cast<unsigned long long>(tuning_.retryIntervalSecs),
                    static_cast<unsigned long long>(tuning_.sessionPerMessageTimeoutSecs),
                    static_cast<unsigned long long>(tuning_.eventRetryIntervalSecs));
            } else {
                tuning_ = SyncTuning{};
                cns_sync_log().info(
                    "SyncEngine init:  found a config file at %s but could not get a plist from it: %s", config,
                    "not a property list dictionary");
            }
        }
    }
    const int status = env_.unlockedSinceBoot();
    if (status < 0) {
        cns_sync_log().error("SyncEngine init: RARUvavazUzozavivArozoRero() returns: %d !!", status);
        return;
    }
    if (status == 0) {
        cns_sync_log().info("SyncEngine init: Device locked; waiting for unlock...");
        _waitForFirstUnlock();
        return;
    }
    cns_sync_log().info("SyncEngine init: deviceUnlocked: %s, unlockStatus: %d", yes_no(true), status);
    cns_sync_log().info("SyncEngine init: proceeding to _initializeSyncEngineAfterDeviceUnlock.");
    _initializeSyncEngineAfterDeviceUnlock();
}

void CNSDSyncController::_waitForFirstUnlock() {
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    platform::notify::registerDispatch(platform::keystore::kLockStatusNotification, &lockToken_, queue_,
                                       [weak](int) {
                                           auto self = weak.lock();
                                           if (!self || self->lockToken_ < 0) return;
                                           const int status = self->env_.unlockedSinceBoot();
                                           cns_sync_log().info("SyncEngine init: deviceUnlocked: %s, unlockStatus: %d",
                                                               yes_no(status > 0), status);
                                           if (status <= 0) return;
                                           cns_sync_log().info(
                                               "SyncEngine init: Device became unlocked, continuing with "
                                               "_initializeSyncEngineAfterDeviceUnlock.");
                                           platform::notify::cancel(self->lockToken_);
                                           self->lockToken_ = -1;
                                           self->_initializeSyncEngineAfterDeviceUnlock();
                                       });
    // An unlock between the first question and the registration.
    const int status = env_.unlockedSinceBoot();
    cns_sync_log().info("SyncEngine init: deviceUnlocked: %s, unlockStatus: %d", yes_no(status > 0), status);
    if (status > 0) {
        platform::notify::cancel(lockToken_);
        lockToken_ = -1;
        cns_sync_log().info("SyncEngine init: Hey! Device is not actually locked.");
        cns_sync_log().info("SyncEngine init: proceeding to _initializeSyncEngineAfterDeviceUnlock.");
        _initializeSyncEngineAfterDeviceUnlock();
    }
}

void CNSDSyncController::_initializeSyncEngineAfterDeviceUnlock() {
    cns_sync_log().info("SyncEngine init after device unlock: isMaster: %s", yes_no(isMaster_));
    auto channel = env_.messageController ? env_.messageController() : nullptr;
    if (!channel) {
        cns_sync_log().error("Failed to allocate CNSDMessageController.");
        return;
    }
    {
        std::lock_guard lock(messageMutex_);
        messageController_ = std::move(channel);
    }
    Error error;
    syncService_ = env_.makeService(&error);
    if (!syncService_) {
        cns_sync_log().error("Failed to allocate SYSyncService.");
        return;
    }
    syncService_->setDefaultPerMessageTimeout(static_cast<double>(tuning_.sessionPerMessageTimeoutSecs));
    syncService_->setDelegateQueue(shared_from_this(), queue_);
    started_ = true;
    auto [pairingID, dataStore] = env_.activeDevice();
    if (!pairingID.empty()) {
        _didReturnToPreviouslyPairedDevice(pairingID, dataStore);
    } else {
        cns_sync_log().info("SyncEngine is initialized; waiting on a device pairing");
    }
}

// Forwarded requests.

std::shared_ptr<CNSDMessageController> CNSDSyncController::messageController() {
    std::lock_guard lock(messageMutex_);
    return messageController_;
}

void CNSDSyncController::setSyncSessionAccessDidUpdateHandler(const std::shared_ptr<CNSDSyncSession> &session,
                                                              AccessDidUpdateHandler handler) {
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    syncSessionsQueue_->async([weak, session, handler] {
        if (auto self = weak.lock()) self->syncSessionsHandlers_[session] = handler;
    });
}

void CNSDSyncController::removeAccessDidUpdateHandlerForSession(const std::shared_ptr<CNSDSyncSession> &session) {
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    syncSessionsQueue_->async([weak, session] {
        if (auto self = weak.lock()) self->syncSessionsHandlers_.erase(session);
    });
}

std::vector<CNSDSyncController::AccessDidUpdateHandler> CNSDSyncController::_syncSessionHandlerForUpdateAccessAction(
    const std::shared_ptr<CNSDSyncUpdateAccessAction> &update) {
    std::vector<AccessDidUpdateHandler> out;
    syncSessionsQueue_->sync([&] {
        for (const auto &[session, handler] : syncSessionsHandlers_) {
            auto request = session->syncRequestAccessAction();
            if (!request) continue;
            cns_sync_log().debug("%s: comparing request:%s to update:%s", "_syncSessionHandlerForUpdateAccessAction",
                                 request->description(), update->description());
            if (request->serviceIdentifier() == update->serviceIdentifier() &&
                request->slaveClientIdentifier() == update->slaveClientIdentifier() &&
                request->clientType() == update->clientType())
                out.push_back(handler);
        }
    });
    return out;
}

void CNSDSyncController::_notifySyncSessionHandlersForUpdateAccessAction(
    const std::vector<AccessDidUpdateHandler> &handlers, const std::shared_ptr<CNSDSyncUpdateAccessAction> &update) {
    for (const auto &handler : handlers) {
        cns_sync_log().debug("%s: Running handler for session matching: %s",
                             "_notifySyncSessionHandlers:forUpdateAccessAction:", update->description());
        handler(update);
    }
}

void CNSDSyncController::_updateDatabaseForUpdateAccessAction(
    int32_t updateType, const std::shared_ptr<CNSDSyncUpdateAccessAction> &update) {
    const auto handlers = _syncSessionHandlerForUpdateAccessAction(update);
    cns_sync_log().info("%s: %s, killClient: %s, handler count: %ld", "_updateDatabase:forUpdateAccessAction:",
                        update->description(), handlers.empty() ? "Yes" : "No", static_cast<long>(handlers.size()));
    // Written before a waiting request is released, so it reads the new row.
    update->updateDatabaseKillClient(updateType, handlers.empty());
    if (!handlers.empty()) _notifySyncSessionHandlersForUpdateAccessAction(handlers, update);
}

// Pairing.

void CNSDSyncController::_didReturnToPreviouslyPairedDevice(const std::string &pairingID,
                                                             const std::string &dataStore) {
    pairingID_ = pairingID;
    pairedDeviceStorageRoot_ = storage_root_of(dataStore);
    if (!pairedDeviceStorageRoot_.empty()) ::mkdir(pairedDeviceStorageRoot_.c_str(), 0755);
    cns_sync_log().info("Returning to a previous device: %s: %s", pairingID_, pairedDeviceStorageRoot_);
    _loadSavedSyncState();
    _postPairingContinuation({});
}

void CNSDSyncController::_didPairToDevice(const std::string &pairingID, const std::string &dataStore) {
    if (pairingID.empty()) {
        cns_sync_log().error("_didPairToDevice: got a nil device; failing.");
        return;
    }
    if (!pairingID_.empty()) {
        if (pairingID_ == pairingID) {
            cns_sync_log().info("did pair to current device.");
            _postPairingContinuation({});
            return;
        }
        cns_sync_log().error(
            "_didPairToDevice: attempt to pair new device (%s) without unpairing the current device (%s).", pairingID,
            pairingID_);
        pairingID_.clear();
        pairedDeviceStorageRoot_.clear();
        return;
    }
    pairingID_ = pairingID;
    pairedDeviceStorageRoot_ = storage_root_of(dataStore);
    if (!pairedDeviceStorageRoot_.empty()) {
        struct stat st{};
        if (::stat(pairedDeviceStorageRoot_.c_str(), &st) != 0) {
            const int e = errno;
            if (e == ENOENT) {
                if (::mkdir(pairedDeviceStorageRoot_.c_str(), 0755) == 0) {
                    cns_sync_log().info("_didPairToDevice: created: %s", pairedDeviceStorageRoot_);
                } else {
                    cns_sync_log().error("_didPairToDevice: failed to mkdir(%s): %d/%s", pairedDeviceStorageRoot_,
                                         errno, std::strerror(errno));
                }
            } else {
                cns_sync_log().error("_didPairToDevice: failed to stat(%s): %d/%s", pairedDeviceStorageRoot_, e,
                                     std::strerror(e));
            }
        }
    }
    cns_sync_log().info("did pair to new device: %s: %s", pairingID_, pairedDeviceStorageRoot_);
    _postPairingContinuation({});
}

void CNSDSyncController::_didUnPairDevice() {
    cns_sync_log().info("_didUnPairDevice: %s", pairedDeviceStorageRoot_);
    if (syncService_ && syncService_->currentSession()) {
        cns_sync_log().error("_didUnPairDevice: there is a current DUVavuvuv session; that's unexpected!");
    }
    pairingID_.clear();
    pairedDeviceStorageRoot_.clear();
    _setSyncingEnabled(false);
}

void CNSDSyncController::_postPairingContinuation(std::vector<std::shared_ptr<CNSDSyncAccessAction>> changes) {
    _setSyncingEnabled(true);
    if (pendingSyncType_ == kCNSDSyncTypeReset) {
        cns_sync_log().info("postPairingContinuation: requesting a ResetSync.");
        _initiateResetSync();
        return;
    }
    if (!changes.empty()) {
        pendingDeltaSyncChanges_.insert(pendingDeltaSyncChanges_.end(), changes.begin(), changes.end());
        pendingSyncType_ = kCNSDSyncTypeDelta;
    }
    if (pendingSyncType_ == kCNSDSyncTypeDelta) {
        cns_sync_log().info("postPairingContinuation: requesting a DeltaSync.");
        _aquireTransaction();
        if (syncService_) syncService_->setHasChangesAvailable();
    } else {
        _sendSyncSessionDidFinishWithResult(kCNSDSyncResultNothingToSync, std::nullopt);
    }
}

void CNSDSyncController::_setSyncingEnabled(bool enabled) {
    if (enabled == isSyncingEnabled_) return;
    isSyncingEnabled_ = enabled;
    if (enabled) {
        cns_sync_log().info("Enabling syncing; isMaster: %s", yes_no(isMaster_));
        Error error;
        if (syncService_ && syncService_->resume(&error)) {
            cns_sync_log().info("Resumed DUVavuvuv");
        } else {
            cns_sync_log().error("failed to resume syncService: %s", error.description());
        }
    } else {
        cns_sync_log().info("Disabling syncing");
        pendingSyncType_ = kCNSDSyncTypeNone;
        retryCount_ = 0;
        if (syncService_) syncService_->suspend();
    }
}

// Pending work.

void CNSDSyncController::_dropAllWork() {
    pendingSyncType_ = kCNSDSyncTypeNone;
    pendingDeltaSyncChanges_.clear();
    sessionSyncChanges_.clear();
    sessionPendingConfirmationSyncChanges_.clear();
}

void CNSDSyncController::_initiateResetSync() {
    _dropAllWork();
    _retrySyncReset();
    _aquireTransaction();
    pendingSyncType_ = kCNSDSyncTypeReset;
    if (syncService_) syncService_->setNeedsResetSync();
    cns_sync_log().info("Requesting a ResetSync");
}

void CNSDSyncController::syncAccessUpdateForServiceIdentifier(const std::string &service,
                                                              const std::string &masterClient,
                                                              const std::string &slaveClient, int32_t clientType,
                                                              uint32_t status, int32_t updateType) {
    auto change = std::make_shared<CNSDSyncUpdateAccessAction>(service, masterClient, slaveClient, clientType);
    change->setUpdateAccessActionStatus(status);
    syncAccessAction(change, updateType);
}

void CNSDSyncController::syncAccessUpdateForServiceIdentifier(const std::string &service, const std::string &client,
                                                              int32_t clientType, uint32_t status,
                                                              int32_t updateType) {
    syncAccessUpdateForServiceIdentifier(service, std::string(), client, clientType, status, updateType);
}

void CNSDSyncController::syncAccessAction(std::shared_ptr<CNSDSyncAccessAction> change, int32_t updateType) {
    if (!change || updateType < kCNSDSyncUpdateTypeAddition || updateType > kCNSDSyncUpdateTypeDeletion) return;
    if (queue_->isCurrent()) {
        _addDeltaSyncChange(std::move(change), updateType);
        return;
    }
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    queue_->async([weak, change, updateType] {
        if (auto self = weak.lock()) self->_addDeltaSyncChange(change, updateType);
    });
}

void CNSDSyncController::_addDeltaSyncChange(std::shared_ptr<CNSDSyncAccessAction> change, int32_t updateType) {
    change->setSyncChangeType(updateType + 1);
    if (pendingSyncType_ == kCNSDSyncTypeReset) {
        cns_sync_log().info("Skipping pending delta sync change (%s) because we have a pending reset sync.",
                            change->description());
        return;
    }
    pendingSyncType_ = kCNSDSyncTypeDelta;
    _aquireTransaction();
    pendingDeltaSyncChanges_.push_back(change);
    cns_sync_log().info("added pendingDeltaSyncChange: %s", change->description());
    if (!batchDeltaChanges_ && syncService_) syncService_->setHasChangesAvailable();
}

void CNSDSyncController::beginBatchingDeltaChanges() {
    onQueue([&] {
        batchDeltaChanges_ = true;
        cns_sync_log().info("Begin batching delta changes.");
    });
}

void CNSDSyncController::endBatchingDeltaChanges() {
    onQueue([&] {
        batchDeltaChanges_ = false;
        if (pendingSyncType_ == kCNSDSyncTypeReset) {
            cns_sync_log().info("Ending delta sync batching when we have a pending reset sync.");
        } else if (pendingSyncType_ == kCNSDSyncTypeDelta) {
            cns_sync_log().info("Ending batching of delta changes; requesting DeltaSync.");
            if (syncService_) syncService_->setHasChangesAvailable();
        } else {
            cns_sync_log().info("Ending batching of changes; nothing to do.");
        }
    });
}

void CNSDSyncController::_aquireTransaction() {
    if (syncTransaction_) return;
    syncTransaction_ = std::make_unique<platform::ipc::Transaction>();
    cns_sync_log().info("_aquire_transaction...");
}

void CNSDSyncController::_releaseTransaction() {
    if (!syncTransaction_) return;
    syncTransaction_.reset();
    cns_sync_log().info("_release_transaction...");
}

// Retries.

void CNSDSyncController::_foldSessionBack(bool reset) {
    if (reset) {
        pendingSyncType_ = kCNSDSyncTypeReset;
        pendingDeltaSyncChanges_.clear();
        sessionSyncChanges_.clear();
        sessionPendingConfirmationSyncChanges_.clear();
        return;
    }
    pendingSyncType_ = kCNSDSyncTypeDelta;
    std::vector<std::shared_ptr<CNSDSyncAccessAction>> folded;
    folded.reserve(sessionPendingConfirmationSyncChanges_.size() + sessionSyncChanges_.size() +
                   pendingDeltaSyncChanges_.size());
    folded.insert(folded.end(), sessionPendingConfirmationSyncChanges_.begin(),
                  sessionPendingConfirmationSyncChanges_.end());
    folded.insert(folded.end(), sessionSyncChanges_.begin(), sessionSyncChanges_.end());
    folded.insert(folded.end(), pendingDeltaSyncChanges_.begin(), pendingDeltaSyncChanges_.end());
    pendingDeltaSyncChanges_ = std::move(folded);
    sessionSyncChanges_.clear();
    sessionPendingConfirmationSyncChanges_.clear();
}

void CNSDSyncController::_retrySyncSession(bool reset) {
    _foldSessionBack(reset);
    const uint64_t count = retryCount_;
    retryCount_ = count + 1;
    _retrySyncCancel();
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    auto block = platform::dispatch::TimerSource::create(queue_, [weak] {
        auto self = weak.lock();
        if (!self || !self->retryBlock_) return;
        cns_sync_log().info("Running retry-block(%p): %llu;", static_cast<const void *>(self->retryBlock_.get()),
                            static_cast<unsigned long long>(self->retryCount_));
        self->retryBlock_->cancel();
        self->retryBlock_.reset();
        self->retryBlockScheduled_ = false;
        self->_retrySyncForPendingState();
    });
    if (!block) {
        cns_sync_log().error("Failed to allocte the retry-block.");
        _sendSyncSessionDidFinishWithResult(kCNSDSyncResultRetryFailure, std::nullopt);
        return;
    }
    retryBlock_ = block;
    cns_sync_log().info("_retrySyncSession(%p): current count: %llu, retryCount: %llu",
                        static_cast<const void *>(block.get()), static_cast<unsigned long long>(count),
                        static_cast<unsigned long long>(retryCount_));
    if (count < tuning_.maxRetryCount) {
        cns_sync_log().info("Will retry sync in %llu seconds with retry-block: %llu (%p)",
                            static_cast<unsigned long long>(tuning_.retryIntervalSecs),
                            static_cast<unsigned long long>(retryCount_), static_cast<const void *>(block.get()));
        block->schedule(platform::dispatch::waitOfSeconds(static_cast<double>(tuning_.retryIntervalSecs)));
        block->resume();
        retryBlockScheduled_ = true;
    } else {
        cns_sync_log().error("Reached maximum retry count (%llu); %llu retry syncs failed; saving state to disk.",
                             static_cast<unsigned long long>(tuning_.maxRetryCount),
                             static_cast<unsigned long long>(count));
        _sendSyncSessionDidFinishWithResult(kCNSDSyncResultMaxRetry, std::nullopt);
    }
}

void CNSDSyncController::_retrySyncForPendingState() {
    _retrySyncCancel();
    cns_sync_log().info("Retry sync for pending state: requesting '%s' sync", sync_type_text(pendingSyncType_));
    if (pendingSyncType_ == kCNSDSyncTypeReset) {
        pendingDeltaSyncChanges_.clear();
        if (syncService_) syncService_->setNeedsResetSync();
        _aquireTransaction();
    } else if (pendingSyncType_ == kCNSDSyncTypeDelta) {
        if (syncService_) syncService_->setHasChangesAvailable();
        _aquireTransaction();
    }
}

void CNSDSyncController::_retrySyncCancel() {
    if (!retryBlock_) return;
    cns_sync_log().info("Cancelling retry-block %p", static_cast<const void *>(retryBlock_.get()));
    retryBlock_->cancel();
    retryBlock_.reset();
    retryBlockScheduled_ = false;
}

void CNSDSyncController::_retrySyncReset() {
    _retrySyncCancel();
    retryCount_ = 0;
    cns_sync_log().info("_retrySyncReset: retryCount: %llu", static_cast<unsigned long long>(retryCount_));
}

void CNSDSyncController::_sendSyncSessionDidFinishWithResult(int32_t result, const std::optional<Error> &error) {
    cns_sync_log().info("Send-Sync Session did finish: %s, error: %s", sync_result_text(result),
                        error ? error->description() : std::string("(null)"));
    results_.push_back(result);
    switch (result) {
        case kCNSDSyncResultCompletedDelta:
        case kCNSDSyncResultCompletedReset: {
            const std::string path = _stateFilePath();
            if (!path.empty()) ::unlink(path.c_str());
            _retrySyncReset();
            _releaseTransaction();
            break;
        }
        case kCNSDSyncResultCancelled: _releaseTransaction(); break;
        case kCNSDSyncResultRetryFailure:
            _dropAllWork();
            _retrySyncReset();
            _releaseTransaction();
            break;
        case kCNSDSyncResultMaxRetry:
            _writeSyncStateAndAllowTermination();
            if (syncService_ && syncService_->targetIsInProximity()) {
                cns_sync_log().error("RetryMaxReached Not retrying sync. Paired device is in proxmitiy.");
            } else {
                cns_sync_log().error(
                    "RetryMaxReached: Not retrying sync. Paired device is NOT in proxmitiy; waiting for it return.");
            }
            break;
        case kCNSDSyncResultShutdown: _writeSyncStateAndAllowTermination(); break;
        default: break;
    }
}

// Saved state.

std::string CNSDSyncController::_stateFilePath() const {
    if (pairedDeviceStorageRoot_.empty()) return {};
    return pairedDeviceStorageRoot_ + "/" + kPendedSyncStateFileName;
}

bool CNSDSyncController::_writeSyncState() {
    if (pendingSyncType_ == kCNSDSyncTypeNone) {
        if (!syncService_ || !syncService_->currentSession()) return true;
        _foldSessionBack(currentSessionIsReset_);
        sessionShouldCancelWhenActive_ = true;
    }
    PendedSyncState state;
    state.type = pendingSyncType_;
    if (state.type == kCNSDSyncTypeDelta) {
        state.changes = pendingDeltaSyncChanges_;
        cns_sync_log().info("Adding %lu pending sync changes to archive.",
                            static_cast<unsigned long>(state.changes.size()));
    } else {
        cns_sync_log().info("Adding Reset sync to archive.");
    }
    auto data = archive_pended_sync_state(state);
    if (!data) {
        cns_sync_log().error("Failed to allocate archive data to write sync state!");
        return false;
    }
    const std::string path = _stateFilePath();
    if (path.empty()) {
        cns_sync_log().info("Skipping the writing sync state... no paired-storage file.");
        return false;
    }
    cns_sync_log().info("Writing sync state to: %s", path);
    Error error;
    if (!write_file_atomically(path, *data, &error)) {
        cns_sync_log().error("Error writing sync state to: %s; error:%s", path, error.description());
        return false;
    }
    cns_sync_log().info("Wrote sync state to: %s", path);
    return true;
}

void CNSDSyncController::_writeSyncStateAndAllowTermination() {
    _writeSyncState();
    _releaseTransaction();
}

void CNSDSyncController::_loadSavedSyncState() {
    const std::string path = _stateFilePath();
    if (path.empty()) return;
    auto bytes = read_file(path);
    if (!bytes) return;
    bool missingType = false;
    auto state = unarchive_pended_sync_state(*bytes, &missingType);
    if (!state) {
        cns_sync_log().error("Failed to unarchive data in: %s", path);
        return;
    }
    if (state->type == kCNSDSyncTypeReset) {
        pendingSyncType_ = kCNSDSyncTypeReset;
        cns_sync_log().info("Unarchived reset sync.");
    } else if (state->type == kCNSDSyncTypeDelta) {
        pendingSyncType_ = kCNSDSyncTypeDelta;
        std::string listed;
        for (const auto &c : state->changes) listed += c->description();
        pendingDeltaSyncChanges_.insert(pendingDeltaSyncChanges_.end(), state->changes.begin(), state->changes.end());
        cns_sync_log().info("Unarchived %lu delta changes: %s", static_cast<unsigned long>(state->changes.size()),
                            listed);
    } else if (missingType) {
        cns_sync_log().error("Sync archive is missing SyncType key: %s, in %s", "(archive)", path);
    } else {
        cns_sync_log().error("Delta sync archive is missing changes in: %s", path);
    }
    if (::unlink(path.c_str()) == 0) cns_sync_log().info("Removed sync state file: %s", path);
}

void CNSDSyncController::_loadSavedStateBesideHeldWork() {
    // The process lived on, so what it holds is still its work: a saved
    // change it still holds (queued, or in a session under way) is not
    // queued twice, and what was queued after the save stays.
    std::vector<platform::Bytes> held;
    for (const auto *list : {&sessionPendingConfirmationSyncChanges_, &sessionSyncChanges_, &pendingDeltaSyncChanges_})
        for (const auto &change : *list)
            if (auto data = sync_data_from_change(change)) held.push_back(std::move(*data));
    std::vector<bool> matched(held.size(), false);
    const uint32_t typeBefore = pendingSyncType_;
    const size_t before = pendingDeltaSyncChanges_.size();
    _loadSavedSyncState();
    for (size_t i = before; i < pendingDeltaSyncChanges_.size();) {
        const auto data = sync_data_from_change(pendingDeltaSyncChanges_[i]);
        size_t j = 0;
        while (j < held.size() && (matched[j] || !data || held[j] != *data)) ++j;
        if (j == held.size()) {
            ++i;
            continue;
        }
        matched[j] = true;
        pendingDeltaSyncChanges_.erase(pendingDeltaSyncChanges_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (pendingSyncType_ == kCNSDSyncTypeDelta && pendingDeltaSyncChanges_.size() == before) pendingSyncType_ = typeBefore;
}

// Proximity, memory pressure, shutdown.

void CNSDSyncController::serviceTargetDeviceProximityChanged(const std::shared_ptr<cs::SYService> &, bool nearby) {
    if (!nearby) {
        cns_sync_log().info("Paired device is now out of proxmity: nothing to do.");
        return;
    }
    if (pendingSyncType_ != kCNSDSyncTypeNone) {
        _aquireTransaction();
        cns_sync_log().info("Paired device is now in proxmity: requesting sync of pending state.");
        _retrySyncForPendingState();
    } else {
        cns_sync_log().info("Paired device is now in proxmity: nothing to sync.");
    }
}

void CNSDSyncController::handleMemoryPressureCritical() {
    onQueue([&] {
        if (eventRetryBlock_) {
            cns_sync_log().info("skipping MemoryPressureCritical...");
            return;
        }
        cns_sync_log().info("handling MemoryPressureCritical...");
        _writeSyncStateAndAllowTermination();
        std::weak_ptr<CNSDSyncController> weak = weak_from_this();
        eventRetryBlock_ = platform::dispatch::TimerSource::create(queue_, [weak] {
            auto self = weak.lock();
            if (!self || !self->eventRetryBlock_) return;
            cns_sync_log().info("EventRetry for MemoryPressureCritical...");
            self->_loadSavedStateBesideHeldWork();
            if (self->pendingSyncType_ == kCNSDSyncTypeReset) {
                cns_sync_log().info("EventRetry for MemoryPressureCritical: requesting a ResetSync.");
                self->_initiateResetSync();
            } else if (self->pendingSyncType_ == kCNSDSyncTypeDelta) {
                cns_sync_log().info("EventRetry for MemoryPressureCritical: requesting a DeltaSync.");
                self->_aquireTransaction();
                if (self->syncService_) self->syncService_->setHasChangesAvailable();
            }
            self->eventRetryBlock_->cancel();
            self->eventRetryBlock_.reset();
        });
        eventRetryBlock_->schedule(platform::dispatch::waitOfSeconds(static_cast<double>(tuning_.eventRetryIntervalSecs)));
        eventRetryBlock_->resume();
    });
}

void CNSDSyncController::willShutdown() {
    onQueue([&] {
        cns_sync_log().notice("Begin willShutdown.");
        _sendSyncSessionDidFinishWithResult(kCNSDSyncResultShutdown, std::nullopt);
    });
}

// Status and test operations.

std::string CNSDSyncController::_statusText() const {
    char line[512];
    std::string out = "Sync Status:\n";
    out += std::string("  syncing enabled: ") + yes_no(isSyncingEnabled_) + "\n";
    out += "  paired storage root " + (pairedDeviceStorageRoot_.empty() ? std::string("<not paired>") : pairedDeviceStorageRoot_) + "\n";
    out += std::string("  proximity: ") + (syncService_ && syncService_->targetIsInProximity() ? "In" : "Not") + "\n";
    std::snprintf(line, sizeof line, "  pendingSync -- type: %s, number of pendingDeltaSyncChanges: %lu, batching: %s\n",
                  sync_type_text(pendingSyncType_), static_cast<unsigned long>(pendingDeltaSyncChanges_.size()),
                  yes_no(batchDeltaChanges_));
    out += line;
    auto session = syncService_ ? syncService_->currentSession() : nullptr;
    std::snprintf(line, sizeof line,
                  "  session -- currentSession: %s, sessionSyncChanges.count: %lu, "
                  "sessionPendingConfirmationSyncChanges.count:  %lu, per-message timeout %llu secs.\n",
                  session ? session->identifier().c_str() : "<None>",
                  static_cast<unsigned long>(sessionSyncChanges_.size()),
                  static_cast<unsigned long>(sessionPendingConfirmationSyncChanges_.size()),
                  static_cast<unsigned long long>(tuning_.sessionPerMessageTimeoutSecs));
    out += line;
    out += std::string("  session -- ShouldCancelWhenActive: ") + yes_no(sessionShouldCancelWhenActive_) + "\n";
    std::snprintf(line, sizeof line, "  retry -- current count: %llu, max count: %llu, interval: %llu secs, retryBlock: %p\n",
                  static_cast<unsigned long long>(retryCount_), static_cast<unsigned long long>(tuning_.maxRetryCount),
                  static_cast<unsigned long long>(tuning_.retryIntervalSecs),
                  static_cast<const void *>(retryBlock_.get()));
    out += line;
    out += std::string("  transaction -- ") + (syncTransaction_ ? "Aquired" : "None") + "\n";
    return out;
}

std::string CNSDSyncController::_syncStatusDescriptionString() {
    std::string text;
    onQueue([&] { text = _statusText(); });
    return text;
}

void CNSDSyncController::testSyncStatus() {
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        cns_sync_log().error("Generating Sync Status state dump.");
        cns_sync_log().notice("%s", self->_statusText());
    });
}

void CNSDSyncController::testSyncSet(const Value &request) {
    onQueue([&] {
        const Value *arg1 = request.get("arg1");
        const std::string *target = arg1 ? arg1->asString() : nullptr;
        if (!target) return;
        const Value *arg2 = request.get("arg2");
        const uint64_t value = arg2 ? arg2->uintValue(0) : 0;
        auto starts = [&](std::string_view name) { return target->compare(0, name.size(), name) == 0; };
        if (starts("maxRetry")) {
            tuning_.maxRetryCount = value;
            cns_sync_log().info("Setting maxRetryCount to %llu", static_cast<unsigned long long>(value));
        } else if (starts("retryInterval")) {
            tuning_.retryIntervalSecs = value;
            cns_sync_log().info("Setting retryIntervalSecs to %llu", static_cast<unsigned long long>(value));
        } else if (starts("messageTimeout")) {
            tuning_.sessionPerMessageTimeoutSecs = value;
            cns_sync_log().info("Setting sessionPerMessageTimeoutSecs to %llu", static_cast<unsigned long long>(value));
        } else if (starts("inProximity")) {
            cns_sync_log().info("Calling targetDeviceProximityChanged:YES");
            serviceTargetDeviceProximityChanged(syncService_, true);
        } else if (starts("outProximity")) {
            cns_sync_log().info("Calling targetDeviceProximityChanged:NO");
            serviceTargetDeviceProximityChanged(syncService_, false);
        } else if (starts("testMaxRetry")) {
            retryTestMaxRetry = true;
            cns_sync_log().info("Setting one-shot retryTestMaxRetry");
        } else {
            cns_sync_log().info("testSyncSet unsupported target: %s", *target);
        }
    });
}

void CNSDSyncController::testMemoryPressureCritical() {
    std::weak_ptr<CNSDSyncController> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        cns_sync_log().info("Testing handleMemoryPressureCritical");
        self->handleMemoryPressureCritical();
    });
}

// Service delegate.

bool CNSDSyncController::serviceStartSessionError(const std::shared_ptr<cs::SYService> &,
                                                  const std::shared_ptr<cs::SYSession> &session, Error *error) {
    const std::string id = session->identifier();
    cns_sync_log().info("DUVavuvuv %s starting VOVizurer:%s, type: %s, direction: %s", isMaster_ ? "Master" : "Slave",
                        id, session->isResetSync() ? "ResetSync" : "DeltaSync",
                        session->isSending() ? "Sending" : "Receiving");
    if (!isSyncingEnabled_) {
        if (pendingSyncType_ != kCNSDSyncTypeNone) {
            cns_sync_log().error("Rejecting new VOVizurer:%s when syncing is not enabled but is expected.", id);
            platform::setError(error, sync_error(CNSDSyncErrorCodeSyncingDisabled));
        } else {
            cns_sync_log().notice("Rejecting new VOVizurer:%s when syncing is not enabled.", id);
        }
        return false;
    }
    if (session->isSending()) sessionShouldCancelWhenActive_ = false;
    if (!session->isSending() && session->isResetSync() && retryBlock_) {
        cns_sync_log().error(
            "Rejecting new VOVizurer:%s ResetSync because we have existing retry state (block: %p); retrying", id,
            static_cast<const void *>(retryBlock_.get()));
        platform::setError(error, sync_error(CNSDSyncErrorCodeSyncNeedToRetrySync));
        _retrySyncForPendingState();
        return false;
    }
    session->setDelegate(shared_from_this());
    // A serializer of its own: a session that holds the controller would
    // keep it (and its service) alive through the service's session.
    session->setSerializer(std::make_shared<ChangeSerializer>());
    session->setTargetQueue(queue_);
    session->setPerMessageTimeout(static_cast<double>(tuning_.sessionPerMessageTimeoutSecs));
    if (session->isSending()) {
        if (!sessionSyncChanges_.empty()) {
            std::string listed;
            for (const auto &c : sessionSyncChanges_) listed += c->description();
            cns_sync_log().error(
                "DUVavuvuv starting Sending VOVizurer:%s: expected self.sessionSyncChanges to be empty but it has "
                "these changes: %s",
                id, listed);
            sessionSyncChanges_.clear();
        }
        if (session->isResetSync()) {
            // Only the master sends resets; the phone is the master here.
            cns_sync_log().error("Rejecting new VOVizurer:%s because a Sending ResetSync is requested on slave.", id);
            platform::setError(error, sync_error(CNSDSyncErrorCodeSlaveSendingReset));
            return false;
        }
        cns_sync_log().info("DUVavuvuv starting VOVizurer:%s: with %lu delta sync changes", id,
                            static_cast<unsigned long>(pendingDeltaSyncChanges_.size()));
        sessionSyncChanges_ = std::move(pendingDeltaSyncChanges_);
        pendingDeltaSyncChanges_.clear();
        pendingSyncType_ = kCNSDSyncTypeNone;
        currentSessionIsReset_ = false;
    } else {
        _aquireTransaction();
    }
    return true;
}

void CNSDSyncController::serviceSessionEndedError(const std::shared_ptr<cs::SYService> &,
                                                  const std::shared_ptr<cs::SYSession> &session,
                                                  const std::optional<Error> &error) {
    const std::string id = session->identifier();
    switch (session->state()) {
        case cs::SYSessionState::Failed: {
            const Error e = error.value_or(Error());
            if (e.domain() == platform::relay::RLYErrorDomain && e.code() == 23) {
                cns_sync_log().error("DUVavuvuv sessionEnded:%s with %s timeout error", id, "RLY");
            } else if (e.domain() == cs::SYErrorDomain && e.code() == cs::SYErrorTimeout) {
                cns_sync_log().error("DUVavuvuv sessionEnded:%s with %s timeout error", id, cs::SYErrorDomain);
            } else if (e.domain() == cs::SYErrorDomain && e.code() == cs::SYErrorLostCollision) {
                cns_sync_log().error("DUVavuvuv sessionEnded:%s with SYErrorLostCollisionTest error.", id);
            } else if (e.domain() == kCNSDSyncControllerErrorDomain &&
                       e.code() == CNSDSyncErrorCodeSyncNeedToRetrySync) {
                cns_sync_log().error("DUVavuvuv sessionEnded:%s with CNSDSyncErrorCodeSyncNeedToRetrySync error.", id);
            } else {
                cns_sync_log().fault("DUVavuvuv sessionEnded:%s with error: %s; %s", id, e.localizedDescription(),
                                     e.description());
            }
            if (session->isSending()) _retrySyncSession(session->isResetSync());
            break;
        }
        case cs::SYSessionState::Cancelled:
            if (sessionShouldCancelWhenActive_) {
                cns_sync_log().info("VOVizurer:%s was cancelled by us.", id);
                sessionShouldCancelWhenActive_ = false;
            } else {
                cns_sync_log().info("VOVizurer:%s was unexpectedly cancelled. Will retry.", id);
                _sendSyncSessionDidFinishWithResult(kCNSDSyncResultCancelled, std::nullopt);
                if (session->isSending()) _retrySyncSession(session->isResetSync());
            }
            break;
        case cs::SYSessionState::Finished:
            cns_sync_log().info("DUVavuvuv sessionEnded:%s sync completed.", id);
            if (session->isSending()) {
                _sendSyncSessionDidFinishWithResult(
                    session->isResetSync() ? kCNSDSyncResultCompletedReset : kCNSDSyncResultCompletedDelta,
                    std::nullopt);
            } else {
                _releaseTransaction();
                if (retryBlock_) {
                    cns_sync_log().info("After receive-session completed: retrying pending state.");
                    _retrySyncForPendingState();
                }
            }
            break;
        default:
            cns_sync_log().error("DUVavuvuv sessionEnded:%s: unexpected session state  %ld.", id,
                                 static_cast<long>(session->state()));
            break;
    }
}

void CNSDSyncController::serviceEncounteredErrorContext(const std::shared_ptr<cs::SYService> &, const Error &error,
                                                        const Value &context) {
    cns_sync_log().error("DUVavuvuv enountered error: %s; context: %s", error.description(), context.description());
}

std::shared_ptr<cs::SYSession> CNSDSyncController::serviceWillPreferSessionOverSession(
    const std::shared_ptr<cs::SYService> &service, const std::shared_ptr<cs::SYSession> &incoming,
    const std::shared_ptr<cs::SYSession> &current) {
    cns_sync_log().info("Will prefer session:%s over this session: %s", incoming ? incoming->identifier() : "(null)",
                        current ? current->identifier() : "(null)");
    if (current && incoming && current->isSending() && service && service->currentSession() == current &&
        !incoming->isSending()) {
        _retrySyncSession(current->isResetSync());
        return incoming;
    }
    return nullptr;
}

void CNSDSyncController::serviceWillSwitchFromPairingIDToPairingID(const std::shared_ptr<cs::SYService> &,
                                                                   const std::string &from, const std::string &to) {
    cns_sync_log().info("DUVavuvuv willSwitchFromPairingID:%s toParingID:%s", from, to);
    if (!from.empty()) _didUnPairDevice();
}

void CNSDSyncController::serviceDidSwitchFromPairingIDToPairingID(const std::shared_ptr<cs::SYService> &,
                                                                  const std::string &from, const std::string &to) {
    cns_sync_log().info("DUVavuvuv didSwitchFromPairingID:%s toParingID:%s", from, to);
    if (to.empty()) return;
    const std::string store = env_.dataStoreOfPairing ? env_.dataStoreOfPairing(to) : std::string();
    _didPairToDevice(to, store);
}

// Session delegate.

int64_t CNSDSyncController::syncSessionEnqueueChangesError(const std::shared_ptr<cs::SYSession> &session,
                                                           const cs::SYEnqueue &enqueue, Error *error) {
    const std::string id = session->identifier();
    if (sessionShouldCancelWhenActive_) {
        cns_sync_log().notice("Cancelling an active VOVizurer:%s in enqueueChanges", id);
        return cs::SYChangeEnqueueCancel;
    }
    if (retryTestMaxRetry) {
        retryTestMaxRetry = false;
        retryCount_ = tuning_.maxRetryCount;
        cns_sync_log().error("Cancelling new VOVizurer:%s because we are testing maxRetry handling.", id);
        platform::setError(error, sync_error(CNSDSyncErrorCodeTestingMaxRetry, "Testing maxRetry handling."));
        return cs::SYChangeEnqueueCancel;
    }
    const auto snapshot = sessionSyncChanges_;
    cns_sync_log().info("VOVizurer:%s; enqueuing %lu changes.", id, static_cast<unsigned long>(snapshot.size()));
    for (const auto &change : snapshot) {
        if (!enqueue(change)) {
            cns_sync_log().info("VOVizurer:%s; unable to enqueue a change; have %lu left", id,
                                static_cast<unsigned long>(sessionSyncChanges_.size()));
            return cs::SYChangeEnqueueMore;
        }
        if (!sessionSyncChanges_.empty()) sessionSyncChanges_.erase(sessionSyncChanges_.begin());
        sessionPendingConfirmationSyncChanges_.push_back(change);
    }
    return cs::SYChangeEnqueueDone;
}

void CNSDSyncController::syncSessionApplyChangesCompletion(const std::shared_ptr<cs::SYSession> &session,
                                                           const std::vector<std::shared_ptr<cs::SYChange>> &changes,
                                                           cs::SYApplyCompletion completion) {
    cns_sync_log().info("VOVizurer:%s; applying %lu changes", session->identifier(),
                        static_cast<unsigned long>(changes.size()));
    const std::optional<Error> noted = applyReceivedChanges(changes);
    completion(!noted, noted);
}

std::optional<Error> CNSDSyncController::applyReceivedChanges(const std::vector<std::shared_ptr<cs::SYChange>> &changes) {
    std::optional<Error> noted;
    // The installed wrist apps are looked up once for the whole batch.
    WristAppsOfBatch batch;
    for (const auto &change : changes) {
        const int64_t type = change ? static_cast<int64_t>(change->changeType()) : 0;
        const int32_t updateType = static_cast<int32_t>(type - 1);
        const char *typeText = sy_change_type_text(type);
        if (auto update = std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(change)) {
            cns_sync_log().info("applying change: update access: %s -> %s", typeText, update->description());
            _updateDatabaseForUpdateAccessAction(updateType, update);
        } else if (auto override_ = std::dynamic_pointer_cast<CNSDSyncOverrideAccessAction>(change)) {
            cns_sync_log().info("applying change: override access: %s -> %s", typeText, override_->description());
            override_->updateDatabaseKillClient(updateType, true);
        } else if (auto other = std::dynamic_pointer_cast<CNSDSyncAccessAction>(change)) {
            cns_sync_log().error("applying change: %s: Unexpected subclass: %s", typeText, other->className());
            noted = sync_error(CNSDSyncErrorCodeUnexpectedChange);
        } else {
            const cs::SYChange *raw = change.get();
            cns_sync_log().error("applying change: %s: Unexpected object of class: %s", typeText,
                                 raw ? typeid(*raw).name() : "(null)");
            noted = sync_error(CNSDSyncErrorCodeUnexpectedChange);
        }
    }
    return noted;
}

bool CNSDSyncController::syncSessionResetDataStoreWithError(const std::shared_ptr<cs::SYSession> &session,
                                                            Error *error) {
    if (isMaster_) {
        cns_sync_log().error("VOVizurer:%s; resetDataStoreForSyncSession: called for master", session->identifier());
        platform::setError(error, sync_error(CNSDSyncErrorCodeMasterReset));
        return false;
    }
    cns_sync_log().info("VOVizurer:%s; resetDataStoreForSyncSession: called for slave", session->identifier());
    consentd_slave_sync_delete_all_synced_state();
    return true;
}

void CNSDSyncController::syncSessionDidEndWithError(const std::shared_ptr<cs::SYSession> &session,
                                                    const std::optional<Error> &error) {
    cns_sync_log().error("VOVizurer:%s; ended with error: %s", session->identifier(),
                         error ? error->description() : std::string("<none>"));
    if (!error) sessionPendingConfirmationSyncChanges_.clear();
}

void CNSDSyncController::syncSessionSuccessfullySynced(const std::shared_ptr<cs::SYSession> &session,
                                                       const std::vector<std::shared_ptr<cs::SYChange>> &changes) {
    cns_sync_log().info("VOVizurer:%s; successfullySynced: %lu changes", session->identifier(),
                        static_cast<unsigned long>(changes.size()));
}

// Serializer.

std::optional<platform::Bytes> CNSDSyncController::dataFromChange(const std::shared_ptr<cs::SYChange> &change) {
    return sync_data_from_change(change);
}

std::shared_ptr<cs::SYChange> CNSDSyncController::changeFromDataOfType(const platform::Bytes &data,
                                                                       cs::SYChangeType type) {
    return sync_change_from_data(data, type);
}

}  // namespace sys
