#include "telephony/calllog/rly_sync.h"

#include <algorithm>
#include <cstdlib>

#include "platform/analytics/analytics.h"
#include "platform/callhistory/call_history.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/event_stream.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_types.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/merge_transactions.h"

namespace telephony {

namespace ch = platform::callhistory;
namespace relay = platform::relay;
using platform::Value;

namespace {

void reportFailure(const char *event, int64_t code) {
    platform::analytics::sendEvent(event, Value(Value::Dictionary{{"code", code}}));
}

const platform::log::Handle &transmissionLog() {
    static const platform::log::Handle handle("com.ovrin.telephony.transmission", "callhistory");
    return handle;
}

class RelayServiceAdapter : public CHRelayService {
  public:
    explicit RelayServiceAdapter(std::shared_ptr<relay::RLYService> service) : service_(std::move(service)) {}
    void addDelegateQueue(const std::shared_ptr<relay::RLYServiceDelegate> &delegate,
                          std::shared_ptr<platform::dispatch::Queue> queue) override {
        service_->addDelegateQueue(delegate, std::move(queue));
    }
    void removeDelegate(const std::shared_ptr<relay::RLYServiceDelegate> &delegate) override {
        service_->removeDelegate(delegate);
    }
    Devices devices() override { return service_->devices(); }
    std::shared_ptr<relay::RLYDevice> deviceForFromID(const std::string &fromID) override {
        return service_->deviceForFromID(fromID);
    }
    bool sendMessage(const Value &message, const std::string &destination, int64_t priority, std::string *identifier,
                     platform::Error *error) override {
        return service_->sendMessageToDestinationsPriorityOptionsIdentifierError(message, {destination}, priority, {},
                                                                                 identifier, error);
    }
    bool sendResource(const std::string &path, const std::string &destination, int64_t priority,
                      std::string *identifier, platform::Error *error) override {
        return service_->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
            path, Value(), {destination}, priority, {}, identifier, error);
    }

  private:
    std::shared_ptr<relay::RLYService> service_;
};

}  // namespace

std::shared_ptr<CHRelayService> CHRelayService::createWithService(const std::string &name, platform::Error *error) {
    auto service = relay::RLYService::createWithService(name, error);
    if (!service) return nullptr;
    return std::make_shared<RelayServiceAdapter>(std::move(service));
}

const char *CHRlyConfigurationName(int32_t configuration) {
    switch (configuration) {
    case kRlyDisabled: return "kRlyDisabled";
    case kRlyEnabledServer: return "kRlyEnabledServer";
    case kRlyEnabledClient: return "kRlyEnabledClient";
    default: return "(unknown)";
    }
}

int32_t CHRlyConfigurationFromText(const std::string &text) {
    if (text == "RLYServer") return kRlyEnabledServer;
    if (text == "RLYClient") return kRlyEnabledClient;
    return kRlyDisabled;
}

// ---- The peer ----

CHRLYPeerDevice::CHRLYPeerDevice(std::shared_ptr<relay::RLYDevice> device,
                                 std::shared_ptr<CHPairedSyncCoordinator> coordinator, int32_t configuration)
    : CHSynchronizedLoggable("RLYPeerDevice"),
      device_(std::move(device)),
      configuration_(configuration),
      coordinator_(std::move(coordinator)) {
    status_ = device_->isNearby() ? kCHRlyStatusAvailable : kCHRlyStatusUnavailable;
    txLog_ = TransactionLog::initWithFileNameWithDescription(device_->uniqueIDOverride(), "TransactionLog-RLY");
}

void CHRLYPeerDevice::sendTransactionsWithService(const TransactionList &transactions, CHRelayService &service) {
    if (status_ != kCHRlyStatusAvailable) {
        logHandle().debug("Queueing transactions for device %s until status(%s) is available", identifier(),
                          CHRlyStatusName(status_));
        txLog_->append(transactions);
        return;
    }
    if (pendingTransactions_) {
        logHandle().debug("Queueing transactions for device %s until previous send has completed", identifier());
        txLog_->append(transactions);
        return;
    }
    logHandle().debug("Device %s status is %s", identifier(), CHRlyStatusName(status_));
    pendingTransactions_ = transactions;
    pendingFromLog_ = false;
    Value message(Value::Dictionary{{kProtobufTransactionsKey, CHMessageFromTransactions(transactions)->data()},
                                    {kConfigurationKey, int64_t{configuration_}}});
    if (!sendMessageWithService(message, service)) requeuePending();
}

bool CHRLYPeerDevice::sendMessageWithService(const Value &message, CHRelayService &service) {
    std::string identifier;
    platform::Error error;
    bool sent = service.sendMessage(message, relay::RLYCopyIDForDevice(*device_), relay::RLYMessagePriorityUrgent,
                                    &identifier, &error);
    if (sent) {
        transmissionLog().info("Transmit over RLY");
        logHandle().notice("Sent message to %s with identifier %s", this->identifier(), identifier);
        sendIdentifier_ = identifier;
    } else {
        logHandle().error("Error sending to %s: %s", this->identifier(), error.description());
        sendIdentifier_.reset();
    }
    return sent;
}

void CHRLYPeerDevice::requeuePending() {
    if (!pendingTransactions_) return;
    if (pendingFromLog_) {
        // Still in the log, unconfirmed: read again from its start next time.
        txLog_->readTransactionsProcessed(0);
    } else if (!txLog_->prepend(*pendingTransactions_)) {
        // Out of order, but not lost.
        txLog_->append(*pendingTransactions_);
    }
    pendingTransactions_.reset();
    pendingFromLog_ = false;
}

void CHRLYPeerDevice::flushTransactionsWithService(CHRelayService &service) {
    if (status_ != kCHRlyStatusAvailable) {
        logHandle().notice("Delaying flush for device %s until we are available (%s)", identifier(),
                           CHRlyStatusName(status_));
        return;
    }
    if (pendingTransactions_) {
        logHandle().notice("Delaying flush for device %s until previous send has completed", identifier());
        return;
    }
    TransactionList transactions = txLog_->getTransactions();
    if (transactions.empty()) {
        logHandle().notice("No transactions to flush for device %s", identifier());
        return;
    }
    logHandle().notice("Flushing %lu transactions for device %s", static_cast<unsigned long>(transactions.size()),
                       identifier());
    // The log keeps them until the relay has delivered them.
    pendingTransactions_ = transactions;
    pendingFromLog_ = true;
    Value message(Value::Dictionary{{kProtobufTransactionsKey, CHMessageFromTransactions(transactions)->data()},
                                    {kConfigurationKey, int64_t{configuration_}}});
    if (!sendMessageWithService(message, service)) requeuePending();
}

void CHRLYPeerDevice::serviceAccountIdentifierDidSendWithSuccessError(CHRelayService &service,
                                                                      const std::string &identifier, bool,
                                                                      const std::optional<platform::Error> &error) {
    if (!sendIdentifier_ || *sendIdentifier_ != identifier) return;
    sendIdentifier_.reset();
    if (status_ == kCHRlyStatusBootstrap) {
        if (error) {
            coordinator_->syncFailedWithError(error);
            logHandle().notice("Sending bootstrap data store to device %s failed: %s", this->identifier(),
                               error->description());
            reportFailure(kCHBootstrapFailureEvent, error->code());
            // Not left half-way: the next reunion or initial sync tries again.
            status_ = kCHRlyStatusUnavailable;
            removeTemporaryBootstrapDataStore();
            nbxTransaction_.reset();
            return;
        }
        coordinator_->syncComplete();
        status_ = kCHRlyStatusAvailable;
        logHandle().notice("Device %s bootstrapped successfully, changing status to %s", this->identifier(),
                           CHRlyStatusName(status_));
        flushTransactionsWithService(service);
        removeTemporaryBootstrapDataStore();
        nbxTransaction_.reset();
        return;
    }
    if (error) {
        logHandle().notice("Sending %lu transactions to device %s failed: %s",
                           static_cast<unsigned long>(pendingTransactions_ ? pendingTransactions_->size() : 0),
                           this->identifier(), error->description());
        requeuePending();
        return;
    }
    logHandle().debug("Successfully sent %lu transactions to device %s with identifier %s",
                      static_cast<unsigned long>(pendingTransactions_ ? pendingTransactions_->size() : 0),
                      this->identifier(), identifier);
    if (pendingFromLog_ && pendingTransactions_)
        txLog_->readTransactionsProcessed(static_cast<uint32_t>(pendingTransactions_->size()));
    pendingTransactions_.reset();
    pendingFromLog_ = false;
    flushTransactionsWithService(service);
}

void CHRLYPeerDevice::sendBootstrapDataStoreWithService(CHRelayService &service) {
    nbxTransaction_ = std::make_unique<platform::ipc::Transaction>();
    if (!_sendBootstrapDataStoreWithService(service)) nbxTransaction_.reset();
}

std::optional<std::string> CHRLYPeerDevice::bootstrapCopyLocation() const {
    uint8_t errorByte = 0;
    auto location = ch::CallHistoryDBManager::dataStoreLocation(&errorByte);
    if (!location) {
        logHandle().error("Could not get data store location: %hhu", errorByte);
        return std::nullopt;
    }
    return *location + "." + device_->uniqueIDOverride();
}

bool CHRLYPeerDevice::_sendBootstrapDataStoreWithService(CHRelayService &service) {
    if (configuration_ != kRlyEnabledServer) {
        logHandle().error("Client attempted to send bootstrap datastore to device %s", identifier());
        coordinator_->syncFailedWithError(std::nullopt);
        return false;
    }
    auto location = ch::CallHistoryDBManager::dataStoreLocation();
    auto copy = bootstrapCopyLocation();
    if (!location || !copy) {
        coordinator_->syncFailedWithError(std::nullopt);
        return false;
    }
    logHandle().debug("Sending bootstrap database %s to %s", *location, identifier());
    if (!ch::CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(*copy, *location)) {
        logHandle().notice("Failed to copy data store from %s to %s", *location, *copy);
        coordinator_->syncFailedWithError(std::nullopt);
        return false;
    }
    if (platform::keystore::setProtectionClassOfPath(*copy, platform::keystore::kProtectionClassC) != 0)
        logHandle().notice("Unable to make database at location: %s class C data protected", *copy);
    if (!downgradeDatabaseAtLocation(*copy)) {
        logHandle().error("Could not migrate temporary data store %s to schema version %ld", *copy,
                          getDatabaseVersionToDowngrateTo());
        reportFailure(kCHDatabaseMigrationFailureEvent, 0);
        removeTemporaryBootstrapDataStore();
        coordinator_->syncFailedWithError(std::nullopt);
        return false;
    }
    // The bootstrap's identifier takes the place of a message in flight,
    // whose result would no longer be heard: its batch goes back to the
    // log and out after the bootstrap, not held back for good.
    if (pendingTransactions_) requeuePending();
    status_ = kCHRlyStatusBootstrap;
    std::string identifier;
    platform::Error error;
    if (service.sendResource(*copy, relay::RLYCopyIDForDevice(*device_), relay::RLYMessagePriorityDefault, &identifier,
                             &error)) {
        sendIdentifier_ = identifier;
        logHandle().notice("Sent bootstrap database successfully to %s with identifier: %s", this->identifier(),
                           identifier);
        transmissionLog().info("Transmit over RLY");
        return true;
    }
    status_ = kCHRlyStatusUnavailable;
    logHandle().error("Failed to send bootstrap database: %s", error.description());
    reportFailure(kCHBootstrapFailureEvent, error.code());
    removeTemporaryBootstrapDataStore();
    coordinator_->syncFailedWithError(error);
    return false;
}

long CHRLYPeerDevice::getDatabaseVersionToDowngrateTo() const {
    const std::string &version = device_->productVersion();
    if (version.empty()) {
        logHandle().error("Unable to query quib software version");
        return ch::kCHDatabaseVersionQuibBefore3;
    }
    logHandle().notice("Quib has software version: %s", version);
    int major = std::atoi(version.substr(0, version.find('.')).c_str());
    logHandle().notice("Quib has major software version: %d", major);
    return major < 3 ? ch::kCHDatabaseVersionQuibBefore3 : ch::kCHDatabaseVersionQuib3AndLater;
}

bool CHRLYPeerDevice::downgradeDatabaseAtLocation(const std::string &path) {
    long version = getDatabaseVersionToDowngrateTo();
    logHandle().notice("Downgrading database to version: %ld", version);
    if (ch::CallHistoryDBManager::downgradeDatabaseAtLocationToVersion(path, version) != 0) return false;
    logHandle().notice("Migrated temporary data store to schema version %ld", version);
    return true;
}

void CHRLYPeerDevice::removeTemporaryBootstrapDataStore() {
    if (auto copy = bootstrapCopyLocation()) ch::CallHistoryDBManager::destroyDataStoreAtURL(*copy);
}

// ---- The service delegate ----

CHRLYServiceDelegate::CHRLYServiceDelegate(std::shared_ptr<ch::CallHistoryDBClientHandle> database,
                                           std::shared_ptr<CHRelayService> service)
    : CHSynchronizedLoggable("RLYService"), service_(std::move(service)), database_(std::move(database)) {}

std::shared_ptr<CHRLYServiceDelegate> CHRLYServiceDelegate::initWithDatabase(
    std::shared_ptr<ch::CallHistoryDBClientHandle> database, std::shared_ptr<CHRelayService> service) {
    if (!service) {
        platform::Error error;
        service = CHRelayService::createWithService(kCallHistorySyncServiceName, &error);
        if (!service) {
            platform::log::Handle(ch::kCallHistoryLogSubsystem, "RLYService")
                .error("Could not create the relay service %s: %s", kCallHistorySyncServiceName, error.description());
            return nullptr;
        }
    }
    std::shared_ptr<CHRLYServiceDelegate> self(new CHRLYServiceDelegate(std::move(database), std::move(service)));
    self->logHandle().debug("Creating service with identifier %s", kCallHistorySyncServiceName);
    self->readConfiguration();
    self->coordinator_ = std::make_shared<CHPairedSyncCoordinator>(self.get());
    // Launch events of the stream need a handler to be taken; they carry nothing for the sync.
    platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream,
                                            platform::dispatch::Queue::main(), [](const Value &) {});
    self->setupBootstrappedDevices();
    std::weak_ptr<CHRLYServiceDelegate> weak = self;
    self->executeSync([weak] {
        auto s = weak.lock();
        s->logHandle().debug("Querying for initial device list");
        for (const auto &device : s->service_->devices()) {
            if (!device->isDefaultPairedDevice()) {
                s->logHandle().debug("Skipping device (not default-paired) name(%s) id(%s)", device->name(),
                                     device->uniqueIDOverride());
                continue;
            }
            s->addPeer(device);
        }
        s->logHandle().notice("Found %lu initial devices", static_cast<unsigned long>(s->peers_.size()));
        s->logPeers();
        s->checkForBootstrapDeviceChanges();
        // A peer near at start gets what its log kept from an earlier run:
        // no change of the device list may come to send it.
        for (auto &[id, peer] : s->peers_) peer->flushTransactionsWithService(*s->service_);
    });
    self->service_->addDelegateQueue(self, self->queue());
    return self;
}

CHRLYServiceDelegate::~CHRLYServiceDelegate() = default;

void CHRLYServiceDelegate::invalidate() {
    service_->removeDelegate(shared_from_this());
    executeSync([] {});
}

void CHRLYServiceDelegate::readConfiguration() {
    Value stored = platform::prefs::copyValue(kCallLedgerMirrorPreferencesDomain, kRLYConfigurationKey);
    const std::string text = stored.isNull() ? "RLYClient" : stored.stringValue();
    configuration_ = CHRlyConfigurationFromText(text);
    if (configuration_ == kRlyDisabled && text != "RLYDisabled")
        logHandle().notice("Unknown %s configuration value (%s), assuming disabled!", kRLYConfigurationKey, text);
    logHandle().notice("Current RLY Configuration: %s", CHRlyConfigurationName(configuration_));
}

std::shared_ptr<CHRLYPeerDevice> CHRLYServiceDelegate::addPeer(const std::shared_ptr<relay::RLYDevice> &device) {
    auto peer = std::make_shared<CHRLYPeerDevice>(device, coordinator_, configuration_);
    peers_[device->uniqueIDOverride()] = peer;
    return peer;
}

void CHRLYServiceDelegate::logPeers() {
    for (const auto &[id, peer] : peers_) {
        const auto &d = *peer->device();
        logHandle().notice("id(%s) name(%s) modelIdentifier(%s) isDefaultPairedDevice(%d) nearby(%s)", id, d.name(),
                           d.modelIdentifier(), d.isDefaultPairedDevice() ? 1 : 0, d.isNearby() ? "yes" : "no");
    }
}

void CHRLYServiceDelegate::update(const TransactionList &transactions) {
    std::weak_ptr<CHRLYServiceDelegate> weak = shared_from_this();
    execute([weak, transactions] {
        auto self = weak.lock();
        if (!self || self->configuration_ == kRlyDisabled) return;
        if (self->peers_.empty()) {
            self->logHandle().debug("No connected devices, nothing to send to!");
            return;
        }
        for (auto &[id, peer] : self->peers_) peer->sendTransactionsWithService(transactions, *self->service_);
    });
}

void CHRLYServiceDelegate::setupBootstrappedDevices() {
    if (configuration_ != kRlyEnabledServer) return;
    Value stored = platform::prefs::copyValue(kCallLedgerMirrorPreferencesDomain, persistedDeviceListKey());
    bootstrapped_.clear();
    if (const auto *array = stored.asArray())
        for (const auto &id : *array)
            if (id.isString()) bootstrapped_.push_back(id.stringValue());
    logHandle().notice("Initial set of bootstrapped uuids %lu", static_cast<unsigned long>(bootstrapped_.size()));
    if (!stored.asArray()) logHandle().debug("no device uuids");
    for (const auto &id : bootstrapped_) logHandle().debug("%s", id);
}

void CHRLYServiceDelegate::rememberBootstrappedDevices(const std::vector<std::string> &identifiers) {
    logHandle().debug("Remembering %lu bootstrapped devices", static_cast<unsigned long>(identifiers.size()));
    bootstrapped_ = identifiers;
    Value::Array array(identifiers.begin(), identifiers.end());
    platform::prefs::setValue(kCallLedgerMirrorPreferencesDomain, persistedDeviceListKey(), Value(std::move(array)));
    platform::prefs::synchronize(kCallLedgerMirrorPreferencesDomain);
}

void CHRLYServiceDelegate::checkForBootstrapDeviceChanges() {
    if (configuration_ != kRlyEnabledServer) return;
    std::vector<std::string> list;
    for (auto &[id, peer] : peers_) {
        if (std::find(bootstrapped_.begin(), bootstrapped_.end(), id) != bootstrapped_.end()) {
            list.push_back(id);
            logHandle().debug("Already sent bootstrap data store device(%s) to name(%s) model(%s)", id,
                              peer->device()->name(), peer->device()->modelIdentifier());
        } else if (coordinator_->isSessionActive()) {
            logHandle().notice("Paired Sync Coordinator already requested a full sync, starting sync now");
            list.push_back(id);
            peer->sendBootstrapDataStoreWithService(*service_);
        } else {
            logHandle().notice("Delaying bootstrapping of device %s until Paired Sync Coordinator starts", id);
        }
    }
    rememberBootstrappedDevices(list);
}

void CHRLYServiceDelegate::startInitialSync() {
    executeSync([&] {
        logHandle().notice("Starting initial sync");
        if (configuration_ != kRlyEnabledServer) return;
        std::vector<std::string> list;
        for (auto &[id, peer] : peers_) {
            const auto &d = *peer->device();
            if (std::find(bootstrapped_.begin(), bootstrapped_.end(), id) != bootstrapped_.end()) {
                list.push_back(id);
            } else if (d.isNearby()) {
                logHandle().notice("New bootstrapped device detected! name(%s) model(%s) id(%s)", d.name(),
                                   d.modelIdentifier(), id);
                list.push_back(id);
                peer->sendBootstrapDataStoreWithService(*service_);
            } else {
                logHandle().notice("Device(%s) name(%s) model(%s) is not nearby, skipping", id, d.name(),
                                   d.modelIdentifier());
            }
        }
        rememberBootstrappedDevices(list);
    });
}

void CHRLYServiceDelegate::startReunionSync() {
    executeSync([&] {
        logHandle().notice("Starting reunion sync");
        std::vector<std::string> list;
        for (auto &[id, peer] : peers_) {
            if (!peer->device()->isNearby()) continue;
            logHandle().notice("Initiating reunion sync with %s", id);
            list.push_back(id);
            peer->setStatus(kCHRlyStatusAvailable);
            peer->flushTransactionsWithService(*service_);
        }
        rememberBootstrappedDevices(list);
        coordinator_->syncComplete();
    });
}

void CHRLYServiceDelegate::devicesChangedShouldRemoveUnregisteredDevices(const Devices &devices, bool remove) {
    auto listed = [&](const std::string &id) {
        return std::any_of(devices.begin(), devices.end(), [&](const auto &d) { return d->uniqueIDOverride() == id; });
    };
    std::vector<std::string> gone;
    for (auto &[id, peer] : peers_) {
        if (listed(id)) continue;
        if (remove) {
            gone.push_back(id);
            logHandle().notice("Device %s unregistered, removing from bootstrap list", id);
        } else {
            peer->setStatus(kCHRlyStatusUnavailable);
            logHandle().notice("Device %s disappeared, set status to %s", id, CHRlyStatusName(peer->status()));
        }
    }
    for (const auto &id : gone) peers_.erase(id);
    for (const auto &device : devices) {
        const std::string id = device->uniqueIDOverride();
        if (!device->isDefaultPairedDevice()) {
            logHandle().debug("Skipping device (not default-paired) name(%s) id(%s)", device->name(), id);
            continue;
        }
        auto found = peers_.find(id);
        if (found == peers_.end()) {
            logHandle().notice("Adding new peer device %s", id);
            addPeer(device);
            continue;
        }
        auto &peer = found->second;
        peer->setDevice(device);
        if (peer->status() != kCHRlyStatusUnavailable) {
            logHandle().notice("Device %s status remaining at %s", id, CHRlyStatusName(peer->status()));
        } else if (device->isNearby()) {
            peer->setStatus(kCHRlyStatusAvailable);
            logHandle().notice("Device %s is nearby, changing status to %s", id, CHRlyStatusName(peer->status()));
            peer->flushTransactionsWithService(*service_);
        } else {
            logHandle().notice("Device %s is NOT nearby, leaving status as %s", id, CHRlyStatusName(peer->status()));
        }
    }
    logPeers();
}

void CHRLYServiceDelegate::serviceDevicesChanged(const Service &, const Devices &devices) {
    devicesChangedShouldRemoveUnregisteredDevices(devices, true);
    checkForBootstrapDeviceChanges();
}

void CHRLYServiceDelegate::serviceNearbyDevicesChanged(const Service &, const Devices &devices) {
    logHandle().debug("Nearby devices changed");
    devicesChangedShouldRemoveUnregisteredDevices(devices, false);
    checkForBootstrapDeviceChanges();
}

void CHRLYServiceDelegate::serviceConnectedDevicesChanged(const Service &service, const Devices &) {
    // The relay's own list of nearby devices is the one that decides.
    Devices nearby;
    for (const auto &device : service_->devices())
        if (device->isNearby()) nearby.push_back(device);
    serviceNearbyDevicesChanged(service, nearby);
}

void CHRLYServiceDelegate::serviceActiveAccountsChanged(const Service &, const std::vector<Account> &accounts) {
    logHandle().notice("activeAccountsChanged: %lu", static_cast<unsigned long>(accounts.size()));
    for (const auto &account : accounts)
        if (account)
            logHandle().notice("loginID(%s) serviceName(%s) isActive(%d)", account->loginID(), account->serviceName(),
                               account->isActive() ? 1 : 0);
}

bool CHRLYServiceDelegate::fromDefaultPairedDevice(const std::string &fromID) {
    auto device = service_->deviceForFromID(fromID);
    return device && device->isDefaultPairedDevice();
}

void CHRLYServiceDelegate::serviceAccountIncomingMessageFromID(const Service &, const Account &, const Value &message,
                                                               const std::string &fromID) {
    handleMessageFromID(message, fromID);
}

void CHRLYServiceDelegate::handleMessageFromID(const Value &message, const std::string &fromID) {
    if (configuration_ == kRlyDisabled) {
        logHandle().debug("RLY service disabled, dropping message!");
        return;
    }
    logHandle().debug("IncomingMessage from %s: %s", fromID, message.description());
    if (!fromDefaultPairedDevice(fromID)) {
        logHandle().error("Dropping message from %s, which is not the default paired device", fromID);
        return;
    }
    const Value *data = message.get(kProtobufTransactionsKey);
    const Value *configuration = message.get(kConfigurationKey);
    if (!data || !configuration) {
        logHandle().error("Unknown message type, dropping!");
        logHandle().error("%s", message.description());
        return;
    }
    handleTransactionDataWithConfigurationData(*data, *configuration);
}

void CHRLYServiceDelegate::handleTransactionDataWithConfigurationData(const Value &data, const Value &configuration) {
    logHandle().notice("handling transaction data");
    if (!data.isData()) {
        logHandle().error("Expected to find QFData %s key, dropping!", kProtobufTransactionsKey);
        return;
    }
    if (!configuration.isNumber()) {
        logHandle().notice("Expected to find QFNumber %s key, dropping!", kConfigurationKey);
        return;
    }
    if (configuration.intValue(-1) == kRlyEnabledServer && configuration_ == kRlyEnabledServer) {
        logHandle().notice("Dropping transaction from peer RLY device configured as server");
        return;
    }
    TransactionsPb batch;
    if (!batch.readFromData(*data.asData())) {
        // Half a batch would apply some changes of a set and not the rest.
        logHandle().error("Dropping a batch of transactions that does not decode");
        return;
    }
    postMergeRemoteTransactions(CHTransactionsFromMessage(batch), kSyncSourceRLY);
}

void CHRLYServiceDelegate::serviceAccountIncomingResourceAtURLFromIDContext(const Service &, const Account &,
                                                                            const std::string &path,
                                                                            const std::string &fromID,
                                                                            const Context &) {
    if (configuration_ != kRlyEnabledClient) {
        logHandle().error("Received incoming resource at URL %s when configured as %s", path,
                          CHRlyConfigurationName(configuration_));
        return;
    }
    logHandle().notice("incomingResourceAtURL(%s) from %s", path, fromID);
    if (!fromDefaultPairedDevice(fromID)) {
        logHandle().error("Ignoring a bootstrap database from %s, which is not the default paired device", fromID);
        return;
    }
    platform::ipc::Transaction transaction;
    platform::Error error;
    if (database_->moveCallRecordsFromDatabaseAtURL(path, &error))
        logHandle().notice("Successfully migrated bootstrap data store");
    else
        logHandle().error("Could not migrate bootstrap data store: %s", error.description());
}

void CHRLYServiceDelegate::serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                                           const std::string &identifier, bool success,
                                                                           const std::optional<platform::Error> &error) {
    for (auto &[id, peer] : peers_)
        peer->serviceAccountIdentifierDidSendWithSuccessError(*service_, identifier, success, error);
}

}  // namespace telephony
