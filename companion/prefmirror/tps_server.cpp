#include "companion/prefmirror/tps_server.h"

#include <cmath>

#include "companion/prefmirror/tps_file_restore.h"
#include "companion/prefmirror/tps_keyed_archiver_util.h"
#include "companion/prefmirror/tps_managed_configuration.h"
#include "companion/prefmirror/tps_send.h"
#include "platform/archive/url_object.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/check_in.h"
#include "platform/launch/event_stream.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/proxy/connection.h"
#include "platform/relay/relay_constants.h"
#include "platform/runtime/boxes.h"

namespace companion {

using platform::Error;
using platform::Value;
using platform::dispatch::Queue;
using platform::runtime::Id;
using platform::runtime::QFArray;
using platform::runtime::QFString;
using KeySet = std::set<std::string>;

namespace {

// The longest key a client may name; the count is the manager's bound.
constexpr size_t kTPSMaxKeyLength = 1024;

std::string describeKeys(const KeySet &keys) {
    std::string out = "{(";
    for (const auto &k : keys) out += (out.size() > 2 ? ", " : "") + k;
    return out + ")}";
}

std::optional<std::string> textOf(const std::shared_ptr<QFString> &s) {
    if (!s) return std::nullopt;
    return s->string();
}

// The keys of a call; none when an element is no string, or there are too
// many or too long ones.
std::optional<KeySet> keysOf(const std::shared_ptr<QFArray> &array) {
    KeySet keys;
    if (!array) return keys;
    if (array->count() > platform::prefs::kTPSMaxKeysPerCall) return std::nullopt;
    for (const auto &object : array->objects()) {
        auto key = std::dynamic_pointer_cast<QFString>(object);
        if (!key || key->string().size() > kTPSMaxKeyLength) return std::nullopt;
        keys.insert(key->string());
    }
    return keys;
}

}  // namespace

// The object a client's connection calls: it checks the caller and the
// arguments where the call arrives and hands the work to the server.
class TPSServerConnection : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TPSServerConnection, platform::runtime::QFObject)

    TPSServerConnection() = default;
    explicit TPSServerConnection(std::weak_ptr<TPSServer> server) : server_(std::move(server)) {}

    void synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        std::shared_ptr<QFString> domainObject, std::shared_ptr<QFArray> keysObject,
        std::shared_ptr<QFString> containerObject, std::shared_ptr<QFString> groupObject, bool cloudEnabled) {
        const auto domain = textOf(domainObject), container = textOf(containerObject), group = textOf(groupObject);
        const auto keys = keysOf(keysObject);
        TPSServer::log().notice("domain: (%@); keys: (%@); container: (%@); appGroupContainer: (%@); cloudEnabled: (%d)",
                                domain.value_or("(null)"), keys ? describeKeys(*keys) : std::string("(refused)"),
                                container.value_or("(null)"), group.value_or("(null)"), int(cloudEnabled));
        if (!callerIsEntitled()) return;
        if (!domain || !keys || keys->empty()) {
            TPSServer::log().error("Domain (%@) should not be nil, and keys (%@) should not be nil or empty.",
                                   domain.value_or("(null)"), keys ? describeKeys(*keys) : std::string("(null)"));
            return;
        }
        if (group && !container) {
            TPSServer::log().error("Container should not be nil when specifing an app group container (%@) for "
                                   "domain (%@) and keys (%@).",
                                   *group, *domain, describeKeys(*keys));
            return;
        }
        auto server = server_.lock();
        if (!server) return;
        std::weak_ptr<TPSServer> weak = server;
        server->workQueue()->async([weak, domain = *domain, keys = *keys, container, group, cloudEnabled] {
            if (auto self = weak.lock())
                self->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(domain, keys, container,
                                                                                              group, cloudEnabled);
        });
    }

    void backupUserDefaultsDomainKeysContainer(std::shared_ptr<QFString> domainObject,
                                               std::shared_ptr<QFArray> keysObject,
                                               std::shared_ptr<QFString> containerObject) {
        const auto domain = textOf(domainObject), container = textOf(containerObject);
        const auto keys = keysOf(keysObject);
        TPSServer::log().notice("domain: (%@); keys: (%@); container: (%@)", domain.value_or("(null)"),
                                keys ? describeKeys(*keys) : std::string("(refused)"), container.value_or("(null)"));
        if (!callerIsEntitled()) return;
        if (!domain || !keys || keys->empty()) {
            TPSServer::log().error("Domain (%@) should not be nil, and keys (%@) should not be nil or empty.",
                                   domain.value_or("(null)"), keys ? describeKeys(*keys) : std::string("(null)"));
            return;
        }
        auto server = server_.lock();
        if (!server) return;
        std::weak_ptr<TPSServer> weak = server;
        server->workQueue()->async([weak, domain = *domain, keys = *keys, container] {
            if (auto self = weak.lock()) self->backupUserDefaultsDomainKeysContainer(domain, keys, container);
        });
    }

    void backupFileAtPathWithCompletionHandler(std::shared_ptr<QFString> pathObject,
                                               std::function<void(bool)> completion) {
        const auto path = textOf(pathObject);
        TPSServer::log().notice("filePath: (%@); completionHandler: (%p)", path.value_or("(null)"),
                                completion ? static_cast<const void *>(&completion) : nullptr);
        auto server = server_.lock();
        if (!callerIsEntitled() || !server) {
            if (completion) completion(false);
            return;
        }
        std::weak_ptr<TPSServer> weak = server;
        server->workQueue()->async([weak, path, completion] {
            auto self = weak.lock();
            const bool sent = self && self->backupFileAtPath(path.value_or(""));
            if (completion) completion(sent);
        });
    }

  private:
    // Asked at each call, so a peer that exec'd since is caught.
    static bool callerIsEntitled() {
        auto connection = platform::proxy::Connection::current();
        if (connection && connection->hasEntitlement(platform::prefs::kTPSClientEntitlement)) return true;
        TPSServer::log().error("Connection (%@) lacks the entitlement (%@); request dropped",
                               connection ? connection->description() : std::string("(null)"),
                               std::string(platform::prefs::kTPSClientEntitlement));
        return false;
    }

    std::weak_ptr<TPSServer> server_;
};

PLATFORM_RUNTIME_REGISTER(TPSServerConnection) {
    c.method<&TPSServerConnection::synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled>(
        platform::prefs::kTPSSynchronizeSelector);
    c.method<&TPSServerConnection::backupUserDefaultsDomainKeysContainer>(
        platform::prefs::kTPSBackupUserDefaultsSelector);
    c.method<&TPSServerConnection::backupFileAtPathWithCompletionHandler>(platform::prefs::kTPSBackupFileSelector);
}

bool TPSSettingsDeclareContainerForDomain(const TPSSettings &settings, const std::string &domain,
                                          const std::string &container,
                                          const std::optional<std::string> &appGroupContainer) {
    auto found = settings.syncedUserDefaults().find(domain);
    if (found == settings.syncedUserDefaults().end()) return false;
    auto declares = [&](const std::shared_ptr<UserDefaultsKey> &entry) {
        return entry && entry->container == container && entry->appGroupContainer == appGroupContainer;
    };
    for (const auto &[name, entry] : found->second->keys)
        if (declares(entry)) return true;
    for (const auto &[name, entry] : found->second->keyPrefixes)
        if (declares(entry)) return true;
    return false;
}

const platform::log::Handle &TPSServer::log() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "server");
    return *h;
}

std::shared_ptr<TPSServer> TPSServer::create(Options options) {
    auto server = std::shared_ptr<TPSServer>(new TPSServer());
    if (!server->start(std::move(options))) return nullptr;
    return server;
}

TPSServer::~TPSServer() {
    if (purgeTimer_) purgeTimer_->cancel();
    if (nbxListener_) nbxListener_->invalidate();
    std::vector<std::weak_ptr<platform::proxy::Connection>> clients;
    {
        std::lock_guard lock(clientsMutex_);
        clients.swap(clients_);
    }
    for (const auto &weak : clients)
        if (auto connection = weak.lock()) connection->invalidate();
}

bool TPSServer::start(Options options) {
    log().notice("settingmirrord launching");
    workQueue_ = Queue::createSerial(kTPSWorkQueueLabel);
    unlockedSinceBoot_ = std::move(options.unlockedSinceBoot);
    std::weak_ptr<TPSServer> weak = shared_from_this();
    bool started = true;
    workQueue_->sync([&] {
        deviceRegistry_ = options.deviceRegistry ? options.deviceRegistry : TPSDeviceRegistry::create();
        deviceRegistry_->startMonitoringPairingEventsWithQueue(workQueue_);
        if (options.settingsDirectory)
            settings_.loadSettingsBundlesFromDirectory(*options.settingsDirectory);
        else
            settings_.loadSettingsBundles();
        database_ = TPSDatabase::createWithPath(deviceRegistry_->databasePath());

        TPSOutgoing::Environment out;
        out.settings = &settings_;
        out.database = database_;
        out.unlockedSinceBoot = [weak] {
            auto self = weak.lock();
            return self ? self->unlockedSinceBoot() : -1;
        };
        out.cacheDirectory = [weak]() -> std::optional<std::string> {
            auto self = weak.lock();
            return self ? self->deviceRegistry_->perQuibCacheDirectoryPath() : std::nullopt;
        };
        out.send = [weak](const platform::Bytes &payload, int64_t type, const std::optional<std::string> &queueOne,
                          std::string *identifier, bool cloudEnabled) -> std::optional<Error> {
            auto self = weak.lock();
            if (!self) return Error::make("com.ovrin.tikoprefsync", 1, "the server is gone");
            return self->sendMessageDataMessageTypeQueueOneIdentifierIdentifierCloudEnabled(payload, type, queueOne,
                                                                                            identifier, cloudEnabled);
        };
        out.sendResource = [weak](const std::string &file, const Value &metadata, const std::string &queueOne,
                                  std::string *identifier) -> std::optional<Error> {
            auto self = weak.lock();
            if (!self) return Error::make("com.ovrin.tikoprefsync", 1, "the server is gone");
            return self->sendResourceMetadataQueueOneIdentifierIdentifier(file, metadata, queueOne, identifier);
        };
        out.armPurgeTimer = [weak](int64_t delayNs, int64_t leewayNs) {
            if (auto self = weak.lock()) self->armPurgeTimer(delayNs, leewayNs);
        };
        out.purgeRetryDelay = [] { return purgeRetryDelay(); };
        outgoing_ = std::make_unique<TPSOutgoing>(std::move(out));

        TPSIncomingValues::Environment in;
        in.settings = &settings_;
        in.database = database_;
        in.unlockedSinceBoot = [weak] {
            auto self = weak.lock();
            return self ? self->unlockedSinceBoot() : -1;
        };
        in.cacheDirectory = [weak]() -> std::optional<std::string> {
            auto self = weak.lock();
            return self ? self->deviceRegistry_->perQuibCacheDirectoryPath() : std::nullopt;
        };
        in.post = [](const std::string &name) { platform::notify::post(name); };
        incoming_ = std::make_unique<TPSIncomingValues>(std::move(in));

        if (options.listen) {
            std::shared_ptr<platform::ipc::Listener> ipcListener = options.ipcListener;
            if (!ipcListener) {
                Error error;
                auto source = platform::launch::ServiceListener::create(platform::prefs::kTPSServiceName, nullptr,
                                                                        &error);
                if (!source) {
                    log().fault("Cannot listen on %@: %@", std::string(platform::prefs::kTPSServiceName),
                                error.localizedDescription());
                    started = false;
                    return;
                }
                ipcListener = source->listener();
            }
            nbxListener_ = platform::proxy::Listener::createWithIpcListener(std::move(ipcListener));
            nbxListener_->setDelegate(weak);
        }

        rlyService_ = std::move(options.relay);
        if (!rlyService_) {
            Error error;
            auto service = platform::relay::RLYService::createWithService(kTPSRelayServiceName, &error);
            if (!service) {
                log().fault("Cannot open the relay service %@: %@", std::string(kTPSRelayServiceName),
                            error.localizedDescription());
                started = false;
                return;
            }
            rlyService_ = std::make_shared<TPSRelayServicePort>(std::move(service));
        }
        for (uint16_t type : {uint16_t(kTPSWireTypeUserDefaults), uint16_t(kTPSWireTypeDuvidorOroriruvorude),
                              uint16_t(kTPSWireTypeUserDefaultsBackup)})
            rlyService_->setProtobufActionForIncomingRequestsOfType(
                [weak](const std::shared_ptr<platform::relay::RLYProtobuf> &protobuf) {
                    if (auto self = weak.lock(); self && protobuf) self->handleProtobuf(protobuf);
                },
                type);
        if (nbxListener_) nbxListener_->resume();
        rlyService_->addDelegateQueue(shared_from_this(), workQueue_);
        if (options.launchEvents)
            platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream, workQueue_,
                                                    [weak](const Value &event) {
                                                        if (auto self = weak.lock()) self->handleLaunchEvent(event);
                                                    });
        checkIfShouldPerformFirstLaunchIntoNewBuildTasks();
        workQueue_->after(options.startupPassDelay, [weak] {
            auto self = weak.lock();
            if (!self) return;
            // Started again after the first unlock, the daemon hears no
            // notification of it: what was held back before it is applied
            // now (with the resend pass), not at the next boot's.
            if (!self->firstUnlockTasksDone_ && self->unlockedSinceBoot() == 1) self->performFirstUnlockTasks();
            else self->resendMessagesForMessageID(std::nullopt);
            self->checkPairedDeviceChangedVersion();
        });
    });
    return started;
}

int TPSServer::unlockedSinceBoot() const {
    if (unlockedSinceBoot_) return unlockedSinceBoot_();
    if (platform::keystore::deviceLockState() < 0) return -1;
    return platform::keystore::deviceHasBeenUnlockedSinceBoot() ? 1 : 0;
}

// Sending.

std::optional<Error> TPSServer::sendMessageDataMessageTypeQueueOneIdentifierIdentifierUrgentPriorityOverrideCloudEnabled(
    const platform::Bytes &data, int64_t type, const std::optional<std::string> &queueOneIdentifier,
    std::string *identifier, bool urgentPriorityOverride, bool cloudEnabled) {
    platform::relay::RLYProtobuf protobuf(data, static_cast<uint16_t>(type), false);
    const Value options =
        TPSSendOptionsForMessageType(type, maxSendTimeout(), queueOneIdentifier, urgentPriorityOverride, cloudEnabled);
    const Value::Dictionary *dictionary = options.asDictionary();
    std::string sentIdentifier;
    Error error;
    const bool ok = rlyService_ && dictionary &&
                    rlyService_->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                        protobuf, {platform::relay::RLYDefaultPairedDevice},
                        TPSPriorityForMessageType(type, urgentPriorityOverride), *dictionary,
                        identifier ? &sentIdentifier : nullptr, &error);
    if (ok) {
        log().notice("Successfully sent message with identifier: (%@)", identifier ? sentIdentifier : "n/a");
        if (identifier) *identifier = sentIdentifier;
        return std::nullopt;
    }
    if (!rlyService_) error = Error::make("com.ovrin.tikoprefsync", 1, "no relay service");
    log().error("Failed sending message with error: (%@)", error.description());
    return error;
}

std::optional<Error> TPSServer::sendMessageDataMessageTypeQueueOneIdentifierIdentifierCloudEnabled(
    const platform::Bytes &data, int64_t type, const std::optional<std::string> &queueOneIdentifier,
    std::string *identifier, bool cloudEnabled) {
    return sendMessageDataMessageTypeQueueOneIdentifierIdentifierUrgentPriorityOverrideCloudEnabled(
        data, type, queueOneIdentifier, identifier, false, cloudEnabled);
}

std::optional<Error> TPSServer::sendResourceMetadataQueueOneIdentifierIdentifier(const std::string &file,
                                                                               const Value &metadata,
                                                                               const std::string &queueOneIdentifier,
                                                                               std::string *identifier) {
    const Value options = TPSResourceSendOptions(maxSendTimeout(), queueOneIdentifier);
    const Value::Dictionary *dictionary = options.asDictionary();
    Error error;
    const bool ok = rlyService_ && dictionary &&
                    rlyService_->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
                        file, metadata, {platform::relay::RLYDefaultPairedDevice}, kTPSResourcePriority, *dictionary,
                        identifier, &error);
    if (ok) return std::nullopt;
    if (!rlyService_) error = Error::make("com.ovrin.tikoprefsync", 1, "no relay service");
    return error;
}

void TPSServer::resendMessagesForMessageID(const std::optional<std::string> &messageID) {
    outgoing_->resendMessagesForMessageID(messageID);
}

void TPSServer::armPurgeTimer(int64_t delayNs, int64_t leewayNs) {
    // One timer: a failure while one is armed moves it.
    if (!purgeTimer_) {
        std::weak_ptr<TPSServer> weak = shared_from_this();
        purgeTimer_ = platform::dispatch::TimerSource::create(workQueue_, [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->purgeTimer_) self->purgeTimer_->cancel();
            self->purgeTimer_.reset();
            self->outgoing_->purgeTimerFired();
        });
        purgeTimer_->schedule(std::chrono::nanoseconds(delayNs), std::nullopt, std::chrono::nanoseconds(leewayNs));
        purgeTimer_->resume();
        return;
    }
    purgeTimer_->schedule(std::chrono::nanoseconds(delayNs), std::nullopt, std::chrono::nanoseconds(leewayNs));
}

// Settings of the daemon's own domain, read afresh.

double TPSServer::maxSendTimeout() {
    platform::prefs::synchronize(platform::prefs::kTikoPreferencesSyncDomain);
    const Value value = platform::prefs::copyValue(platform::prefs::kTikoPreferencesSyncDomain, "MessageSendTimeout");
    const double seconds = value.realValue(0);
    if (!value.isNumber() || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > platform::relay::RLYMaxMessageTimeout)
        return platform::relay::RLYMaxMessageTimeout;
    return std::floor(seconds);
}

int64_t TPSServer::purgeRetryDelay() {
    constexpr int64_t kDefaultSeconds = 300;
    // A day at most, so the count of nanoseconds cannot overflow.
    constexpr int64_t kLongestSeconds = 24 * 3600;
    platform::prefs::synchronize(platform::prefs::kTikoPreferencesSyncDomain);
    const Value value = platform::prefs::copyValue(platform::prefs::kTikoPreferencesSyncDomain, "PurgeRetryDelay");
    int64_t seconds = kDefaultSeconds;
    if (value.isNumber()) {
        const double given = value.realValue(kDefaultSeconds);
        if (std::isfinite(given)) seconds = static_cast<int64_t>(std::clamp(given, 0.0, double(kLongestSeconds)));
    }
    return seconds * 1'000'000'000;
}

std::string TPSServer::systemBuildVersion() {
    static const std::string version = platform::devicefacts::stringAnswer("BuildVersion").value_or("");
    return version;
}

bool TPSServer::hasPerformedInitialSync() {
    if (!deviceRegistry_->isPaired()) return false;
    auto accessor = deviceRegistry_->domainAccessor();
    if (!accessor) return false;
    accessor->synchronize();
    return accessor->boolForKey(platform::prefs::kTPSInitialSyncKey);
}

// The work of the IPC calls.

void TPSServer::synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
    const std::string &domain, const KeySet &keys, const std::optional<std::string> &container,
    const std::optional<std::string> &appGroupContainer, bool cloudEnabled) {
    // A client may name only a container that a bundle gives this domain, so
    // no caller has another app's container read and sent.
    if (container && !TPSSettingsDeclareContainerForDomain(settings_, domain, *container, appGroupContainer)) {
        log().error("Container (%@) and app group container (%@) are not declared for domain (%@); request dropped",
                    *container, appGroupContainer.value_or("(null)"), domain);
        return;
    }
    outgoing_->mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(domain, keys, container,
                                                                                  appGroupContainer, cloudEnabled);
}

void TPSServer::backupUserDefaultsDomainKeysContainer(const std::string &domain, const KeySet &keys,
                                                      const std::optional<std::string> &container) {
    outgoing_->sendSettingsBackupInDomainKeysContainerIsInitialSync(domain, keys, container, false);
}

bool TPSServer::backupFileAtPath(const std::string &path) { return outgoing_->backupFileAtPath(path); }

void TPSServer::handleFileBackupMessageResourceURL(const Value &content, const std::string &resourcePath) {
    TPSFileBackupMsg message;
    if (!content.isData() || !message.readFromData(*content.asData())) {
        log().error("Could not parse incoming data");
        return;
    }
    auto url = platform::runtime::cast<platform::archive::QFURL>(TPSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(
        {platform::archive::QFURL::runtimeClass()}, message.fileURL()));
    log().notice("Handling file backup message for path: (%@); Temporary URL: (%@)",
                 url ? url->path() : std::string("(null)"), resourcePath);
    if (!url || !url->isFileURL()) return;
    // The target is checked against the declared files and folders there.
    TPSRestoreBackedUpFile(settings_, url->path(), resourcePath);
}

// Launch events.

void TPSServer::handleLaunchEvent(const Value &event) {
    if (!event.isDictionary()) {
        log().error("Received unexpected non-dictionary type event: (%@)", event.description());
        return;
    }
    const Value *name = event.get("Notification");
    if (!name || !name->asString()) {
        log().error("Received unexepectedly NULL notification");
        return;
    }
    log().notice("Received notification: %s", *name->asString());
    if (*name->asString() == platform::pairing::TRPairedDeviceRegistryPairedDeviceDidChangeVersionNotification)
        checkPairedDeviceChangedVersion();
    else if (*name->asString() == platform::keystore::kFirstUnlockNotification)
        performFirstUnlockTasks();
}

void TPSServer::performFirstUnlockTasks() {
    if (firstUnlockTasksDone_) return;
    const int answer = unlockedSinceBoot();
    if (answer != 1) {
        log().error("Failed checking first unlock state (%d)", answer);
        return;
    }
    firstUnlockTasksDone_ = true;
    incoming_->applyStashedSettingsSyncMessages();
    resendMessagesForMessageID(std::nullopt);
}

void TPSServer::checkIfShouldPerformFirstLaunchIntoNewBuildTasks() {
    auto accessor = deviceRegistry_->domainAccessor();
    if (!accessor) return;
    accessor->synchronize();
    const bool initial = hasPerformedInitialSync();
    const std::string current = systemBuildVersion();
    const auto previous = accessor->stringForKey(kTPSLocalBuildVersionKey);
    if (previous && *previous == current) return;
    if (previous || initial)
        log().notice("Detected local device update; Current build version: (%@); Previous: (%@)", current,
                     previous.value_or("(null)"));
    else
        log().notice("Detected first launch after pairing; Local build version: (%@)", current);
    accessor->setObjectForKey(Value(current), kTPSLocalBuildVersionKey);
    accessor->synchronize();
}

bool TPSServer::checkPairedDeviceChangedVersion() {
    if (!deviceRegistry_->isPaired()) {
        log().notice("Skipping Paired Device Version change check. Not paired.");
        return false;
    }
    if (!hasPerformedInitialSync()) {
        log().notice("Skipping Paired Device Version change check. Has not performed initial sync yet.");
        return false;
    }
    auto device = deviceRegistry_->pairedDevice();
    const Value build = device ? device->valueForProperty(platform::pairing::TRDevicePropertySystemBuildVersion) : Value();
    const std::string current = build.asString() ? *build.asString() : std::string();
    auto accessor = deviceRegistry_->domainAccessor();
    if (!accessor) return false;
    accessor->synchronize();
    const auto last = accessor->stringForKey(kTPSPairedBuildVersionKey);
    log().notice("lastRegisteredPairedDeviceBuildVersion: (%@); pairedDeviceBuildVersion: (%@)",
                 last.value_or("(null)"), current);
    if (last && *last == current) return false;
    outgoing_->startSyncIsInitialSyncSyncType(false, 2);
    accessor->setObjectForKey(Value(current), kTPSPairedBuildVersionKey);
    accessor->synchronize();
    return true;
}

// Relay.

void TPSServer::handleProtobuf(const std::shared_ptr<platform::relay::RLYProtobuf> &protobuf) {
    const auto &context = protobuf->context();
    log().notice("rlyProtobuf: (%p); outgoingResponseIdentifier: (%@)", static_cast<const void *>(protobuf.get()),
                 context ? context->outgoingResponseIdentifier() : std::string("(null)"));
    // Settings, restrictions and restores come only from the wrist's own phone.
    const std::string fromID = context ? context->fromID() : std::string();
    if (!isFromActivePairedDevice(fromID)) {
        log().error("Dropping a message of type (%u) from (%@): not the active paired device",
                    unsigned(protobuf->type()), fromID);
        return;
    }
    const platform::Bytes &data = protobuf->data();
    switch (protobuf->type()) {
        case kTPSWireTypeUserDefaults:
            if (!incoming_->handleUserDefaultsMsgData(data)) log().error("Could not parse incoming data");
            break;
        case kTPSWireTypeDuvidorOroriruvorude:
            if (!TPSManagedConfiguration::handleDuvidorOroriruvorudeMsgData(data))
                log().error("Could not parse incoming data");
            break;
        case kTPSWireTypeUserDefaultsBackup:
            if (!incoming_->handleUserDefaultsBackupMsgData(data)) log().error("Could not parse incoming data");
            break;
        default:
            break;
    }
}

bool TPSServer::isFromActivePairedDevice(const std::string &fromID) const {
    if (!rlyService_ || fromID.empty()) return false;
    for (const auto &device : rlyService_->devices())
        if (device && device->isActive() &&
            fromID == std::string(platform::relay::kRLYDeviceDestinationPrefix) + device->uniqueIDOverride())
            return true;
    return false;
}

void TPSServer::serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                                const std::string &identifier, bool success,
                                                                const std::optional<Error> &error) {
    outgoing_->serviceIdentifierDidSendWithSuccessError(identifier, success, error);
}

void TPSServer::serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &service, const Account &account,
                                                                         const std::string &path, const Value &metadata,
                                                                         const std::string &fromID,
                                                                         const Context &context) {
    log().notice("service: (%@); account: (%@); incomingResourceAtURL: (%@); metadata: (%@); fromID: (%@); "
                 "context: (%@)",
                 service ? service->serviceIdentifier() : std::string("(null)"),
                 account ? account->description() : std::string("(null)"), path, metadata.description(), fromID,
                 context ? context->description() : std::string("(null)"));
    const Value *type = metadata.isDictionary() ? metadata.get("type") : nullptr;
    if (!type) {
        log().error("nil messageType. metadata: (%@)", metadata.description());
        return;
    }
    if (type->isNumber() && type->intValue() == kTPSWireTypeFileBackup) {
        if (!isFromActivePairedDevice(fromID)) {
            log().error("Dropping a file restore from (%@): not the active paired device", fromID);
            return;
        }
        const Value *content = metadata.get("content");
        handleFileBackupMessageResourceURL(content ? *content : Value(), path);
        return;
    }
    log().error("Un-handled message type: (%@)", type->description());
}

bool TPSServer::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                                  const std::shared_ptr<platform::proxy::Connection> &connection) {
    log().notice("listener: (%p); connection: (%p)", static_cast<const void *>(listener.get()),
                 static_cast<const void *>(connection.get()));
    connection->setExportedInterface(platform::prefs::TPSQuibServerInterface());
    connection->setExportedObject(std::make_shared<TPSServerConnection>(weak_from_this()));
    std::weak_ptr<platform::proxy::Connection> weak = connection;
    connection->setInvalidationHandler([weak] {
        log().notice("Connection invalidated: (%p)", static_cast<const void *>(weak.lock().get()));
    });
    connection->setInterruptionHandler(nullptr);
    std::lock_guard lock(clientsMutex_);
    std::erase_if(clients_, [](const std::weak_ptr<platform::proxy::Connection> &c) { return c.expired(); });
    clients_.push_back(weak);
    return true;
}

}  // namespace companion
