#pragma once
// The paired-sync service's state as the device sees it: the initial sync's
// global progress in percent, its progress state (3: complete), the activity
// it is at and whether it is a migration sync. The service publishes each
// change as the distributed notification kPairedSyncStateNotification with
// the state's dictionary and keeps the last one in kPairedSyncStateDomain;
// observers hear every change after they were made, on their queue.
//
// Here the phone simulator publishes the state (its "syncState" control).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::companionsync {

inline constexpr const char *kPairedSyncStateNotification = "com.ovrin.pairedsync.state";
inline constexpr const char *kPairedSyncStateDomain = "com.ovrin.pairedsync";
// Keys of the state's dictionary (and of the domain).
inline constexpr const char *kPairedSyncGlobalProgressKey = "GlobalProgress";      // integer percent, 0–100
inline constexpr const char *kPairedSyncProgressStateKey = "SyncProgressState";    // unsigned
inline constexpr const char *kPairedSyncActivityLabelKey = "ActivityLabel";        // at most 256 bytes
inline constexpr const char *kPairedSyncMigrationKey = "MigrationSync";            // boolean
inline constexpr const char *kPairedSyncInitialSyncCompleteKey = "InitialSyncComplete";  // boolean, domain only
inline constexpr uint64_t kPairedSyncProgressStateComplete = 3;
inline constexpr size_t kPairedSyncMaxLabel = 256;

struct PairedSyncState {
    int64_t globalProgress = 0;
    uint64_t syncProgressState = 0;
    std::string activityLabel;
    bool migrationSync = false;

    Value dictionary() const;
    // Null for anything but a dictionary with an integer progress in 0–100
    // and an unsigned state; the label and flag may be missing.
    static std::optional<PairedSyncState> fromValue(const Value &value);
};

// What the service last published (a default state when none was).
PairedSyncState currentPairedSyncState();
// Keeps the state and posts it; false with error when it cannot be posted.
bool publishPairedSyncState(const PairedSyncState &state, Error *error = nullptr);

class PairedSyncStateObserverDelegate {
  public:
    virtual ~PairedSyncStateObserverDelegate() = default;
    virtual void syncStateObserverDidChangeSyncState(const PairedSyncState &state) = 0;
};

// Hears the service's state changes for as long as it lives; the delegate
// is held weakly and called on the queue.
class PairedSyncStateObserver {
  public:
    static std::unique_ptr<PairedSyncStateObserver> createWithDelegateQueue(
        std::weak_ptr<PairedSyncStateObserverDelegate> delegate, std::shared_ptr<dispatch::Queue> queue,
        Error *error = nullptr);
    ~PairedSyncStateObserver();
    PairedSyncStateObserver(const PairedSyncStateObserver &) = delete;
    PairedSyncStateObserver &operator=(const PairedSyncStateObserver &) = delete;

    PairedSyncState syncState() const { return currentPairedSyncState(); }

  private:
    explicit PairedSyncStateObserver(uint64_t token) : token_(token) {}
    uint64_t token_;
};

}  // namespace platform::companionsync
