#pragma once
// The voicemail sync with the phone: incoming sessions bring added, updated
// and deleted voicemails for the remote delegate to write; the wrist's own
// marks (read, trashed) wait as pending changes, kept on disk until a
// sending session that took them ends without error. The same object
// answers the cache-delete service (recordings are purgeable at urgency 3
// and 4) and the launch event that empties the store.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cachedelete/cache_delete.h"
#include "platform/companionsync/sy_service.h"
#include "platform/dispatch/queue.h"
#include "platform/telephony/voicemail_sync.h"
#include "platform/value/value.h"
#include "telephony/voicemail/voicemail_db.h"

namespace telephony {

inline constexpr const char *kVoicemailSyncServiceName = "com.ovrin.private.fusel.voicemailsync";
inline constexpr const char *kVoicemailCacheDeleteName = "com.ovrin.tikophone.cache-delete";
inline constexpr const char *kVoicemailTrashEvent = "com.ovrin.tikophone.vm.trash_db";
inline constexpr const char *kSyncChangeItemKey = "SYNC_CHANGE_ITEM";
inline constexpr const char *kSyncChangeTypeKey = "SYNC_CHANGE_TYPE";
// Where the pending changes survive a restart.
inline constexpr const char *kVoicemailPendingChangesPath = "/var/mobile/Library/Voicemail/PendingSyncChanges.plist";

// Writes what the phone sends; each answers whether it was written whole.
class SyncServiceRemoteDelegate {
  public:
    virtual ~SyncServiceRemoteDelegate() = default;
    virtual bool syncSessionVoicemailAdded(const std::shared_ptr<TPHVoicemail> &record) = 0;
    virtual bool syncSessionVoicemailUpdated(const std::shared_ptr<TPHVoicemail> &record) = 0;
    virtual bool syncSessionVoicemailDeleted(const std::shared_ptr<TPHVoicemail> &record) = 0;
    virtual void syncSessionAllObjectsDeleted() = 0;
};

class VoicemailQuibReplication : public platform::companionsync::SYServiceDelegate,
                                 public platform::telephony::TPHVMSessionDelegate,
                                 public std::enable_shared_from_this<VoicemailQuibReplication> {
  public:
    // Over the messaging relay; service given: over it (tests). Starts the
    // sync; the launch events and cache-delete come with registerForNotifications.
    // A delegate given writes from the first session on: the session that
    // started the daemon comes while the store opens.
    static std::shared_ptr<VoicemailQuibReplication> create(
        std::shared_ptr<TPHMutableVoicemailDb> db,
        std::shared_ptr<platform::companionsync::SYService> service = nullptr,
        std::shared_ptr<SyncServiceRemoteDelegate> delegate = nullptr);

    void setSyncServiceRemoteDelegate(std::shared_ptr<SyncServiceRemoteDelegate> delegate);
    std::shared_ptr<SyncServiceRemoteDelegate> syncServiceRemoteDelegate() const;
    const std::shared_ptr<platform::companionsync::SYService> &vmSyncService() const { return _vmSyncService; }

    void updateVoicemail(const TPHVoicemail &record);
    void deleteVoicemail(const TPHVoicemail &record);
    platform::Value::Array pendingSyncChanges() const;

    // The launch-event handler on the main queue and the cache-delete registration.
    void _registerForNotifications();
    void handleLaunchEvent(const platform::Value &event);
    int64_t _maxReclaimableSpace();
    int64_t _reclaimVoicemailSpaceAndResync();
    int64_t purgeableSpace(int urgency);
    int64_t purge(int urgency);

    // SYServiceDelegate
    bool serviceStartSessionError(const std::shared_ptr<platform::companionsync::SYService> &service,
                                  const std::shared_ptr<platform::companionsync::SYSession> &session,
                                  platform::Error *error) override;
    void serviceDidPairDevice(const std::shared_ptr<platform::companionsync::SYService> &service) override;

    // TPHVMSessionDelegate
    void syncSessionApplyChangesCompletion(
        const std::shared_ptr<platform::companionsync::SYSession> &session,
        const std::vector<std::shared_ptr<platform::telephony::TPHVMSyncChange>> &changes,
        platform::companionsync::SYApplyCompletion completion) override;
    void syncSessionDidEndWithError(const std::shared_ptr<platform::companionsync::SYSession> &session,
                                    const std::optional<platform::Error> &error) override;
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<platform::companionsync::SYSession> &session,
                                            platform::Error *error) override;

  private:
    void appendPending(const TPHVoicemail &record, int64_t type);
    void savePendingOnQueue();
    void loadPending();
    void resume();

    std::shared_ptr<TPHMutableVoicemailDb> db_;
    std::shared_ptr<platform::telephony::TPHVMSyncSessionManager> _vmSyncSessionManager;
    std::shared_ptr<platform::dispatch::Queue> _vmSyncServiceQueue;
    platform::Value::Array _pendingSyncChanges;  // on the queue
    platform::Value::Array _currentSyncChanges;  // on the queue
    std::shared_ptr<platform::companionsync::SYService> _vmSyncService;
    mutable std::mutex delegateMutex_;
    std::shared_ptr<SyncServiceRemoteDelegate> _syncServiceRemoteDelegate;
    std::shared_ptr<platform::cachedelete::Registration> cacheDelete_;
};

class TPHVoicemailNotifier;

class TPHVoicemailNotifierDelegate {
  public:
    virtual ~TPHVoicemailNotifierDelegate() = default;
    virtual void voicemailNotifierSendNotice(TPHVoicemailNotifier &notifier) = 0;
};

// Announces a synced voicemail once its recording is on the device.
class TPHVoicemailNotifier {
  public:
    explicit TPHVoicemailNotifier(std::weak_ptr<TPHVoicemailNotifierDelegate> delegate)
        : delegate_(std::move(delegate)) {}
    void processMeta(const TPHVoicemail &record);

  private:
    std::weak_ptr<TPHVoicemailNotifierDelegate> delegate_;
};

}  // namespace telephony
