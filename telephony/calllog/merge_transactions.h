#pragma once
// Transactions that arrive from elsewhere (the paired phone, the cloud) are
// filtered against the wrist's call-history store, so that a call it knows
// is not inserted twice, and a few such duplicates become status
// corrections; what remains is applied in one batch (inserts, then updates,
// then deletes) and saved once.
//
// In-process notifications without an object carry their user information
// twice: as plain values (userInfo) and, where objects travel (the
// transactions), as a runtime dictionary (objectUserInfo).

#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/interactions.h"
#include "platform/callhistory/synchronized_loggable.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"
#include "telephony/calllog/transaction_log.h"

namespace telephony {

inline constexpr const char *kCallHistoryMergeRemoteTransactionsNotification =
    "kCallHistoryMergeRemoteTransactionsNotification";
inline constexpr const char *kCallHistoryRemoteTransactionsAppliedNotification =
    "kCallHistoryRemoteTransactionsAppliedNotification";
inline constexpr const char *kCHRemoteTransactionsKey = "kCHRemoteTransactionsKey";
inline constexpr const char *kCHSyncSourceKey = "kCHSyncSourceKey";
inline constexpr const char *kCHChangeTokenKey = "kCHChangeTokenKey";
inline constexpr const char *kCHMoreTransactionsComingKey = "kCHMoreTransactionsComingKey";
inline constexpr const char *kCHMergeTransactionsResultKey = "kCHMergeTransactionsResultKey";
// In the applied notification when the store could not save the batch: the
// error's description. The counts are then 0.
inline constexpr const char *kCHMergeTransactionsErrorKey = "kCHMergeTransactionsErrorKey";

enum CHSyncSource : int { kSyncSourceUnknown = 0, kSyncSourceSkykit = 1, kSyncSourceRLY = 2 };
const char *CHSyncSourceName(int source);
// A number 1 or 2 is that source; anything else 0.
int CHSyncSourceFromNumber(const platform::runtime::Id &value);

// Posts the merge request as the relay and the cloud do.
void postMergeRemoteTransactions(const TransactionList &transactions, int source,
                                 const std::optional<platform::Bytes> &changeToken = std::nullopt,
                                 std::optional<bool> moreComing = std::nullopt);

class ApplyLocalTransactions : public platform::callhistory::CHLogger {
  public:
    ApplyLocalTransactions(std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database,
                           std::shared_ptr<platform::callhistory::InteractionProtocol> interactionManager);

    // True when the batch was saved. A transaction whose call the store
    // could not be read for is left out, and the batch answers false with
    // that error once the rest is saved.
    bool apply(const TransactionList &transactions, platform::Error *error = nullptr);
    static TransactionList sortTransactionsByType(const TransactionList &transactions);
    bool handleInsert(platform::callhistory::CHRecentCall &call);
    bool handleDelete(const platform::callhistory::CHRecentCall &call);
    bool handleFingerprintDelete(const platform::callhistory::CHRecentCall &call);
    void handleUpdate(const platform::callhistory::CHRecentCall &call);
    void handleFingerprintUpdate(const platform::callhistory::CHRecentCall &call);

  private:
    // Notes a read of the batch that failed; false.
    bool readFailed(const std::string &uniqueId, const platform::Error &failure);

    std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database_;
    std::shared_ptr<platform::callhistory::InteractionProtocol> interactionManager_;
    bool sendReadUpdateNotification_ = false;
    // The first read of this apply that failed.
    std::optional<platform::Error> readFailure_;
};

class MergeTransactions : public platform::callhistory::CHLogger,
                          public std::enable_shared_from_this<MergeTransactions> {
  public:
    static std::shared_ptr<MergeTransactions> initWithDatabaseAndInteractionManager(
        std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database,
        std::shared_ptr<platform::callhistory::InteractionProtocol> interactionManager);
    ~MergeTransactions() override;
    // Stops observing merge requests; a merge already running on its poster's
    // thread is not waited for.
    void invalidate();

    void parseMergeDictionaryWithSyncSource(const platform::runtime::QFDictionary &info, int source);
    void handleRemoteTransactionsNotificationWithSource(const TransactionList &transactions, int source);
    void handleRemoteTransactionsNotificationWithChangeTokenWithMoreComingWithSource(
        const TransactionList &transactions, const platform::Bytes &token, bool moreComing, int source);
    // {"Insert": n, "Update": n, "Delete": n}, or null without remote
    // transactions. A batch whose save failed, or for a call of which the
    // store could not be read, counts 0 of each and fills error.
    platform::Value mergeWithRemoteTransactions(const TransactionList &local, const TransactionList &remote,
                                                platform::Error *error = nullptr);
    // A remote transaction whose call the store could not be read for is
    // left out, with the error.
    TransactionList filterRemoteTransactionsWithLocalTransactions(const TransactionList &remote,
                                                                  const TransactionList &local,
                                                                  platform::Error *error = nullptr);
    std::shared_ptr<platform::callhistory::Transaction> reconcileTransactionWithLocalCallWithRemoteCall(
        uint32_t kind, const platform::callhistory::CHRecentCall &stored,
        const platform::callhistory::CHRecentCall &remote);
    std::shared_ptr<platform::callhistory::CHRecentCall> unarchiveCallObject(const platform::Bytes &record);

  private:
    MergeTransactions(std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database,
                      std::shared_ptr<platform::callhistory::InteractionProtocol> interactionManager);
    void postApplied(const platform::Value &result, int source, const std::optional<std::string> &failure,
                     const std::optional<platform::Bytes> &token, std::optional<bool> moreComing);

    std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> database_;
    ApplyLocalTransactions writer_;
    std::atomic<uint64_t> observer_{0};
};

}  // namespace telephony
