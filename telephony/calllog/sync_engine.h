#pragma once
// One cloud sync operation at a time for CallLedgerMirror: the service log
// goes up to the cloud backend 100 transactions at a time, then the
// backend's changes come down page by page and are merged into the store;
// whoever started the operation gets a result and a message. The
// "kCHSyncInProgressKey" marker serialises operations, across restarts too.
//
// Skykit is this device's backend: it has no cloud account and answers
// every request at once with nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/callhistory/synchronized_loggable.h"
#include "platform/notify/center.h"
#include "platform/value/error.h"
#include "platform/value/value.h"
#include "telephony/calllog/auto_sync.h"
#include "telephony/calllog/transaction_log.h"

namespace platform::ipc {
class Transaction;
}

namespace telephony {

inline constexpr const char *kCallHistoryFetchChangesNotification = "kCallHistoryFetchChangesNotification";
inline constexpr const char *kCHSyncInProgressKey = "kCHSyncInProgressKey";
inline constexpr const char *kChangeTokenKey = "ChangeToken";
inline constexpr int kFetchQualityOfServiceUtility = 17;
inline constexpr int kFetchQualityOfServiceUserInitiated = 25;

enum SyncResult : uint8_t {
    kSyncResultUnknown = 0,
    kSyncResultSuccess = 1,
    kSyncResultDeviceNotUnlocked = 2,
    kSyncResultNoActiveAccount = 3,
    kSyncResultOperationInProgress = 4,
};
// The result's name, "???" for any other value.
const char *CHSyncResultName(uint8_t result);

using SyncCompletion = std::function<void(uint8_t result, const std::string &message)>;

// The cloud backend. Completions may come on any thread.
class SkykitProtocol {
  public:
    using UpdatesCallback = std::function<void(TransactionList transactions, bool moreComing,
                                               std::optional<platform::Bytes> changeToken,
                                               std::optional<platform::Error> error)>;
    using ErrorCallback = std::function<void(std::optional<platform::Error> error)>;

    virtual ~SkykitProtocol() = default;
    virtual void getUpdatesWithQualityOfService(int qualityOfService, UpdatesCallback callback) = 0;
    virtual void upload(const TransactionList &transactions, ErrorCallback callback) = 0;
    virtual void deleteAndRecreateRecordZone(ErrorCallback callback) = 0;
    virtual bool isActive() = 0;
};

class Skykit : public platform::callhistory::CHSynchronizedLoggable, public SkykitProtocol {
  public:
    static std::shared_ptr<Skykit> create();
    void getUpdatesWithQualityOfService(int qualityOfService, UpdatesCallback callback) override;
    void upload(const TransactionList &transactions, ErrorCallback callback) override;
    void deleteAndRecreateRecordZone(ErrorCallback callback) override;
    bool isActive() override { return false; }

  private:
    Skykit() : CHSynchronizedLoggable("Skykit") {}
};

class SyncEngine : public platform::callhistory::CHSynchronizedLoggable,
                   public std::enable_shared_from_this<SyncEngine> {
  public:
    static std::shared_ptr<SyncEngine> initWithSkykit(std::shared_ptr<SkykitProtocol> skykit,
                                                      std::shared_ptr<TransactionLog> txLog,
                                                      std::shared_ptr<AutoSync> autoSync);
    ~SyncEngine() override;

    // A full operation: upload, then fetch. Checks unlock and account first.
    void begin(SyncCompletion completion);
    // A fetch-only operation.
    void downloadChanges(SyncCompletion completion);
    void handleRemoteTransactionsApplied(const platform::notify::Notification &notification);
    // Stops observing and drops an open operation without answering it (its
    // marker stays for the next start to clear); nothing of the engine runs
    // once this returns, and later calls and answers are ignored.
    void invalidate();

    // Whether the device has been unlocked since boot (GateKeeper unless replaced).
    void setDeviceUnlockedCheck(std::function<bool()> check) { unlocked_ = std::move(check); }
    int fetchChangesQualityOfService();

    // The steps; they run on the engine's queue.
    void beginSync(SyncCompletion completion);
    void uploadChangesSync();
    void downloadChangesSync();
    bool checkAndSetOperationInProgressSync(const SyncCompletion &completion);
    // With lastToken, the operation's last change token (none: removed) is
    // stored in the same write that removes the marker.
    void removeOperationInProgressSync(const std::optional<platform::Bytes> *lastToken = nullptr);
    void handleRemoteTransactionsAppliedSync(const platform::Value &userInfo);
    void updateMergeResultSync(const platform::Value &result);
    void handleOperationCompleteSync(const std::optional<platform::Bytes> *lastToken = nullptr);

  private:
    SyncEngine(std::shared_ptr<SkykitProtocol> skykit, std::shared_ptr<TransactionLog> txLog,
               std::shared_ptr<AutoSync> autoSync);
    void registerObservers();
    SyncCompletion wrapCompletion(SyncCompletion completion);
    void handleFetchAnswerSync(uint64_t operation, const TransactionList &transactions, bool moreComing,
                               const std::optional<platform::Bytes> &token,
                               const std::optional<platform::Error> &error);
    bool storeChangeToken(const std::optional<platform::Bytes> &token);

    std::shared_ptr<SkykitProtocol> skykit_;
    std::shared_ptr<TransactionLog> txLog_;
    std::shared_ptr<AutoSync> autoSync_;
    void removeObservers();

    std::atomic<platform::notify::Center::Token> autoSyncRef_{0}, fetchChangesRef_{0},
        remoteTransactionsAppliedRef_{0};
    std::atomic<bool> invalidated_{false};
    std::function<bool()> unlocked_;
    int fetchChangesQualityOfService_ = kFetchQualityOfServiceUtility;
    uint32_t fetchIterations_ = 0;
    uint32_t mergeResultInsertCount_ = 0, mergeResultUpdateCount_ = 0, mergeResultDeleteCount_ = 0;
    std::optional<std::string> errorMessage_;
    SyncCompletion callback_;
    // Numbers the operations, so that a late answer of a closed one is ignored.
    uint64_t operation_ = 0;
};

}  // namespace telephony
