#pragma once
// consentd's side of the companion sync with the paired phone: the phone is
// the master of wrist-app records, this device the slave. The controller
// waits for the first unlock since boot, follows pairing, queues delta
// changes of decisions taken here, asks the service for sending sessions,
// retries failed ones a bounded number of times, and keeps unsent work in
// "PendedSyncState" of the pairing's storage across failures and restarts.
// It is the service's delegate, each session's delegate and the changes'
// serializer; everything it holds belongs to its serial queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/companionsync/sy_service.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/value/error.h"
#include "platform/value/value.h"
#include "system/consent/sync_actions.h"

namespace platform::ipc {
class Transaction;
}

namespace sys {

class CNSDMessageController;
class CNSDSyncSession;

inline constexpr const char *kConsentdSyncServiceName = "com.ovrin.private.fusel.consentd.sync";
inline constexpr int64_t kConsentdSyncServicePriority = 20;
inline constexpr const char *kCNSDSyncControllerErrorDomain = "com.ovrin.consentd.CNSDSyncControllerErrorDomain";
inline constexpr const char *kPendedSyncStateFileName = "PendedSyncState";
inline constexpr const char *kConsentdPairingFolder = "com.ovrin.consentd";
// Relative to the daemon's home.
inline constexpr const char *kConsentdSyncConfigPath = "Library/CNS/consentd_sync_config.plist";

enum CNSDSyncErrorCode : int64_t {
    CNSDSyncErrorCodeSyncingDisabled = 1,
    CNSDSyncErrorCodeUnexpectedChange = 2,
    CNSDSyncErrorCodeMasterReset = 3,
    CNSDSyncErrorCodeSlaveSendingReset = 4,
    CNSDSyncErrorCodeSyncNeedToRetrySync = 5,
    CNSDSyncErrorCodeTestingMaxRetry = 6,
};

enum CNSDSyncType : uint32_t { kCNSDSyncTypeNone = 0, kCNSDSyncTypeReset = 1, kCNSDSyncTypeDelta = 2 };
const char *sync_type_text(uint32_t type);

enum CNSDSyncResult : int32_t {
    kCNSDSyncResultNothingToSync = 0,
    kCNSDSyncResultCompletedDelta = 1,
    kCNSDSyncResultCompletedReset = 2,
    kCNSDSyncResultCancelled = 3,
    kCNSDSyncResultFailed = 4,
    kCNSDSyncResultRetryFailure = 5,
    kCNSDSyncResultMaxRetry = 6,
    kCNSDSyncResultShutdown = 7,
};
const char *sync_result_text(int32_t result);
// "Addition", "Update", "Deletion" or "<Unknown>".
const char *sy_change_type_text(int64_t type);

// The tuning values of the controller.
struct SyncTuning {
    uint64_t maxRetryCount = 5;
    uint64_t retryIntervalSecs = 60;
    uint64_t sessionPerMessageTimeoutSecs = 300;
    uint64_t eventRetryIntervalSecs = 60;
};
// The file's numbers replace the defaults key by key; false (defaults kept)
// when the bytes are no property list dictionary.
bool load_sync_tuning(std::span<const uint8_t> bytes, SyncTuning &tuning);

// The content of "PendedSyncState".
struct PendedSyncState {
    uint32_t type = kCNSDSyncTypeNone;
    std::vector<std::shared_ptr<CNSDSyncAccessAction>> changes;
};
std::optional<platform::Bytes> archive_pended_sync_state(const PendedSyncState &state);
// Nothing unless the bytes decode to a dictionary with "SyncType" "Reset",
// or "Delta" with "SyncChanges" of update and override changes only; a
// "Delta" without changes gives type None.
std::optional<PendedSyncState> unarchive_pended_sync_state(std::span<const uint8_t> bytes, bool *missingType = nullptr);

class CNSDSyncController : public platform::companionsync::SYServiceDelegate,
                           public platform::companionsync::SYSessionDelegate,
                           public platform::companionsync::SYSerializer,
                           public std::enable_shared_from_this<CNSDSyncController> {
  public:
    // What the controller reaches outside itself; each is replaced by tests.
    struct Environment {
        // Negative: error; 0: not yet unlocked since boot; positive: yes.
        std::function<int()> unlockedSinceBoot;
        // The sync service as slave under the service name.
        std::function<std::shared_ptr<platform::companionsync::SYService>(platform::Error *)> makeService;
        // The pairing identifier and the pairing's data folder of the active
        // paired device, or of the device of a pairing identifier; empty when none.
        std::function<std::pair<std::string, std::string>()> activeDevice;
        std::function<std::string(const std::string &pairingID)> dataStoreOfPairing;
        // The daemon's home, for the tuning file.
        std::string home;
        // The message channel to the phone; null: none.
        std::function<std::shared_ptr<CNSDMessageController>()> messageController;
    };
    static Environment defaultEnvironment();

    // Created, then the engine start is queued.
    static std::shared_ptr<CNSDSyncController> initWithAsyncSyncEngineInitialization(Environment environment);
    // The process-wide controller; null until installed.
    static std::shared_ptr<CNSDSyncController> sharedSyncController();
    static void setSharedSyncController(std::shared_ptr<CNSDSyncController> controller);
    ~CNSDSyncController() override;

    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    bool isSyncingEnabled();

    void syncAccessUpdateForServiceIdentifier(const std::string &service, const std::string &masterClient,
                                              const std::string &slaveClient, int32_t clientType, uint32_t status,
                                              int32_t updateType);
    void syncAccessUpdateForServiceIdentifier(const std::string &service, const std::string &client,
                                              int32_t clientType, uint32_t status, int32_t updateType);
    void syncAccessAction(std::shared_ptr<CNSDSyncAccessAction> change, int32_t updateType);
    void beginBatchingDeltaChanges();
    void endBatchingDeltaChanges();
    void willShutdown();
    void handleMemoryPressureCritical();

    // The channel taken once the device has been unlocked; null before.
    std::shared_ptr<CNSDMessageController> messageController();

    // Requests forwarded to the phone that wait for its answer: the table
    // of waiting sessions lives on the sessions queue.
    using AccessDidUpdateHandler = std::function<void(const std::shared_ptr<CNSDSyncUpdateAccessAction> &update)>;
    void setSyncSessionAccessDidUpdateHandler(const std::shared_ptr<CNSDSyncSession> &session,
                                              AccessDidUpdateHandler handler);
    void removeAccessDidUpdateHandlerForSession(const std::shared_ptr<CNSDSyncSession> &session);
    std::vector<AccessDidUpdateHandler> _syncSessionHandlerForUpdateAccessAction(
        const std::shared_ptr<CNSDSyncUpdateAccessAction> &update);
    void _notifySyncSessionHandlersForUpdateAccessAction(const std::vector<AccessDidUpdateHandler> &handlers,
                                                        const std::shared_ptr<CNSDSyncUpdateAccessAction> &update);
    // A received batch of changes, applied in order; the error of a change
    // that is no update or override (the others are applied all the same).
    std::optional<platform::Error> applyReceivedChanges(
        const std::vector<std::shared_ptr<platform::companionsync::SYChange>> &changes);
    // Applies a received update, ending the client whose access changed
    // unless a waiting request takes the answer, then answers those.
    void _updateDatabaseForUpdateAccessAction(int32_t updateType,
                                             const std::shared_ptr<CNSDSyncUpdateAccessAction> &update);

    // The nine-line status text; the state dump's record holds it.
    std::string _syncStatusDescriptionString();
    void testSyncStatus();
    // "arg1" names the target by its beginning, "arg2" the number.
    void testSyncSet(const platform::Value &request);
    void testMemoryPressureCritical();

    // Waits for the queue's work so far (tests, shutdown).
    void drain();
    // Read on the queue (tests and the status).
    struct Snapshot {
        bool syncingEnabled = false;
        bool started = false;
        uint32_t pendingSyncType = 0;
        size_t pendingDeltaChanges = 0, sessionChanges = 0, pendingConfirmation = 0;
        uint64_t retryCount = 0;
        bool retryScheduled = false;
        bool holdsTransaction = false;
        std::string storageRoot;
        SyncTuning tuning;
        std::vector<int32_t> results;
    };
    Snapshot snapshot();

    // SYServiceDelegate
    bool serviceStartSessionError(const std::shared_ptr<platform::companionsync::SYService> &,
                                  const std::shared_ptr<platform::companionsync::SYSession> &,
                                  platform::Error *error) override;
    void serviceSessionEndedError(const std::shared_ptr<platform::companionsync::SYService> &,
                                  const std::shared_ptr<platform::companionsync::SYSession> &,
                                  const std::optional<platform::Error> &error) override;
    void serviceEncounteredErrorContext(const std::shared_ptr<platform::companionsync::SYService> &,
                                        const platform::Error &error, const platform::Value &context) override;
    std::shared_ptr<platform::companionsync::SYSession> serviceWillPreferSessionOverSession(
        const std::shared_ptr<platform::companionsync::SYService> &,
        const std::shared_ptr<platform::companionsync::SYSession> &incoming,
        const std::shared_ptr<platform::companionsync::SYSession> &current) override;
    void serviceWillSwitchFromPairingIDToPairingID(const std::shared_ptr<platform::companionsync::SYService> &,
                                                   const std::string &from, const std::string &to) override;
    void serviceDidSwitchFromPairingIDToPairingID(const std::shared_ptr<platform::companionsync::SYService> &,
                                                  const std::string &from, const std::string &to) override;
    void serviceTargetDeviceProximityChanged(const std::shared_ptr<platform::companionsync::SYService> &,
                                             bool nearby) override;

    // SYSessionDelegate
    int64_t syncSessionEnqueueChangesError(const std::shared_ptr<platform::companionsync::SYSession> &session,
                                           const platform::companionsync::SYEnqueue &enqueue,
                                           platform::Error *error) override;
    void syncSessionApplyChangesCompletion(
        const std::shared_ptr<platform::companionsync::SYSession> &session,
        const std::vector<std::shared_ptr<platform::companionsync::SYChange>> &changes,
        platform::companionsync::SYApplyCompletion completion) override;
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<platform::companionsync::SYSession> &session,
                                            platform::Error *error) override;
    void syncSessionDidEndWithError(const std::shared_ptr<platform::companionsync::SYSession> &session,
                                    const std::optional<platform::Error> &error) override;
    void syncSessionSuccessfullySynced(const std::shared_ptr<platform::companionsync::SYSession> &session,
                                       const std::vector<std::shared_ptr<platform::companionsync::SYChange>> &changes)
        override;

    // SYSerializer
    std::optional<platform::Bytes> dataFromChange(
        const std::shared_ptr<platform::companionsync::SYChange> &change) override;
    std::shared_ptr<platform::companionsync::SYChange> changeFromDataOfType(
        const platform::Bytes &data, platform::companionsync::SYChangeType type) override;

    struct Private {};
    CNSDSyncController(Private, Environment environment);

  private:
    void onQueue(std::function<void()> block);
    void _initializeSyncEngine();
    void _waitForFirstUnlock();
    void _initializeSyncEngineAfterDeviceUnlock();
    void _didReturnToPreviouslyPairedDevice(const std::string &pairingID, const std::string &dataStore);
    void _didPairToDevice(const std::string &pairingID, const std::string &dataStore);
    void _didUnPairDevice();
    void _postPairingContinuation(std::vector<std::shared_ptr<CNSDSyncAccessAction>> changes);
    void _setSyncingEnabled(bool enabled);
    void _initiateResetSync();
    void _addDeltaSyncChange(std::shared_ptr<CNSDSyncAccessAction> change, int32_t updateType);
    void _aquireTransaction();
    void _releaseTransaction();
    void _foldSessionBack(bool reset);
    void _retrySyncSession(bool reset);
    void _retrySyncForPendingState();
    void _retrySyncCancel();
    void _retrySyncReset();
    void _dropAllWork();
    void _sendSyncSessionDidFinishWithResult(int32_t result, const std::optional<platform::Error> &error);
    bool _writeSyncState();
    void _writeSyncStateAndAllowTermination();
    void _loadSavedSyncState();
    // The saved state after a memory-pressure save, beside what is held.
    void _loadSavedStateBesideHeldWork();
    std::string _stateFilePath() const;
    std::string _statusText() const;

    Environment env_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::mutex messageMutex_;
    std::shared_ptr<CNSDMessageController> messageController_;
    std::shared_ptr<platform::dispatch::Queue> syncSessionsQueue_;
    // On syncSessionsQueue_.
    std::map<std::shared_ptr<CNSDSyncSession>, AccessDidUpdateHandler> syncSessionsHandlers_;
    bool isMaster_ = false;
    bool isSyncingEnabled_ = false;
    bool started_ = false;
    bool batchDeltaChanges_ = false;
    bool sessionShouldCancelWhenActive_ = false;
    bool currentSessionIsReset_ = false;
    int lockToken_ = -1;
    uint64_t stateDumpHandle_ = 0;
    std::string pairingID_;
    std::string pairedDeviceStorageRoot_;
    std::shared_ptr<platform::companionsync::SYService> syncService_;
    uint32_t pendingSyncType_ = kCNSDSyncTypeNone;
    std::vector<std::shared_ptr<CNSDSyncAccessAction>> pendingDeltaSyncChanges_;
    std::vector<std::shared_ptr<CNSDSyncAccessAction>> sessionSyncChanges_;
    std::vector<std::shared_ptr<CNSDSyncAccessAction>> sessionPendingConfirmationSyncChanges_;
    std::shared_ptr<platform::dispatch::TimerSource> retryBlock_;
    bool retryBlockScheduled_ = false;
    std::shared_ptr<platform::dispatch::TimerSource> eventRetryBlock_;
    std::unique_ptr<platform::ipc::Transaction> syncTransaction_;
    SyncTuning tuning_;
    uint64_t retryCount_ = 0;
    std::vector<int32_t> results_;

  public:
    bool retryTestMaxRetry = false;
};

}  // namespace sys
