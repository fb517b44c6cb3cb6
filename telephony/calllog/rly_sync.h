/*
 * Declares the types that tie the call database to the relay: a service delegate with a map of
 * peers, and peers that each hold a device, a transaction log and at most one batch on its way.
 * Local transactions enter the delegate through update, relay events through its overrides. A peer
 * does not store the relay service; each call that sends is handed it. CHRelayService stands
 * between these types and the real relay, so initWithDatabase can be given another implementation.
 * A delegate's life starts in initWithDatabase and its work ends with invalidate.
 */
#pragma once
// Device-to-device call-history sync over the messaging relay service
// com.ovrin.private.fusel.callhistorysync: each side sends its local
// transactions as one TransactionsPb per batch, the receiver hands them to
// the merge; a server sends its whole store once to a newly paired device
// (the bootstrap) and a client takes such a store in.
//
// Messages and stores are taken only from the default paired device. A
// batch waits in its peer's log until the relay confirms its delivery.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/synchronized_loggable.h"
#include "platform/ipc/lifecycle.h"
#include "platform/relay/rly_service.h"
#include "telephony/calllog/transaction_log.h"

namespace telephony {

inline constexpr const char *kCallHistorySyncServiceName = "com.ovrin.private.fusel.callhistorysync";
inline constexpr const char *kRLYConfigurationKey = "RLYConfiguration";
inline constexpr const char *kProtobufTransactionsKey = "ProtobufTransactions";
inline constexpr const char *kConfigurationKey = "Configuration";
// Telemetry events of failed bootstraps: {"code": the error's code}.
inline constexpr const char *kCHBootstrapFailureEvent = "com.ovrin.callhistory.rly.bootstrapFailure";
inline constexpr const char *kCHDatabaseMigrationFailureEvent = "com.ovrin.callhistory.rly.databaseMigrationFailure";

// Unscoped with a fixed width, so the values pass into the int32_t fields and parameters below
// without a cast. Nothing checks the way back: an int32_t configuration can hold a number outside
// 0 to 2. Zero doubles as the answer for unknown text.
enum CHRlyConfiguration : int32_t { kRlyDisabled = 0, kRlyEnabledServer = 1, kRlyEnabledClient = 2 };
// A peer starts at kCHRlyStatusUnavailable. setStatus stores whatever it is given and enforces no
// order between the three states, so the caller has to keep the sequence right.
enum CHRlyStatus : int32_t { kCHRlyStatusUnavailable = 0, kCHRlyStatusBootstrap = 1, kCHRlyStatusAvailable = 2 };
const char *CHRlyConfigurationName(int32_t configuration);
// "RLYServer" 1, "RLYClient" 2, anything else 0.
int32_t CHRlyConfigurationFromText(const std::string &text);

// What the sync asks of the relay; RLYService in the running system.
class CHRelayService {
  public:
    using Devices = std::vector<std::shared_ptr<platform::relay::RLYDevice>>;
    virtual ~CHRelayService() = default;
    virtual void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &delegate,
                                  std::shared_ptr<platform::dispatch::Queue> queue) = 0;
    virtual void removeDelegate(const std::shared_ptr<platform::relay::RLYServiceDelegate> &delegate) = 0;
    virtual Devices devices() = 0;
    virtual std::shared_ptr<platform::relay::RLYDevice> deviceForFromID(const std::string &fromID) = 0;
    // The return value covers the call itself. Delivery is reported later through
    // serviceAccountIdentifierDidSendWithSuccessError, and the identifier written here is what
    // links that report to this send.
    virtual bool sendMessage(const platform::Value &message, const std::string &destination, int64_t priority,
                             std::string *identifier, platform::Error *error) = 0;
    virtual bool sendResource(const std::string &path, const std::string &destination, int64_t priority,
                              std::string *identifier, platform::Error *error) = 0;

    // The relay's service of that name; null with the error when refused.
    static std::shared_ptr<CHRelayService> createWithService(const std::string &name, platform::Error *error = nullptr);
};

class CHRLYServiceDelegate;

class CHPairedSyncCoordinator : public platform::callhistory::CHLogger {
  public:
    // The delegate pointer is not kept, so a coordinator still shared by a peer can outlive the
    // delegate without a dangling pointer, and no ownership cycle arises.
    explicit CHPairedSyncCoordinator(CHRLYServiceDelegate *) : CHLogger("CHPairedSyncCoordinator") {}
    bool isSessionActive() const { return false; }
    void syncComplete() {}
    void syncFailedWithError(const std::optional<platform::Error> &) {}
};

// Follows one send at a time: there is room for a single identifier and a single pending batch.
// Starting a second send before the first is settled would overwrite what is needed to confirm or
// requeue the first.
class CHRLYPeerDevice : public platform::callhistory::CHSynchronizedLoggable {
  public:
    CHRLYPeerDevice(std::shared_ptr<platform::relay::RLYDevice> device,
                    std::shared_ptr<CHPairedSyncCoordinator> coordinator, int32_t configuration);

    int32_t status() const { return status_; }
    void setStatus(int32_t status) { status_ = status; }
    const std::shared_ptr<platform::relay::RLYDevice> &device() const { return device_; }
    // Swaps the relay's device object inside the same peer, so the log, the status and a batch
    // still in flight survive when the relay hands out a new object for the device.
    void setDevice(std::shared_ptr<platform::relay::RLYDevice> device) { device_ = std::move(device); }
    const std::shared_ptr<TransactionLog> &txLog() const { return txLog_; }
    int32_t configuration() const { return configuration_; }
    const std::optional<std::string> &sendIdentifier() const { return sendIdentifier_; }
    // An empty optional means that no batch is pending, which is not the same as a batch with no
    // transactions in it. Callers get a reference into the peer, so it must not be kept across a
    // later send.
    const std::optional<TransactionList> &pendingTransactions() const { return pendingTransactions_; }
    bool holdsOSTransaction() const { return nbxTransaction_ != nullptr; }
    // Dereferences the device without a test, so a peer must never be given a null device, neither
    // in the constructor nor through setDevice.
    std::string identifier() const { return device_->uniqueIDOverride(); }

    void sendTransactionsWithService(const TransactionList &transactions, CHRelayService &service);
    bool sendMessageWithService(const platform::Value &message, CHRelayService &service);
    void flushTransactionsWithService(CHRelayService &service);
    void sendBootstrapDataStoreWithService(CHRelayService &service);
    bool _sendBootstrapDataStoreWithService(CHRelayService &service);
    long getDatabaseVersionToDowngrateTo() const;
    bool downgradeDatabaseAtLocation(const std::string &path);
    void removeTemporaryBootstrapDataStore();
    void serviceAccountIdentifierDidSendWithSuccessError(CHRelayService &service, const std::string &identifier,
                                                         bool success, const std::optional<platform::Error> &error);

  private:
    void requeuePending();
    std::optional<std::string> bootstrapCopyLocation() const;

    // Plain fields with no lock of their own; access has to be serialised by whoever drives the
    // peer.
    int32_t status_ = kCHRlyStatusUnavailable;
    std::shared_ptr<platform::relay::RLYDevice> device_;
    std::shared_ptr<TransactionLog> txLog_;
    // Has no default here, so every constructor must set it before it is read. There is no setter:
    // a changed configuration cannot be pushed into an existing peer from outside.
    int32_t configuration_;
    std::optional<std::string> sendIdentifier_;
    std::optional<TransactionList> pendingTransactions_;
    // The pending batch was read from the log (and is confirmed there on delivery).
    bool pendingFromLog_ = false;
    // Shared with the delegate, which holds a coordinator of the same type; a peer keeps it alive
    // even after the delegate has let go.
    std::shared_ptr<CHPairedSyncCoordinator> coordinator_;
    // Ownership is the state: the transaction is open while this pointer is set, and resetting it
    // or destroying the peer ends it. holdsOSTransaction merely tests the pointer.
    std::unique_ptr<platform::ipc::Transaction> nbxTransaction_;
};

class CHRLYServiceDelegate : public platform::callhistory::CHSynchronizedLoggable,
                             public platform::relay::RLYServiceDelegate,
                             public std::enable_shared_from_this<CHRLYServiceDelegate> {
  public:
    // The relay service is made for kCallHistorySyncServiceName when none is given.
    static std::shared_ptr<CHRLYServiceDelegate> initWithDatabase(
        std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database,
        std::shared_ptr<CHRelayService> service = nullptr);
    ~CHRLYServiceDelegate() override;
    // Leaves the relay service and waits for the work it queued here.
    void invalidate();

    int32_t configuration() const { return configuration_; }
    // Derived from the service name, giving "com.ovrin.private.fusel.callhistorysync.devices".
    // Renaming the service therefore also moves this key, and a list stored under the old one
    // would no longer be found.
    std::string persistedDeviceListKey() const { return std::string(kCallHistorySyncServiceName) + ".devices"; }
    std::vector<std::string> bootstrappedDeviceUuids() const { return bootstrapped_; }
    // The peers, on the queue.
    std::map<std::string, std::shared_ptr<CHRLYPeerDevice>> peerDevices() const {
        // The lambda returns by value, so the caller gets a copy of the map made on the queue and
        // may walk it while peers are added or dropped. The peers themselves are shared, so their
        // status and pending batch can still change under the caller.
        return executeSyncWithResult([&] { return peers_; });
    }

    void update(const TransactionList &transactions);
    void setupBootstrappedDevices();
    void rememberBootstrappedDevices(const std::vector<std::string> &identifiers);
    void checkForBootstrapDeviceChanges();
    void startInitialSync();
    void startReunionSync();
    void devicesChangedShouldRemoveUnregisteredDevices(const Devices &devices, bool remove);
    void handleMessageFromID(const platform::Value &message, const std::string &fromID);
    void handleTransactionDataWithConfigurationData(const platform::Value &data, const platform::Value &configuration);

    // The relay's calls (on this object's queue).
    void serviceAccountIncomingMessageFromID(const Service &, const Account &, const platform::Value &message,
                                             const std::string &fromID) override;
    void serviceAccountIncomingResourceAtURLFromIDContext(const Service &, const Account &, const std::string &path,
                                                          const std::string &fromID, const Context &) override;
    void serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;
    void serviceDevicesChanged(const Service &, const Devices &devices) override;
    void serviceNearbyDevicesChanged(const Service &, const Devices &devices) override;
    void serviceConnectedDevicesChanged(const Service &, const Devices &devices) override;
    void serviceActiveAccountsChanged(const Service &, const std::vector<Account> &accounts) override;

  private:
    // Private, so that outside code has to go through initWithDatabase and gets a shared_ptr. The
    // relay takes its delegate as a shared_ptr, and shared_from_this does not work inside a
    // constructor, so joining the relay has to wait until construction is over.
    CHRLYServiceDelegate(std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database,
                         std::shared_ptr<CHRelayService> service);
    void readConfiguration();
    std::shared_ptr<CHRLYPeerDevice> addPeer(const std::shared_ptr<platform::relay::RLYDevice> &device);
    bool fromDefaultPairedDevice(const std::string &fromID);
    void logPeers();

    std::shared_ptr<CHRelayService> service_;
    std::map<std::string, std::shared_ptr<CHRLYPeerDevice>> peers_;
    // Reads as disabled until something else is assigned, so a delegate is neither server nor
    // client by default.
    int32_t configuration_ = kRlyDisabled;
    std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database_;
    std::shared_ptr<CHPairedSyncCoordinator> coordinator_;
    // A vector, so the order is kept and nothing in the type stops an identifier from appearing
    // twice; code that adds one has to look first. bootstrappedDeviceUuids hands out a copy in
    // this order.
    std::vector<std::string> bootstrapped_;
};

}  // namespace telephony
