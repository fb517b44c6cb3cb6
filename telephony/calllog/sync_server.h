#pragma once
// CallLedgerMirror's service object: it builds the call-history components
// in a fixed order and serves SyncProtocol to clients that hold
// "com.ovrin.CallHistory.sync.allow". Appended transactions are donated,
// sent to the paired devices, and logged for the cloud only while a cloud
// account is active.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/synchronized_loggable.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"
#include "telephony/calllog/auto_sync.h"
#include "telephony/calllog/merge_transactions.h"
#include "telephony/calllog/privacy_pruner.h"
#include "telephony/calllog/rly_sync.h"
#include "telephony/calllog/sync_engine.h"
#include "telephony/calllog/transaction_log.h"

namespace telephony {

inline constexpr const char *kCallLedgerMirrorReadyNotification = "kCallLedgerMirrorReadyNotification";
inline constexpr const char *kSyncProtocolName = "SyncProtocol";
// The most records and archive bytes one migration takes.
inline constexpr size_t kCHMigrateMaxRecords = 10000;
inline constexpr size_t kCHMigrateMaxRecordBytes = 65536;
inline constexpr size_t kCHMigrateMaxTotalBytes = 16u << 20;
// Queryable metrics: the log's size {"records"}, and the store's
// {"size", "fetchLimit"} (the limited fetch's count, only when it is smaller).
inline constexpr uint32_t kCHMetricTransactionLogSize = 0x2A000A;
inline constexpr uint32_t kCHMetricDatabaseInformation = 0x2A000B;
inline constexpr uint64_t kCHMetricFetchLimit = 100;
// The telemetry event of a refused client: {"pid": n}.
inline constexpr const char *kCHEntitlementRejectionEvent = "com.ovrin.callhistory.entitlementRejection";

const char *CHCallerIdAvailabilityName(int availability);

// SyncProtocol, with the classes appendTransactions: takes (an array of
// transactions).
std::shared_ptr<platform::proxy::Interface> SyncProtocolInterface();

// Why a client with this entitlement value (null when absent) is refused;
// none when it is accepted. A bool, a number or a string answers a boolean.
std::optional<std::string> CHSyncEntitlementRefusal(const platform::Value &entitlement);

// The push connection's delegate: it only logs, and never the values.
class CHPushConnectionDelegate : public platform::callhistory::CHLogger {
  public:
    CHPushConnectionDelegate() : CHLogger("PushConnection") {}
    void didReceiveToken(const platform::Bytes &token, const std::string &topic, const std::string &identifier);
    void didReceivePublicToken(const platform::Bytes &token);
    void didReceiveIncomingMessage(const std::string &topic);
};

class SyncNBXServer : public platform::runtime::QFObject, public platform::proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(SyncNBXServer, platform::runtime::QFObject)

    // The components, in their order; the relay service is made when none is given.
    struct Options {
        std::shared_ptr<SkykitProtocol> skykit;
        std::shared_ptr<CHRelayService> relay;
    };
    static std::shared_ptr<SyncNBXServer> init(Options options);
    SyncNBXServer() = default;
    ~SyncNBXServer() override;

    // Serves the named service on this listener (resumed here).
    void listenOn(std::shared_ptr<platform::proxy::Listener> listener);
    // Posts the ready notification (distributed).
    void announceReady();
    // Stops serving and stops every component, the cloud sync first: no work
    // of theirs runs once this returns, and later calls are dropped.
    void invalidate();

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
    void handleClientDisconnect(pid_t pid);

    // SyncProtocol.
    // Replies 1 when the call timers were reset, else 0.
    void resetCallTimers(std::function<void(platform::runtime::Id)> reply);
    // Replies the data store type, 0 to 2 (above 2 as 2).
    void bootUp(std::function<void(platform::runtime::Id)> reply);
    int64_t bootUpResult();
    void moveCallsFromTempDatabase();
    void appendTransactions(std::shared_ptr<platform::runtime::QFArray> transactions);
    void sync(std::function<void(platform::runtime::Id)> reply);
    void clearSyncToken(std::function<void(platform::runtime::Id)> reply);
    // Archived call records (data) created in one save; replies 1 when
    // saved, 0 without a database or when the save failed.
    void migrateCallDBWithReply(std::shared_ptr<platform::runtime::QFArray> records,
                                std::function<void(platform::runtime::Id)> reply);
    // 1 or 0, as migrateCallDBWithReply replies.
    int64_t migrateCallRecords(const platform::runtime::QFArray *records);

    void appendTransactionList(const TransactionList &transactions);
    // Registers the metrics' query callbacks (done by init).
    void setupQueryableMetrics();
    // Fills and submits the metric; false when it is not enabled.
    bool submitQueryableMetric(uint32_t metric);
    const std::shared_ptr<TransactionLog> &txLog() const { return txLog_; }
    const std::shared_ptr<SyncEngine> &syncEngine() const { return syncEngine_; }
    const std::shared_ptr<AutoSync> &autoSync() const { return autoSync_; }
    const std::shared_ptr<CHRLYServiceDelegate> &idsService() const { return idsService_; }

  private:
    const platform::log::Handle &log() const { return logger_.logHandle(); }

    platform::callhistory::CHLogger logger_{"SyncNBXServer"};
    std::shared_ptr<platform::proxy::Listener> listener_;
    std::shared_ptr<TransactionLog> txLog_;
    std::shared_ptr<AutoSync> autoSync_;
    std::shared_ptr<SyncEngine> syncEngine_;
    std::shared_ptr<SkykitProtocol> skykit_;
    std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database_;
    std::shared_ptr<CHRLYServiceDelegate> idsService_;
    std::shared_ptr<MergeTransactions> merger_;
    std::shared_ptr<CHPushConnectionDelegate> pushDelegate_;
    std::shared_ptr<CHInteraction> interactionManager_;
    std::shared_ptr<CallHistoryDBPrivacyPruner> dbPrivacyPruner_;
    std::vector<uint64_t> metricTokens_;
    std::atomic<bool> invalidated_{false};
};

}  // namespace telephony
