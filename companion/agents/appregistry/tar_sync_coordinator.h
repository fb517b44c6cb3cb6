#pragma once
// The sync coordinator: the app registry's companion-sync service with the
// paired phone. The wrist is the master store and only sends: each session
// the framework starts is answered with a delta (what the change log holds
// since the phone's last anchor) or a reset (every app), and ends with the
// workspace-metadata record of its anchor, which is persisted once the
// session succeeds. Store changes, due retries, the full-sync notification
// and a log that cannot serve the phone's anchor ask for the next session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "companion/agents/appregistry/tar_application_store.h"
#include "companion/agents/appregistry/tar_sync_signal_source.h"
#include "companion/agents/appregistry/tar_sync_throttler.h"
#include "companion/agents/appregistry/tar_workspace_change_log.h"
#include "platform/companionsync/sy_service.h"
#include "platform/companionsync/sy_transport.h"
#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace companion {

inline constexpr const char *TARSyncErrorDomain = "TARSyncErrorDomain";
enum TARSyncErrorCode : int64_t {
    TARSyncErrorAlreadyInSession = 1,  // the framework started a second session while one ran
    TARSyncErrorChangeLogTruncated = 3,
};
inline constexpr const char *TARSyncContextUUIDStringKey = "UUIDString";
inline constexpr const char *TARSyncContextSequenceNumberKey = "sequenceNumber";
inline constexpr const char *TARSyncContextChangeCountKey = "changeCount";

inline constexpr const char *kTARSyncServiceName = "com.ovrin.private.fusel.appregistrysync";
inline constexpr int64_t kTARSyncServicePriority = -20;
inline constexpr const char *kTARFullSyncNotification = "com.ovrin.tikoappregistry.fullsync";
// The preference domain of the persisted anchor and of the settings below.
inline constexpr const char *kTARPreferenceDomain = "com.ovrin.tikoappregistry";
// Seconds of the first retry's back-off (default 30).
inline constexpr const char *kTARInitialThrottlingTimeKey = "InitialThrottlingTime";
// Entries the change log holds before it empties itself and asks for a reset.
inline constexpr const char *kTARMaximumChangeLogEntriesKey = "MaximumChangeLogEntries";

// One outgoing session's objects, fed to the framework.
class TARSyncSession : public platform::companionsync::SYSessionDelegate,
                       public std::enable_shared_from_this<TARSyncSession> {
  public:
    // Sets the session's options, metadata, serializer and delegate.
    static std::shared_ptr<TARSyncSession> initWithSessionChangesAnchor(
        std::shared_ptr<platform::companionsync::SYSession> session, const TARChanges &changes,
        TARWorkspaceChangeLogAnchor anchor);

    const std::shared_ptr<platform::companionsync::SYSession> &session() const { return session_; }
    const TARWorkspaceChangeLogAnchor &anchor() const { return anchor_; }
    const TARChanges &changeQueue() const { return changeQueue_; }

    int64_t syncSessionEnqueueChangesError(const std::shared_ptr<platform::companionsync::SYSession> &,
                                           const platform::companionsync::SYEnqueue &enqueue,
                                           platform::Error *) override;
    void syncSessionApplyChangesCompletion(const std::shared_ptr<platform::companionsync::SYSession> &,
                                           const std::vector<std::shared_ptr<platform::companionsync::SYChange>> &,
                                           platform::companionsync::SYApplyCompletion completion) override;
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<platform::companionsync::SYSession> &,
                                            platform::Error *) override;
    void syncSessionDidEndWithError(const std::shared_ptr<platform::companionsync::SYSession> &,
                                    const std::optional<platform::Error> &error) override;

    TARSyncSession(std::shared_ptr<platform::companionsync::SYSession> session, TARChanges changes,
                   TARWorkspaceChangeLogAnchor anchor);

  private:
    std::shared_ptr<platform::companionsync::SYSession> session_;
    TARWorkspaceChangeLogAnchor anchor_;
    TARChanges changeQueue_;  // on the coordinator's queue
};

class TARSyncCoordinator : public platform::companionsync::SYServiceDelegate,
                           public TARApplicationStoreObserver,
                           public TARSyncSignalSourceDelegate,
                           public TARSyncThrottlerDelegate,
                           public std::enable_shared_from_this<TARSyncCoordinator> {
  public:
    struct Options {
        // The relay when empty.
        std::shared_ptr<platform::companionsync::SYTransport> transport{};
        std::string preferenceDomain = kTARPreferenceDomain;
    };
    static std::shared_ptr<TARSyncCoordinator> initWithApplicationStore(std::shared_ptr<TARApplicationStore> store,
                                                                       Options options);
    static std::shared_ptr<TARSyncCoordinator> initWithApplicationStore(std::shared_ptr<TARApplicationStore> store) {
        return initWithApplicationStore(std::move(store), Options{});
    }
    ~TARSyncCoordinator() override;

    // The framework's calls, on the queue.
    bool serviceStartSessionError(const std::shared_ptr<platform::companionsync::SYService> &service,
                                  const std::shared_ptr<platform::companionsync::SYSession> &session,
                                  platform::Error *error) override;
    void serviceSessionEndedError(const std::shared_ptr<platform::companionsync::SYService> &service,
                                  const std::shared_ptr<platform::companionsync::SYSession> &session,
                                  const std::optional<platform::Error> &error) override;
    void serviceDidPairDevice(const std::shared_ptr<platform::companionsync::SYService> &service) override;
    bool shouldRescheduleForError(const platform::Error &error) const;
    // 1: retry, 0: not.
    static int retryPolicyForError(const platform::Error &error);

    void applicationStoreDidChange(const std::shared_ptr<TARApplicationStore> &store) override;
    void applicationStoreDidReset(const std::shared_ptr<TARApplicationStore> &store) override;
    void syncSignalSourceHasChanges(const std::shared_ptr<TARSyncSignalSource> &source) override;
    void syncSignalSourceNeedsReset(const std::shared_ptr<TARSyncSignalSource> &source) override;
    void syncThrottlerDidScheduleRetryWithTimeout(const std::shared_ptr<TARSyncThrottler> &throttler,
                                                  double seconds) override;
    void setNeedsResetSync();

    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }
    const std::shared_ptr<platform::companionsync::SYService> &service() const { return service_; }
    const std::shared_ptr<TARSyncThrottler> &throttler() const { return throttler_; }
    // On the queue.
    const std::shared_ptr<TARSyncSession> &syncSession() const { return syncSession_; }
    const std::optional<TARWorkspaceChangeLogAnchor> &lastSyncAnchor() const { return lastSyncAnchor_; }

    struct Private {};
    TARSyncCoordinator(Private, std::shared_ptr<TARApplicationStore> store, Options options);

  private:
    void start();
    bool resumeService();

    Options options_;
    std::shared_ptr<TARApplicationStore> applicationStore_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::companionsync::SYService> service_;
    std::shared_ptr<TARSyncSignalSource> storeChangeSource_;
    std::shared_ptr<TARSyncThrottler> throttler_;
    int fullSyncToken_ = -1;
    // On queue_.
    std::shared_ptr<TARSyncSession> syncSession_;
    std::optional<TARWorkspaceChangeLogAnchor> lastSyncAnchor_;
};

}  // namespace companion
